// A stand-in for the vision library with the same four exported functions,
// for the binding's tests. It reads the landmarker model path only to see
// that the file exists. Frames: all-zero pixels hold no face (1); a first
// pixel with red 255 makes the landmarker fail (-2); red 254 makes it fail
// with the whole error buffer filled and no terminator; any other frame succeeds
// (0) and reports width, height, bytes per row and timestamp in the first four
// context values.
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <string>

#include "vision/torvane.h"

namespace {

void writeError(char* buffer, size_t size, const std::string& text) {
  if (buffer != nullptr && size > 0) snprintf(buffer, size, "%s", text.c_str());
}

}  // namespace

// The stand-in's context record behind the library's opaque handle.
struct VisionContext {
  int32_t mode;
};

extern "C" {

VP_EXPORT VisionContext* vp_context_create(const char* model_path, int32_t running_mode, char* error_buffer,
                                           size_t error_buffer_size) {
  if (model_path == nullptr || (running_mode != 1 && running_mode != 2)) {
    writeError(error_buffer, error_buffer_size, "invalid model path or running mode");
    return nullptr;
  }
  FILE* model = fopen(model_path, "rb");
  if (model == nullptr) {
    writeError(error_buffer, error_buffer_size, std::string("stub landmarker cannot open ") + model_path);
    return nullptr;
  }
  fclose(model);
  return new VisionContext{running_mode};
}

VP_EXPORT int32_t vp_process_bgra(VisionContext* context, const uint8_t* bgra, int32_t width, int32_t height,
                                  int32_t bytes_per_row, int64_t timestamp_ms, float* left_eye, float* right_eye,
                                  float* face_grid, float* landmarks, float* contexts, float* raw_landmarks,
                                  char* error_buffer, size_t error_buffer_size) {
  (void)raw_landmarks;
  if (context == nullptr || height < 1 || width < 1 || bgra == nullptr || 4 * width > bytes_per_row) {
    writeError(error_buffer, error_buffer_size, "invalid BGRA frame or vision context");
    return -1;
  }
  if (!left_eye || !right_eye || !face_grid || !landmarks || !contexts) {
    writeError(error_buffer, error_buffer_size, "one or more output tensors are null");
    return -1;
  }
  bool blank = true;
  for (int32_t row = 0; row < height && blank; ++row) {
    const uint8_t* p = bgra + static_cast<size_t>(row) * static_cast<size_t>(bytes_per_row);
    for (int32_t i = 0; i < 4 * width; ++i) {
      if (p[i] != 0) {
        blank = false;
        break;
      }
    }
  }
  if (blank) return 1;
  if (bgra[2] == 254) {
    if (error_buffer != nullptr) memset(error_buffer, 'x', error_buffer_size);
    return -2;
  }
  if (bgra[2] == 255) {
    writeError(error_buffer, error_buffer_size, "stub landmarker failed");
    return -2;
  }
  for (int i = 0; i < 3 * 128 * 128; ++i) {
    left_eye[i] = bgra[0] / 255.0f;
    right_eye[i] = bgra[1] / 255.0f;
  }
  for (int i = 0; i < 625; ++i) face_grid[i] = 1;
  for (int i = 0; i < 24; ++i) landmarks[i] = 0.01f * i;
  for (int i = 0; i < 11; ++i) contexts[i] = 0;
  contexts[0] = static_cast<float>(width);
  contexts[1] = static_cast<float>(height);
  contexts[2] = static_cast<float>(bytes_per_row);
  contexts[3] = static_cast<float>(timestamp_ms);
  return 0;
}

#ifndef VISION_STUB_WITHOUT_PREPROCESS_RGB
VP_EXPORT int32_t vp_preprocess_rgb(const uint8_t*, int32_t, int32_t, int32_t, const float*, size_t, float*, float*,
                                    float*, float*, float*, char* error_buffer, size_t error_buffer_size) {
  writeError(error_buffer, error_buffer_size, "invalid RGB frame or landmark array");
  return -1;
}
#endif

VP_EXPORT void vp_context_destroy(VisionContext* context) { delete context; }

}  // extern "C"
