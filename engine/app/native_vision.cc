/*
 * Wraps the vision library's calls. The constructor loads the library and creates a context
 * through `makeContext`; `process` checks a frame, locks it read-only and hands its pixels and
 * five preallocated float arrays to `vpl_process_bgra`; `reset` swaps the context. `library_` and
 * `context_` are the shared state: the context is released before the library, and `makeContext`
 * keeps a failure's text in `lastCreateError_` for its caller to throw. Each call gets its own
 * zeroed ErrorBuffer, so text from an earlier call is never reported.
 */
#include "engine/app/native_vision.h"

#include <cstring>
#include <limits>
#include <vector>

namespace orvant {

// Each factory prefixes the detail with the stage that failed.
NativeVisionError NativeVisionError::load(const std::string& detail) {
  return NativeVisionError(Kind::load, "native vision library load failed: " + detail);
}

NativeVisionError NativeVisionError::create(const std::string& detail) {
  return NativeVisionError(Kind::create, "MediaPipe FaceLandmarker init failed: " + detail);
}

NativeVisionError NativeVisionError::process(const std::string& detail) {
  return NativeVisionError(Kind::process, "native vision processing failed: " + detail);
}

NativeVisionError NativeVisionError::unexpectedPixelFormat(uint32_t formatCode) {
  return NativeVisionError(Kind::unexpectedPixelFormat,
                           "camera pixel format " + std::to_string(formatCode) + " is not 32BGRA");
}

namespace {

// Mode argument of every context creation, in the constructor and in `reset` alike.
constexpr int32_t kVideoMode = 2;

// A zero-filled error buffer and the text the library left at its start.
struct ErrorBuffer {
  std::vector<char> bytes = std::vector<char>(NativeVision::kErrorBufferSize, '\0');
  char* data() { return bytes.data(); }
  size_t size() const { return bytes.size(); }
  // A library that leaves no terminator is not read past the buffer's end.
  std::string text() const { return std::string(bytes.data(), strnlen(bytes.data(), bytes.size())); }
};

// Refuses negatives too, so a width of -1 or of 2^31 is caught before the casts to int32_t below.
bool fitsInt32(long long value) { return value >= 0 && value <= std::numeric_limits<int32_t>::max(); }

}  // namespace

NativeVision::NativeVision(const std::filesystem::path& libraryURL, const std::filesystem::path& taskModelURL)
    : taskModelURL_(taskModelURL) {
  ErrorBuffer error;
  library_ = vpl_open(libraryURL.c_str(), error.data(), error.size());
  if (library_ == nullptr) throw NativeVisionError::load(error.text());
  // `makeContext` uses `library_`, so it must be set first.
  context_ = makeContext();
  if (context_ == nullptr) {
    // The destructor does not run for a half-made object.
    vpl_close(library_);
    library_ = nullptr;
    throw NativeVisionError::create(lastCreateError_);
  }
}

// `context_` is null after a failed `reset`; `library_` is never null in a constructed object,
// because the constructor throws otherwise.
NativeVision::~NativeVision() {
  if (context_ != nullptr) vpl_destroy_context(library_, context_);
  vpl_close(library_);
}

VisionContext* NativeVision::makeContext() {
  ErrorBuffer error;
  VisionContext* context = vpl_create_context(library_, taskModelURL_.c_str(), kVideoMode, error.data(), error.size());
  if (context == nullptr) lastCreateError_ = error.text();
  return context;
}

std::optional<GazeFrameTensors> NativeVision::process(const PixelBuffer& pixelBuffer, int64_t timestampMilliseconds) {
  // Checked before the lock is taken, so a refused frame is never locked.
  if (pixelBuffer.pixelFormat() != kPixelFormat32BGRA) {
    throw NativeVisionError::unexpectedPixelFormat(pixelBuffer.pixelFormat());
  }
  // A failed `reset` leaves `context_` null, which lands here.
  if (library_ == nullptr || context_ == nullptr) throw NativeVisionError::process("native context is closed");

  // Unlocks on every way out of this function.
  struct ReadLock {
    const PixelBuffer& buffer;
    explicit ReadLock(const PixelBuffer& b) : buffer(b) { buffer.lockBaseAddressReadOnly(); }
    ~ReadLock() { buffer.unlockBaseAddress(); }
  } lock(pixelBuffer);
  const uint8_t* base = pixelBuffer.baseAddress();
  if (base == nullptr) throw NativeVisionError::process("camera frame has no base address");
  // Width, height and row stride are each passed as int32_t, so each is checked first.
  if (!fitsInt32(pixelBuffer.width()) || !fitsInt32(pixelBuffer.height()) ||
      !fitsInt32(static_cast<long long>(pixelBuffer.bytesPerRow()))) {
    throw NativeVisionError::process("camera frame size does not fit the vision library");
  }

  // Sized from the GazeFrameTensors counts; the library writes the results into these arrays.
  GazeFrameTensors tensors{
      std::vector<float>(GazeFrameTensors::kEyeCount), std::vector<float>(GazeFrameTensors::kEyeCount),
      std::vector<float>(GazeFrameTensors::kFaceGridCount), std::vector<float>(GazeFrameTensors::kLandmarkCount),
      std::vector<float>(GazeFrameTensors::kContextCount)};
  ErrorBuffer error;
  const int32_t code = vpl_process_bgra(
      library_, context_, base, static_cast<int32_t>(pixelBuffer.width()), static_cast<int32_t>(pixelBuffer.height()),
      static_cast<int32_t>(pixelBuffer.bytesPerRow()), timestampMilliseconds, tensors.leftEye.data(),
      tensors.rightEye.data(), tensors.faceGrid.data(), tensors.landmarks.data(), tensors.contexts.data(),
      /*raw_landmarks=*/nullptr, error.data(), error.size());
  if (code == VP_STATUS_OK) return tensors;
  if (code == VP_STATUS_NO_FACE) return std::nullopt;  // no face, or an eye outside the frame
  // Any other code throws with the library's text and keeps the context for the next frame.
  throw NativeVisionError::process(error.text());
}

void NativeVision::reset() {
  if (library_ == nullptr) throw NativeVisionError::process("native context is closed");
  // The old context is destroyed first; if the new one fails, `context_` stays null.
  if (context_ != nullptr) {
    vpl_destroy_context(library_, context_);
    context_ = nullptr;
  }
  VisionContext* context = makeContext();
  if (context == nullptr) throw NativeVisionError::create(lastCreateError_);
  context_ = context;
}

}  // namespace orvant
