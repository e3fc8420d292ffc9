/*
 * Exercises libtorvane the way a C caller does: it opens the shared library with dlopen, binds the
 * four exports by name and runs a fixed sequence of checks against status codes and exact error
 * texts. Every check goes through check(), which counts failures and keeps only the first
 * description in the caller's buffer, so the return value is the number of failed checks. The
 * order matters: every symbol must resolve before any call, a context is created and destroyed
 * before the RGB checks run, and the library is closed last. Compile-time asserts tie the pointer
 * typedefs and the status values to the header.
 */
#include "vision/tests/torvane_c_client.h"

#include <dlfcn.h>
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "vision/torvane.h"

/* The header's pointer types must match its declarations exactly. */
_Static_assert(_Generic(&vp_context_create, vp_context_create_fn: 1, default: 0), "vp_context_create type");
/* _Generic picks 1 only when the address has exactly the typedef's type, so a single differing
   parameter picks default and stops the build. */
_Static_assert(_Generic(&vp_process_bgra, vp_process_bgra_fn: 1, default: 0), "vp_process_bgra type");
_Static_assert(_Generic(&vp_preprocess_rgb, vp_preprocess_rgb_fn: 1, default: 0), "vp_preprocess_rgb type");
_Static_assert(_Generic(&vp_context_destroy, vp_context_destroy_fn: 1, default: 0), "vp_context_destroy type");

/* Callers built against any version of the header compare with these numbers. */
_Static_assert(VP_STATUS_OK == 0 && VP_STATUS_NO_FACE == 1 && VP_STATUS_INVALID_ARGUMENT == -1 &&
                   VP_STATUS_INTERNAL_ERROR == -2,
               "return codes keep their values");

/* Shared by all checks of one run: the failure count and the caller's buffer that holds the first
   failure's text. */
typedef struct Checks {
  int failed;
  char* failure;
  size_t failure_size;
} Checks;

static void check(Checks* checks, int ok, const char* what, const char* detail) {
  if (ok) return;
  /* The post-increment tests the old count, so only the first failing check writes its text and
     later failures only add to the count. */
  if (checks->failed++ == 0) snprintf(checks->failure, checks->failure_size, "%s (%s)", what, detail);
}

