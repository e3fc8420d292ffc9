// The engine's loader for the vision library: opens libtorvane at run time,
// binds its four exported functions by name and forwards calls to them,
// refusing to call into a library that is not open.
//
// Error texts are written only into a non-null buffer of non-zero size,
// formatted with "%s" and cut to the buffer size minus one byte.
//
// Thread: the functions keep no state of their own beyond the handle; calls
// on one context must not overlap (the library's rule).
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "vision/torvane.h"

extern "C" {

// The resolved library: dynamic-loader handle and the four entry points.
typedef struct VisionLoader VisionLoader;

// Opens the library (all symbols resolved now, kept local) and resolves
// vp_context_create, vp_process_bgra, vp_preprocess_rgb and
// vp_context_destroy. All four are required. Null on failure, with the
// reason: "vision library path is null", the dynamic loader's message,
// "could not allocate vision loader" or "vision library does not export the
// required ABI".
VisionLoader* vpl_open(const char* library_path, char* error_buffer, size_t error_buffer_size);

// vp_context_create through the loader; null with "vision library is not
// open" when `loader` is null.
VisionContext* vpl_create_context(VisionLoader* loader, const char* model_path, int32_t running_mode,
                                  char* error_buffer, size_t error_buffer_size);

// vp_process_bgra through the loader; -1 with "vision library is not open"
// when `loader` is null.
int32_t vpl_process_bgra(VisionLoader* loader, VisionContext* context, const uint8_t* bgra, int32_t width,
                         int32_t height, int32_t bytes_per_row, int64_t timestamp_ms, float* left_eye, float* right_eye,
                         float* face_grid, float* landmarks, float* contexts, float* raw_landmarks, char* error_buffer,
                         size_t error_buffer_size);

// vp_context_destroy, only when both handles are non-null.
void vpl_destroy_context(VisionLoader* loader, VisionContext* context);

// Closes the library and frees the loader; null is ignored.
void vpl_close(VisionLoader* loader);

}  // extern "C"
