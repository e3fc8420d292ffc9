// Which strings may name a release or a model. Both become folder and file
// names inside the model store, so an identifier is 1 to 128 characters from
// a-z, A-Z, 0-9, ".", "_" and "-", is neither "." nor "..", and does not begin
// with "-" (which a command line could take for an option). Names that begin
// with a dot other than the two reserved ones are allowed.
//
// Thread: pure functions; any thread. `allowed` is built once, on first use,
// safely under concurrent first use.
#pragma once

#include <string_view>
#include <unordered_set>

namespace orvant {

namespace PathSafeIdentifier {

inline constexpr std::size_t kMaxLength = 128;

// The 65 characters an identifier may contain.
const std::unordered_set<char32_t>& allowed();

// True when the string is a path-safe identifier. Lengths count user-perceived
// characters; the test stops at the first character outside `allowed`.
bool isValid(std::string_view identifier);

}  // namespace PathSafeIdentifier

namespace ReleaseIdentifier {
// The path-safe identifier rule, for a release id.
bool isValid(std::string_view releaseId);
}  // namespace ReleaseIdentifier

namespace ModelIdentifier {
// The path-safe identifier rule, for a model id.
bool isValid(std::string_view modelId);
}  // namespace ModelIdentifier

}  // namespace orvant
