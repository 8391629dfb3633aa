// WHATWG URL parsing and serialisation.
//
// A parsed Url keeps its serialisation (href) in one string plus the offsets
// of each component, so accessors are views into that string and parsing
// allocates once for the result.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace kestrin::util {

/// Why a URL did not parse. message() gives a short lower-case phrase.
enum class UrlErrorKind : std::uint8_t {
  missing_scheme_non_relative,  // relative input without a usable base
  invalid_host,                 // host failed to parse (forbidden code point, bad IP, IDNA)
  host_missing,                 // special URL or credentials without a host
  invalid_port,                 // non-digit or > 65535
  invalid_ipv6,
  invalid_ipv4,
  idna,      // domain to ASCII failed
  too_long,  // input of 1 GiB or more
};

struct UrlError {
  UrlErrorKind kind;
  /// Short lower-case phrase describing the failure.
  [[nodiscard]] std::string_view message() const noexcept;
};

enum class HostKind : std::uint8_t { none, domain, ipv4, ipv6, opaque, empty };

class Url {
 public:
  /// Parses input (UTF-8) against an optional base; failure as a value.
  [[nodiscard]] static std::expected<Url, UrlError> parse(std::string_view input, const Url* base = nullptr);

  /// The full serialisation.
  [[nodiscard]] const std::string& href() const noexcept { return href_; }
  /// Scheme followed by ":", e.g. "https:".
  [[nodiscard]] std::string_view protocol() const noexcept {
    return std::string_view(href_).substr(0, scheme_end_ + 1);
  }
  /// Scheme without ":" (lower case).
  [[nodiscard]] std::string_view scheme() const noexcept { return std::string_view(href_).substr(0, scheme_end_); }
  [[nodiscard]] std::string_view username() const noexcept { return slice(username_start_, username_end_); }
  [[nodiscard]] std::string_view password() const noexcept { return slice(password_start_, password_end_); }
  /// Hostname plus ":" and port when a non-default port is present.
  [[nodiscard]] std::string_view host() const noexcept { return slice(host_start_, port_end_); }
  /// Serialised host (IPv6 in brackets); empty when there is none.
  [[nodiscard]] std::string_view hostname() const noexcept { return slice(host_start_, host_end_); }
  /// Port digits, or empty when absent or the scheme's default.
  [[nodiscard]] std::string_view port() const noexcept {
    return port_end_ == host_end_ ? std::string_view{} : slice(host_end_ + 1, port_end_);
  }
  [[nodiscard]] std::optional<std::uint16_t> port_number() const noexcept { return port_; }
  /// Path serialisation (opaque path as is).
  [[nodiscard]] std::string_view pathname() const noexcept { return slice(path_start_, path_end()); }
  /// "?" + query, or empty when the query is null or empty.
  [[nodiscard]] std::string_view search() const noexcept;
  /// "#" + fragment, or empty when the fragment is null or empty.
  [[nodiscard]] std::string_view hash() const noexcept;
  /// Query without "?"; nullopt when the URL has none.
  [[nodiscard]] std::optional<std::string_view> query() const noexcept;
  /// Fragment without "#"; nullopt when the URL has none.
  [[nodiscard]] std::optional<std::string_view> fragment() const noexcept;

  [[nodiscard]] HostKind host_kind() const noexcept { return host_kind_; }
  [[nodiscard]] bool has_host() const noexcept { return host_kind_ != HostKind::none; }
  [[nodiscard]] bool has_credentials() const noexcept {
    return username_end_ > username_start_ || password_end_ > password_start_;
  }
  [[nodiscard]] bool is_special() const noexcept { return special_; }
  [[nodiscard]] bool has_opaque_path() const noexcept { return opaque_path_; }

  /// ASCII serialisation of the origin: "scheme://host[:port]" or "null" when opaque.
  [[nodiscard]] std::string origin_ascii() const;
  /// True when both URLs have the same tuple origin (opaque origins never match).
  [[nodiscard]] bool same_origin(const Url& other) const;

  /// Copy whose query gains text after an "&" (or becomes text when the URL
  /// has no query or an empty one); text is percent-encoded with the query set.
  [[nodiscard]] Url with_query_appended(std::string_view text) const;

  /// Default port of a special scheme, if it has one.
  [[nodiscard]] static std::optional<std::uint16_t> default_port(std::string_view scheme) noexcept;

  friend bool operator==(const Url& a, const Url& b) noexcept { return a.href_ == b.href_; }

 private:
  friend class UrlParser;
  Url() = default;
  [[nodiscard]] std::string_view slice(std::uint32_t b, std::uint32_t e) const noexcept {
    return std::string_view(href_).substr(b, e - b);
  }
  [[nodiscard]] std::uint32_t path_end() const noexcept {
    return query_start_ != npos      ? query_start_
           : fragment_start_ != npos ? fragment_start_
                                     : static_cast<std::uint32_t>(href_.size());
  }
  static constexpr std::uint32_t npos = UINT32_MAX;

  std::string href_;
  std::uint32_t scheme_end_ = 0;  // index of ':'
  std::uint32_t username_start_ = 0;
  std::uint32_t username_end_ = 0;
  std::uint32_t password_start_ = 0;
  std::uint32_t password_end_ = 0;
  std::uint32_t host_start_ = 0;
  std::uint32_t host_end_ = 0;           // end of the hostname
  std::uint32_t port_end_ = 0;           // end of ":port", == host_end_ without one
  std::uint32_t path_start_ = 0;         // after any "/." prefix
  std::uint32_t query_start_ = npos;     // index of '?'
  std::uint32_t fragment_start_ = npos;  // index of '#'
  std::optional<std::uint16_t> port_;
  HostKind host_kind_ = HostKind::none;
  bool special_ = false;
  bool opaque_path_ = false;
};

/// Host parser as used by the URL parser (opaque = non-special scheme).
/// Returns the serialised host ("[v6]" for IPv6).
[[nodiscard]] std::expected<std::string, UrlError> parse_host(std::string_view input, bool opaque);

/// Domain to ASCII (beStrict = false) including the forbidden domain code point check.
[[nodiscard]] std::expected<std::string, UrlError> domain_to_ascii(std::string_view domain);

/// Percent-decodes bytes ("%zz" that is not a valid escape stays as is).
[[nodiscard]] std::string percent_decode(std::string_view input);

}  // namespace kestrin::util
