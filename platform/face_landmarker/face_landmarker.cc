// The plain-function interface over the C++ core. Every entry point has one
// guard that turns exceptions into a non-zero result (or null) with a
// heap-allocated error text; nothing is thrown across it.
#include "platform/face_landmarker/face_landmarker.h"

#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <type_traits>

#include "platform/face_landmarker/landmarker.h"
#include "platform/face_landmarker/landmarker_error.h"

namespace {

namespace fl = orvant::face_landmarker;

// A null errorMsg drops the text; if malloc fails *errorMsg becomes null, so the caller frees
// whatever pointer it gets.
void setError(char** errorMsg, const std::string& text) {
  if (errorMsg == nullptr) return;
  char* copy = static_cast<char*>(std::malloc(text.size() + 1));
  if (copy != nullptr) std::memcpy(copy, text.c_str(), text.size() + 1);
  *errorMsg = copy;
}

// The integer stored in a C enum field. A C caller may store any value of the
// underlying type there, which C++ must not load as the enum type itself.
template <class E>
std::underlying_type_t<E> rawValue(const E& field) {
  // Copying the bytes reads the integer without loading an out-of-range enum value.
  std::underlying_type_t<E> value;
  std::memcpy(&value, &field, sizeof value);
  return value;
}

fl::Options toOptions(const FaceLandmarkerOptions* options) {
  if (options == nullptr) throw fl::LandmarkerError("face landmarker options are null");
  const BaseOptions& base = options->base_options;
  // A non-null buffer or a non-zero count is refused alike; only the path is used.
  if (base.model_asset_buffer != nullptr || base.model_asset_buffer_count != 0) {
    throw fl::LandmarkerError("an in-memory model buffer is not supported: set base_options.model_asset_path");
  }
  if (base.model_asset_path == nullptr || base.model_asset_path[0] == '\0') {
    throw fl::LandmarkerError("base_options.model_asset_path is not set");
  }
  const auto mode = rawValue(options->running_mode);
  // Any callback is refused even in IMAGE or VIDEO mode, and this test comes before the
  // unknown-mode check.
  if (mode == LIVE_STREAM || options->result_callback != nullptr) {
    throw fl::LandmarkerError("live stream mode and result callbacks are not supported");
  }
  if (mode != IMAGE && mode != VIDEO) throw fl::LandmarkerError("unknown running mode " + std::to_string(mode));
  if (options->output_face_blendshapes) throw fl::LandmarkerError("face blendshapes are not supported");
  if (options->output_facial_transformation_matrixes) {
    throw fl::LandmarkerError("facial transformation matrices are not supported");
  }
  fl::Options o;
  o.bundlePath = base.model_asset_path;
  o.mode = mode == VIDEO ? fl::Mode::kVideo : fl::Mode::kImage;
  // Face count and thresholds are copied here without range checks.
  o.numFaces = options->num_faces;
  o.minDetection = options->min_face_detection_confidence;
  o.minPresence = options->min_face_presence_confidence;
  o.minTracking = options->min_tracking_confidence;
  return o;
}

fl::Image toImage(const MpImage* image) {
  if (image == nullptr) throw fl::LandmarkerError("image is null");
  const auto format = rawValue(image->image_frame.format);
  // Only image frames in SRGB or SBGRA pass; buffer, width and height are passed on unchecked
  // here.
  if (rawValue(image->type) != MP_IMAGE_TYPE_IMAGE_FRAME ||
      (format != MP_IMAGE_FORMAT_SRGB && format != MP_IMAGE_FORMAT_SBGRA)) {
    throw fl::LandmarkerError("image must be an image frame in SRGB or SBGRA format");
  }
  return {image->image_frame.image_buffer, image->image_frame.width, image->image_frame.height,
          format == MP_IMAGE_FORMAT_SBGRA ? fl::PixelOrder::kBgra : fl::PixelOrder::kRgb};
}

// Moves the faces into the caller's result, allocated with malloc so that
// face_landmarker_close_result can release it.
void fill(const std::vector<fl::FaceLandmarks>& faces, FaceLandmarkerResult* result) {
  // With no faces the result stays as guarded zeroed it.
  if (faces.empty()) return;
  // calloc leaves every entry null and zero, so cleanup after a partial fill finds no stray
  // pointers.
  auto* lists = static_cast<NormalizedLandmarks*>(std::calloc(faces.size(), sizeof(NormalizedLandmarks)));
  if (lists == nullptr) throw std::bad_alloc();
  result->face_landmarks = lists;
  for (const fl::FaceLandmarks& face : faces) {
    auto* points = static_cast<NormalizedLandmark*>(std::calloc(face.size(), sizeof(NormalizedLandmark)));
    if (points == nullptr) throw std::bad_alloc();  // the caller's cleanup frees what was filled
    // The count grows only after the points are allocated, so face_landmarker_close_result frees
    // exactly the filled entries.
    NormalizedLandmarks& list = lists[result->face_landmarks_count++];
    list.landmarks = points;
    list.landmarks_count = static_cast<uint32_t>(face.size());
    for (size_t i = 0; i < face.size(); ++i) {
      points[i].x = face[i].x;
      points[i].y = face[i].y;
      // Visibility, presence and name stay false, zero and null from calloc.
      points[i].z = face[i].z;
    }
  }
}

template <class F>
int guarded(FaceLandmarker* landmarker, FaceLandmarkerResult* result, char** errorMsg, F&& detect) {
  // The result is zeroed before the landmarker is checked, so every failure after this point
  // leaves it holding no faces.
  if (result == nullptr) {
    setError(errorMsg, "result is null");
    return -1;
  }
  *result = FaceLandmarkerResult{};
  if (landmarker == nullptr || !landmarker->core) {
    setError(errorMsg, "face landmarker is null");
    return -1;
  }
  try {
    // detect runs inside the try, so image conversion errors raised in the lambda are caught here
    // as well.
    fill(detect(*landmarker->core), result);
    return 0;
  } catch (const std::bad_alloc&) {
    // Frees whatever fill had allocated and leaves the result zeroed.
    face_landmarker_close_result(result);
    setError(errorMsg, "out of memory");
  } catch (const std::exception& e) {
    face_landmarker_close_result(result);
    setError(errorMsg, e.what());
  } catch (...) {
    face_landmarker_close_result(result);
    setError(errorMsg, "unknown face landmarker error");
  }
  return -1;
}

}  // namespace

