/*
 * libtorvane: turns one camera frame into the five input tensors of the gaze
 * model (two eye crops, face grid, landmark offsets, head pose and face box).
 *
 * A plain C interface of four functions over an opaque context. Callers own
 * every buffer. The engine loads the library at run time and binds the four
 * names with dlsym; the *_fn typedefs below are the types it casts them to.
 *
 * Return codes of vp_process_bgra and vp_preprocess_rgb (named VP_STATUS_*
 * below):
 *    0  success, all five outputs written;
 *    1  no usable face (none found, or an eye crop lies wholly outside the frame);
 *   -1  invalid arguments;
 *   -2  landmarker failure, fewer than 478 landmarks, or an error inside the
 *       image library or the C++ runtime.
 * Failures leave the outputs untouched except where noted below.
 *
 * Error texts: a function that takes an error buffer writes a text only when
 * the buffer is non-null and its size non-zero; at most size - 1 bytes of the
 * text are written, followed by a terminating zero byte.
 *
 * Thread: the library takes no locks. Calls on one context must not overlap;
 * different contexts may be used on different threads. vp_preprocess_rgb
 * keeps no state and may run on any thread.
 */
#ifndef ORVANT_VISION_TORVANE_H_
#define ORVANT_VISION_TORVANE_H_

#include <stddef.h>
#include <stdint.h>

#if defined(__GNUC__)
#define VP_EXPORT __attribute__((visibility("default")))
#else
#define VP_EXPORT
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Opaque handle: one face landmarker, its running mode and the last video
 * timestamp. */
typedef struct VisionContext VisionContext;

/* Running modes of a context. */
enum {
  VP_RUNNING_MODE_IMAGE = 1, /* every frame on its own; timestamps ignored */
  VP_RUNNING_MODE_VIDEO = 2, /* frames of one stream; timestamps forced to increase */
};

/* Return codes of vp_process_bgra and vp_preprocess_rgb. The values are part
 * of the interface and never change. */
enum {
  VP_STATUS_OK = 0,                /* all five outputs written */
  VP_STATUS_NO_FACE = 1,           /* no usable face, or an eye crop wholly outside the frame */
  VP_STATUS_INVALID_ARGUMENT = -1, /* a null pointer, a bad size or stride, a bad context */
  VP_STATUS_INTERNAL_ERROR = -2,   /* landmarker, image library or C++ runtime failure */
};

/* Sizes of the output buffers, in floats. */
enum {
  VP_EYE_FLOATS = 3 * 128 * 128,    /* channel, row, column; ImageNet-normalised RGB */
  VP_FACE_GRID_FLOATS = 25 * 25,    /* row x 25 + column; 1 inside the face box */
  VP_LANDMARK_FLOATS = 24,          /* 12 (dx, dy) offsets from the nose tip */
  VP_CONTEXT_FLOATS = 11,           /* head pose / pi (3), face box values (8) */
  VP_RAW_LANDMARK_FLOATS = 478 * 3, /* x, y, z of landmarks 0..477 */
};

/* Creates a context around a face landmarker loaded from `model_path` (the
 * face_landmarker.task bundle) in `running_mode` 1 (image) or 2 (video).
 * Returns null on failure, with the reason in the error buffer. */
VP_EXPORT VisionContext* vp_context_create(const char* model_path, int32_t running_mode, char* error_buffer,
                                           size_t error_buffer_size);

/* Finds the face in one BGRA frame (`bytes_per_row` is the row stride, at least
 * 4 x width) and fills the five outputs. In video mode the timestamp given to
 * the landmarker is max(timestamp_ms, previous + 1). `raw_landmarks` may be
 * null; otherwise it receives x, y, z of up to 478 landmarks whenever a face
 * was found, also when a later step fails. */
VP_EXPORT int32_t vp_process_bgra(VisionContext* context, const uint8_t* bgra, int32_t width, int32_t height,
                                  int32_t bytes_per_row, int64_t timestamp_ms, float* left_eye, float* right_eye,
                                  float* face_grid, float* landmarks, float* contexts, float* raw_landmarks,
                                  char* error_buffer, size_t error_buffer_size);

/* Fills the five outputs from an RGB image and the caller's landmarks (x, y, z
 * per landmark, `landmark_count` landmarks, at least 478); runs no detector.
 * When only the right eye lies outside the frame, the left eye is written. */
VP_EXPORT int32_t vp_preprocess_rgb(const uint8_t* rgb, int32_t width, int32_t height, int32_t bytes_per_row,
                                    const float* landmark_xyz, size_t landmark_count, float* left_eye,
                                    float* right_eye, float* face_grid, float* landmarks, float* contexts,
                                    char* error_buffer, size_t error_buffer_size);

/* Closes the landmarker and frees the context; null is ignored. */
VP_EXPORT void vp_context_destroy(VisionContext* context);

typedef VisionContext* (*vp_context_create_fn)(const char*, int32_t, char*, size_t);
typedef int32_t (*vp_process_bgra_fn)(VisionContext*, const uint8_t*, int32_t, int32_t, int32_t, int64_t, float*,
                                      float*, float*, float*, float*, float*, char*, size_t);
typedef int32_t (*vp_preprocess_rgb_fn)(const uint8_t*, int32_t, int32_t, int32_t, const float*, size_t, float*,
                                        float*, float*, float*, float*, char*, size_t);
typedef void (*vp_context_destroy_fn)(VisionContext*);

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* ORVANT_VISION_TORVANE_H_ */
