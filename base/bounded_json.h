// Reading JSON that comes from outside the process: lines from a peer, files
// a user or another program wrote, responses of the model service.
//
// The reader refuses, as ordinary malformed input, what the JSON library
// would otherwise accept and later fail on: nesting deeper than a limit
// (checked while parsing, so a hostile document never builds a deep tree),
// numbers outside the range of a double, and text that is not UTF-8. It
// never throws; the caller turns the error into its own error value.
//
// Thread: any thread; no shared state.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace orvant {

// Far above the nesting of any document the system reads or writes.
inline constexpr std::size_t kMaxJsonDepth = 64;

// Why a document was refused, for readers whose callers want more than the
// short reason: where the parser stopped and the JSON library's own words.
struct BoundedJsonError {
  // Bytes read when parsing stopped, counted like the library's parse_error.
  std::size_t byte = 0;
  // The short reason of `readBoundedJson`'s `error`.
  std::string reason;
  // The library's description of a syntax fault ("syntax error while parsing
  // value - invalid string: missing closing quote"), never quoting the
  // input; for the other faults the same as `reason`.
  std::string detail;
};

// Parses `text` as one JSON document (surrounding white space allowed).
// Returns nullopt when the text is not JSON, nests deeper than `maxDepth`,
// holds an out-of-range number or invalid UTF-8; `error`, when given, then
// receives a short English reason that never quotes the input.
std::optional<nlohmann::json> readBoundedJson(std::string_view text, std::string* error = nullptr,
                                              std::size_t maxDepth = kMaxJsonDepth);

// The same, with the detailed error.
std::optional<nlohmann::json> readBoundedJsonDetailed(std::string_view text, BoundedJsonError* error,
                                              std::size_t maxDepth = kMaxJsonDepth);

// The same for documents whose key order must be kept.
std::optional<nlohmann::ordered_json> readBoundedOrderedJson(std::string_view text,
                                                             std::string* error = nullptr,
                                                             std::size_t maxDepth = kMaxJsonDepth);

// Compact serialisation that never throws: invalid UTF-8 inside strings is
// replaced by U+FFFD instead of raising the library's type_error.
std::string dumpJsonLossless(const nlohmann::json& value, int indent = -1);

}  // namespace orvant
