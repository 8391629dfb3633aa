#pragma once
// The blocking HTTP client of the identity requests (discovery, token, revocation), on libcurl.
#include <chrono>
#include <expected>
#include <string>
#include <utility>
#include <vector>

namespace kestrin::auth {

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;  // sent when the method is not GET
};

struct HttpResponse {
  long status = 0;
  std::string body;
};

class HttpClient {
 public:
  struct Limits {
    std::chrono::milliseconds connect{30'000};
    std::chrono::milliseconds total{60'000};
  };
  /// Follows up to 10 redirects (http and https only), verifies TLS against the system store and honours the
  /// usual proxy variables.
  explicit HttpClient(Limits limits);
  HttpClient() : HttpClient(Limits{}) {}

  /// The response of any status; an error is the transport's own text (no connection, time-out, TLS, ...).
  std::expected<HttpResponse, std::string> send(const HttpRequest& request) const;

 private:
  Limits limits_;
};

}  // namespace kestrin::auth
