# Small helpers that keep every module's CMakeLists.txt to a few lines.
#
#   orvant_add_library(name [STATIC|SHARED] SOURCES ... [PUBLIC ...] [PRIVATE ...])
#   orvant_add_executable(name SOURCES ... [DEPS ...] [BUNDLE MacOS|Resources])
#   orvant_add_test(name SOURCES ... [DEPS ...] [TIMEOUT seconds] [NEEDS_BUNDLE] [FIXED_PORTS])
#   orvant_test_timeout(variable seconds)
#   orvant_add_benchmark(name SOURCES ... [DEPS ...])
#   orvant_bundle_resource(name SOURCE path DESTINATION rel/path [DIRECTORY] [DEPENDS target...])
#
# Headers are included from the top of the tree: #include "accuracy/gaze_accuracy_report.h".

set(ORVANT_BUNDLE_CONTENTS "${CMAKE_BINARY_DIR}/Orvant.app/Contents")
set(ORVANT_BUNDLE_MACOS "${ORVANT_BUNDLE_CONTENTS}/MacOS")
set(ORVANT_BUNDLE_RESOURCES "${ORVANT_BUNDLE_CONTENTS}/Resources")
set(ORVANT_BUNDLE_FRAMEWORKS "${ORVANT_BUNDLE_CONTENTS}/Frameworks")

# Build-tree binaries find ONNX Runtime in the cache; bundle binaries find the
# copy in Contents/Frameworks.
set(CMAKE_BUILD_RPATH "${ORVANT_ONNXRUNTIME_DIR}/lib")

# Every test binary links orvant_test_support (testing/support/): the shared
# temporary folder, waitUntil and file helpers.
#
# Every test binary's main publishes the bundle and cache locations as
# ORVANT_BUNDLE_CONTENTS, ORVANT_CACHE, ORVANT_SOURCE_DIR and ORVANT_BINARY_DIR.
if(ORVANT_BUILD_TESTS)
  add_library(orvant_test_main STATIC "${CMAKE_SOURCE_DIR}/testing/test_main.cc")
  target_link_libraries(orvant_test_main PUBLIC GTest::gmock GTest::gtest)
  target_compile_definitions(orvant_test_main PRIVATE
    ORVANT_TEST_CACHE="${ORVANT_CACHE}"
    ORVANT_TEST_BUNDLE_CONTENTS="${ORVANT_BUNDLE_CONTENTS}"
    ORVANT_TEST_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
    ORVANT_TEST_BINARY_DIR="${CMAKE_BINARY_DIR}")
endif()

function(orvant_add_library name)
  cmake_parse_arguments(ARG "STATIC;SHARED" "" "SOURCES;PUBLIC;PRIVATE" ${ARGN})
  if(ARG_SHARED)
    add_library(${name} SHARED ${ARG_SOURCES})
  else()
    add_library(${name} STATIC ${ARG_SOURCES})
  endif()
  target_include_directories(${name} PUBLIC "${CMAKE_SOURCE_DIR}")
  target_link_libraries(${name} PUBLIC ${ARG_PUBLIC} PRIVATE ${ARG_PRIVATE})
endfunction()

function(orvant_add_executable name)
  cmake_parse_arguments(ARG "" "BUNDLE" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_include_directories(${name} PRIVATE "${CMAKE_SOURCE_DIR}")
  target_link_libraries(${name} PRIVATE ${ARG_DEPS})
  if(ARG_BUNDLE)
    set_target_properties(${name} PROPERTIES
      RUNTIME_OUTPUT_DIRECTORY "${ORVANT_BUNDLE_CONTENTS}/${ARG_BUNDLE}"
      BUILD_RPATH "\$ORIGIN/../Frameworks;${ORVANT_ONNXRUNTIME_DIR}/lib")
    set_property(GLOBAL APPEND PROPERTY ORVANT_BUNDLE_TARGETS ${name})
  endif()
endfunction()

# How long listing a test binary's cases may take when CTest starts. A
# sanitized binary that loads ONNX Runtime and Qt can take more than
# CMake's default of five seconds to start on two busy cores, and a listing
# cut off fails the whole run before any test.
set(ORVANT_TEST_DISCOVERY_TIMEOUT 120)

# Every test case has a CTest limit, given for the shipped build. The
# sanitizer build runs the same cases slower, so there each limit is this
# many times as long. Measured with the whole suite running on two cores
# (ctest -j2 pinned to two cores of a machine busy with other builds), most
# cases took one to three times as long under the sanitizers as in the
# shipped build, and the ones that spend their time in our own code (model
# stores, the engine's self-test, the face landmarker's crops) up to nine
# times. With the whole CI job on two otherwise idle cores the slowest case
# took about 90 s, a twelfth of its limit (see orvant_test_timeout's callers
# for the limits themselves).
if(ORVANT_SANITIZE)
  set(ORVANT_TEST_TIMEOUT_FACTOR 4)
else()
  set(ORVANT_TEST_TIMEOUT_FACTOR 1)
endif()

# orvant_test_timeout(<variable> <seconds>): sets <variable> to the CTest
# limit of a test case whose limit in the shipped build is <seconds>. Tests
# registered with gtest_discover_tests directly take their limit from here.
function(orvant_test_timeout variable seconds)
  math(EXPR scaled "${seconds} * ${ORVANT_TEST_TIMEOUT_FACTOR}")
  set(${variable} ${scaled} PARENT_SCOPE)
endfunction()

# The one CTest resource lock for the fixed ports, brevix's 5077 and the
# relay's 8765. A test binary whose cases start brevix, vantrel or the
# launcher on them (or talk to whatever answers there) is registered with
# orvant_add_test(... FIXED_PORTS): every case of it holds this lock, so no
# two such cases run at once. One name covers both ports on purpose:
# gtest_discover_tests flattens a list of locks and CTest keeps only the
# first, so a case given both names would hold one.
set(ORVANT_FIXED_PORTS_LOCK orvant_fixed_ports)

function(orvant_add_test name)
  if(NOT ORVANT_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "NEEDS_BUNDLE;FIXED_PORTS" "TIMEOUT" "SOURCES;DEPS" ${ARGN})
  # Each test case gets its own limit, far under that of a CI job, so that
  # a hang fails fast and under its own name.
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 120)
  endif()
  orvant_test_timeout(timeout ${ARG_TIMEOUT})
  add_executable(${name} ${ARG_SOURCES})
  target_include_directories(${name} PRIVATE "${CMAKE_SOURCE_DIR}")
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} orvant_test_main orvant_test_support)
  # In the sanitizer build the test cases themselves are compiled without
  # optimisation, still fully instrumented: they spend their time waiting
  # for the code under test, which keeps its optimisation, and compile in
  # half the time.
  if(ORVANT_SANITIZE)
    target_compile_options(${name} PRIVATE -O0)
  endif()
  # Tests that start the bundle's programs or read its Resources/ run against
  # the finished bundle, so it is built first; every other test builds and
  # runs without waiting for it.
  if(ARG_NEEDS_BUNDLE)
    add_dependencies(${name} bundle)
  endif()
  set(properties TIMEOUT ${timeout})
  if(ARG_FIXED_PORTS)
    list(APPEND properties RESOURCE_LOCK ${ORVANT_FIXED_PORTS_LOCK})
    set_property(GLOBAL APPEND PROPERTY ORVANT_FIXED_PORT_TEST_TARGETS ${name})
  endif()
  set_property(GLOBAL APPEND PROPERTY ORVANT_TEST_TARGETS ${name})
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT ${ORVANT_TEST_DISCOVERY_TIMEOUT}
    PROPERTIES ${properties})
