#include "cloud/cloud.h"

namespace kestrin::cloud {
namespace {

// The `request` argument is checked when the call arrives, like every other argument.
core::ArgSpec fetch_request_argument() {
  return core::arg::custom("request", core::Presence::Required, [](const core::Json& value) -> std::optional<std::string> {
    auto decoded = decode_fetch_request(value);
    if (decoded) return std::nullopt;
    return decoded.error();
  });
}

// Looked up per request: the sign-in service replaces its manager on an environment switch.
SessionSource sign_in_service_sessions(core::Host& host) {
  return [&host]() -> std::shared_ptr<auth::SessionAccess> {
    auto service = host.service<auth::AuthService>();
    return service ? service->session() : nullptr;
  };
}

}  // namespace

void install(core::Host& host, BridgeOptions options) {
  if (!options.sessions) options.sessions = sign_in_service_sessions(host);
  auto bridge = std::make_shared<CloudBridge>();
  bridge->proxy = std::make_shared<ApiProxy>(host, std::move(options.sessions), std::move(options.proxy));
  bridge->tunnel = std::make_shared<SentryTunnel>(std::make_shared<HttpClient>(std::move(options.identity)),
                                                  std::move(options.reporting_domain));
  host.provide(bridge);

  auto* proxy = bridge->proxy.get();
  auto* tunnel = bridge->tunnel.get();
  host.dispatcher().add_handler(
      "api_fetch", {core::arg::string("id"), fetch_request_argument(), core::arg::channel("onBody")},
      [proxy](const core::CallContext& call) {
        return proxy->fetch(call.args.string("id"), call.args.json("request"), call.args.channel("onBody"),
                            call.after_reply);
      });
  host.dispatcher().add_handler("api_abort", {core::arg::string("id")}, [proxy](const core::CallContext& call) {
    proxy->abort(call.args.string("id"));
    return core::ok();
  });
  host.dispatcher().add_handler("sentry_envelope", {core::arg::string("body")},
                                [tunnel](const core::CallContext& call) { return tunnel->forward(call.args.string("body")); });
}

void install(core::Host& host) { install(host, BridgeOptions{}); }

}  // namespace kestrin::cloud
