// Unicode helpers of the delivery rules: the user-perceived characters of a
// string, the Unicode white space and numeric properties and full lower-casing,
// all through ICU.
//
// Text is UTF-8; a byte sequence that is not UTF-8 is read as U+FFFD.
//
// Thread: pure functions; any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace orvant::unicode_text {

// The extended grapheme clusters of the text, in order, each as UTF-8.
std::vector<std::string> graphemeClusters(std::string_view text);

// The first `count` extended grapheme clusters of the text (all of it when it
// has no more), as UTF-8. Work and memory follow `count`, not the text's
// length, so a huge text from outside costs no more than a short one.
std::string firstGraphemes(std::string_view text, std::size_t count);

// How many extended grapheme clusters the text has.
std::size_t graphemeCount(std::string_view text);

// Whether the first code point of the text carries a Unicode numeric type
// (decimal digits of any script, superscripts, fractions, roman numerals...).
bool startsWithNumeric(std::string_view text);

// The text without Unicode white space (line and paragraph separators
// included) at either end.
std::string trimWhiteSpace(std::string_view text);

// Full Unicode lower-casing, independent of the user's language.
std::string toLower(std::string_view text);

}  // namespace orvant::unicode_text
