#pragma once
// The page's API request: decoding, the checks that keep the token on the environment's own origins, and the
// header rules of the proxy.
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/environments.h"
#include "core/outcome.h"
#include "http/http_client.h"
#include "url/url.h"

namespace kestrin::cloud {

using util::HeaderList;
using util::HttpRequest;

/// The `request` argument of api_fetch.
struct FetchRequest {
  std::string method;
  std::string url;
  HeaderList headers;
  std::optional<std::string> body;  // standard base64; absent or "" means no body
};

/// Decodes the `request` argument; the decoder's message when a member is missing or has the wrong type.
[[nodiscard]] std::expected<FetchRequest, std::string> decode_fetch_request(const core::Json& value);

/// Serialised origins of the environment's apiBaseUrl and serverUrl (those that parse), without duplicates.
std::vector<std::string> allowed_origins(const config::EnvironmentUrls& urls);

/// A request that passed every check, waiting only for its authorization header.
struct PreparedRequest {
  std::string method;  // upper case
  util::Url url;
  HeaderList headers;  // the page's headers that may be forwarded, names in lower case
  std::string body;    // decoded bytes
};

/// Checks target, method, body and headers in that order. The error is the rejection string: "not-allowed" or
/// "bad-request: " and a detail.
[[nodiscard]] std::expected<PreparedRequest, std::string> prepare_request(const FetchRequest& request,
                                                                          const std::vector<std::string>& allowed);

/// The request to send: the prepared one plus "authorization: Bearer <token>" when there is a token. Fails with
/// "bad-request: token" when the token cannot be a header value.
[[nodiscard]] std::expected<HttpRequest, std::string> with_bearer_token(const PreparedRequest& request,
                                                                        const std::optional<std::string>& token);

/// Whether `name` is an HTTP token (a valid method or header name).
bool is_http_token(std::string_view name);
/// Whether `value` may be sent as a header value: no control character other than TAB, no DEL.
bool is_valid_header_value(std::string_view value);

/// The standard reason phrase of a status code; "" for a code without one.
std::string_view reason_phrase(long status);

struct VisibleHeaders {
  HeaderList headers;
  std::size_t invalid_names = 0;  // headers left out because their name is not a token
};

/// The response headers the page may see: no "set-cookie", only names that are HTTP tokens (a page cannot even
/// build a Headers object with any other), and only values made of TAB and 0x20-0x7E.
VisibleHeaders visible_response_headers(const HeaderList& headers);

}  // namespace kestrin::cloud
