#include "base/bounded_json.h"

#include <utility>

namespace orvant {
namespace {

// Builds the document through the library's own DOM builder and stops the
// parse as soon as an object or array would open one level too deep. The
// parser itself is iterative, so stopping here bounds both the stack and the
// memory that a deep document could take.
template <typename Json>
class DepthLimitedSax {
 public:
  using number_integer_t = typename Json::number_integer_t;
  using number_unsigned_t = typename Json::number_unsigned_t;
  using number_float_t = typename Json::number_float_t;
  using string_t = typename Json::string_t;
  using binary_t = typename Json::binary_t;

  DepthLimitedSax(Json& result, std::size_t maxDepth)
      : builder_(result, /*allow_exceptions_=*/false), maxDepth_(maxDepth) {}

  bool null() { return builder_.null(); }
  bool boolean(bool value) { return builder_.boolean(value); }
  bool number_integer(number_integer_t value) { return builder_.number_integer(value); }
  bool number_unsigned(number_unsigned_t value) { return builder_.number_unsigned(value); }
  bool number_float(number_float_t value, const string_t& text) { return builder_.number_float(value, text); }
  bool string(string_t& value) { return builder_.string(value); }
  bool binary(binary_t& value) { return builder_.binary(value); }
  bool key(string_t& value) { return builder_.key(value); }

  bool start_object(std::size_t size) { return enter() && builder_.start_object(size); }
  bool end_object() {
    --depth_;
    return builder_.end_object();
  }
  bool start_array(std::size_t size) { return enter() && builder_.start_array(size); }
  bool end_array() {
    --depth_;
    return builder_.end_array();
  }

  bool parse_error(std::size_t position, const std::string& /*token*/, const nlohmann::detail::exception& error) {
    // The library's message names the offending token, which is outside
    // input; keep only its kind and where it happened.
    position_ = position;
    switch (error.id) {
      case 406:
        error_ = "number out of range at byte " + std::to_string(position);
        detail_ = error_;
        break;
      default: {
        error_ = "not valid JSON at byte " + std::to_string(position);
        // "[json.exception.parse_error.101] parse error at line 1, column 9:
        // <words>; last read: '<input>'": keep only the words.
        const std::string message = error.what();
        const std::size_t start = message.find(": ");
        const std::size_t quoted = message.find("; last read");
        detail_ = start == std::string::npos || (quoted != std::string::npos && quoted < start)
                      ? error_
                      : message.substr(start + 2, quoted == std::string::npos ? std::string::npos : quoted - start - 2);
        break;
      }
    }
    return false;
  }

  const std::string& error() const { return error_; }
  const std::string& detail() const { return detail_; }
  std::size_t position() const { return position_; }

 private:
  bool enter() {
    if (++depth_ > maxDepth_) {
      error_ = "JSON nested deeper than " + std::to_string(maxDepth_) + " levels";
      detail_ = error_;
      return false;
    }
    return true;
  }

  nlohmann::detail::json_sax_dom_parser<Json> builder_;
  std::size_t maxDepth_;
  std::size_t depth_ = 0;
  std::size_t position_ = 0;
  std::string error_;
  std::string detail_;
};

template <typename Json>
std::optional<Json> readBounded(std::string_view text, BoundedJsonError* error, std::size_t maxDepth) {
  Json result;
  DepthLimitedSax<Json> sax(result, maxDepth);
  bool ok = false;
  try {
    ok = Json::sax_parse(text.begin(), text.end(), &sax, nlohmann::detail::input_format_t::json,
                         /*strict=*/true, /*ignore_comments=*/false);
  } catch (const std::exception&) {
    // The SAX interface reports errors by return value; anything thrown
    // here is the allocator giving up, which is bad input all the same.
    ok = false;
  }
  if (!ok) {
    if (error) {
      error->byte = sax.position();
      error->reason = sax.error().empty() ? std::string("not valid JSON") : sax.error();
      error->detail = sax.detail().empty() ? error->reason : sax.detail();
    }
    return std::nullopt;
  }
  return result;
}

template <typename Json>
std::optional<Json> readBoundedWithReason(std::string_view text, std::string* error, std::size_t maxDepth) {
  BoundedJsonError failure;
  std::optional<Json> result = readBounded<Json>(text, &failure, maxDepth);
  if (!result && error) *error = std::move(failure.reason);
  return result;
}

}  // namespace

std::optional<nlohmann::json> readBoundedJson(std::string_view text, std::string* error, std::size_t maxDepth) {
  return readBoundedWithReason<nlohmann::json>(text, error, maxDepth);
}

std::optional<nlohmann::json> readBoundedJsonDetailed(std::string_view text, BoundedJsonError* error, std::size_t maxDepth) {
  return readBounded<nlohmann::json>(text, error, maxDepth);
}

std::optional<nlohmann::ordered_json> readBoundedOrderedJson(std::string_view text, std::string* error,
                                                             std::size_t maxDepth) {
  return readBoundedWithReason<nlohmann::ordered_json>(text, error, maxDepth);
}

std::string dumpJsonLossless(const nlohmann::json& value, int indent) {
  return value.dump(indent, ' ', /*ensure_ascii=*/false, nlohmann::json::error_handler_t::replace);
}

}  // namespace orvant
