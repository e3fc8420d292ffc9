/*
 * A client of libtorvane written in C, as the engine uses it: it includes the
 * public header, loads the library with dlopen and calls all four functions
 * through the addresses dlsym returns.
 */
#ifndef ORVANT_VISION_TESTS_TORVANE_C_CLIENT_H_
#define ORVANT_VISION_TESTS_TORVANE_C_CLIENT_H_

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Runs the client's checks against the library at `library_path`, with the
 * landmarker model at `model_path`, a frame without a face (`blank_bgra`,
 * `width` x `height`, `bytes_per_row`) and 478 landmarks of a face
 * (`landmark_xyz`) for the RGB entry point. Returns 0 when every check held,
 * else the number of failed checks, the first one described in `failure`. */
int torvane_c_client_run(const char* library_path, const char* model_path, const uint8_t* blank_bgra, int32_t width,
                         int32_t height, int32_t bytes_per_row, const float* landmark_xyz, char* failure,
                         size_t failure_size);

#ifdef __cplusplus
}
#endif

#endif /* ORVANT_VISION_TESTS_TORVANE_C_CLIENT_H_ */
