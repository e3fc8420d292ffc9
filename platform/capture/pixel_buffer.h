// A camera frame's pixels in memory, as the capture stand-in hands them on:
// a pixel format code, the size, the row stride and the bytes, which the
// buffer owns. Readers lock the base address read-only around every use and
// unlock it afterwards; outside a lock `baseAddress()` is null.
//
// Thread: the producer writes the bytes through `mutableBytes()` before it
// shares the buffer; afterwards any number of threads may lock, read and
// unlock at once.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

namespace orvant {

// Four-character pixel format codes, as the camera reports them.
constexpr uint32_t kPixelFormat32BGRA = 1111970369;                       // 'BGRA'
constexpr uint32_t kPixelFormat420YpCbCr8BiPlanarVideoRange = 875704438;  // '420v'

class PixelBuffer {
 public:
  // A zero-filled buffer of `height` rows of `bytesPerRow` bytes each. A
  // buffer of no bytes has no base address.
  PixelBuffer(uint32_t pixelFormat, int width, int height, size_t bytesPerRow)
      : pixelFormat_(pixelFormat),
        width_(width),
        height_(height),
        bytesPerRow_(bytesPerRow),
        byteCount_(height > 0 ? static_cast<size_t>(height) * bytesPerRow : 0),
        bytes_(byteCount_ > 0 ? std::make_unique<uint8_t[]>(byteCount_) : nullptr) {}

  PixelBuffer(const PixelBuffer&) = delete;
  PixelBuffer& operator=(const PixelBuffer&) = delete;

  uint32_t pixelFormat() const { return pixelFormat_; }
  int width() const { return width_; }
  int height() const { return height_; }
  size_t bytesPerRow() const { return bytesPerRow_; }
  size_t byteCount() const { return byteCount_; }

  void lockBaseAddressReadOnly() const { locks_.fetch_add(1, std::memory_order_acq_rel); }
  void unlockBaseAddress() const { locks_.fetch_sub(1, std::memory_order_acq_rel); }
  // Number of read-only locks held now.
  int lockCount() const { return locks_.load(std::memory_order_acquire); }

  // The first byte of the first row while locked; null when not locked or
  // when the buffer holds no bytes.
  const uint8_t* baseAddress() const { return lockCount() > 0 ? bytes_.get() : nullptr; }

  // For the producer, before the buffer is shared.
  uint8_t* mutableBytes() { return bytes_.get(); }

 private:
  uint32_t pixelFormat_;
  int width_;
  int height_;
  size_t bytesPerRow_;
  size_t byteCount_;
  std::unique_ptr<uint8_t[]> bytes_;
  mutable std::atomic<int> locks_{0};
};

}  // namespace orvant
