/*
 * Draws, parses and prints 16-byte identifiers; toString and parse are inverses for lower-case
 * text, and parse also takes upper-case digits.
 */
#include "accuracy/uuid.h"

#include "platform/system/system_random.h"

namespace orvant {

Uuid Uuid::random() {
  // Straight from the kernel: no generator state lives in the process, so a
  // forked child never repeats an identifier its parent draws.
  Bytes bytes{};
  platform::fillWithSystemRandom(bytes.data(), bytes.size());
  // The high four bits of byte 6 become 0100, which prints as the '4' at text index 14.
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0f) | 0x40);  // version 4
  // The top two bits of byte 8 become 10, so its first digit prints as 8, 9, a or b.
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3f) | 0x80);  // RFC 4122 variant
  return Uuid(bytes);
}

std::optional<Uuid> Uuid::parse(std::string_view text) {
  if (text.size() != 36) return std::nullopt;
  Bytes bytes{};
  size_t out = 0;
  int high = -1;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // Dashes must sit at exactly these four positions; with the length fixed at 36, the other 32
    // characters fill all 16 bytes.
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return std::nullopt;
      continue;
    }
    int value;
    if (c >= '0' && c <= '9') value = c - '0';
    else if (c >= 'a' && c <= 'f') value = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') value = c - 'A' + 10;
    else return std::nullopt;
    // Digits pair up high then low; high is -1 while waiting for the first of a pair.
    if (high < 0) {
      high = value;
    } else {
      bytes[out++] = static_cast<std::uint8_t>(high << 4 | value);
      high = -1;
    }
  }
  return Uuid(bytes);
}

std::string Uuid::toString() const {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  text.reserve(36);
  for (size_t i = 0; i < bytes_.size(); ++i) {
    // Dashes before bytes 4, 6, 8 and 10 give groups of 8, 4, 4, 4 and 12 digits.
    if (i == 4 || i == 6 || i == 8 || i == 10) text.push_back('-');
    text.push_back(kDigits[bytes_[i] >> 4]);
    text.push_back(kDigits[bytes_[i] & 0x0f]);
  }
  return text;
}

}  // namespace orvant
