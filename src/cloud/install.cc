#include <future>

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

// api_fetch as a pool command: waits for the proxy's answer, and lets the body flow only once the dispatcher has
// handed that answer on.
core::Outcome fetch_and_wait(ApiProxy& proxy, const core::CallContext& call) {
  struct Waiting {
    std::promise<core::Outcome> answered;
    std::function<void()> start_body;  // written before the answer, read after it
  };
  auto request = decode_fetch_request(call.args.json("request"));
  if (!request) return core::reject("bad-request: " + request.error());  // the argument check has already seen it
  auto waiting = std::make_shared<Waiting>();
  auto answered = waiting->answered.get_future();
  proxy.fetch(
      call.args.string("id"), *request, call.args.channel("onBody"),
      [waiting](core::Outcome outcome) { waiting->answered.set_value(std::move(outcome)); },
      [waiting](std::function<void()> start_body) { waiting->start_body = std::move(start_body); });
  core::Outcome outcome = answered.get();
  if (waiting->start_body) call.after_reply(std::move(waiting->start_body));
  return outcome;
}

core::Outcome forward_and_wait(const SentryTunnel& tunnel, const core::CallContext& call) {
  auto answered = std::make_shared<std::promise<core::Outcome>>();
  auto outcome = answered->get_future();
  tunnel.forward(call.args.string("body"), [answered](core::Outcome result) { answered->set_value(std::move(result)); });
  return outcome.get();
}

}  // namespace

util::HttpSettings proxy_client_settings() {
  util::HttpSettings settings;
  settings.connect_timeout = std::chrono::seconds(30);
  settings.total_timeout = std::chrono::milliseconds(0);
  settings.follow_redirects = false;
  settings.user_agent = "KestrinDesktop/0.1.0";
  // Targets are URLs our parser has already normalised; libcurl must not rewrite their path.
  settings.path_as_is = true;
  // Large reads keep the number of body chunks (and channel messages) low on fast links.
  settings.receive_buffer = 256 * 1024;
  return settings;
}

void install(core::Host& host, BridgeOptions options) {
  if (!options.sessions) options.sessions = sign_in_service_sessions(host);
  // One loop carries both the API requests and the error reports, with one connection cache.
  auto loop = std::make_shared<util::TransferLoop>();
  auto bridge = std::make_shared<CloudBridge>();
  bridge->proxy = std::make_shared<ApiProxy>(host, std::move(options.sessions),
                                             util::HttpClient(std::move(options.proxy), loop));
  bridge->tunnel = std::make_shared<SentryTunnel>(util::HttpClient(std::move(options.identity), loop),
                                                  std::move(options.reporting_domain));
  host.provide(bridge);

  auto* proxy = bridge->proxy.get();
  auto* tunnel = bridge->tunnel.get();
  host.dispatcher().add_handler(
      "api_fetch", {core::arg::string("id"), fetch_request_argument(), core::arg::channel("onBody")},
      [proxy](const core::CallContext& call) { return fetch_and_wait(*proxy, call); });
  host.dispatcher().add_handler("api_abort", {core::arg::string("id")}, [proxy](const core::CallContext& call) {
    proxy->abort(call.args.string("id"));
    return core::ok();
  });
  host.dispatcher().add_handler("sentry_envelope", {core::arg::string("body")},
                                [tunnel](const core::CallContext& call) { return forward_and_wait(*tunnel, call); });
}

void install(core::Host& host) { install(host, BridgeOptions{}); }

}  // namespace kestrin::cloud
