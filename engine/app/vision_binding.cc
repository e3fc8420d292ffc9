/*
 * Loads a vision library at run time with dlopen and binds its four entry points by name into a
 * calloc'd VisionLoader. The vpl_ wrappers refuse a null loader and otherwise forward to the bound
 * function pointers. Contexts must be destroyed through vpl_destroy_context before vpl_close,
 * because the destroy function lives in the library that vpl_close unloads.
 */
#include "engine/app/vision_binding.h"

#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>

extern "C" {

// Function pointers into `library`; they are valid only until vpl_close unloads it.
struct VisionLoader {
  void* library;
  vp_context_create_fn context_create;
  vp_process_bgra_fn process_bgra;
  vp_preprocess_rgb_fn preprocess_rgb;
  vp_context_destroy_fn context_destroy;
};

}  // extern "C"

namespace {

// Passing the text through "%s" means a loader message is never read as a format string.
void writeError(char* buffer, size_t size, const char* text) {
  if (buffer != nullptr && size > 0) std::snprintf(buffer, size, "%s", text);
}

// dlsym hands back a data pointer; the library exports functions under these
// names with the types its header gives, so the conversion is the one POSIX
// guarantees.
template <typename Fn>
Fn resolve(void* library, const char* name) {
  // Yields null when the library exports no such name; vpl_open checks all four results.
  return reinterpret_cast<Fn>(dlsym(library, name));
}

}  // namespace

extern "C" {

VisionLoader* vpl_open(const char* library_path, char* error_buffer, size_t error_buffer_size) {
  if (library_path == nullptr) {
    writeError(error_buffer, error_buffer_size, "vision library path is null");
    return nullptr;
  }
  // RTLD_NOW makes a library with unresolvable dependencies fail here, not at its first call.
  // RTLD_LOCAL keeps its symbols from serving libraries loaded later.
  void* library = dlopen(library_path, RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) {
    // dlerror may return null, so a fixed text is used then.
    const char* message = dlerror();
    writeError(error_buffer, error_buffer_size, message != nullptr ? message : "unknown error");
    return nullptr;
  }
  // Allocated with calloc and released with std::free, in vpl_open's failure path and in
  // vpl_close; the two must stay paired.
  auto* loader = static_cast<VisionLoader*>(std::calloc(1, sizeof(VisionLoader)));
  if (loader == nullptr) {
    writeError(error_buffer, error_buffer_size, "could not allocate vision loader");
    // The library was opened above, so it is closed here and the handle does not leak.
    dlclose(library);
    return nullptr;
  }
  loader->library = library;
  loader->context_create = resolve<vp_context_create_fn>(library, "vp_context_create");
  loader->process_bgra = resolve<vp_process_bgra_fn>(library, "vp_process_bgra");
  loader->preprocess_rgb = resolve<vp_preprocess_rgb_fn>(library, "vp_preprocess_rgb");
  loader->context_destroy = resolve<vp_context_destroy_fn>(library, "vp_context_destroy");
  // The engine never calls vp_preprocess_rgb, but a library without it is not
  // the library this engine was built against.
  if (loader->context_create == nullptr || loader->process_bgra == nullptr || loader->preprocess_rgb == nullptr ||
      loader->context_destroy == nullptr) {
    // A partly bound loader is never returned: the library is closed and the loader freed.
    writeError(error_buffer, error_buffer_size, "vision library does not export the required ABI");
    dlclose(library);
    std::free(loader);
    return nullptr;
  }
  return loader;
}

VisionContext* vpl_create_context(VisionLoader* loader, const char* model_path, int32_t running_mode,
                                  char* error_buffer, size_t error_buffer_size) {
  if (loader == nullptr) {
    writeError(error_buffer, error_buffer_size, "vision library is not open");
    return nullptr;
  }
  // No null check on context_create is needed; vpl_open returns only loaders with all four bound.
  return loader->context_create(model_path, running_mode, error_buffer, error_buffer_size);
}

int32_t vpl_process_bgra(VisionLoader* loader, VisionContext* context, const uint8_t* bgra, int32_t width,
                         int32_t height, int32_t bytes_per_row, int64_t timestamp_ms, float* left_eye, float* right_eye,
                         float* face_grid, float* landmarks, float* contexts, float* raw_landmarks, char* error_buffer,
                         size_t error_buffer_size) {
  if (loader == nullptr) {
    writeError(error_buffer, error_buffer_size, "vision library is not open");
    return VP_STATUS_INVALID_ARGUMENT;
  }
  return loader->process_bgra(context, bgra, width, height, bytes_per_row, timestamp_ms, left_eye, right_eye, face_grid,
                              landmarks, contexts, raw_landmarks, error_buffer, error_buffer_size);
}

void vpl_destroy_context(VisionLoader* loader, VisionContext* context) {
  // A null context is ignored, so a caller may destroy after a failed vpl_create_context.
  if (loader != nullptr && context != nullptr) loader->context_destroy(context);
}

void vpl_close(VisionLoader* loader) {
  if (loader == nullptr) return;
  // Every loader vpl_open returns has its library set; the check covers a zeroed loader.
  if (loader->library != nullptr) dlclose(loader->library);
  std::free(loader);
}

}  // extern "C"
