#include "url/utf8.h"

#include <cstdint>
#include <cstring>

namespace kestrin::util {

namespace {

// Length of the well-formed UTF-8 sequence at `i` (ASCII included), or 0 when it is ill-formed; then
// `subpart` is the length of its maximal ill-formed subpart (at least 1), which one U+FFFD replaces.
std::size_t utf8_sequence_at(std::string_view input, std::size_t i, std::size_t& subpart) noexcept {
  const auto c = static_cast<unsigned char>(input[i]);
  subpart = 1;
  if (c < 0x80) return 1;
  int need;
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    need = 1;
  } else if (c >= 0xE0 && c <= 0xEF) {
    need = 2;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    need = 3;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  std::size_t j = i + 1;
  int got = 0;
  while (got < need && j < input.size()) {
    const auto d = static_cast<unsigned char>(input[j]);
    if (d < lo || d > hi) break;
    lo = 0x80;
    hi = 0xBF;
    ++j;
    ++got;
  }
  if (got == need) return j - i;
  subpart = j - i;
  return 0;
}

}  // namespace

bool is_valid_utf8(std::string_view input) noexcept {
  std::size_t subpart = 0;
  for (std::size_t i = 0; i < input.size();) {
    // Runs of ASCII, the common case, are checked eight bytes at a time.
    while (i + 8 <= input.size()) {
      std::uint64_t block;
      std::memcpy(&block, input.data() + i, sizeof block);
      if (block & 0x8080808080808080ULL) break;
      i += 8;
    }
    if (i == input.size()) break;
    std::size_t length = utf8_sequence_at(input, i, subpart);
    if (length == 0) return false;
    i += length;
  }
  return true;
}

std::string utf8_lossy(std::string_view input) {
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(input.size());
  std::size_t subpart = 0;
  for (std::size_t i = 0; i < input.size();) {
    std::size_t length = utf8_sequence_at(input, i, subpart);
    if (length != 0) {
      out.append(input.substr(i, length));
      i += length;
    } else {
      out.append(kReplacement);
      i += subpart;
    }
  }
  return out;
}

}  // namespace kestrin::util
