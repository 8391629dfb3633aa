/*
 * Converts bytes to and from base64 in two alphabets, through one encoder and one decoder that
 * take the alphabet or its lookup table as a parameter. The standard form is padded, and its
 * padding is stripped before the shared decoder runs; the URL-safe form is written without padding
 * and refused with it. Decoding is strict: whitespace or other foreign characters fail the whole
 * input.
 */
#include "util/base64.h"

#include <array>

namespace kestrin::util {

namespace {

constexpr std::string_view kStandard = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kUrlSafe = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

constexpr std::array<std::int8_t, 256> make_table(std::string_view alphabet) {
  std::array<std::int8_t, 256> t{};
  // Zero is the value of 'A', so characters outside the alphabet need -1 to be told apart.
  t.fill(-1);
  for (std::size_t i = 0; i < alphabet.size(); ++i) t[static_cast<unsigned char>(alphabet[i])] = static_cast<std::int8_t>(i);
  return t;
}

constexpr auto kStandardTable = make_table(kStandard);
constexpr auto kUrlSafeTable = make_table(kUrlSafe);

std::string encode(std::string_view bytes, std::string_view alphabet, bool pad) {
  std::string out;
  // Four characters per started group of three bytes: exact with padding, an upper bound without.
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(bytes[k]); };
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t v = (b(i) << 16) | (b(i + 1) << 8) | b(i + 2);
    out.push_back(alphabet[v >> 18]);
    out.push_back(alphabet[(v >> 12) & 63]);
    out.push_back(alphabet[(v >> 6) & 63]);
    out.push_back(alphabet[v & 63]);
  }
  // One or two bytes may remain, filled up with zero bits: "f" (102) gives indices 25 and 32, so
  // "Zg", then "==" if padded.
  const std::size_t rest = bytes.size() - i;
  if (rest == 1) {
    const std::uint32_t v = b(i) << 16;
    out.push_back(alphabet[v >> 18]);
    out.push_back(alphabet[(v >> 12) & 63]);
    if (pad) out.append("==");
  } else if (rest == 2) {
    const std::uint32_t v = (b(i) << 16) | (b(i + 1) << 8);
    out.push_back(alphabet[v >> 18]);
    out.push_back(alphabet[(v >> 12) & 63]);
    out.push_back(alphabet[(v >> 6) & 63]);
    if (pad) out.push_back('=');
  }
  return out;
}

// Decodes unpadded text whose length mod 4 is 0, 2 or 3.
std::expected<std::string, Base64Error> decode(std::string_view text, const std::array<std::int8_t, 256>& table) {
  // A lone last character carries 6 bits, too few for a byte.
  if (text.size() % 4 == 1) return std::unexpected(Base64Error::invalid_length);
  std::string out;
  out.reserve(text.size() / 4 * 3 + 2);
  std::uint32_t acc = 0;
  int bits = 0;
  for (char ch : text) {
    const int v = table[static_cast<unsigned char>(ch)];
    if (v < 0) return std::unexpected(ch == '=' ? Base64Error::invalid_padding : Base64Error::invalid_character);
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    // At most 4 bits stay pending between characters; older bits shifted out of acc are already
    // written. "Zh" yields 'f' and leaves 0001, which the check after the loop rejects, while "Zg"
    // leaves zeros.
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  // Only the canonical encoding decodes: leftover bits must be zero.
  if (bits > 0 && (acc & ((1U << bits) - 1)) != 0) return std::unexpected(Base64Error::trailing_bits);
  return out;
}

}  // namespace

std::string_view to_string(Base64Error e) noexcept {
  switch (e) {
    case Base64Error::invalid_length: return "invalid length";
    case Base64Error::invalid_character: return "invalid character";
    case Base64Error::invalid_padding: return "invalid padding";
    case Base64Error::trailing_bits: return "non-zero trailing bits";
  }
  return "invalid base64";
}

std::string encode_standard(std::string_view bytes) { return encode(bytes, kStandard, true); }

std::string encode_url_safe(std::string_view bytes) { return encode(bytes, kUrlSafe, false); }

std::expected<std::string, Base64Error> decode_standard(std::string_view text) {
  if (text.size() % 4 != 0) return std::unexpected(Base64Error::invalid_length);
  // At most two '=' are stripped, so "A===" reaches decode as "A=" and fails with invalid_padding.
  std::size_t padding = 0;
  while (padding < 2 && padding < text.size() && text[text.size() - 1 - padding] == '=') ++padding;
  return decode(text.substr(0, text.size() - padding), kStandardTable);
}

std::expected<std::string, Base64Error> decode_url_safe(std::string_view text) {
  return decode(text, kUrlSafeTable);
}

}  // namespace kestrin::util
