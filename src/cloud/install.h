#pragma once
// The cloud bridge: the authenticated API proxy (api_fetch, api_abort) and the error-report tunnel
// (sentry_envelope), whose transfers share one transfer loop.
#include <memory>
#include <string>

#include "auth/auth_service.h"
#include "cloud/api_proxy.h"
#include "cloud/sentry_tunnel.h"
#include "core/host.h"
#include "http/http_client.h"

namespace kestrin::cloud {

/// The API proxy's client: 30 s to connect, no overall limit, redirects returned as they are, our user agent.
util::HttpSettings proxy_client_settings();

/// How the bridge is built; the defaults are the application's.
struct BridgeOptions {
  util::HttpSettings proxy = proxy_client_settings();
  /// The tunnel forwards as the identity requests do.
  util::HttpSettings identity = util::identity_settings();
  std::string reporting_domain = KESTRIN_REPORTING_DOMAIN;
  /// Where requests take the user's session from; by default the sign-in service given to install.
  SessionSource sessions;
};

/// The bridge's state, owned by the host.
struct CloudBridge {
  std::shared_ptr<ApiProxy> proxy;
  std::shared_ptr<SentryTunnel> tunnel;
};

/// Builds the bridge and registers its three commands; requests take their tokens from `sign_in`.
std::shared_ptr<CloudBridge> install(core::Host& host, std::shared_ptr<auth::AuthService> sign_in,
                                     BridgeOptions options = {});

}  // namespace kestrin::cloud
