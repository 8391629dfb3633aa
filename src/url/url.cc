/*
 * Turns text into a Url, one serialised string with offsets that mark its parts. Url::parse first
 * offers the text to parse_plain_http, which takes ordinary http and https addresses in one pass;
 * what it declines goes to a per-thread UrlParser, whose run fills one buffer per component and
 * whose build joins them. Hosts pass through parse_host_into, which settles on IPv6, opaque, IPv4
 * or domain and uses libidn2 for names that are not ASCII. Both routes have to give the same
 * string and offsets for text they both accept, so a rule must change in both.
 */
#include "url/url.h"

#include <idn2.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdlib>
#include <memory>

#include "url/percent_encoding.h"
#include "url/utf8.h"

namespace kestrin::util {

using detail::EncodeSet;

// ---------------------------------------------------------------------------
// Errors

std::string_view UrlError::message() const noexcept {
  switch (kind) {
    case UrlErrorKind::missing_scheme_non_relative: return "relative url without a base";
    case UrlErrorKind::invalid_host: return "invalid host";
    case UrlErrorKind::host_missing: return "empty host";
    case UrlErrorKind::invalid_port: return "invalid port number";
    case UrlErrorKind::invalid_ipv6: return "invalid ipv6 address";
    case UrlErrorKind::invalid_ipv4: return "invalid ipv4 address";
    case UrlErrorKind::idna: return "invalid international domain name";
    case UrlErrorKind::too_long: return "url too long";
  }
  return "invalid url";
}

namespace {

// Setting bit 0x20 folds "A" (0x41) onto "a" (0x61). The neighbours of the capitals do not slip
// in: "@" becomes a backquote and "[" becomes "{", both outside the range.
constexpr bool is_ascii_alpha(unsigned char c) { return ((c | 0x20) >= 'a' && (c | 0x20) <= 'z'); }
constexpr bool is_ascii_digit(unsigned char c) { return c >= '0' && c <= '9'; }
constexpr bool is_ascii_hex(unsigned char c) { return detail::hex_value(c) >= 0; }
constexpr char to_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c | 0x20) : c; }

// The length is given because the list starts with a NUL, where a plain C string would end. A
// character added here needs the count raised with it.
constexpr EncodeSet kForbiddenHost = EncodeSet{}.with(std::string_view("\0\t\n\r #/:<>?@[\\]^|", 17));
// A domain is checked after its escapes are decoded, so a "%" that remains is part of the name
// itself and is refused. An opaque host keeps its escapes and may contain one.
constexpr EncodeSet kForbiddenDomain = EncodeSet::c0_control().with(std::string_view("\0\t\n\r #/:<>?@[\\]^|%", 18));

bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (to_lower(a[i]) != to_lower(b[i])) return false;
  }
  return true;
}

struct SchemeInfo {
  bool special;
  int default_port;  // -1 when none
};

SchemeInfo scheme_info(std::string_view s) {
  switch (s.size()) {
    case 2:
      if (s == "ws") return {true, 80};
      break;
    case 3:
      if (s == "wss") return {true, 443};
      if (s == "ftp") return {true, 21};
      break;
    case 4:
      if (s == "http") return {true, 80};
      if (s == "file") return {true, -1};
      break;
    case 5:
      if (s == "https") return {true, 443};
      break;
    default: break;
  }
  return {false, -1};
}

// A Windows drive letter: ALPHA followed by ':' or '|' (normalized: only ':').
bool is_windows_drive_letter(std::string_view s, bool normalized = false) {
  return s.size() == 2 && is_ascii_alpha(static_cast<unsigned char>(s[0])) &&
         (s[1] == ':' || (!normalized && s[1] == '|'));
}

bool starts_with_windows_drive_letter(std::string_view s) {
  if (s.size() < 2 || !is_windows_drive_letter(s.substr(0, 2))) return false;
  if (s.size() == 2) return true;
  const char c = s[2];
  return c == '/' || c == '\\' || c == '?' || c == '#';
}

// ---------------------------------------------------------------------------
// IPv4

// Parses one IPv4 part; returns false on failure. Values saturate well above 2^32.
bool parse_ipv4_number(std::string_view s, std::uint64_t& out) {
  // "0x10" is 16, "010" is 8 and "08" fails, as 8 is no octal digit. The prefix alone counts as
  // zero, so "0x" passes with no digits left; an empty part fails.
  if (s.empty()) return false;
  int radix = 10;
  if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    s.remove_prefix(2);
    radix = 16;
  } else if (s.size() >= 2 && s[0] == '0') {
    s.remove_prefix(1);
    radix = 8;
  }
  std::uint64_t v = 0;
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    int d;
    if (radix == 16) {
      d = detail::hex_value(c);
    } else if (is_ascii_digit(c) && c - '0' < radix) {
      d = c - '0';
    } else {
      d = -1;
    }
    if (d < 0) return false;
    // Growth stops once v reaches 2^40, so it stays below 2^44 and a part of any length cannot
    // wrap round to a small, valid number. The digits after that are still checked.
    if (v < (std::uint64_t{1} << 40)) v = v * static_cast<unsigned>(radix) + static_cast<unsigned>(d);
  }
  out = v;
  return true;
}

bool ends_in_a_number(std::string_view s) {
  if (!s.empty() && s.back() == '.') {
    s.remove_suffix(1);
    if (s.empty()) return false;  // a single empty part
  }
  const auto dot = s.rfind('.');
  const std::string_view last = dot == std::string_view::npos ? s : s.substr(dot + 1);
  if (!last.empty() &&
      std::all_of(last.begin(), last.end(), [](char c) { return is_ascii_digit(static_cast<unsigned char>(c)); }))
    return true;
  std::uint64_t ignored;
  return parse_ipv4_number(last, ignored);
}

