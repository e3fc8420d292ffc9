// The library's four exports: the C interface of vision/torvane.h over the
// real face landmarker. Everything else in the library is hidden.
#include "vision/torvane.h"

#include "platform/face_landmarker/face_landmarker.h"
#include "vision/vision_context.h"

namespace {

// The platform's face landmarker functions in LandmarkerCalls order, the same table the tests fill
// with their fakes; every export below that needs a landmarker passes this table.
const orvant::LandmarkerCalls kFaceLandmarker = {
    face_landmarker_create,      face_landmarker_detect_image, face_landmarker_detect_for_video,
    face_landmarker_close_result, face_landmarker_close,
};

}  // namespace

extern "C" {

// Forwards unchanged; argument checks and error texts come from createVisionContext.
VP_EXPORT VisionContext* vp_context_create(const char* model_path, int32_t running_mode, char* error_buffer,
                                           size_t error_buffer_size) {
  return orvant::createVisionContext(kFaceLandmarker, model_path, running_mode, error_buffer, error_buffer_size);
}

// Forwards every argument unchanged, including a raw_landmarks that may be null and the error
// buffer and its size.
VP_EXPORT int32_t vp_process_bgra(VisionContext* context, const uint8_t* bgra, int32_t width, int32_t height,
                                  int32_t bytes_per_row, int64_t timestamp_ms, float* left_eye, float* right_eye,
                                  float* face_grid, float* landmarks, float* contexts, float* raw_landmarks,
                                  char* error_buffer, size_t error_buffer_size) {
  return orvant::processBgra(kFaceLandmarker, context, bgra, width, height, bytes_per_row, timestamp_ms, left_eye,
                             right_eye, face_grid, landmarks, contexts, raw_landmarks, error_buffer,
                             error_buffer_size);
}

// Runs no detector, so it takes no landmarker table and needs no context.
VP_EXPORT int32_t vp_preprocess_rgb(const uint8_t* rgb, int32_t width, int32_t height, int32_t bytes_per_row,
                                    const float* landmark_xyz, size_t landmark_count, float* left_eye,
                                    float* right_eye, float* face_grid, float* landmarks, float* contexts,
                                    char* error_buffer, size_t error_buffer_size) {
  return orvant::preprocessRgb(rgb, width, height, bytes_per_row, landmark_xyz, landmark_count, left_eye, right_eye,
                               face_grid, landmarks, contexts, error_buffer, error_buffer_size);
}

// Null is passed on, and destroyVisionContext ignores it without calling close.
VP_EXPORT void vp_context_destroy(VisionContext* context) { orvant::destroyVisionContext(kFaceLandmarker, context); }

}  // extern "C"