endfunction()

function(orvant_add_benchmark name)
  if(NOT ORVANT_BUILD_BENCHMARKS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_include_directories(${name} PRIVATE "${CMAKE_SOURCE_DIR}")
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} benchmark::benchmark)
  add_dependencies(${name} bundle)
endfunction()

# Copies a file or folder into the bundle (DESTINATION is relative to Contents/).
function(orvant_bundle_resource name)
  cmake_parse_arguments(ARG "DIRECTORY" "SOURCE;DESTINATION" "DEPENDS" ${ARGN})
  set(dest "${ORVANT_BUNDLE_CONTENTS}/${ARG_DESTINATION}")
  if(ARG_DIRECTORY)
    add_custom_target(${name} ALL
      COMMAND ${CMAKE_COMMAND} -E rm -rf "${dest}"
      COMMAND ${CMAKE_COMMAND} -E copy_directory "${ARG_SOURCE}" "${dest}"
      VERBATIM)
  else()
    add_custom_target(${name} ALL
      COMMAND ${CMAKE_COMMAND} -E copy_if_different "${ARG_SOURCE}" "${dest}"
      VERBATIM)
  endif()
  if(ARG_DEPENDS)
    add_dependencies(${name} ${ARG_DEPENDS})
  endif()
  set_property(GLOBAL APPEND PROPERTY ORVANT_BUNDLE_TARGETS ${name})
endfunction()

# The check that CTest really applies the fixed ports' lock to every case of
# every binary registered with FIXED_PORTS (cmake/CheckFixedPortLocks.cmake),
# added once every module has registered its tests. Its manifest names each
# test binary's file and sources.
function(orvant_add_fixed_port_lock_check)
  get_property(targets GLOBAL PROPERTY ORVANT_TEST_TARGETS)
  get_property(fixed_port_targets GLOBAL PROPERTY ORVANT_FIXED_PORT_TEST_TARGETS)
  set(manifest "set(fixed_port_targets \"${fixed_port_targets}\")\n")
  foreach(target IN LISTS targets)
    get_target_property(sources ${target} SOURCES)
    get_target_property(source_dir ${target} SOURCE_DIR)
    set(absolute_sources "")
    foreach(source IN LISTS sources)
      cmake_path(ABSOLUTE_PATH source BASE_DIRECTORY "${source_dir}")
      list(APPEND absolute_sources "${source}")
    endforeach()
    string(APPEND manifest
      "list(APPEND test_targets ${target})\n"
      "set(binary_${target} \"$<TARGET_FILE:${target}>\")\n"
      "set(sources_${target} \"${absolute_sources}\")\n")
  endforeach()
  set(manifest_file "${CMAKE_BINARY_DIR}/orvant_test_binaries.cmake")
  file(GENERATE OUTPUT "${manifest_file}" CONTENT "${manifest}")
  set(name FixedPortLockCheck)
  add_test(NAME ${name}
    COMMAND "${CMAKE_COMMAND}"
      "-DCTEST_COMMAND=${CMAKE_CTEST_COMMAND}"
      "-DBUILD_DIR=${CMAKE_BINARY_DIR}"
      "-DMANIFEST=${manifest_file}"
      "-DLOCK=${ORVANT_FIXED_PORTS_LOCK}"
      "-DSELF=${name}"
      -P "${CMAKE_SOURCE_DIR}/cmake/CheckFixedPortLocks.cmake")
  orvant_test_timeout(timeout 120)
  set_tests_properties(${name} PROPERTIES TIMEOUT ${timeout})
endfunction()

if(ORVANT_BUILD_TESTS)
  cmake_language(DEFER CALL orvant_add_fixed_port_lock_check)
endif()
