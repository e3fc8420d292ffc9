// The engine's hold on the vision library: one library loaded at run time and
// one video-mode landmarker context, turning camera frames into the gaze
// model's five input arrays.
//
// Errors are `NativeVisionError`s. Creation fails when the library cannot be
// loaded or bound (`load`) or the landmarker model cannot be opened
// (`create`). `process` fails for a frame that is not 32-bit BGRA, without a
// context, or when the library reports an error; a failed `process` leaves
// the context in place. A failed `reset` leaves no context, so every later
// `process` fails with "native context is closed" until a `reset` succeeds.
//
// Thread: no lock of its own; create, use and release it on one thread (the
// engine's main thread).
#pragma once

#include <cstdint>
#include <exception>
#include <filesystem>
#include <optional>
#include <string>

#include "engine/app/vision_binding.h"
#include "engine/core/gaze_frame_tensors.h"
#include "platform/capture/pixel_buffer.h"

namespace orvant {

class NativeVisionError : public std::exception {
 public:
  enum class Kind { load, create, process, unexpectedPixelFormat };

  static NativeVisionError load(const std::string& detail);
  static NativeVisionError create(const std::string& detail);
  static NativeVisionError process(const std::string& detail);
  static NativeVisionError unexpectedPixelFormat(uint32_t formatCode);

  Kind kind() const { return kind_; }
  std::string description() const { return text_; }
  const char* what() const noexcept override { return text_.c_str(); }

 private:
  NativeVisionError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}

  Kind kind_;
  std::string text_;
};

class NativeVision {
 public:
  // Size of the error buffers handed to the library, zero-filled before each call.
  static constexpr size_t kErrorBufferSize = 2048;

  // Loads the library at `libraryURL` and creates a video-mode context with
  // the landmarker model bundle at `taskModelURL`.
  NativeVision(const std::filesystem::path& libraryURL, const std::filesystem::path& taskModelURL);
  ~NativeVision();
  NativeVision(const NativeVision&) = delete;
  NativeVision& operator=(const NativeVision&) = delete;

  // Runs the landmarker and the preprocessing on one frame, read in place
  // under a read-only lock of its base address. Returns the five arrays, or
  // nothing when the frame holds no usable face.
  std::optional<GazeFrameTensors> process(const PixelBuffer& pixelBuffer, int64_t timestampMilliseconds);

  // Replaces the context with a new one: a fresh video stream.
  void reset();

 private:
  // A new video-mode context, or null with the library's text kept in
  // `lastCreateError_`.
  VisionContext* makeContext();

  VisionLoader* library_ = nullptr;
  VisionContext* context_ = nullptr;
  std::filesystem::path taskModelURL_;
  std::string lastCreateError_;
};

}  // namespace orvant