extern "C" {

FaceLandmarker* face_landmarker_create(const FaceLandmarkerOptions* options, char** error_msg) {
  try {
    auto* landmarker = new FaceLandmarker();
    try {
      // If option checking or model loading throws, the half-built handle is deleted and the error
      // passes to the outer handlers.
      landmarker->core = std::make_unique<fl::Landmarker>(toOptions(options));
    } catch (...) {
      delete landmarker;
      throw;
    }
    return landmarker;
  } catch (const std::bad_alloc&) {
    setError(error_msg, "out of memory");
  } catch (const std::exception& e) {
    setError(error_msg, e.what());
  } catch (...) {
    setError(error_msg, "unknown face landmarker error");
  }
  return nullptr;
}

int face_landmarker_detect_image(FaceLandmarker* landmarker, const MpImage* image, FaceLandmarkerResult* result,
                                 char** error_msg) {
  return guarded(landmarker, result, error_msg, [&](fl::Landmarker& core) { return core.detectImage(toImage(image)); });
}

int face_landmarker_detect_for_video(FaceLandmarker* landmarker, const MpImage* image, int64_t timestamp_ms,
                                     FaceLandmarkerResult* result, char** error_msg) {
  return guarded(landmarker, result, error_msg,
                 [&](fl::Landmarker& core) { return core.detectForVideo(toImage(image), timestamp_ms); });
}

void face_landmarker_close_result(FaceLandmarkerResult* result) {
  if (result == nullptr) return;
  if (result->face_landmarks != nullptr) {
    // free accepts the null points of entries never filled; zeroing afterwards makes a second call
    // harmless.
    for (uint32_t i = 0; i < result->face_landmarks_count; ++i) std::free(result->face_landmarks[i].landmarks);
    std::free(result->face_landmarks);
  }
  *result = FaceLandmarkerResult{};
}

int face_landmarker_close(FaceLandmarker* landmarker, char** /*error_msg*/) {
  // Deleting null does nothing; error_msg is never written and 0 is always returned.
  delete landmarker;
  return 0;
}

}  // extern "C"
