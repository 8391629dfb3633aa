#pragma once
// sentry_envelope: the page's error-report envelopes forwarded to the reporting service named by their DSN, and
// to no other host.
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "cloud/http_client.h"
#include "core/outcome.h"

namespace kestrin::cloud {

/// Whether `host` is the reporting domain itself or one or more labels (ASCII letters, digits, "-", "_") followed
/// by "." and the domain.
bool is_reporting_host(std::string_view host, std::string_view domain);

/// The ingestion address for an envelope header's DSN: "https://<host>/api/<project>/envelope/?sentry_key=<key>";
/// nothing when the DSN is not a project of the reporting service.
std::optional<std::string> envelope_target(std::string_view dsn, std::string_view domain);

class SentryTunnel {
 public:
  SentryTunnel(std::shared_ptr<const HttpClient> client, std::string reporting_domain)
      : client_(std::move(client)), domain_(std::move(reporting_domain)) {}

  /// Forwards the base64-encoded envelope; resolves with the service's status, 400 for an envelope that names no
  /// project of the service, 202 when the service cannot be reached.
  core::Outcome forward(std::string_view body_base64) const;

 private:
  std::shared_ptr<const HttpClient> client_;
  std::string domain_;
};

}  // namespace kestrin::cloud
