# Every outside dependency is found once, here. Modules link the imported targets.

# Downloads of the setup script live in this cache (scripts/setup).
if(DEFINED ENV{ORVANT_CACHE})
  set(_orvant_cache_default "$ENV{ORVANT_CACHE}")
elseif(DEFINED ENV{XDG_CACHE_HOME})
  set(_orvant_cache_default "$ENV{XDG_CACHE_HOME}/orvant")
else()
  set(_orvant_cache_default "$ENV{HOME}/.cache/orvant")
endif()
set(ORVANT_CACHE "${_orvant_cache_default}" CACHE PATH "Folder of the setup script's verified downloads")

find_package(Threads REQUIRED)
find_package(PkgConfig REQUIRED)
find_package(nlohmann_json 3 REQUIRED)
find_package(ICU REQUIRED COMPONENTS uc i18n)
find_package(OpenCV 4 REQUIRED COMPONENTS core imgproc calib3d videoio imgcodecs)
find_package(CURL REQUIRED)
find_package(OpenSSL REQUIRED)
find_package(Qt6 REQUIRED COMPONENTS Core Network Widgets Test)
pkg_check_modules(LIBSECRET REQUIRED IMPORTED_TARGET libsecret-1)
pkg_check_modules(LIBARCHIVE REQUIRED IMPORTED_TARGET libarchive)
pkg_check_modules(LIBPLIST REQUIRED IMPORTED_TARGET libplist-2.0)
pkg_check_modules(MINIZIP REQUIRED IMPORTED_TARGET minizip)
if(ORVANT_BUILD_TESTS)
  find_package(GTest REQUIRED)
endif()
if(ORVANT_BUILD_BENCHMARKS)
  find_package(benchmark REQUIRED)
endif()

# ONNX Runtime: the library and headers that the setup script placed in the cache.
set(ORVANT_ONNXRUNTIME_DIR "${ORVANT_CACHE}/onnxruntime" CACHE PATH "ONNX Runtime (lib/, include/)")
if(NOT EXISTS "${ORVANT_ONNXRUNTIME_DIR}/lib/libonnxruntime.so.1"
   OR NOT EXISTS "${ORVANT_ONNXRUNTIME_DIR}/include/onnxruntime_c_api.h")
  message(FATAL_ERROR "ONNX Runtime not found in ${ORVANT_ONNXRUNTIME_DIR}: run scripts/setup first")
endif()
add_library(onnxruntime::onnxruntime SHARED IMPORTED GLOBAL)
set_target_properties(onnxruntime::onnxruntime PROPERTIES
  IMPORTED_LOCATION "${ORVANT_ONNXRUNTIME_DIR}/lib/libonnxruntime.so.1"
  IMPORTED_SONAME "libonnxruntime.so.1"
  INTERFACE_INCLUDE_DIRECTORIES "${ORVANT_ONNXRUNTIME_DIR}/include")
