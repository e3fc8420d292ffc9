// What stands behind libtorvane's four exported functions: the context record,
// the argument checks, the landmarker calls and the guard that turns every
// exception into a return code. Internal to the library; torvane.cc exports it
// with the real face landmarker.
#ifndef ORVANT_VISION_VISION_CONTEXT_H_
#define ORVANT_VISION_VISION_CONTEXT_H_

#include <cstddef>
#include <cstdint>

#include "platform/face_landmarker/face_landmarker.h"
#include "vision/torvane.h"

// The record behind the opaque handle of the C interface.
// Thread: used by one thread at a time (calls on one context never overlap).
struct VisionContext {
  FaceLandmarker* landmarker = nullptr;
  int32_t runningMode = 0;     // 1 image, 2 video
  int64_t lastTimestamp = -1;  // ms, last timestamp given to the landmarker in video mode
};

namespace orvant {

// The face landmarker functions the library calls. The library passes the
// real ones; tests pass their own to see what reaches the landmarker.
// Thread: constant tables, read from any thread.
struct LandmarkerCalls {
  FaceLandmarker* (*create)(const FaceLandmarkerOptions* options, char** errorMessage);
  int (*detectImage)(FaceLandmarker* landmarker, const MpImage* image, FaceLandmarkerResult* result,
                     char** errorMessage);
  int (*detectForVideo)(FaceLandmarker* landmarker, const MpImage* image, int64_t timestampMs,
                        FaceLandmarkerResult* result, char** errorMessage);
  void (*closeResult)(FaceLandmarkerResult* result);
  int (*close)(FaceLandmarker* landmarker, char** errorMessage);
};

// The four functions of the C interface, with the landmarker reached through
// `calls`. Arguments, codes and texts are those of vision/torvane.h. None
// throws.
VisionContext* createVisionContext(const LandmarkerCalls& calls, const char* modelPath, int32_t runningMode,
                                   char* errorBuffer, std::size_t errorBufferSize) noexcept;
int32_t processBgra(const LandmarkerCalls& calls, VisionContext* context, const uint8_t* bgra, int32_t width,
                    int32_t height, int32_t bytesPerRow, int64_t timestampMs, float* leftEye, float* rightEye,
                    float* faceGrid, float* landmarks, float* contexts, float* rawLandmarks, char* errorBuffer,
                    std::size_t errorBufferSize) noexcept;
int32_t preprocessRgb(const uint8_t* rgb, int32_t width, int32_t height, int32_t bytesPerRow,
                      const float* landmarkXyz, std::size_t landmarkCount, float* leftEye, float* rightEye,
                      float* faceGrid, float* landmarks, float* contexts, char* errorBuffer,
                      std::size_t errorBufferSize) noexcept;
void destroyVisionContext(const LandmarkerCalls& calls, VisionContext* context) noexcept;

}  // namespace orvant

#endif  // ORVANT_VISION_VISION_CONTEXT_H_
