/*
 * Wraps ICU for UTF-8 text. Most functions convert to an icu::UnicodeString, work in UTF-16
 * indices and convert back, while firstGraphemes reads the UTF-8 bytes in place. Grapheme
 * splitting uses a root-locale character break iterator and falls back to single code points when
 * ICU cannot create one.
 */
#include "bootstrap/core/unicode_text.h"

#include <unicode/brkiter.h>
#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utext.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <memory>

namespace orvant::unicode_text {
namespace {

icu::UnicodeString fromUtf8(std::string_view text) {
  return icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())));
}

std::string toUtf8(const icu::UnicodeString& text) {
  std::string out;
  text.toUTF8String(out);
  return out;
}

// Calls `visit(start, limit)` for each grapheme cluster of `text`.
template <typename Visit>
void forEachCluster(const icu::UnicodeString& text, Visit visit) {
  // Starting from the boundary at 0, each next() gives the end of one cluster: for e, combining
  // acute, x the visits are (0,2) and (2,3) in UTF-16 units, and an empty text gives no visits.
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::BreakIterator> clusters(
      icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
  if (U_FAILURE(status) || !clusters) {
    // Without ICU's break data every code point is its own character; the
    // library ships that data, so this is not expected to happen.
    for (std::int32_t i = 0; i < text.length(); i = text.moveIndex32(i, 1)) visit(i, text.moveIndex32(i, 1));
    return;
  }
  clusters->setText(text);
  std::int32_t start = clusters->first();
  for (std::int32_t limit = clusters->next(); limit != icu::BreakIterator::DONE; limit = clusters->next()) {
    visit(start, limit);
    start = limit;
  }
}

}  // namespace

std::vector<std::string> graphemeClusters(std::string_view text) {
  const icu::UnicodeString unicode = fromUtf8(text);
  std::vector<std::string> out;
  forEachCluster(unicode, [&](std::int32_t start, std::int32_t limit) {
    // tempSubStringBetween shares the buffer of unicode, which stays alive for the whole loop;
    // toUtf8 copies each cluster out.
    out.push_back(toUtf8(unicode.tempSubStringBetween(start, limit)));
  });
  return out;
}

std::string firstGraphemes(std::string_view text, std::size_t count) {
  // Read in place through a UTF-8 text provider: no UTF-16 copy of the whole
  // text, and the break iterator stops after `count` clusters.
  UErrorCode status = U_ZERO_ERROR;
  UText* utext = utext_openUTF8(nullptr, text.data(), static_cast<std::int64_t>(text.size()), &status);
  // The closer releases the UText on every return, the fallback path included.
  std::unique_ptr<UText, decltype(&utext_close)> closer(utext, &utext_close);
  std::unique_ptr<icu::BreakIterator> clusters(
      icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
  // setText is skipped when opening the UText or creating the iterator already failed, so status
  // keeps the first error.
  if (U_SUCCESS(status) && clusters) clusters->setText(utext, status);
  if (U_FAILURE(status) || !clusters) {
    // Without ICU's break data, fall back to whole code points.
    std::string out;
    std::int32_t offset = 0;
    const std::int32_t length = static_cast<std::int32_t>(std::min<std::size_t>(text.size(), INT32_MAX));
    for (std::size_t taken = 0; taken < count && offset < length; ++taken) {
      const std::int32_t start = offset;
      UChar32 c = 0;
      // U8_NEXT moves offset past one code point, or past an ill-formed sequence, so the fallback
      // copies the original bytes, bad ones included.
      U8_NEXT(reinterpret_cast<const std::uint8_t*>(text.data()), offset, length, c);
      (void)c;
      out.append(text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(offset - start)));
    }
    return out;
  }
  // With a UTF-8 provider the iterator's positions are byte offsets.
  std::int64_t end = 0;
  // Each next() moves one cluster forward from 0: with count 2 on ab the ends are 1 and then 2, so
  // two bytes are kept, and with count 0 end stays 0 and the result is empty.
  for (std::size_t taken = 0; taken < count; ++taken) {
    const std::int32_t next = clusters->next();
    if (next == icu::BreakIterator::DONE) break;
    end = next;
  }
  return std::string(text.substr(0, static_cast<std::size_t>(end)));
}

std::size_t graphemeCount(std::string_view text) {
  std::size_t count = 0;
  forEachCluster(fromUtf8(text), [&](std::int32_t, std::int32_t) { ++count; });
  return count;
}

bool startsWithNumeric(std::string_view text) {
  if (text.empty()) return false;
  std::int32_t offset = 0;
  UChar32 c = 0;
  U8_NEXT(reinterpret_cast<const std::uint8_t*>(text.data()), offset, static_cast<std::int32_t>(text.size()), c);
  // U8_NEXT sets c negative for ill-formed UTF-8, so a text that begins with a bad byte is not
  // numeric.
  return c >= 0 && u_getIntPropertyValue(c, UCHAR_NUMERIC_TYPE) != U_NT_NONE;
}

std::string trimWhiteSpace(std::string_view text) {
  const icu::UnicodeString unicode = fromUtf8(text);
  std::int32_t start = 0;
  std::int32_t limit = unicode.length();
  while (start < limit && u_isUWhiteSpace(unicode.char32At(start))) start = unicode.moveIndex32(start, 1);
  while (limit > start) {
    const std::int32_t previous = unicode.moveIndex32(limit, -1);
    if (!u_isUWhiteSpace(unicode.char32At(previous))) break;
    limit = previous;
  }
  return toUtf8(unicode.tempSubStringBetween(start, limit));
}

std::string toLower(std::string_view text) {
  icu::UnicodeString unicode = fromUtf8(text);
  // The root locale gives language-independent mappings; full lower-casing can change the length,
  // so the result may differ in size from the input.
  unicode.toLower(icu::Locale::getRoot());
  return toUtf8(unicode);
}

}  // namespace orvant::unicode_text
