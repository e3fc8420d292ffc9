/*
 * Compares dotted version strings piece by piece. Each piece between dots is walked by grapheme
 * cluster, and only its leading run of numerals counts. The rest of the piece is ignored, so
 * "1.2rc" reads as [1, 2].
 */
#include "bootstrap/core/app_version.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <string>
#include <vector>

#include "bootstrap/core/unicode_text.h"

namespace orvant::AppVersion {
namespace {

// The value of a piece's leading numeric run: numerals of other scripts,
// superscripts and values beyond the signed 64-bit range count 0.
std::int64_t valueOfRun(const std::string& run) {
  if (run.empty()) return 0;
  // startsWithNumeric also accepts numerals of other scripts. A run holding any cluster that is
  // not an ASCII digit is therefore valued 0 as a whole.
  if (!std::all_of(run.begin(), run.end(), [](char c) { return c >= '0' && c <= '9'; })) return 0;
  std::int64_t value = 0;
  const auto [end, error] = std::from_chars(run.data(), run.data() + run.size(), value);
  // from_chars fails on values beyond the 64-bit range; the whole piece then counts 0 rather than
  // a truncated number.
  if (error != std::errc() || end != run.data() + run.size()) return 0;
  return value;
}

std::vector<std::int64_t> pieces(std::string_view version) {
  std::vector<std::int64_t> values;
  std::string run;
  bool inPiece = false;
  bool inRun = true;
  // A piece is recorded only if it had a character, so empty pieces vanish: "1..2" and "1.2." both
  // read as [1, 2].
  auto endPiece = [&] {
    if (inPiece) values.push_back(valueOfRun(run));
    run.clear();
    inPiece = false;
    inRun = true;
  };
  for (const std::string& character : unicode_text::graphemeClusters(version)) {
    if (character == ".") {
      endPiece();
      continue;
    }
    inPiece = true;
    if (inRun && unicode_text::startsWithNumeric(character)) {
      run += character;
    } else {
      inRun = false;
    }
  }
  endPiece();
  return values;
}

}  // namespace

bool isAtLeast(std::string_view running, std::string_view minimum) {
  const std::vector<std::int64_t> have = pieces(running);
  const std::vector<std::int64_t> need = pieces(minimum);
  const std::size_t length = std::max(have.size(), need.size());
  for (std::size_t i = 0; i < length; ++i) {
    const std::int64_t a = i < have.size() ? have[i] : 0;
    const std::int64_t b = i < need.size() ? need[i] : 0;
    // Missing pieces count 0, so "1.2" equals "1.2.0". The first differing piece decides, so
    // "1.10" is at least "1.9" because 10 > 9. Equal versions fall through to true.
    if (a != b) return a > b;
  }
  return true;
}

}  // namespace orvant::AppVersion
