// application/x-www-form-urlencoded parsing and serialisation, the query
// appender built on it, and the header-value decoding of raw uploads.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "url/url.h"

namespace kestrin::util {

using FormPair = std::pair<std::string, std::string>;
using FormPairView = std::pair<std::string_view, std::string_view>;

/// Name/value pairs of form-encoded text, in order ("+" is a space, escapes
/// decoded, invalid UTF-8 replaced by U+FFFD). Never fails.
[[nodiscard]] std::vector<FormPair> form_parse(std::string_view input);

/// Form-encodes pairs joined by "&" (space as "+", everything outside
/// alphanumerics and "*-._" percent-encoded).
[[nodiscard]] std::string form_serialize(std::span<const FormPairView> pairs);

/// Form-encodes one name or value.
[[nodiscard]] std::string form_encode(std::string_view text);

/// Returns url with pairs written after its existing query ("&"-joined; the
/// existing query is kept byte for byte, the fragment stays last).
[[nodiscard]] Url append_query_pairs(const Url& url, std::span<const FormPairView> pairs);

enum class HeaderValueError : std::uint8_t {
  not_visible_ascii,  // a byte outside printable ASCII and tab
  not_utf8,           // the escapes decode to bytes that are not UTF-8
};

/// Decodes a percent-encoded header value as the value of the first pair of
/// "v=" + value: escapes decoded, "+" a space, an unescaped "&" ends it.
[[nodiscard]] std::expected<std::string, HeaderValueError> decode_header_value(std::string_view value);

}  // namespace kestrin::util
