#pragma once
// sentry_envelope: the page's error-report envelopes forwarded to the reporting service named by their DSN, and
// to no other host.
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/outcome.h"
#include "http/http_client.h"

namespace kestrin::cloud {

/// Whether `host` is the reporting domain itself or one or more labels (ASCII letters, digits, "-", "_") followed
/// by "." and the domain.
bool is_reporting_host(std::string_view host, std::string_view domain);

/// The ingestion address for an envelope header's DSN: "https://<host>/api/<project>/envelope/?sentry_key=<key>";
/// nothing when the DSN is not a project of the reporting service.
std::optional<std::string> envelope_target(std::string_view dsn, std::string_view domain);

class SentryTunnel {
 public:
  /// `client` carries the forwarding settings; its transfer loop may be shared with other clients.
  SentryTunnel(util::HttpClient client, std::string reporting_domain)
      : client_(std::move(client)), domain_(std::move(reporting_domain)) {}

  /// Forwards the base64-encoded envelope and returns at once. `answer` gets, once and on any thread, the
  /// service's status, 400 for an envelope that names no project of the service, 202 when the service cannot be
  /// reached, or the rejection of a body that is not base64.
  void forward(std::string_view body_base64, std::function<void(core::Outcome)> answer) const;

 private:
  util::HttpClient client_;
  std::string domain_;
};

}  // namespace kestrin::cloud
