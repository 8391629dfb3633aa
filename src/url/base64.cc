/*
 * Encodes and decodes Base64 for both alphabets through one encode and one decode, which the
 * public functions call with an alphabet or its reverse table. Padding is settled outside decode:
 * decode_standard strips it first and decode_url_safe passes its text on as it is, so an "=" met
 * inside decode is an error. Each byte string has one accepted text, and a failure returns no
 * partial output.
 */
#include "url/base64.h"

#include <array>

namespace kestrin::util {

namespace {

constexpr std::string_view kStandard = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kUrlSafe = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

constexpr std::array<std::int8_t, 256> make_table(std::string_view alphabet) {
  std::array<std::int8_t, 256> t{};
  // Bytes outside the alphabet stay -1, which decode tests for. The index goes through unsigned
  // char because a plain char may be negative.
  t.fill(-1);
  for (std::size_t i = 0; i < alphabet.size(); ++i)
    t[static_cast<unsigned char>(alphabet[i])] = static_cast<std::int8_t>(i);
  return t;
}

constexpr auto kStandardTable = make_table(kStandard);
constexpr auto kUrlSafeTable = make_table(kUrlSafe);

std::string encode(std::string_view bytes, std::string_view alphabet, bool pad) {
  // Written by index into a buffer of the final size: channel items of megabytes pass through here.
  const std::size_t whole = bytes.size() / 3;
  const std::size_t rest = bytes.size() - whole * 3;
  // One left-over byte needs two characters and two need three, hence rest + 1; padding fills the
  // group to four.
  std::string out(whole * 4 + (rest == 0 ? 0 : pad ? 4 : rest + 1), '\0');
  const auto* in = reinterpret_cast<const unsigned char*>(bytes.data());
  char* o = out.data();
  for (std::size_t g = 0; g < whole; ++g, in += 3, o += 4) {
    const std::uint32_t v = (std::uint32_t{in[0]} << 16) | (std::uint32_t{in[1]} << 8) | in[2];
    o[0] = alphabet[v >> 18];
    o[1] = alphabet[(v >> 12) & 63];
    o[2] = alphabet[(v >> 6) & 63];
    o[3] = alphabet[v & 63];
  }
  if (rest == 1) {
    // The missing low bytes count as zero: "M" (0x4D) gives the indexes 19 and 16, so "TQ==" or,
    // unpadded, "TQ".
    const std::uint32_t v = std::uint32_t{in[0]} << 16;
    o[0] = alphabet[v >> 18];
    o[1] = alphabet[(v >> 12) & 63];
    if (pad) o[2] = o[3] = '=';
  } else if (rest == 2) {
    const std::uint32_t v = (std::uint32_t{in[0]} << 16) | (std::uint32_t{in[1]} << 8);
    o[0] = alphabet[v >> 18];
    o[1] = alphabet[(v >> 12) & 63];
    o[2] = alphabet[(v >> 6) & 63];
    if (pad) o[3] = '=';
  }
  return out;
}

// Decodes unpadded text whose length mod 4 is 0, 2 or 3.
[[nodiscard]] std::expected<std::string, Base64Error> decode(std::string_view text,
                                                             const std::array<std::int8_t, 256>& table) {
  // A single left-over character carries only 6 bits, too few for a byte.
  if (text.size() % 4 == 1) return std::unexpected(Base64Error::invalid_length);
  std::string out;
  out.reserve(text.size() / 4 * 3 + 2);
  std::uint32_t acc = 0;
  int bits = 0;
  for (char ch : text) {
    const int v = table[static_cast<unsigned char>(ch)];
    if (v < 0) return std::unexpected(ch == '=' ? Base64Error::invalid_padding : Base64Error::invalid_character);
    // Bits already written stay in acc and shift out at the top; at most 12 are still wanted, so
    // the wrap-around loses nothing.
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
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
  // At most two "=" come off, so "A===" still has one left and fails as invalid_padding.
  std::size_t padding = 0;
  while (padding < 2 && padding < text.size() && text[text.size() - 1 - padding] == '=') ++padding;
  return decode(text.substr(0, text.size() - padding), kStandardTable);
}

std::expected<std::string, Base64Error> decode_url_safe(std::string_view text) { return decode(text, kUrlSafeTable); }

}  // namespace kestrin::util
