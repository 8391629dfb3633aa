// Base64 (RFC 4648): the standard alphabet with "=" padding and the URL-safe
// alphabet without padding. Decoders accept only the canonical encoding.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace kestrin::util {

enum class Base64Error : std::uint8_t {
  invalid_length,     // a length no encoding can have
  invalid_character,  // outside the alphabet (whitespace included)
  invalid_padding,    // missing, misplaced or unexpected "="
  trailing_bits,      // unused bits of the last character are not zero
};

/// Short lower-case phrase for an error.
[[nodiscard]] std::string_view to_string(Base64Error e) noexcept;

/// Standard alphabet, padded with "=" to a multiple of four.
[[nodiscard]] std::string encode_standard(std::string_view bytes);
/// Standard alphabet for raw bytes.
[[nodiscard]] inline std::string encode_standard(std::span<const std::uint8_t> bytes) {
  return encode_standard(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}
/// Decodes canonical standard Base64; bytes returned in a string.
[[nodiscard]] std::expected<std::string, Base64Error> decode_standard(std::string_view text);

/// URL-safe alphabet ("-", "_"), no padding.
[[nodiscard]] std::string encode_url_safe(std::string_view bytes);
/// Decodes canonical URL-safe Base64 without padding.
[[nodiscard]] std::expected<std::string, Base64Error> decode_url_safe(std::string_view text);

}  // namespace kestrin::util
