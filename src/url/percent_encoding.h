// Percent-encode sets and helpers shared by the URL parser and form encoding.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace kestrin::util::detail {

/// A set of bytes that must be percent-encoded.
class EncodeSet {
 public:
  constexpr EncodeSet() = default;
  [[nodiscard]] constexpr EncodeSet with(std::string_view chars) const {
    EncodeSet s = *this;
    for (char c : chars) s.add(static_cast<unsigned char>(c));
    return s;
  }
  // The high two bits of c pick one of four words and the low six the bit: 'A' (65) is bit 1 of
  // word 1.
  [[nodiscard]] constexpr bool contains(unsigned char c) const { return (bits_[c >> 6] >> (c & 63)) & 1U; }
  static constexpr EncodeSet c0_control() {
    EncodeSet s;
    for (unsigned c = 0; c < 0x20; ++c) s.add(static_cast<unsigned char>(c));
    // Takes in DEL and every non-ASCII byte, so UTF-8 text is escaped byte by byte.
    for (unsigned c = 0x7F; c < 0x100; ++c) s.add(static_cast<unsigned char>(c));
    return s;
  }

 private:
  constexpr void add(unsigned char c) { bits_[c >> 6] |= std::uint64_t{1} << (c & 63); }
  std::array<std::uint64_t, 4> bits_{};
};

inline constexpr EncodeSet kC0ControlSet = EncodeSet::c0_control();
// The sets up to kUserinfoSet leave "%" alone, so escapes already in a URL are not encoded twice.
// kComponentSet adds it, since there a "%" is plain data.
inline constexpr EncodeSet kFragmentSet = kC0ControlSet.with(" \"<>`");
// Not built on kFragmentSet: the query leaves a backquote as it is and encodes "#", which would
// start the fragment.
inline constexpr EncodeSet kQuerySet = kC0ControlSet.with(" \"#<>");
inline constexpr EncodeSet kSpecialQuerySet = kQuerySet.with("'");
inline constexpr EncodeSet kPathSet = kQuerySet.with("?^`{}");
inline constexpr EncodeSet kUserinfoSet = kPathSet.with("/:;=@[\\]|");
inline constexpr EncodeSet kComponentSet = kUserinfoSet.with("$%&+,");
inline constexpr EncodeSet kFormSet = kComponentSet.with("!'()~");

inline constexpr char kUpperHex[] = "0123456789ABCDEF";

inline void append_encoded(std::string& out, unsigned char c) {
  const char buf[3] = {'%', kUpperHex[c >> 4], kUpperHex[c & 15]};
  out.append(buf, 3);
}

/// Appends input to out, percent-encoding bytes in set.
inline void percent_encode_into(std::string& out, std::string_view input, const EncodeSet& set) {
  // Everything from run up to p is still to be copied; only an escape or the end flushes it.
  const char* run = input.data();
  const char* end = input.data() + input.size();
  for (const char* p = run; p != end; ++p) {
    const auto c = static_cast<unsigned char>(*p);
    if (set.contains(c)) {
      out.append(run, p);
      append_encoded(out, c);
      run = p + 1;
    }
  }
  out.append(run, end);
}

[[nodiscard]] constexpr int hex_value(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

/// Appends the percent-decoding of input to out; "+" becomes a space when plus_as_space.
inline void percent_decode_into(std::string& out, std::string_view input, bool plus_as_space) {
  for (std::size_t i = 0; i < input.size(); ++i) {
    const auto c = static_cast<unsigned char>(input[i]);
    // An incomplete or malformed escape keeps its "%" and the next byte is looked at afresh:
    // "%%41" becomes "%A" and "%4" stays.
    if (c == '%' && i + 2 < input.size()) {
      const int hi = hex_value(static_cast<unsigned char>(input[i + 1]));
      const int lo = hex_value(static_cast<unsigned char>(input[i + 2]));
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    // Decoded bytes do not come this way, so "%2B" stays a plus.
    out.push_back(plus_as_space && c == '+' ? ' ' : static_cast<char>(c));
  }
}

}  // namespace kestrin::util::detail
