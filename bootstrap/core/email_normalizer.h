// Tidies, tests and masks the e-mail address the user types to claim an
// account token. Lengths count user-perceived characters.
//
// Thread: pure functions; any thread.
#pragma once

#include <string>
#include <string_view>

namespace orvant::EmailNormalizer {

// Removes Unicode white space (line breaks included) from both ends and
// lower-cases the rest with full Unicode lower-casing; inner white space stays.
std::string normalize(std::string_view typed);

// The address shape test: 3 to 254 characters, no space, no "/", exactly one
// "@", a non-empty local part, a domain of at least 3 characters that holds a
// "." but neither begins nor ends with one. Nothing else is refused.
bool looksLikeEmail(std::string_view address);

// "***" without an "@"; otherwise the first character of the local part (if
// any), "***@" and everything after the first "@" unchanged.
std::string mask(std::string_view address);

}  // namespace orvant::EmailNormalizer
