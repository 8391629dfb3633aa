#pragma once
// The cloud bridge: the authenticated API proxy (api_fetch, api_abort) and the error-report tunnel
// (sentry_envelope).
#include <memory>
#include <string>

#include "cloud/api_proxy.h"
#include "cloud/http_client.h"
#include "cloud/sentry_tunnel.h"
#include "auth/auth_service.h"
#include "core/host.h"

namespace kestrin::cloud {

/// How the bridge is built; the defaults are the application's.
struct BridgeOptions {
  HttpSettings proxy = proxy_client_settings();
  HttpSettings identity = identity_client_settings();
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
