#include "bootstrap/core/path_safe_identifier.h"

#include "bootstrap/core/unicode_text.h"

namespace orvant {

namespace PathSafeIdentifier {

const std::unordered_set<char32_t>& allowed() {
  static const std::unordered_set<char32_t> kAllowed = [] {
    constexpr std::string_view kCharacters = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789._-";
    return std::unordered_set<char32_t>(kCharacters.begin(), kCharacters.end());
  }();
  return kAllowed;
}

bool isValid(std::string_view identifier) {
  if (identifier.empty()) return false;
  // A string has at most as many characters as bytes, so only a longer one
  // needs counting.
  if (identifier.size() > kMaxLength && unicode_text::graphemeCount(identifier) > kMaxLength) return false;
  if (identifier == "." || identifier == "..") return false;
  if (identifier.front() == '-') return false;
  // Every allowed character is one ASCII byte, and a character made of
  // several code points always holds one outside the set, so looking at the
  // bytes one by one answers the same as looking at whole characters. A byte
  // of a multi-byte sequence is never in the set.
  const auto& set = allowed();
  for (const char byte : identifier) {
    if (!set.contains(static_cast<char32_t>(static_cast<unsigned char>(byte)))) return false;
  }
  return true;
}

}  // namespace PathSafeIdentifier

namespace ReleaseIdentifier {
bool isValid(std::string_view releaseId) { return PathSafeIdentifier::isValid(releaseId); }
}  // namespace ReleaseIdentifier

namespace ModelIdentifier {
bool isValid(std::string_view modelId) { return PathSafeIdentifier::isValid(modelId); }
}  // namespace ModelIdentifier

}  // namespace orvant
