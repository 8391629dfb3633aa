#include "cloud/install.h"

namespace kestrin::core {
/// The `request` argument of api_fetch, checked when the call arrives like every other argument.
template <>
struct ArgDecoder<cloud::FetchRequest> {
  static std::expected<cloud::FetchRequest, std::string> decode(const Json& value, const DecodeContext&) {
    return cloud::decode_fetch_request(value);
  }
};
}  // namespace kestrin::core

namespace kestrin::cloud {
namespace {

using core::Call;
using core::field;
using core::RunsOn;

struct FetchArgs {
  std::string id;
  FetchRequest request;
  core::Channel on_body;
  static constexpr auto fields() {
    return std::tuple{field("id", &FetchArgs::id), field("request", &FetchArgs::request),
                      field("onBody", &FetchArgs::on_body)};
  }
};

struct AbortArgs {
  std::string id;
  static constexpr auto fields() { return std::tuple{field("id", &AbortArgs::id)}; }
};

struct EnvelopeArgs {
  std::string body;
  static constexpr auto fields() { return std::tuple{field("body", &EnvelopeArgs::body)}; }
};

}  // namespace

std::shared_ptr<CloudBridge> install(core::Host& host, std::shared_ptr<auth::AuthService> sign_in,
                                     BridgeOptions options) {
  if (!options.sessions)
    // Looked up per request: the sign-in service replaces its manager on an environment switch.
    options.sessions = [weak = std::weak_ptr<auth::AuthService>(sign_in)]() -> std::shared_ptr<auth::SessionAccess> {
      auto service = weak.lock();
      return service ? service->session() : nullptr;
    };
  auto bridge = std::make_shared<CloudBridge>();
  bridge->proxy = std::make_shared<ApiProxy>(host, std::move(options.sessions), std::move(options.proxy));
  bridge->tunnel = std::make_shared<SentryTunnel>(std::make_shared<HttpClient>(std::move(options.identity)),
                                                  std::move(options.reporting_domain));

  auto& dispatcher = host.dispatcher();
  dispatcher.add<FetchArgs>("api_fetch", RunsOn::Pool, [proxy = bridge->proxy](FetchArgs args, Call& call) {
    return proxy->fetch(args.id, std::move(args.request), args.on_body,
                        [&call](std::function<void()> stream) { call.after_reply(std::move(stream)); });
  });
  dispatcher.add<AbortArgs>("api_abort", RunsOn::Main,
                            [proxy = bridge->proxy](const AbortArgs& args, Call&) -> std::expected<void, std::string> {
                              proxy->abort(args.id);
                              return {};
                            });
  dispatcher.add<EnvelopeArgs>("sentry_envelope", RunsOn::Pool, [tunnel = bridge->tunnel](const EnvelopeArgs& args, Call&) {
    return tunnel->forward(args.body);
  });
  return bridge;
}

}  // namespace kestrin::cloud
