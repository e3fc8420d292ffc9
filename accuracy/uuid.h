// A 128-bit universally unique identifier (RFC 4122), written in the standard
// 8-4-4-4-12 form with lower-case hexadecimal digits.
//
// Thread: values are immutable; `random()` may be called from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace orvant {

class Uuid {
 public:
  using Bytes = std::array<std::uint8_t, 16>;

  explicit Uuid(const Bytes& bytes) : bytes_(bytes) {}

  // A new version-4 (random) identifier.
  static Uuid random();
  // Parses the 8-4-4-4-12 form in either case; nothing for any other text.
  static std::optional<Uuid> parse(std::string_view text);

  const Bytes& bytes() const { return bytes_; }
  std::string toString() const;

  friend bool operator==(const Uuid&, const Uuid&) = default;

 private:
  Bytes bytes_;
};

}  // namespace orvant
