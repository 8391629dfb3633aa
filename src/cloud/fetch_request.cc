/*
 * Turns the page's JSON argument into a request fit to carry the user's token, and filters the
 * response head on its way back. decode_fetch_request checks shape and types only; prepare_request
 * then judges the content against the origins from allowed_origins; with_bearer_token builds the
 * HttpRequest for one sending, so a retry after a 401 starts from the same PreparedRequest.
 * visible_response_headers and reason_phrase supply parts of the head that ApiProxy answers with.
 * The functions keep no state between calls and report failures as strings in std::expected; those
 * of prepare_request and with_bearer_token become ApiProxy's rejections.
 */
#include "cloud/fetch_request.h"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "core/command.h"
#include "url/base64.h"

namespace kestrin::cloud {
namespace {

// Touches A to Z only and ignores the locale, so bytes above 0x7F come out unchanged and
// is_http_token still sees and refuses them.
std::string lower_ascii(std::string_view text) {
  std::string out(text);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string upper_ascii(std::string_view text) {
  std::string out(text);
  for (auto& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

// A member that is present but null counts as the wrong type here, not as missing; the optional
// members are therefore looked up by decode_fetch_request itself.
[[nodiscard]] std::expected<std::string, std::string> string_member(const core::Json& object, const char* name) {
  auto found = object.find(name);
  if (found == object.end()) return std::unexpected(fmt::format("missing field `{}`", name));
  if (!found->is_string()) return std::unexpected(core::invalid_type(*found, "a string"));
  return found->get<std::string>();
}

// Accepts an array such as [["accept","text/plain"],["x-a","1"]] and keeps its order and
// duplicates. One malformed element fails the whole list; an empty array gives an empty list.
[[nodiscard]] std::expected<HeaderList, std::string> header_pairs(const core::Json& value) {
  if (!value.is_array()) return std::unexpected(core::invalid_type(value, "a sequence"));
  HeaderList pairs;
  pairs.reserve(value.size());
  for (const auto& pair : value) {
    if (!pair.is_array()) return std::unexpected(core::invalid_type(pair, "a tuple of size 2"));
    // Must come before the reads of pair[0] and pair[1], which rely on both elements being there.
    if (pair.size() != 2)
      return std::unexpected(fmt::format("invalid length {}, expected a tuple of size 2", pair.size()));
    for (const auto& part : pair)
      if (!part.is_string()) return std::unexpected(core::invalid_type(part, "a string"));
    pairs.emplace_back(pair[0].get<std::string>(), pair[1].get<std::string>());
  }
  return pairs;
}

// Request headers that the client owns or that would let the page speak for the host.
bool is_dropped_request_header(std::string_view lower_name) {
  // Matched byte for byte against a lowered name, so entries must be lower case. Dropping
  // "authorization" leaves with_bearer_token as the only source of that header.
  static constexpr std::array<std::string_view, 11> kDropped = {
      "host",       "origin",        "cookie",         "referer",           "upgrade", "connection",
      "keep-alive", "authorization", "content-length", "transfer-encoding", "te"};
  if (std::find(kDropped.begin(), kDropped.end(), lower_name) != kDropped.end()) return true;
  return lower_name.starts_with("sec-") || lower_name.starts_with("proxy-");
}

// The string_view's length excludes the terminating NUL, so a NUL byte is not found and fails like
// space, colon and bytes above 0x7E.
bool is_tchar(unsigned char c) {
  if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

}  // namespace

// Stops at the first error, in the order method, url, headers, body. Members with other names are
// ignored, and null headers or body count as absent. Whether the body is valid base64 is left to
// prepare_request.
std::expected<FetchRequest, std::string> decode_fetch_request(const core::Json& value) {
  if (!value.is_object()) return std::unexpected(core::invalid_type(value, "struct FetchRequest"));
  FetchRequest request;
  auto method = string_member(value, "method");
  if (!method) return std::unexpected(method.error());
  request.method = std::move(*method);
  auto url = string_member(value, "url");
  if (!url) return std::unexpected(url.error());
  request.url = std::move(*url);
  if (auto headers = value.find("headers"); headers != value.end() && !headers->is_null()) {
    auto pairs = header_pairs(*headers);
    if (!pairs) return std::unexpected(pairs.error());
    request.headers = std::move(*pairs);
  }
  if (auto body = value.find("body"); body != value.end() && !body->is_null()) {
    if (!body->is_string()) return std::unexpected(core::invalid_type(*body, "a string"));
    request.body = body->get<std::string>();
  }
  return request;
}

std::vector<std::string> allowed_origins(const config::EnvironmentUrls& urls) {
  std::vector<std::string> origins;
  for (const std::string* address : {&urls.api_base_url, &urls.server_url}) {
    auto parsed = util::Url::parse(*address);
    // An address that does not parse is skipped instead of failing the call. If neither is usable
    // the list is empty, and prepare_request then refuses every target.
    if (!parsed) continue;
    std::string origin = parsed->origin_ascii();
    // An opaque origin ("null") is never the same origin as anything, so it allows nothing.
    if (origin == "null") continue;
    if (std::find(origins.begin(), origins.end(), origin) == origins.end()) origins.push_back(std::move(origin));
  }
  return origins;
}

bool is_http_token(std::string_view name) {
  // The empty check is needed because all_of is true for an empty range.
  return !name.empty() &&
         std::all_of(name.begin(), name.end(), [](char c) { return is_tchar(static_cast<unsigned char>(c)); });
}

// Refusing CR and LF keeps a value from starting another header line. An empty value passes, and
// so do bytes from 0x80 up; without the cast, a signed char would make those negative and fail the
// 0x20 test.
bool is_valid_header_value(std::string_view value) {
  return std::all_of(value.begin(), value.end(), [](char ch) {
    auto c = static_cast<unsigned char>(ch);
    return c == '\t' || (c >= 0x20 && c != 0x7F);
  });
}

std::expected<PreparedRequest, std::string> prepare_request(const FetchRequest& request,
                                                            const std::vector<std::string>& allowed) {
  // The target: absolute, http(s), no credentials, and on one of the environment's origins.
  auto url = util::Url::parse(request.url);
  if (!url) return std::unexpected(std::string("not-allowed"));
  if (url->scheme() != "http" && url->scheme() != "https") return std::unexpected(std::string("not-allowed"));
  if (url->has_credentials()) return std::unexpected(std::string("not-allowed"));
  // Whole serialised origins are compared, both produced by origin_ascii. A prefix match would
  // also admit a longer host name that merely begins with an allowed one.
  if (std::find(allowed.begin(), allowed.end(), url->origin_ascii()) == allowed.end())
    return std::unexpected(std::string("not-allowed"));

  // "patch" becomes "PATCH" before the check, while the error quotes the page's own spelling. An
  // empty method is refused as well, since it is no token.
  std::string method = upper_ascii(request.method);
  if (!is_http_token(method)) return std::unexpected("bad-request: method " + request.method);

  std::string body;
  if (request.body && !request.body->empty()) {
    auto decoded = util::decode_standard(*request.body);
    if (!decoded) return std::unexpected(std::string("bad-request: body"));
    body = std::move(*decoded);
  }

  HeaderList headers;
  headers.reserve(request.headers.size());
  for (const auto& [name, value] : request.headers) {
    // Lowered first so that "Cookie" meets the drop list's "cookie".
    std::string lower = lower_ascii(name);
    // Checked before the drop list, whose prefixes would otherwise swallow a malformed name without a word.
    if (!is_http_token(lower)) return std::unexpected("bad-request: header " + name);
    // Skipped before the value check, so a bad value in a dropped header does not fail the
    // request.
    if (is_dropped_request_header(lower)) continue;
    if (!is_valid_header_value(value)) return std::unexpected("bad-request: header " + lower + " value");
    headers.emplace_back(std::move(lower), value);
  }
  return PreparedRequest{std::move(method), std::move(*url), std::move(headers), std::move(body)};
}

std::expected<HttpRequest, std::string> with_bearer_token(const PreparedRequest& request,
                                                          const std::optional<std::string>& token) {
  // Copies every part and leaves the prepared request intact, because ApiProxy::send may need it
  // again with a fresh token.
  HttpRequest out{request.method, request.url.href(), request.headers, request.body};
  if (token) {
    // The value is a credential: it goes to libcurl only and is never logged or echoed in an error.
    std::string value = "Bearer " + *token;
    if (!is_valid_header_value(value)) return std::unexpected(std::string("bad-request: token"));
    out.headers.emplace_back("authorization", std::move(value));
  }
  return out;
}

// The views point at string literals, so they stay valid for the whole run. An unlisted code such
// as 306 gives "", which fetch_response passes on as statusText.
std::string_view reason_phrase(long status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 103: return "Early Hints";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 425: return "Too Early";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return "";
  }
}

// Of the three reasons for leaving a header out, only an invalid name is counted, and
// fetch_response logs that count. Order and duplicates of the remaining headers are kept.
VisibleHeaders visible_response_headers(const HeaderList& headers) {
  VisibleHeaders visible;
  for (const auto& [name, value] : headers) {
    // An exact comparison: it matches the lower-case spelling only.
    if (name == "set-cookie") continue;
    if (!is_http_token(name)) {
      ++visible.invalid_names;
      continue;
    }
    // Narrower than is_valid_header_value: a byte such as 0xE9 may be sent in a request header,
    // but here it removes the header. An empty value stays.
    bool printable = std::all_of(value.begin(), value.end(), [](char ch) {
      auto c = static_cast<unsigned char>(ch);
      return c == '\t' || (c >= 0x20 && c <= 0x7E);
    });
    if (printable) visible.headers.emplace_back(name, value);
  }
  return visible;
}

}  // namespace kestrin::cloud
