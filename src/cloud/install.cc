#include "cloud/install.h"

namespace kestrin::core {
/// The `request` argument of api_fetch, checked when the call arrives like every other argument.
template <>
struct ArgDecoder<cloud::FetchRequest> {
  [[nodiscard]] static std::expected<cloud::FetchRequest, std::string> decode(const Json& value, const DecodeContext&) {
    return cloud::decode_fetch_request(value);
  }
};
}  // namespace kestrin::core

namespace kestrin::cloud {
namespace {

using core::Call;
using core::Completion;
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

std::shared_ptr<CloudBridge> install(core::Host& host, std::shared_ptr<auth::AuthService> sign_in,
                                     BridgeOptions options) {
  if (!options.sessions)
    // Looked up per request: the sign-in service replaces its manager on an environment switch.
    options.sessions = [weak = std::weak_ptr<auth::AuthService>(sign_in)]() -> std::shared_ptr<auth::SessionAccess> {
      auto service = weak.lock();
      return service ? service->session() : nullptr;
    };
  // One loop carries both the API requests and the error reports, with one connection cache.
  auto loop = std::make_shared<util::TransferLoop>();
  auto bridge = std::make_shared<CloudBridge>();
  bridge->proxy =
      std::make_shared<ApiProxy>(host, std::move(options.sessions), util::HttpClient(std::move(options.proxy), loop));
  bridge->tunnel = std::make_shared<SentryTunnel>(util::HttpClient(std::move(options.identity), loop),
                                                  std::move(options.reporting_domain));

  // Both start on the pool and answer from the transfer loop once the peer has answered: no thread waits for the
  // network. The shells hand an answer from another thread to the page in order with the channel items sent
  // before it, so the body items, sent after the answer, always follow it.
  auto& dispatcher = host.dispatcher();
  dispatcher.add_async<FetchArgs>("api_fetch", RunsOn::Pool,
                                  [proxy = bridge->proxy](FetchArgs args, Call&, Completion done) {
                                    proxy->fetch(args.id, args.request, args.on_body, done);
                                  });
  dispatcher.add<AbortArgs>("api_abort", RunsOn::Main,
                            [proxy = bridge->proxy](const AbortArgs& args, Call&) -> std::expected<void, std::string> {
                              proxy->abort(args.id);
                              return {};
                            });
  dispatcher.add_async<EnvelopeArgs>("sentry_envelope", RunsOn::Pool,
                                     [tunnel = bridge->tunnel](const EnvelopeArgs& args, Call&, Completion done) {
                                       tunnel->forward(args.body, done);
                                     });
  return bridge;
}

}  // namespace kestrin::cloud