int torvane_c_client_run(const char* library_path, const char* model_path, const uint8_t* blank_bgra, int32_t width,
                         int32_t height, int32_t bytes_per_row, const float* landmark_xyz, char* failure,
                         size_t failure_size) {
  Checks checks = {0, failure, failure_size};
  /* Starts the buffer as an empty string, so a run in which every check holds leaves no text
     behind. */
  snprintf(failure, failure_size, "%s", "");

  /* RTLD_NOW resolves every symbol at load time, so unresolved dependencies fail here rather than
     at the first call; RTLD_LOCAL keeps the library's symbols out of the global namespace. */
  void* library = dlopen(library_path, RTLD_NOW | RTLD_LOCAL);
  if (library == NULL) {
    const char* reason = dlerror();
    check(&checks, 0, "dlopen", reason != NULL ? reason : "no reason");
    return checks.failed;
  }
  /* dlsym returns an object pointer; POSIX guarantees it converts to a function pointer. */
  vp_context_create_fn create = (vp_context_create_fn)dlsym(library, "vp_context_create");
  vp_process_bgra_fn process_bgra = (vp_process_bgra_fn)dlsym(library, "vp_process_bgra");
  vp_preprocess_rgb_fn preprocess_rgb = (vp_preprocess_rgb_fn)dlsym(library, "vp_preprocess_rgb");
  vp_context_destroy_fn destroy = (vp_context_destroy_fn)dlsym(library, "vp_context_destroy");
  /* One check covers all four lookups, and the early return below means no function is called
     through a null pointer. */
  check(&checks, create && process_bgra && preprocess_rgb && destroy, "dlsym", "a function is not exported");
  if (checks.failed) {
    dlclose(library);
    return checks.failed;
  }

  char error[2048];
  memset(error, 0, sizeof error);
  /* A null model path must be rejected with no context returned and the exact text checked on the
     next line. */
  check(&checks, create(NULL, VP_RUNNING_MODE_VIDEO, error, sizeof error) == NULL, "create with null path", "");
  check(&checks, strcmp(error, "invalid model path or running mode") == 0, "create with null path", error);

  memset(error, 0, sizeof error);
  VisionContext* context = create(model_path, VP_RUNNING_MODE_VIDEO, error, sizeof error);
  check(&checks, context != NULL, "create", error);

  if (context != NULL) {
    float* left = calloc(VP_EYE_FLOATS, sizeof(float));
    float* right = calloc(VP_EYE_FLOATS, sizeof(float));
    float grid[VP_FACE_GRID_FLOATS], landmarks[VP_LANDMARK_FLOATS], contexts[VP_CONTEXT_FLOATS];
    /* A recognisable text shows whether the call wrote anything; a no-face result must leave it as
       it is. */
    strcpy(error, "untouched");
    int32_t code = process_bgra(context, blank_bgra, width, height, bytes_per_row, 0, left, right, grid, landmarks,
                                contexts, NULL, error, sizeof error);
    check(&checks, code == VP_STATUS_NO_FACE, "process without a face returns 1", error);
    check(&checks, strcmp(error, "untouched") == 0, "process without a face writes no text", error);

    /* A stride one byte short of 4 x width must be rejected, whatever timestamp is passed. */
    code = process_bgra(context, blank_bgra, width, height, 4 * width - 1, 33, left, right, grid, landmarks,
                        contexts, NULL, error, sizeof error);
    check(&checks, code == VP_STATUS_INVALID_ARGUMENT, "process with a short stride returns -1", error);
    check(&checks, strcmp(error, "invalid BGRA frame or vision context") == 0, "short stride text", error);
    free(left);
    free(right);
  }
  /* Runs even when creation failed, so a null context also reaches destroy; the next line checks
     null explicitly. */
  destroy(context);
  destroy(NULL);

  /* The RGB entry point on a white image: every eye value is white. */
  uint8_t* white = malloc((size_t)3 * width * height);
  float* left = malloc(VP_EYE_FLOATS * sizeof(float));
  float* right = malloc(VP_EYE_FLOATS * sizeof(float));
  float grid[VP_FACE_GRID_FLOATS], landmarks[VP_LANDMARK_FLOATS], contexts[VP_CONTEXT_FLOATS];
  memset(white, 255, (size_t)3 * width * height);
  strcpy(error, "untouched");
  /* Packed rows (stride 3 x width) with exactly 478 landmarks must succeed; the same call with 477
     must return -1. */
  int32_t code = preprocess_rgb(white, width, height, 3 * width, landmark_xyz, 478, left, right, grid, landmarks,
                                contexts, error, sizeof error);
  check(&checks, code == VP_STATUS_OK, "preprocess_rgb with 478 landmarks", error);
  /* The middle of each crop is the iris, inside the frame. */
  const int middle = 64 * 128 + 64;
  check(&checks, fabsf(left[middle] - 2.248908f) < 1e-5f && fabsf(right[2 * 16384 + middle] - 2.64f) < 1e-5f,
        "preprocess_rgb white eye values", "");
  code = preprocess_rgb(white, width, height, 3 * width, landmark_xyz, 477, left, right, grid, landmarks, contexts,
                        error, sizeof error);
  check(&checks, code == VP_STATUS_INVALID_ARGUMENT, "preprocess_rgb with 477 landmarks returns -1", error);
  check(&checks, strcmp(error, "invalid RGB frame or landmark array") == 0, "477 landmarks text", error);
  free(white);
  free(left);
  free(right);

  /* dlclose returns 0 on success, so a nonzero result counts as a failure. */
  check(&checks, dlclose(library) == 0, "dlclose", "");
  return checks.failed;
}
