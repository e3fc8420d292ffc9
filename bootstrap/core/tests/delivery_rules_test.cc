/*
 * Table-driven checks of the delivery rules: which folder names PathSafeIdentifier,
 * ReleaseIdentifier and ModelIdentifier accept, how AppVersion::isAtLeast compares version strings
 * piece by piece, and how EmailNormalizer trims, lower-cases, checks the shape of and masks
 * addresses. Every table row carries a label that is passed to SCOPED_TRACE, so a failing
 * expectation names its row. The identifier tests also require the allowed-character set to be one
 * shared object, even when several threads ask for it first at the same moment.
 */
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "bootstrap/core/app_version.h"
#include "bootstrap/core/email_normalizer.h"
#include "bootstrap/core/path_safe_identifier.h"

namespace orvant {
namespace {

// All three identifier types are held to the same table, so a change to the rule of one type must
// be made to all three or this test fails. The rows fix a bound of 128 characters. They reject
// exactly "." and ".." while allowing leading dots, "..." and inner double dots. They reject a
// leading dash but allow a trailing one. They refuse any character outside the allowed set, which
// covers multi-byte letters, a combining mark, a NUL inside and bytes that are not UTF-8.
TEST(PathSafeIdentifierTest, AcceptsOnlySafeFolderNames) {
  struct Case {
    const char* name;
    std::string identifier;
    bool valid;
  };
  const Case kCases[] = {
      {"plain", "r2026-03-01_a.b", true},
      {"length_128", std::string(128, 'a'), true},
      {"length_129", std::string(129, 'a'), false},
      {"empty", "", false},
      {"dot", ".", false},
      {"dot_dot", "..", false},
      {"three_dots", "...", true},
      {"leading_dot", ".hidden", true},
      {"two_dots_inside", "a..b", true},
      {"leading_dash", "-rf", false},
      {"trailing_dash", "release-", true},
      {"leading_underscore", "_release", true},
      {"space", "a b", false},
      {"slash", "a/b", false},
      {"parent_path", "../x", false},
      {"plus", "a+b", false},
      {"nul", std::string("a\0b", 3), false},
      {"non_ascii_letter", "modèle", false},
      {"fullwidth_letter", "ａ", false},
      {"combining_mark_after_allowed", "a\xCC\x81", false},
      // 128 user-perceived characters, but not all of them allowed.
      {"long_non_ascii", std::string(127, 'a') + "é", false},
      {"bytes_not_utf8", "a\xff", false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // The same input must give the same answer from all three types; any one mismatch fails the
    // row.
    EXPECT_EQ(PathSafeIdentifier::isValid(c.identifier), c.valid);
    EXPECT_EQ(ReleaseIdentifier::isValid(c.identifier), c.valid);
    EXPECT_EQ(ModelIdentifier::isValid(c.identifier), c.valid);
  }
}

// Eight threads each record the address that allowed() returns. Every address must equal the
// first, which shows the set is built once and shared, not made per caller.
TEST(PathSafeIdentifierTest, AllowedSetIsBuiltOnceUnderConcurrentFirstUse) {
  // The vector is sized before any thread starts, so the slots the threads write into never move.
  std::vector<const std::unordered_set<char32_t>*> seen(8);
  std::vector<std::thread> threads;
  // Each thread writes only its own slot, captured by reference, so no two threads write the same
  // element.
  for (auto& slot : seen) threads.emplace_back([&slot] { slot = &PathSafeIdentifier::allowed(); });
  for (auto& thread : threads) thread.join();
  for (const auto* set : seen) EXPECT_EQ(set, seen.front());
  // Pins the number of characters in the allowed set at 65.
  EXPECT_EQ(seen.front()->size(), 65u);
}

// The rows show the rule. The string is split on dots and empty pieces are dropped. Each piece
// counts as its leading run of base-10 ASCII digits, or 0 when there is none or the run does not
// fit in a signed 64-bit value. Missing trailing pieces count as 0. For example, "1.10" against
// "1.9" compares 1,10 with 1,9, and 10 > 9 gives true where a text comparison would not. "0.3"
// against "0.3.0" pads to 0,3,0 and is equal.
TEST(AppVersionTest, ComparesPiecesNumerically) {
  struct Case {
    const char* running;
    const char* minimum;
    bool atLeast;
  };
  const Case kCases[] = {
      {"1.4.2", "1.4.2", true},
      {"", "0", true},
      {"", "", true},
      {"0.3", "0.3.0", true},
      {"1.10", "1.9", true},
      {"0.3", "0.3.1", false},
      {"1.2", "1.2.1", false},
      {"2", "1.99.99", true},
      {"beta2", "1", false},
      {"1..2", "1.2", true},  // empty pieces are dropped
      {".5", "5", true},
      {"3beta", "3", true},
      {"3beta", "4", false},
      {"rc1", "0", true},
      {"0-beta", "0.1", false},
      {"007", "7", true},
      {"9223372036854775807", "9223372036854775806", true},
      // A run beyond the signed 64-bit range counts 0.
      {"99999999999999999999999", "1", false},
      {"1.99999999999999999999999", "1.0", true},
      {"1.99999999999999999999999", "1.1", false},
      // Numerals that are numeric but not base-10 ASCII digits count 0.
      {"\xD9\xA3", "1", false},  // ARABIC-INDIC DIGIT THREE
      {"\xC2\xB2", "1", false},  // SUPERSCRIPT TWO
      // The numeric run "2²" is not base 10, so the piece counts 0, not 2.
      {"2\xC2\xB2", "1", false},
      {"+5", "1", false},
      {"1 .2", "1.2", true},
  };
  for (const Case& c : kCases) {
    // The trace shows the comparison itself, for example "0.3 >= 0.3.1", so a failing row is plain
    // without a label.
    SCOPED_TRACE(std::string(c.running) + " >= " + c.minimum);
    EXPECT_EQ(AppVersion::isAtLeast(c.running, c.minimum), c.atLeast);
  }
}

TEST(EmailNormalizerTest, NormalizeTrimsAndLowerCases) {
  struct Case {
    const char* name;
    std::string typed;
    std::string want;
  };
  const Case kCases[] = {
      {"spaces_and_capitals", "  Ann.Lee@Example.COM \n", "ann.lee@example.com"},
      {"inner_space_survives", " Ann Lee@example.com ", "ann lee@example.com"},
      {"tabs_and_line_separators", "\t\xE2\x80\xA8" "a@b.c\xE2\x80\xA9\r\n", "a@b.c"},
      {"no_break_and_ideographic_space", "\xC2\xA0" "a@b.c\xE3\x80\x80", "a@b.c"},
      {"full_lower_casing", "STRASSE@\xC3\x9C" "BER.DE", "strasse@\xC3\xBC" "ber.de"},
      // Dotted capital I lower-cases to i and a combining dot above.
      {"dotted_capital_i", "\xC4\xB0@x.io", "i\xCC\x87@x.io"},
      {"only_space", " \t ", ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(EmailNormalizer::normalize(c.typed), c.want);
  }
  // Normalizing keeps an inner space, so the shape check must still refuse the result: normalize
  // alone does not make typed input acceptable.
  EXPECT_FALSE(EmailNormalizer::looksLikeEmail(EmailNormalizer::normalize(" Ann Lee@example.com ")));
}

// The length bound is 254 characters, counted as characters and not bytes. 244 letters plus
// "@example.c" (10) is 254 and passes, and 245 plus 10 is 255 and fails. 244 two-byte letters with
// the same suffix, 498 bytes in all, still pass. There must be exactly one @ and a non-empty local
// part. The domain must hold a dot that is at neither end. A space or a slash is refused, but a
// tab and a no-break space are not.
TEST(EmailNormalizerTest, LooksLikeEmailTestsTheShape) {
  struct Case {
    const char* name;
    std::string address;
    bool valid;
  };
  const Case kCases[] = {
      {"plain", "ann@example.com", true},
      {"shortest", "a@b.c", true},
      {"too_short", "@.", false},
      {"254_characters", std::string(244, 'a') + "@example.c", true},
      {"255_characters", std::string(245, 'a') + "@example.c", false},
      // 254 user-perceived characters written with 2-byte letters pass.
      {"254_non_ascii", [] { std::string s; for (int i = 0; i < 244; ++i) s += "\xC3\xA9"; return s + "@example.c"; }(), true},
      {"space", "ann lee@example.com", false},
      {"slash", "ann/lee@example.com", false},
      {"two_at", "ann@lee@example.com", false},
      {"no_at", "example.com", false},
      {"empty_local", "@example.com", false},
      {"domain_two_characters", "ann@b.", false},
      {"domain_without_dot", "ann@example", false},
      {"domain_leading_dot", "ann@.example.com", false},
      {"domain_trailing_dot", "ann@example.com.", false},
      {"tab_passes", "ann\t@example.com", true},
      {"non_ascii_passes", "\xE5\xBC\xA0\xE4\xB8\x89@\xE4\xBE\x8B\xE5\xAD\x90.\xE4\xB8\xAD\xE5\x9B\xBD", true},
      {"no_break_space_passes", "ann\xC2\xA0lee@example.com", true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(EmailNormalizer::looksLikeEmail(c.address), c.valid);
  }
}

// The masked form is the first character of the local part, then "***", then everything from the
// first @ onwards, so any later @ is kept. That first character may be several bytes or carry a
// following combining mark. Input with no @, including empty input, gives just "***", and a
// leading @ leaves no first character to keep.
TEST(EmailNormalizerTest, MaskKeepsFirstCharacterAndDomain) {
  struct Case {
    const char* name;
    std::string address;
    std::string want;
  };
  const Case kCases[] = {
      {"plain", "ann@example.com", "a***@example.com"},
      {"no_at", "example.com", "***"},
      {"empty", "", "***"},
      {"leading_at", "@example.com", "***@example.com"},
      {"further_at_kept", "ann@x@y.z", "a***@x@y.z"},
      {"non_ascii_first_character", "\xE5\xBC\xA0\xE4\xB8\x89@x.cn", "\xE5\xBC\xA0***@x.cn"},
      {"first_character_with_mark", "e\xCC\x81mile@x.fr", "e\xCC\x81***@x.fr"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(EmailNormalizer::mask(c.address), c.want);
  }
}

}  // namespace
}  // namespace orvant