std::optional<std::uint32_t> parse_ipv4(std::string_view s) {
  if (!s.empty() && s.back() == '.') s.remove_suffix(1);
  std::array<std::uint64_t, 4> numbers{};
  std::size_t count = 0;
  std::size_t start = 0;
  while (true) {
    const auto dot = s.find('.', start);
    const std::string_view part = s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (count == 4) return std::nullopt;
    if (!parse_ipv4_number(part, numbers[count])) return std::nullopt;
    ++count;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  for (std::size_t i = 0; i + 1 < count; ++i) {
    if (numbers[i] > 255) return std::nullopt;
  }
  if (numbers[count - 1] >= (std::uint64_t{1} << (8 * (5 - count)))) return std::nullopt;
  std::uint64_t ipv4 = numbers[count - 1];
  for (std::size_t i = 0; i + 1 < count; ++i) ipv4 += numbers[i] << (8 * (3 - i));
  return static_cast<std::uint32_t>(ipv4);
}

void serialize_ipv4(std::string& out, std::uint32_t a) {
  for (int i = 3; i >= 0; --i) {
    char buf[4];
    auto r = std::to_chars(buf, buf + 4, (a >> (8 * i)) & 0xFF);
    out.append(buf, r.ptr);
    if (i) out.push_back('.');
  }
}

// ---------------------------------------------------------------------------
// IPv6

// The URL Standard's IPv6 parser, step by step, as one function.
// NOLINTNEXTLINE(readability-function-size)
std::optional<std::array<std::uint16_t, 8>> parse_ipv6(std::string_view in) {
  std::array<std::uint16_t, 8> address{};
  // piece is the next of the eight slots to fill, and compress the slot just after a "::", or -1
  // while none was seen.
  int piece = 0;
  int compress = -1;
  std::size_t p = 0;
  const std::size_t n = in.size();
  // Reads past the end give -1, so the look-aheads below need no bounds tests.
  auto at = [&](std::size_t i) -> int { return i < n ? static_cast<unsigned char>(in[i]) : -1; };
  if (at(p) == ':') {
    if (at(p + 1) != ':') return std::nullopt;
    p += 2;
    ++piece;
    compress = piece;
  }
  while (at(p) != -1) {
    if (piece == 8) return std::nullopt;
    if (at(p) == ':') {
      if (compress != -1) return std::nullopt;
      ++p;
      ++piece;
      compress = piece;
      continue;
    }
    unsigned value = 0;
    int length = 0;
    while (length < 4 && at(p) != -1 && is_ascii_hex(static_cast<unsigned char>(at(p)))) {
      value = value * 16 + static_cast<unsigned>(detail::hex_value(static_cast<unsigned char>(at(p))));
      ++p;
      ++length;
    }
    if (at(p) == '.') {
      if (length == 0) return std::nullopt;
      // The dot shows that the digits just read as hexadecimal begin an IPv4 tail, so they are
      // read again as decimal. The tail fills two pieces, which is why piece may be at most 6.
      p -= static_cast<std::size_t>(length);
      if (piece > 6) return std::nullopt;
      int numbers_seen = 0;
      while (at(p) != -1) {
        int ipv4_piece = -1;
        if (numbers_seen > 0) {
          if (at(p) == '.' && numbers_seen < 4) {
            ++p;
          } else {
            return std::nullopt;
          }
        }
        if (at(p) == -1 || !is_ascii_digit(static_cast<unsigned char>(at(p)))) return std::nullopt;
        while (at(p) != -1 && is_ascii_digit(static_cast<unsigned char>(at(p)))) {
          const int number = at(p) - '0';
          if (ipv4_piece == -1) {
            ipv4_piece = number;
          } else if (ipv4_piece == 0) {
            // Refuses a leading zero: in "01" the second digit arrives while the value is 0.
            return std::nullopt;
          } else {
            ipv4_piece = ipv4_piece * 10 + number;
          }
          if (ipv4_piece > 255) return std::nullopt;
          ++p;
        }
        // Two decimal numbers share one piece: 192.168 becomes 192 * 256 + 168, or 0xC0A8. The
        // piece is finished after the second and the fourth number.
        address[piece] = static_cast<std::uint16_t>(address[piece] * 0x100 + ipv4_piece);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece;
      }
      if (numbers_seen != 4) return std::nullopt;
      break;
    }
    if (at(p) == ':') {
      ++p;
      // A lone colon at the end, as in "1:2:", is an error; the second colon of "1::" is taken at
      // the top of the loop.
      if (at(p) == -1) return std::nullopt;
    } else if (at(p) != -1) {
      return std::nullopt;
    }
    address[piece] = static_cast<std::uint16_t>(value);
    ++piece;
  }
  if (compress != -1) {
    // Moves the pieces read after "::" to the end and leaves zeros in between. For "1::2" the
    // slots start as 1, 0, 2 with compress 2 and piece 3, so one swap exchanges slots 7 and 2.
    int swaps = piece - compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(address[piece], address[compress + swaps - 1]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    return std::nullopt;
  }
  return address;
}

void serialize_ipv6(std::string& out, const std::array<std::uint16_t, 8>& a) {
  // Compress the first longest run of two or more zero pieces.
  int best = -1, best_len = 1;
  for (int i = 0; i < 8;) {
    if (a[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && a[j] == 0) ++j;
    if (j - i > best_len) {
      best = i;
      best_len = j - i;
    }
    i = j;
  }
  out.push_back('[');
  bool ignore0 = false;
  for (int i = 0; i < 8; ++i) {
    if (ignore0 && a[i] == 0) continue;
    ignore0 = false;
    if (best == i) {
      // The piece before has already written one colon, so one more completes "::"; only at the
      // start are both needed. 1:0:0:2:0:0:0:3 becomes "1:0:0:2::3".
      out.append(i == 0 ? "::" : ":");
      ignore0 = true;
      continue;
    }
    char buf[4];
    auto r = std::to_chars(buf, buf + 4, a[i], 16);
    out.append(buf, r.ptr);
    if (i != 7) out.push_back(':');
  }
  out.push_back(']');
}

// ---------------------------------------------------------------------------
// IDNA

struct Idn2Free {
  void operator()(char* p) const noexcept { idn2_free(p); }
};
using Idn2String = std::unique_ptr<char, Idn2Free>;

int idn2_lookup(const std::string& label, int flags, std::string& out) {
  char* raw = nullptr;
  const int rc =
      idn2_lookup_u8(reinterpret_cast<const uint8_t*>(label.c_str()), reinterpret_cast<uint8_t**>(&raw), flags);
  // Takes ownership before rc is looked at, so the buffer is freed on each path. out changes only
  // on success.
  const Idn2String result(raw);
  if (rc == IDN2_OK) out.assign(result.get());
  return rc;
}

// libidn2 always applies CheckHyphens, which the URL Standard turns off. A
// label rejected only for its hyphens is retried with them stood in for by a
// letter the label does not contain (Punycode deltas do not depend on the
// values of basic code points), and the hyphens are put back afterwards.
int idna_label_without_hyphen_check(const std::string& label, int flags, std::string& out) {
  char stand_in = 0;
  for (char cand : std::string_view("qjxzkvwy")) {
    // The letter must not occur in either case, since the mapping lower-cases and an original
    // letter would later be turned into a hyphen. "ab--ü" is looked up as "abqqü", and the two q
    // in the result become hyphens again.
    if (std::none_of(label.begin(), label.end(), [&](char c) { return to_lower(c) == cand; })) {
      stand_in = cand;
      break;
    }
  }
  if (stand_in == 0) return IDN2_2HYPHEN;
  std::string replaced = label;
  const auto hyphens = std::count(replaced.begin(), replaced.end(), '-');
  std::replace(replaced.begin(), replaced.end(), '-', stand_in);
  std::string ascii;
  const int rc = idn2_lookup(replaced, flags, ascii);
  if (rc != IDN2_OK) return rc;
  // Only the basic code points (before the last '-' of an A-label) are ours.
  std::size_t basic_begin = 0, basic_end = ascii.size();
  if (ascii.starts_with("xn--")) {
    // Behind "xn--" the plain characters run to the last hyphen and the encoded rest follows. When
    // that last hyphen is the prefix's own, at index 3, there are no plain characters and the
    // range is empty.
    basic_begin = 4;
    const auto last = ascii.rfind('-');
    basic_end = last < 4 ? 4 : last;
  }
  long restored = 0;
  for (std::size_t i = basic_begin; i < basic_end; ++i) {
    if (ascii[i] == stand_in) {
      ascii[i] = '-';
      ++restored;
    }
  }
  if (restored != hyphens) return IDN2_2HYPHEN;
  out = std::move(ascii);
  return IDN2_OK;
}

// The UTS 46 deviation characters (sharp s, final sigma, ZWNJ, ZWJ), the only
// ones that transitional and non-transitional processing map differently.
bool has_deviation_character(std::string_view s) {
  return s.find("\xC3\x9F") != std::string_view::npos || s.find("\xCF\x82") != std::string_view::npos ||
         s.find("\xE2\x80\x8C") != std::string_view::npos || s.find("\xE2\x80\x8D") != std::string_view::npos;
}

// True when s has a code point from a right-to-left block (Hebrew to NKo and
// the RTL presentation forms and supplementary blocks).
bool has_rtl_code_point(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    char32_t cp;
    std::size_t len;
    // The lead byte gives the length and the first bits, and each further byte adds six: 0xD7 0x90
    // gives 0x17 << 6 | 0x10, or U+05D0.
    if (c < 0x80) {
      cp = c;
      len = 1;
    } else if (c < 0xE0) {
      cp = c & 0x1F;
      len = 2;
    } else if (c < 0xF0) {
      cp = c & 0x0F;
      len = 3;
    } else {
      cp = c & 0x07;
      len = 4;
    }
    for (std::size_t k = 1; k < len && i + k < s.size(); ++k)
      cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    if ((cp >= 0x0590 && cp <= 0x08FF) || (cp >= 0xFB1D && cp <= 0xFDFF) || (cp >= 0xFE70 && cp <= 0xFEFF) ||
        (cp >= 0x10800 && cp <= 0x10FFF) || (cp >= 0x1E800 && cp <= 0x1EFFF))
      return true;
    i += len;
  }
  return false;
}

// UTS 46 ToASCII of one label through libidn2, appended to out.
//
// libidn2's non-transitional lookup also applies the IDNA2008 code point
// categories after the UTS 46 mapping, so symbols that UTS 46 accepts (for
// example U+2603) come back DISALLOWED. For a label without deviation
// characters transitional processing maps exactly as non-transitional does
// and skips those categories, so it is the fallback; labels with
// right-to-left code points keep the stricter answer because the fallback
// would also skip the Bidi rule.
bool idna_label(std::string_view label_in, std::string& out) {
  std::string label(label_in);
  // Current UTS 46 maps capital sharp s to U+00DF; libidn2's tables still give "ss".
  for (std::size_t at; (at = label.find("\xE1\xBA\x9E")) != std::string::npos;) label.replace(at, 3, "\xC3\x9F");
  const auto attempt = [&](int flags, std::string& ascii) {
    int rc = idn2_lookup(label, flags, ascii);
    if (rc == IDN2_2HYPHEN || rc == IDN2_HYPHEN_STARTEND) rc = idna_label_without_hyphen_check(label, flags, ascii);
    return rc;
  };
  std::string ascii;
  int rc = attempt(IDN2_NONTRANSITIONAL, ascii);
  if (rc == IDN2_DISALLOWED && !has_deviation_character(label) && !has_rtl_code_point(label))
    rc = attempt(IDN2_TRANSITIONAL, ascii);
  if (rc != IDN2_OK) return false;
  out.append(ascii);
  return true;
}

// ToASCII of a domain with at least one non-ASCII code point. ASCII labels
// that are not A-labels need nothing but lower-casing, and keeping them away
// from libidn2 avoids its hyphen and length checks.
bool idna_to_ascii(std::string_view domain, std::string& out) {
  std::size_t start = 0;
  while (true) {
    // Label separators after UTS 46 mapping: '.', U+3002, U+FF0E, U+FF61.
    std::size_t end = start, sep_len = 0;
    for (; end < domain.size(); ++end) {
      if (domain[end] == '.') {
        sep_len = 1;
        break;
      }
      const std::string_view rest = domain.substr(end);
      if (rest.starts_with("\xE3\x80\x82") || rest.starts_with("\xEF\xBC\x8E") || rest.starts_with("\xEF\xBD\xA1")) {
        sep_len = 3;
        break;
      }
    }
    const std::string_view label = domain.substr(start, end - start);
    const bool ascii =
        std::all_of(label.begin(), label.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    // An ASCII label that starts with "xn--" claims to be encoded already, so it goes to libidn2
    // to be verified instead of being copied.
    if (ascii && !(label.size() >= 4 && ascii_iequals(label.substr(0, 4), "xn--"))) {
      for (char c : label) out.push_back(to_lower(c));
    } else if (ascii) {
      std::string lower(label);
      for (char& c : lower) c = to_lower(c);
      if (!idna_label(lower, out)) return false;
    } else if (!idna_label(label, out)) {
      return false;
    }
    if (end >= domain.size()) break;
    out.push_back('.');
    start = end + sep_len;
  }
  return true;
}

// Domain to ASCII followed by the forbidden domain code point check; result
// appended to out.
std::optional<UrlErrorKind> domain_to_ascii_into(std::string& out, std::string_view domain) {
  // out may already hold text. begin marks where this domain starts, and a failure after writing
  // cuts out back to it, so a failed call leaves out as it was.
  const std::size_t begin = out.size();
  const bool ascii =
      std::all_of(domain.begin(), domain.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  if (ascii) {
    for (char c : domain) out.push_back(to_lower(c));
  } else if (!idna_to_ascii(domain, out)) {
    out.resize(begin);
    return UrlErrorKind::idna;
  }
  if (out.size() == begin) return UrlErrorKind::idna;
  for (std::size_t i = begin; i < out.size(); ++i) {
    if (kForbiddenDomain.contains(static_cast<unsigned char>(out[i]))) {
      out.resize(begin);
      return UrlErrorKind::invalid_host;
    }
  }
  return std::nullopt;
}

// Host parser; the serialised host is appended to out.
std::optional<UrlErrorKind> parse_host_into(std::string& out, std::string_view input, bool opaque, HostKind& kind) {
  // Brackets come first and mean IPv6 for each kind of scheme. After that opaque decides: a
  // non-special scheme's host is only escaped, while others are decoded, mapped to ASCII and, when
  // the last label looks like a number, read as IPv4.
  if (!input.empty() && input.front() == '[') {
    if (input.back() != ']' || input.size() < 2) return UrlErrorKind::invalid_ipv6;
    const auto v6 = parse_ipv6(input.substr(1, input.size() - 2));
    if (!v6) return UrlErrorKind::invalid_ipv6;
    serialize_ipv6(out, *v6);
    kind = HostKind::ipv6;
    return std::nullopt;
  }
  if (opaque) {
    for (char c : input) {
      if (kForbiddenHost.contains(static_cast<unsigned char>(c))) return UrlErrorKind::invalid_host;
    }
    detail::percent_encode_into(out, input, detail::kC0ControlSet);
    kind = input.empty() ? HostKind::empty : HostKind::opaque;
    return std::nullopt;
  }
  const std::size_t begin = out.size();
  std::optional<UrlErrorKind> err;
  if (input.find('%') == std::string_view::npos) {
    err = domain_to_ascii_into(out, input);
  } else {
    std::string decoded;
    // Decoding precedes the mapping, so "ex%61mple" is the same host as "example". Escapes can
    // spell bytes that are not UTF-8, hence the check on the decoded text.
    detail::percent_decode_into(decoded, input, false);
    if (!is_valid_utf8(decoded)) decoded = utf8_lossy(decoded);
    err = domain_to_ascii_into(out, decoded);
  }
  if (err) return err;
  const std::string_view ascii = std::string_view(out).substr(begin);
  if (ends_in_a_number(ascii)) {
    const auto v4 = parse_ipv4(ascii);
    out.resize(begin);
    if (!v4) return UrlErrorKind::invalid_ipv4;
    serialize_ipv4(out, *v4);
    kind = HostKind::ipv4;
    return std::nullopt;
  }
  kind = HostKind::domain;
  return std::nullopt;
}

}  // namespace

std::expected<std::string, UrlError> parse_host(std::string_view input, bool opaque) {
  std::string out;
  HostKind kind = HostKind::none;
  if (!opaque && input.empty()) return std::unexpected(UrlError{UrlErrorKind::host_missing});
  if (auto err = parse_host_into(out, input, opaque, kind)) return std::unexpected(UrlError{*err});
  return out;
}

std::expected<std::string, UrlError> domain_to_ascii(std::string_view domain) {
  std::string out;
  if (auto err = domain_to_ascii_into(out, domain)) return std::unexpected(UrlError{*err});
  return out;
}

std::string percent_decode(std::string_view input) {
  std::string out;
  out.reserve(input.size());
  detail::percent_decode_into(out, input, false);
  return out;
}

// ---------------------------------------------------------------------------
// The parser

class UrlParser {
 public:
  // base may be null, and is then missed only by text without a scheme. run clears the buffers
  // itself, so one parser serves many calls in a row, but one at a time.
  [[nodiscard]] std::expected<Url, UrlError> run(std::string_view input, const Url* base);
  static std::optional<Url> parse_plain_http(std::string_view input);

 private:
  static void append_authority(Url& u, std::string_view username, std::string_view password, std::string_view host,
                               std::optional<std::uint16_t> port);
  // Each state looks at the byte at p and leaves p on the last byte it used, as the loop then
  // steps forward. A state that wants the same byte seen again by the next one steps p back first.
  enum class State : std::uint8_t {
    scheme_start,
    scheme,
    no_scheme,
    special_relative_or_authority,
    path_or_authority,
    relative,
    relative_slash,
    special_authority_slashes,
    special_authority_ignore_slashes,
    authority,
    host,
    port,
    file,
    file_slash,
    file_host,
    path_start,
    path,
    opaque_path,
    query,
    fragment,
  };

  void reset() {
    // Keep buffers between calls, but not what one huge URL made them grow to.
    for (std::string* b : {&username_, &password_, &host_, &path_, &query_, &fragment_, &scratch_}) {
      if (b->capacity() > (1U << 16)) std::string().swap(*b);
    }
    scheme_.clear();
    username_.clear();
    password_.clear();
    host_.clear();
    host_kind_ = HostKind::none;
    port_.reset();
    path_.clear();
    opaque_path_ = false;
    has_query_ = false;
    query_.clear();
    has_fragment_ = false;
    fragment_.clear();
    special_ = false;
    default_port_ = -1;
    segment_open_ = false;
  }
  // special_ and default_port_ follow from the scheme and are set only here and in reset, so a
  // change of scheme has to go through this function.
  void set_scheme(std::string_view s) {
    scheme_.assign(s);
    const auto info = scheme_info(scheme_);
    special_ = info.special;
    default_port_ = info.default_port;
  }
  void copy_base_authority(const Url& b) {
    username_.assign(b.username());
    password_.assign(b.password());
    host_.assign(b.hostname());
    host_kind_ = b.host_kind();
    port_ = b.port_number();
  }
  void copy_base_query(const Url& b) {
    const auto q = b.query();
    has_query_ = q.has_value();
    query_.assign(q.value_or(std::string_view{}));
  }
  // Number of path segments is one when the serialised path has a single '/'.
  [[nodiscard]] bool path_single_segment() const { return !path_.empty() && path_.find('/', 1) == std::string::npos; }
  void shorten_path() {
    // A drive letter alone is the root of a file path, so ".." cannot remove it: "/C:" stays.
    if (scheme_ == "file" && path_single_segment() &&
        is_windows_drive_letter(std::string_view(path_).substr(1), /*normalized=*/true))
      return;
    // "/a/b" becomes "/a" and "/a" becomes empty; the next segment brings its own slash.
    const auto slash = path_.rfind('/');
    if (slash != std::string::npos) path_.resize(slash);
  }
  void open_segment() {
    // Doing nothing on an open segment lets file_host write a drive letter and the path state
    // continue the same segment. path_ carries no trailing slash between segments, since the slash
    // is written here.
    if (!segment_open_) {
      path_.push_back('/');
      segment_start_ = path_.size();
      segment_open_ = true;
    }
  }
  // Ends the current path segment; at_slash when the segment ended at a path separator.
  void close_segment(bool at_slash);
  [[nodiscard]] Url build() const;

  // Components without their delimiters, already encoded where run has to encode them; build adds
  // ":", "@", "?" and "#".
  std::string scheme_, username_, password_, host_, path_, query_, fragment_;
  HostKind host_kind_ = HostKind::none;
  std::optional<std::uint16_t> port_;
  bool opaque_path_ = false, has_query_ = false, has_fragment_ = false, special_ = false;
  int default_port_ = -1;
  bool segment_open_ = false;
  std::size_t segment_start_ = 0;
  // Holds the input without tabs and newlines, or with invalid UTF-8 replaced. run reads through a
  // view of it, so nothing may write to it during the state loop.
  std::string scratch_;
};

namespace {

bool is_single_dot(std::string_view s) { return s == "." || ascii_iequals(s, "%2e"); }
bool is_double_dot(std::string_view s) {
  switch (s.size()) {
    case 2: return s == "..";
    case 4: return ascii_iequals(s, ".%2e") || ascii_iequals(s, "%2e.");
    case 6: return ascii_iequals(s, "%2e%2e");
    default: return false;
  }
}

}  // namespace

void UrlParser::close_segment(bool at_slash) {
  open_segment();
  const std::string_view seg = std::string_view(path_).substr(segment_start_);
  // The segment and its slash go first, then shorten_path takes the one before: "/a/b/.." becomes
  // "/a/b" and then "/a".
  if (is_double_dot(seg)) {
    path_.resize(segment_start_ - 1);
    shorten_path();
    // At the end of the path a directory remains, so "/a/b/.." gives "/a/". Before a slash the
    // next segment writes it, and one here would double it.
    if (!at_slash) path_.push_back('/');
  } else if (is_single_dot(seg)) {
    path_.resize(segment_start_ - 1);
    if (!at_slash) path_.push_back('/');
  } else if (scheme_ == "file" && segment_start_ == 1 && is_windows_drive_letter(seg)) {
    // Only the first segment of a file path can be a drive; "C|" is stored as "C:".
    path_[segment_start_ + 1] = ':';
  }
  segment_open_ = false;
}

// The state machine: one loop over the states, as the URL Standard writes it.
// NOLINTNEXTLINE(readability-function-size)
std::expected<Url, UrlError> UrlParser::run(std::string_view raw, const Url* base) {
  // Offsets are 32-bit; percent-encoding can triple the input.
  if (raw.size() >= (std::size_t{1} << 30)) return std::unexpected(UrlError{UrlErrorKind::too_long});
  reset();
  // Strip leading and trailing C0 control or space, then every tab and newline.
  while (!raw.empty() && static_cast<unsigned char>(raw.front()) <= 0x20) raw.remove_prefix(1);
  while (!raw.empty() && static_cast<unsigned char>(raw.back()) <= 0x20) raw.remove_suffix(1);
  std::string_view s = raw;
  bool needs_copy = false, ascii = true;
  for (char ch : raw) {
    if (ch == '\t' || ch == '\n' || ch == '\r') needs_copy = true;
    if (static_cast<unsigned char>(ch) >= 0x80) ascii = false;
  }
  if (needs_copy) {
    scratch_.clear();
    for (char ch : raw) {
      if (ch != '\t' && ch != '\n' && ch != '\r') scratch_.push_back(ch);
    }
    s = scratch_;
  }
  if (!ascii && !is_valid_utf8(s)) {
    // s may be a view of scratch_ here. The repaired text is built in full before the assignment
    // replaces what s refers to, and s is then pointed at the new content.
    scratch_ = utf8_lossy(s);
    s = scratch_;
  }

  const auto fail = [](UrlErrorKind k) { return std::unexpected(UrlError{k}); };
  const std::ptrdiff_t n = static_cast<std::ptrdiff_t>(s.size());
  // Signed, because stepping back from the first byte makes p -1 until the loop adds one.
  std::ptrdiff_t p = 0;
  State state = State::scheme_start;
  std::size_t scheme_len = 0;
  auto rest = [&](std::ptrdiff_t from) { return s.substr(static_cast<std::size_t>(std::min(from, n))); };

  while (true) {
    const int c = p < n ? static_cast<unsigned char>(s[static_cast<std::size_t>(p)]) : -1;
    switch (state) {
      case State::scheme_start:
        if (c != -1 && is_ascii_alpha(static_cast<unsigned char>(c))) {
          state = State::scheme;
          scheme_len = 1;
        } else {
          state = State::no_scheme;
          --p;
        }
        break;

      case State::scheme:
        if (c != -1 && (is_ascii_alpha(static_cast<unsigned char>(c)) ||
                        is_ascii_digit(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.')) {
          ++scheme_len;
        } else if (c == ':') {
          // Schemes of up to eight characters are lower-cased first, so scheme_info can recognise
          // them. The longest special one has five, so a longer scheme may be lower-cased after
          // the lookup.
          std::array<char, 8> lower{};
          if (scheme_len <= lower.size()) {
            for (std::size_t i = 0; i < scheme_len; ++i) lower[i] = to_lower(s[i]);
            set_scheme(std::string_view(lower.data(), scheme_len));
          } else {
            set_scheme(s.substr(0, scheme_len));
            for (char& ch : scheme_) ch = to_lower(ch);
          }
          if (scheme_ == "file") {
            state = State::file;
          } else if (special_ && base && base->scheme() == scheme_) {
            state = State::special_relative_or_authority;
          } else if (special_) {
            state = State::special_authority_slashes;
          } else if (p + 1 < n && s[static_cast<std::size_t>(p + 1)] == '/') {
            state = State::path_or_authority;
            ++p;
          } else {
            opaque_path_ = true;
            state = State::opaque_path;
          }
        } else {
          scheme_len = 0;
          state = State::no_scheme;
          // The characters read were no scheme after all, so parsing restarts at the first byte.
          p = -1;
        }
        break;

      case State::no_scheme:
        // Without a base, text with no scheme cannot be completed. An opaque base such as
        // "mailto:a" has no segments to resolve against and accepts only a fragment.
        if (!base || (base->has_opaque_path() && c != '#')) {
          return fail(UrlErrorKind::missing_scheme_non_relative);
        } else if (base->has_opaque_path() && c == '#') {
          set_scheme(base->scheme());
          path_.assign(base->pathname());
          opaque_path_ = true;
          copy_base_query(*base);
          has_fragment_ = true;
          state = State::fragment;
        } else if (base->scheme() != "file") {
          state = State::relative;
          --p;
        } else {
          state = State::file;
          --p;
        }
        break;

      case State::special_relative_or_authority:
        if (c == '/' && p + 1 < n && s[static_cast<std::size_t>(p + 1)] == '/') {
          state = State::special_authority_ignore_slashes;
          ++p;
        } else {
          state = State::relative;
          --p;
        }
        break;

      case State::path_or_authority:
        if (c == '/') {
          state = State::authority;
        } else {
          state = State::path;
          --p;
        }
        break;

      case State::relative:
        // base is not null here: both routes to this state check it first.
        set_scheme(base->scheme());
        if (c == '/' || (special_ && c == '\\')) {
          state = State::relative_slash;
        } else {
          copy_base_authority(*base);
          path_.assign(base->pathname());
          copy_base_query(*base);
          // The first byte decides how much of the base survives. Empty text and "#" keep path and
          // query, "?" keeps the path, and anything else drops the query and the last segment, so
          // "c" against "/a/b" gives "/a/c".
          if (c == '?') {
            has_query_ = true;
            query_.clear();
            state = State::query;
          } else if (c == '#') {
            has_fragment_ = true;
            state = State::fragment;
          } else if (c != -1) {
            has_query_ = false;
            query_.clear();
            shorten_path();
            state = State::path;
            --p;
          }
        }
        break;

      case State::relative_slash:
        if (special_ && (c == '/' || c == '\\')) {
          state = State::special_authority_ignore_slashes;
        } else if (c == '/') {
          state = State::authority;
        } else {
          copy_base_authority(*base);
          state = State::path;
          --p;
        }
        break;

      case State::special_authority_slashes:
        state = State::special_authority_ignore_slashes;
        if (c == '/' && p + 1 < n && s[static_cast<std::size_t>(p + 1)] == '/') {
          ++p;
        } else {
          --p;
        }
        break;

      case State::special_authority_ignore_slashes:
        if (c != '/' && c != '\\') {
          state = State::authority;
          --p;
        }
        break;

      case State::authority: {
        // The authority runs to the first path, query or fragment delimiter;
        // credentials end at its last '@'.
        std::ptrdiff_t end = p;
        std::ptrdiff_t at = -1;
        for (; end < n; ++end) {
          const char ch = s[static_cast<std::size_t>(end)];
          if (ch == '/' || ch == '?' || ch == '#' || (special_ && ch == '\\')) break;
          if (ch == '@') at = end;
        }
        if (at >= 0) {
          const std::string_view userinfo = s.substr(static_cast<std::size_t>(p), static_cast<std::size_t>(at - p));
          const auto colon = userinfo.find(':');
          detail::percent_encode_into(username_, userinfo.substr(0, colon), detail::kUserinfoSet);
          if (colon != std::string_view::npos)
            detail::percent_encode_into(password_, userinfo.substr(colon + 1), detail::kUserinfoSet);
          if (at + 1 == end) return fail(UrlErrorKind::host_missing);
          p = at + 1;
        }
        state = State::host;
        --p;
        break;
      }

      case State::host: {
        std::ptrdiff_t end = p;
        // Colons inside brackets belong to an IPv6 address, so "[::1]:80" is cut at the colon
        // before 80.
        bool inside_brackets = false;
        for (; end < n; ++end) {
          const char ch = s[static_cast<std::size_t>(end)];
          if (ch == ':' && !inside_brackets) break;
          if (ch == '/' || ch == '?' || ch == '#' || (special_ && ch == '\\')) break;
          if (ch == '[') inside_brackets = true;
          if (ch == ']') inside_brackets = false;
        }
        const std::string_view buffer = s.substr(static_cast<std::size_t>(p), static_cast<std::size_t>(end - p));
        const bool at_colon = end < n && s[static_cast<std::size_t>(end)] == ':';
        if (buffer.empty() && (at_colon || special_)) return fail(UrlErrorKind::host_missing);
        host_.clear();
        if (auto err = parse_host_into(host_, buffer, !special_, host_kind_)) return fail(*err);
        if (at_colon) {
          state = State::port;
          // p rests on the colon, which the loop then steps over. In the other case it rests one
          // before the delimiter, because path_start has to see it.
          p = end;
        } else {
          state = State::path_start;
          p = end - 1;
        }
        break;
      }

      case State::port: {
        std::ptrdiff_t end = p;
        std::uint32_t value = 0;
        while (end < n && is_ascii_digit(static_cast<unsigned char>(s[static_cast<std::size_t>(end)]))) {
          value = value * 10 + static_cast<std::uint32_t>(s[static_cast<std::size_t>(end)] - '0');
          // Tested after each digit, so value stays below 655360 and cannot overflow however many
          // digits follow. Leading zeros are accepted: "00081" is 81.
          if (value > 65535) return fail(UrlErrorKind::invalid_port);
          ++end;
        }
        const int d = end < n ? static_cast<unsigned char>(s[static_cast<std::size_t>(end)]) : -1;
        if (d == -1 || d == '/' || d == '?' || d == '#' || (special_ && d == '\\')) {
          if (end > p) {
            if (static_cast<int>(value) == default_port_) {
              port_.reset();
            } else {
              port_ = static_cast<std::uint16_t>(value);
            }
          }
          state = State::path_start;
          p = end - 1;
        } else {
          return fail(UrlErrorKind::invalid_port);
        }
        break;
      }

      case State::file:
        set_scheme("file");
        host_.clear();
        host_kind_ = HostKind::empty;
        if (c == '/' || c == '\\') {
          state = State::file_slash;
        } else if (base && base->scheme() == "file") {
          host_.assign(base->hostname());
          host_kind_ = base->host_kind();
          path_.assign(base->pathname());
          copy_base_query(*base);
          if (c == '?') {
            has_query_ = true;
            query_.clear();
            state = State::query;
          } else if (c == '#') {
            has_fragment_ = true;
            state = State::fragment;
          } else if (c != -1) {
            has_query_ = false;
            query_.clear();
            // A reference that brings its own drive letter replaces the base's path completely;
            // otherwise it takes the place of the last segment.
            if (!starts_with_windows_drive_letter(rest(p))) {
              shorten_path();
            } else {
              path_.clear();
            }
            state = State::path;
            --p;
          }
        } else {
          state = State::path;
          --p;
        }
        break;

      case State::file_slash:
        if (c == '/' || c == '\\') {
          state = State::file_host;
        } else {
          if (base && base->scheme() == "file") {
            host_.assign(base->hostname());
            host_kind_ = base->host_kind();
            const std::string_view bpath = base->pathname();
            if (!starts_with_windows_drive_letter(rest(p)) && bpath.size() >= 3 &&
                is_windows_drive_letter(bpath.substr(1, 2), true) && (bpath.size() == 3 || bpath[3] == '/')) {
              path_.assign(bpath.substr(0, 3));
            }
          }
          state = State::path;
          --p;
        }
        break;

      case State::file_host: {
        std::ptrdiff_t end = p;
        while (end < n) {
          const char ch = s[static_cast<std::size_t>(end)];
          if (ch == '/' || ch == '\\' || ch == '?' || ch == '#') break;
          ++end;
        }
        const std::string_view buffer = s.substr(static_cast<std::size_t>(p), static_cast<std::size_t>(end - p));
        if (is_windows_drive_letter(buffer)) {
          // Drive letter quirk: "file://C:/x" keeps C: as the first path segment.
          open_segment();
          path_.append(buffer);
          state = State::path;
        } else if (buffer.empty()) {
          host_.clear();
          host_kind_ = HostKind::empty;
          state = State::path_start;
        } else {
          host_.clear();
          if (auto err = parse_host_into(host_, buffer, false, host_kind_)) return fail(*err);
          if (host_ == "localhost") {
            host_.clear();
            host_kind_ = HostKind::empty;
          }
          state = State::path_start;
        }
        p = end - 1;
        break;
      }

      case State::path_start:
        if (special_) {
          state = State::path;
          // The path state writes the leading slash itself, so a slash here is passed over and a
          // missing one is made up for.
          if (c != '/' && c != '\\') --p;
        } else if (c == '?') {
          has_query_ = true;
          state = State::query;
        } else if (c == '#') {
          has_fragment_ = true;
          state = State::fragment;
        } else if (c != -1) {
          state = State::path;
          if (c != '/') --p;
        }
        break;

      case State::path: {
        // Consume the rest of the segment in one go.
        open_segment();
        std::ptrdiff_t end = p;
        while (end < n) {
          const char ch = s[static_cast<std::size_t>(end)];
          if (ch == '/' || ch == '?' || ch == '#' || (special_ && ch == '\\')) break;
          ++end;
        }
        detail::percent_encode_into(path_, s.substr(static_cast<std::size_t>(p), static_cast<std::size_t>(end - p)),
                                    detail::kPathSet);
        const int d = end < n ? static_cast<unsigned char>(s[static_cast<std::size_t>(end)]) : -1;
        // A backslash separates segments in special URLs only; elsewhere it is copied as an
        // ordinary byte.
        const bool at_slash = d == '/' || (special_ && d == '\\');
        close_segment(at_slash);
        // p is on the delimiter. After a final "/" the loop enters this state once more at the end
        // of the text, and the empty segment it then adds is what keeps the slash of "/a/".
        p = end;
        if (d == '?') {
          has_query_ = true;
          state = State::query;
        } else if (d == '#') {
          has_fragment_ = true;
          state = State::fragment;
        }
        break;
      }

      case State::opaque_path: {
        std::ptrdiff_t end = p;
        while (end < n && s[static_cast<std::size_t>(end)] != '?' && s[static_cast<std::size_t>(end)] != '#') ++end;
        std::string_view seg = s.substr(static_cast<std::size_t>(p), static_cast<std::size_t>(end - p));
        // A space right before the query or fragment is escaped so that it
        // survives the trailing-space trimming of a later re-parse.
        const bool escape_last_space = end < n && !seg.empty() && seg.back() == ' ';
        if (escape_last_space) seg.remove_suffix(1);
        detail::percent_encode_into(path_, seg, detail::kC0ControlSet);
        if (escape_last_space) path_.append("%20");
        p = end;
        if (end < n && s[static_cast<std::size_t>(end)] == '?') {
          has_query_ = true;
          state = State::query;
        } else if (end < n) {
          has_fragment_ = true;
          state = State::fragment;
        }
        break;
      }

      case State::query: {
        std::ptrdiff_t end = p;
        while (end < n && s[static_cast<std::size_t>(end)] != '#') ++end;
        detail::percent_encode_into(query_, s.substr(static_cast<std::size_t>(p), static_cast<std::size_t>(end - p)),
                                    special_ ? detail::kSpecialQuerySet : detail::kQuerySet);
        p = end;
        if (end < n) {
          has_fragment_ = true;
          state = State::fragment;
        }
        break;
      }

      case State::fragment:
        if (p < n) {
          detail::percent_encode_into(fragment_, s.substr(static_cast<std::size_t>(p)), detail::kFragmentSet);
          p = n;
        }
        break;
    }
    // Bulk-consuming states leave p at the delimiter they stopped on, or at
    // the end once they have dealt with it.
    if (p >= n) break;
    ++p;
  }
  return build();
}

// Credentials, host and port after the "//", with their offsets.
void UrlParser::append_authority(Url& u, std::string_view username, std::string_view password, std::string_view host,
                                 std::optional<std::uint16_t> port) {
  std::string& h = u.href_;
  u.username_start_ = static_cast<std::uint32_t>(h.size());
  h.append(username);
  u.username_end_ = u.password_start_ = u.password_end_ = static_cast<std::uint32_t>(h.size());
  if (!password.empty()) {
    h.push_back(':');
    u.password_start_ = static_cast<std::uint32_t>(h.size());
    h.append(password);
    u.password_end_ = static_cast<std::uint32_t>(h.size());
  }
  if (!username.empty() || !password.empty()) h.push_back('@');
  u.host_start_ = static_cast<std::uint32_t>(h.size());
  h.append(host);
  u.host_end_ = static_cast<std::uint32_t>(h.size());
  if (port) {
    h.push_back(':');
    char buf[8];
    auto written = std::to_chars(buf, buf + sizeof buf, *port);
    h.append(buf, written.ptr);
  }
  u.port_end_ = static_cast<std::uint32_t>(h.size());
}

Url UrlParser::build() const {
  Url u;
  std::string& h = u.href_;
  // Sixteen more bytes cover what is not in the buffers: the scheme's colon, "//", the password's
  // colon, "@", a port such as ":65535", "?" and "#" come to 13.
  h.reserve(scheme_.size() + username_.size() + password_.size() + host_.size() + path_.size() + query_.size() +
            fragment_.size() + 16);
  h.append(scheme_);
  u.scheme_end_ = static_cast<std::uint32_t>(h.size());
  h.push_back(':');
  if (host_kind_ != HostKind::none) {
    h.append("//");
    append_authority(u, username_, password_, host_, port_);
  } else {
    const auto pos = static_cast<std::uint32_t>(h.size());
    u.username_start_ = u.username_end_ = u.password_start_ = u.password_end_ = pos;
    u.host_start_ = u.host_end_ = u.port_end_ = pos;
    // Without a host, a path starting with "//" would be read back as an authority, so "foo:" with
    // the path "//x" is written "foo:/.//x". path_start_ is set after the "/.", which is not part
    // of the path.
    if (!opaque_path_ && path_.size() > 1 && path_[0] == '/' && path_[1] == '/') h.append("/.");
  }
  u.path_start_ = static_cast<std::uint32_t>(h.size());
  h.append(path_);
  if (has_query_) {
    // Marks the "?" itself, so that query can skip it and search can include it.
    u.query_start_ = static_cast<std::uint32_t>(h.size());
    h.push_back('?');
    h.append(query_);
  }
  if (has_fragment_) {
    u.fragment_start_ = static_cast<std::uint32_t>(h.size());
    h.push_back('#');
    h.append(fragment_);
  }
  u.port_ = port_;
  u.host_kind_ = host_kind_;
  u.special_ = special_;
  u.opaque_path_ = opaque_path_;
  return u;
}

// ---------------------------------------------------------------------------
// Url

namespace {

// What the common-case parse may copy as it stands, one bit per part of a URL.
enum ByteUse : std::uint8_t {
  kHostByte = 1,       // a domain byte the host parser only lower-cases: letter, digit, "-", "." or "_"
  kUserinfoByte = 2,   // an unreserved byte, which no username or password encodes
  kPathByte = 4,       // a path byte that is neither encoded nor a delimiter
  kQueryByte = 8,      // a special URL's query byte that is neither encoded nor "#"
  kFragmentByte = 16,  // a fragment byte that is not encoded
};

// The bits are taken from the same encode sets that run uses, so a change there reaches both
// parsers. Only 0x21 to 0x7E get any, which makes spaces, controls and non-ASCII bytes stop the
// quick route. "%" has the path, query and fragment bits, so escapes are copied as they are.
constexpr std::array<std::uint8_t, 256> kByteUse = [] {
  std::array<std::uint8_t, 256> table{};
  for (unsigned c = 0x21; c < 0x7F; ++c) {
    const auto b = static_cast<unsigned char>(c);
    const bool alnum = is_ascii_alpha(b) || is_ascii_digit(b);
    std::uint8_t use = 0;
    if (alnum || b == '-' || b == '.' || b == '_') use |= kHostByte;
    if (alnum || b == '-' || b == '.' || b == '_' || b == '~') use |= kUserinfoByte;
    // Both slashes are left out although kPathSet does not hold them: "/" ends a segment, and a
    // backslash does the same in special URLs.
    if (!detail::kPathSet.contains(b) && b != '/' && b != '\\') use |= kPathByte;
    if (!detail::kSpecialQuerySet.contains(b) && b != '#') use |= kQueryByte;
    if (!detail::kFragmentSet.contains(b)) use |= kFragmentByte;
    table[c] = use;
  }
  return table;
}();

// The first byte from p on without `use`, or end. Runs of eight that all have it are passed in one test.
const char* skip_bytes(const char* p, const char* end, std::uint8_t use) {
  const auto of = [](char c) { return kByteUse[static_cast<unsigned char>(c)]; };
  // The AND over eight bytes works as a test only because use is a single flag; with two, a byte
  // lacking one of them could still pass.
  while (end - p >= 8 &&
         (of(p[0]) & of(p[1]) & of(p[2]) & of(p[3]) & of(p[4]) & of(p[5]) & of(p[6]) & of(p[7]) & use) != 0)
    p += 8;
  while (p != end && (of(*p) & use) != 0) ++p;
  return p;
}

// 1 for a "." path segment, 2 for "..", in any spelling ("%2e", "%2E"); 0 for any other segment.
int dot_segment_dots(std::string_view segment) {
  int dots = 0;
  for (std::size_t i = 0; i < segment.size(); ++dots) {
    // A third item means more than two dots, so "..." is an ordinary segment. "%2E." gives 2, ".a"
    // and an empty segment give 0.
    if (dots == 2) return 0;
    if (segment[i] == '.') {
      i += 1;
    } else if (segment.size() - i >= 3 && segment[i] == '%' && segment[i + 1] == '2' &&
               (segment[i + 2] | 0x20) == 'e') {
      i += 3;
    } else {
      return 0;
    }
  }
  return dots;
}

// Writes the path [p, path_end), which starts with "/", from out on with its "." and ".." segments applied; returns
// the end of what it wrote, never more than the input.
char* write_resolved_path(char* const out, const char* p, const char* const path_end) {
  char* w = out;
  while (p != path_end) {
    const char* segment = p + 1;
    const char* next = std::find(segment, path_end, '/');
    const int dots = dot_segment_dots({segment, static_cast<std::size_t>(next - segment)});
    if (dots == 2) {
      // Steps back over the last segment written, its slash included, and stops at out, so ".." at
      // the root has no effect. "/a/b/../c" is "/a/b" after two rounds, "/a" after the third and
      // "/a/c" at the end.
      while (w != out && *--w != '/') {
      }
    }
    if (dots == 0) {
      *w++ = '/';
      w = std::copy(segment, next, w);
    } else if (next == path_end) {
      *w++ = '/';  // a final "." or ".." leaves an empty last segment
    }
    p = next;
  }
  return w;
}

// Four decimal parts of 0 to 255 without leading zeros: an IPv4 address already in its serialised form.
bool is_canonical_ipv4(std::string_view host) {
  int parts = 0;
  // The limit is <= so that a final dot produces one more, empty part, and "1.2.3.4." is refused
  // here. The last real part ends at size, which moves begin to size + 1 and ends the loop.
  for (std::size_t begin = 0; begin <= host.size(); ++parts) {
    std::size_t end = std::min(host.find('.', begin), host.size());
    std::string_view part = host.substr(begin, end - begin);
    if (part.empty() || part.size() > 3 || (part.size() > 1 && part[0] == '0')) return false;
    int value = 0;
    for (char c : part) {
      if (c < '0' || c > '9') return false;
      value = value * 10 + (c - '0');
    }
    if (value > 255) return false;
    begin = end + 1;
  }
  return parts == 4;
}

// A label spelled "xn--" in any case: left to the full host parser.
bool has_ace_label(std::string_view host) {
  for (std::size_t begin = 0;;) {
    if (host.size() - begin >= 4 && (host[begin] | 0x20) == 'x' && (host[begin + 1] | 0x20) == 'n' &&
        host[begin + 2] == '-' && host[begin + 3] == '-')
      return true;
    const std::size_t dot = host.find('.', begin);
    if (dot == std::string_view::npos) return false;
    begin = dot + 1;
  }
}

}  // namespace

// The common case in one pass over the input and one write of the result: "http" or "https" in any case, "//",
// optional credentials of unreserved characters ("user@" or "user:password@", both non-empty), a domain of
// letters, digits, "-", "." and "_" or a canonical IPv4 address, an optional port, and a path, query and fragment
// of bytes that need no encoding; "." and ".." segments are applied here. Anything else (IPv6, other IPv4 forms,
// labels spelled "xn--", backslashes, spaces, bytes to encode) declines, and the full parser, which gives the
// same result for the inputs taken here, takes it.
std::optional<Url> UrlParser::parse_plain_http(std::string_view input) {
  // The full parser refuses what is too long for 32-bit offsets.
  if (input.size() < 8 || input.size() >= (std::size_t{1} << 30)) return std::nullopt;
  if ((input[0] | 0x20) != 'h' || (input[1] | 0x20) != 't' || (input[2] | 0x20) != 't' || (input[3] | 0x20) != 'p')
    return std::nullopt;
  const std::size_t scheme_end = (input[4] | 0x20) == 's' ? 5 : 4;
  if (input.compare(scheme_end, 3, "://") != 0) return std::nullopt;
  const std::uint16_t default_port = scheme_end == 5 ? 443 : 80;

  const char* const begin = input.data();
  const char* const end = begin + input.size();
  const char* const authority = begin + scheme_end + 3;
  const char* username_end = authority;  // stays at the authority without credentials
  const char* password = nullptr;        // first byte of a password
  const char* host = authority;
  // Stops after the host, or after the username if an "@" or a password's colon follows. A
  // username with "~" stops it short too and is declined later on.
  const char* p = skip_bytes(authority, end, kHostByte);
  if (p != end && *p == '@') {
    username_end = p;
    host = p + 1;
  } else if (p != end && *p == ':') {
    // A port, or a password when an "@" follows.
    const char* after = skip_bytes(p + 1, end, kUserinfoByte);
    if (after != end && *after == '@') {
      // run drops the colon of an empty password, and the "@" if the username is empty as well.
      // This route copies the credentials as they stand, so it must decline such forms.
      if (after == p + 1) return std::nullopt;
      username_end = p;
      password = p + 1;
      host = after + 1;
    }
  }
  if (host != authority) {
    if (username_end == authority) return std::nullopt;
    p = skip_bytes(host, end, kHostByte);
  }
  const char* const host_end = p;
  const std::string_view host_text(host, static_cast<std::size_t>(host_end - host));
  if (host_text.empty()) return std::nullopt;
  // Uses the full parser's own test, so a host that it would read as an address is not taken for a
  // domain. "1.2.3" or "0x7f.1" declines here, because its serialised form differs from its text.
  const bool ipv4 = ends_in_a_number(host_text);
  if (ipv4 ? !is_canonical_ipv4(host_text) : host_text.find("--") != std::string_view::npos && has_ace_label(host_text))
    return std::nullopt;

  std::optional<std::uint16_t> port;
  if (p != end && *p == ':') {
    const char* const digits = ++p;
    std::uint32_t value = 0;
    for (; p != end && is_ascii_digit(static_cast<unsigned char>(*p)); ++p) {
      value = value * 10 + static_cast<std::uint32_t>(*p - '0');
      if (value > 65535) return std::nullopt;
    }
    // An empty or default port is left out of the result, as run does. Text after the digits that
    // starts no path, query or fragment makes the final test fail.
    if (p != digits && value != default_port) port = static_cast<std::uint16_t>(value);
  }

  const char* const path = p;
  bool dot_segments = false;
  while (p != end && *p == '/') {
    const char* const segment = p + 1;
    p = skip_bytes(segment, end, kPathByte);
    // Only a segment that starts with "." or "%" can be a dot segment, so others skip the closer
    // look. Nothing is rewritten yet; the flag lets a path without them be copied whole.
    if (p != segment && (*segment == '.' || *segment == '%') &&
        dot_segment_dots({segment, static_cast<std::size_t>(p - segment)}) != 0)
      dot_segments = true;
  }
  const char* const path_end = p;
  const char* query = nullptr;
  const char* fragment = nullptr;
  if (p != end && *p == '?') {
    query = p;
    p = skip_bytes(p + 1, end, kQueryByte);
  }
  if (p != end && *p == '#') {
    fragment = p;
    p = skip_bytes(p + 1, end, kFragmentByte);
  }
  // A byte that no part could take stops p early, and the whole text goes to the full parser.
  // Nothing has been built so far, so declining has no side effects.
  if (p != end) return std::nullopt;

  // The result is the input but for the scheme's and host's case, the port, an empty path written "/" and
  // applied dot segments, none of which makes it longer than one more byte.
  Url u;
  // Valid up to the end of the host, where the result has the same bytes in the same places as the
  // input, apart from case. Behind it a dropped port or resolved path shifts things, so port_end
  // and path_out_end are measured on the output.
  const auto offset = [&](const char* at) { return static_cast<std::uint32_t>(at - begin); };
  std::uint32_t port_end = 0, path_out_end = 0;
  // Spares filling the buffer first. The string takes the length that the callback returns, so
  // each byte below it must have been written; w is that running end.
  u.href_.resize_and_overwrite(input.size() + 1, [&](char* const out, std::size_t size) {
    char* w = std::copy(begin, host, out);
    std::copy_n(scheme_end == 5 ? "https" : "http", scheme_end, out);
    w = std::transform(host, host_end, w, to_lower);
    if (port) {
      *w++ = ':';
      w = std::to_chars(w, out + size, *port).ptr;
    }
    port_end = static_cast<std::uint32_t>(w - out);
    if (path == path_end) {
      *w++ = '/';
    } else if (!dot_segments) {
      w = std::copy(path, path_end, w);
    } else {
      w = write_resolved_path(w, path, path_end);
    }
    path_out_end = static_cast<std::uint32_t>(w - out);
    w = std::copy(path_end, end, w);
    return static_cast<std::size_t>(w - out);
  });
  u.scheme_end_ = static_cast<std::uint32_t>(scheme_end);
  u.username_start_ = offset(authority);
  u.username_end_ = offset(username_end);
  // Without a password both marks fall on the username's end, as append_authority leaves them.
  // With one, it ends one byte before the host, at the "@".
  u.password_start_ = password ? offset(password) : u.username_end_;
  u.password_end_ = password ? offset(host) - 1 : u.username_end_;
  u.host_start_ = offset(host);
  u.host_end_ = offset(host_end);
  u.port_end_ = port_end;
  u.path_start_ = port_end;
  if (query) u.query_start_ = path_out_end + static_cast<std::uint32_t>(query - path_end);
  if (fragment) u.fragment_start_ = path_out_end + static_cast<std::uint32_t>(fragment - path_end);
  u.port_ = port;
  u.host_kind_ = ipv4 ? HostKind::ipv4 : HostKind::domain;
  u.special_ = true;
  return u;
}

// base is not passed to the first attempt, which accepts only complete http and https URLs, where
// a base changes nothing. The result of run is a finished Url with its own string, so the next
// call may reuse the parser's buffers.
std::expected<Url, UrlError> Url::parse(std::string_view input, const Url* base) {
  // One parser per thread keeps its component buffers between calls.
  if (auto plain = UrlParser::parse_plain_http(input)) return std::move(*plain);
  thread_local UrlParser parser;
  return parser.run(input, base);
}

std::optional<std::string_view> Url::query() const noexcept {
  if (query_start_ == npos) return std::nullopt;
  const std::uint32_t end = fragment_start_ != npos ? fragment_start_ : static_cast<std::uint32_t>(href_.size());
  return slice(query_start_ + 1, end);
}

std::optional<std::string_view> Url::fragment() const noexcept {
  if (fragment_start_ == npos) return std::nullopt;
  return slice(fragment_start_ + 1, static_cast<std::uint32_t>(href_.size()));
}

std::string_view Url::search() const noexcept {
  if (query_start_ == npos) return {};
  const std::uint32_t end = fragment_start_ != npos ? fragment_start_ : static_cast<std::uint32_t>(href_.size());
  // A bare "?" counts as no search text, unlike in query, which still reports it.
  return end - query_start_ <= 1 ? std::string_view{} : slice(query_start_, end);
}

std::string_view Url::hash() const noexcept {
  if (fragment_start_ == npos || href_.size() - fragment_start_ <= 1) return {};
  return slice(fragment_start_, static_cast<std::uint32_t>(href_.size()));
}

Url Url::with_query_appended(std::string_view text) const {
  Url u = *this;
  std::string insert;
  const std::uint32_t at = fragment_start_ != npos ? fragment_start_ : static_cast<std::uint32_t>(href_.size());
  if (query_start_ == npos) {
    insert.push_back('?');
    u.query_start_ = at;
  } else if (at - query_start_ > 1) {
    insert.push_back('&');
  }
  // Encodes what a query may not hold, above all "#", which would otherwise begin a fragment. "%"
  // is kept, so text from form_serialize is not escaped twice.
  detail::percent_encode_into(insert, text, special_ ? detail::kSpecialQuerySet : detail::kQuerySet);
  u.href_.insert(at, insert);
  if (fragment_start_ != npos) u.fragment_start_ += static_cast<std::uint32_t>(insert.size());
  return u;
}

std::optional<std::uint16_t> Url::default_port(std::string_view scheme) noexcept {
  // The scheme has to be in lower case; "HTTP" gives nothing, as does "file", which has no port.
  const auto info = scheme_info(scheme);
  if (info.default_port < 0) return std::nullopt;
  return static_cast<std::uint16_t>(info.default_port);
}

std::string Url::origin_ascii() const {
  const std::string_view s = scheme();
  if (s == "blob") {
    // A blob URL's origin is that of the URL in its path, for http(s) only.
    auto inner = Url::parse(pathname());
    // The inner URL is http or https, so the recursion goes one level deep.
    if (inner && (inner->scheme() == "http" || inner->scheme() == "https")) return inner->origin_ascii();
    return "null";
  }
  if (!special_ || s == "file") return "null";
  std::string out;
  out.reserve(port_end_);
  out.append(s);
  out.append("://");
  out.append(host());
  return out;
}

bool Url::same_origin(const Url& other) const {
  const std::string a = origin_ascii();
  // "null" stands for having no origin to compare, so such a URL does not match even itself.
  return a != "null" && a == other.origin_ascii();
}

}  // namespace kestrin::util
