/*
 * Treats an address as a list of grapheme clusters from unicode_text, so every count and position
 * is in user-perceived characters; normalize produces the form sent to the service, looksLikeEmail
 * judges its shape and mask hides most of the local part.
 */
#include "bootstrap/core/email_normalizer.h"

#include <algorithm>
#include <vector>

#include "bootstrap/core/unicode_text.h"

namespace orvant::EmailNormalizer {
namespace {

using Characters = std::vector<std::string>;

bool containsCharacter(const Characters& text, std::string_view character) {
  return std::find(text.begin(), text.end(), character) != text.end();
}

}  // namespace

std::string normalize(std::string_view typed) {
  return unicode_text::toLower(unicode_text::trimWhiteSpace(typed));
}

bool looksLikeEmail(std::string_view address) {
  // Every character takes at least one byte.
  if (address.size() < 3) return false;
  const Characters characters = unicode_text::graphemeClusters(address);
  if (characters.size() < 3 || characters.size() > 254) return false;
  if (containsCharacter(characters, " ")) return false;
  if (containsCharacter(characters, "/")) return false;
  if (std::count(characters.begin(), characters.end(), "@") != 1) return false;
  const auto at = std::find(characters.begin(), characters.end(), "@");
  const Characters local(characters.begin(), at);
  const Characters domain(at + 1, characters.end());
  if (local.empty()) return false;
  if (domain.size() < 3) return false;
  if (!containsCharacter(domain, ".")) return false;
  if (domain.front() == ".") return false;
  if (domain.back() == ".") return false;
  return true;
}

std::string mask(std::string_view address) {
  const Characters characters = unicode_text::graphemeClusters(address);
  const auto at = std::find(characters.begin(), characters.end(), "@");
  if (at == characters.end()) return "***";
  // An address that begins with "@" keeps no leading character: "@x.com" becomes "***@x.com".
  std::string masked = at == characters.begin() ? std::string() : characters.front();
  masked += "***@";
  for (auto it = at + 1; it != characters.end(); ++it) masked += *it;
  return masked;
}

}  // namespace orvant::EmailNormalizer
