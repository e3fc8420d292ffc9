/*
 * Face landmarker: finds faces in an RGB or BGRA image and returns 478 normalised
 * landmarks per face (468 mesh points, then the left and right iris with five
 * points each; 468 and 473 are the iris centres).
 *
 * A plain C interface over an opaque handle. The models come from a zip
 * bundle ("face_landmarker.task") holding the face detector
 * ("face_detector.onnx") and the landmark network
 * ("face_landmarks_detector.onnx"); both are loaded at creation. Calls that can fail return an error text through `error_msg` when
 * it is non-null: a heap string the caller releases with free().
 *
 * Thread: one landmarker is used from one thread at a time; different
 * landmarkers may run on different threads.
 */
#ifndef ORVANT_PLATFORM_FACE_LANDMARKER_FACE_LANDMARKER_H_
#define ORVANT_PLATFORM_FACE_LANDMARKER_FACE_LANDMARKER_H_

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef enum RunningMode {
  IMAGE = 1,       /* every image on its own */
  VIDEO = 2,       /* frames of one stream, timestamps strictly increasing */
  LIVE_STREAM = 3, /* results through a callback; not supported */
} RunningMode;

typedef struct BaseOptions {
  /* In-memory model bundle; must be null (not supported). */
  const char* model_asset_buffer;
  unsigned int model_asset_buffer_count;
  /* Path of the face_landmarker.task bundle. */
  const char* model_asset_path;
} BaseOptions;

typedef struct FaceLandmarkerResult FaceLandmarkerResult;

typedef void (*FaceLandmarkerResultCallback)(FaceLandmarkerResult* result, const void* image, int64_t timestamp_ms,
                                             char* error_msg);

typedef struct FaceLandmarkerOptions {
  BaseOptions base_options;
  RunningMode running_mode;
  int num_faces;                       /* at most this many faces, at least 1 */
  float min_face_detection_confidence; /* detector score threshold */
  float min_face_presence_confidence;  /* below this the face is dropped */
  float min_tracking_confidence;       /* below this, video mode detects again */
  bool output_face_blendshapes;        /* must be false (not supported) */
  bool output_facial_transformation_matrixes; /* must be false (not supported) */
  FaceLandmarkerResultCallback result_callback; /* must be null (not supported) */
} FaceLandmarkerOptions;

typedef enum MpImageType {
  MP_IMAGE_TYPE_UNKNOWN = 0,
  MP_IMAGE_TYPE_IMAGE_FRAME = 1,
} MpImageType;

typedef enum MpImageFormat {
  MP_IMAGE_FORMAT_UNKNOWN = 0,
  MP_IMAGE_FORMAT_SRGB = 1,   /* 3 bytes per pixel: red, green, blue; rows tightly packed */
  MP_IMAGE_FORMAT_SBGRA = 11, /* 4 bytes per pixel: blue, green, red, alpha (ignored); rows tightly packed */
} MpImageFormat;

typedef struct MpImage {
  MpImageType type;
  struct {
    MpImageFormat format;
    const uint8_t* image_buffer;
    int width;
    int height;
  } image_frame;
} MpImage;

typedef struct NormalizedLandmark {
  float x; /* 0..1 across the image width inside the frame */
  float y; /* 0..1 down the image height inside the frame */
  float z; /* relative depth, same scale as x */
  bool has_visibility;
  float visibility;
  bool has_presence;
  float presence;
  const char* name;
} NormalizedLandmark;

typedef struct NormalizedLandmarks {
  NormalizedLandmark* landmarks;
  uint32_t landmarks_count;
} NormalizedLandmarks;

struct FaceLandmarkerResult {
  NormalizedLandmarks* face_landmarks; /* one entry per face */
  uint32_t face_landmarks_count;
};

typedef struct FaceLandmarker FaceLandmarker;

/* Creates a landmarker; null on failure with the reason in *error_msg. */
FaceLandmarker* face_landmarker_create(const FaceLandmarkerOptions* options, char** error_msg);

/* Detects faces in one image (IMAGE mode). Returns 0 and fills *result (zero
 * faces is success), or non-zero with the reason in *error_msg. *result is
 * overwritten, not released: close the previous result first. On failure it
 * holds no faces. A failed call leaves the landmarker usable. */
int face_landmarker_detect_image(FaceLandmarker* landmarker, const MpImage* image, FaceLandmarkerResult* result,
                                 char** error_msg);

/* Detects or tracks faces in one frame of a stream (VIDEO mode). Timestamps
 * in milliseconds must increase strictly from call to call; a refused
 * timestamp is an error and does not count as the last one. The detector runs
 * only while fewer than num_faces faces are tracked. Results as above. */
int face_landmarker_detect_for_video(FaceLandmarker* landmarker, const MpImage* image, int64_t timestamp_ms,
                                     FaceLandmarkerResult* result, char** error_msg);

/* Releases what a detect call put into *result; safe on a zeroed result. */
void face_landmarker_close_result(FaceLandmarkerResult* result);

/* Closes the landmarker and frees it; null is accepted. Returns 0 on success. */
int face_landmarker_close(FaceLandmarker* landmarker, char** error_msg);

#ifdef __cplusplus
}  /* extern "C" */
#endif

#endif /* ORVANT_PLATFORM_FACE_LANDMARKER_FACE_LANDMARKER_H_ */
