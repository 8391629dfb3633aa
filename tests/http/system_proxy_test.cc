// The proxy every request goes through: GLib's answers mapped for libcurl, lookups off the caller's thread and
// off the transfer loop, answers kept per scheme, host and port; then the desktop's own settings (GNOME's, kept in
// memory here) against a real forwarding proxy on loopback, the proxy variables, and api_fetch through it all.
#include <gio/gio.h>
#include <gtest/gtest.h>

#include <httplib.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <future>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "config/environments.h"
#include "http/forward_proxy.h"
#include "http/http_client.h"
#include "http/system_proxy.h"
#include "local_runtime/captured_log.h"
#include "support/eventually.h"
#include "support/files.h"
#include "support/test_host.h"
#include "util/glib_handle.h"

namespace kestrin::util {
namespace {

using namespace std::chrono_literals;
using kestrin::testing::ForwardProxy;

constexpr const char* kProxyVariables[] = {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY",
                                           "all_proxy",  "ALL_PROXY",  "no_proxy",    "NO_PROXY"};

// Before anything reads them: GLib keeps the desktop's settings in memory and picks its GNOME backend (which it
// does only on a GNOME desktop: GIO_USE_PROXY_RESOLVER=gnome alone does not), and no proxy variable of whoever
// runs the tests applies.
const bool g_desktop_in_memory = [] {
  ::setenv("GSETTINGS_BACKEND", "memory", 1);
  ::setenv("XDG_CURRENT_DESKTOP", "GNOME", 1);
  for (const char* name : kProxyVariables) ::unsetenv(name);
  return true;
}();

// Sets a variable for one scope, then removes it again.
class ScopedVariable {
 public:
  ScopedVariable(std::string name, const std::string& value) : name_(std::move(name)) {
    ::setenv(name_.c_str(), value.c_str(), 1);
  }
  ~ScopedVariable() { ::unsetenv(name_.c_str()); }
  ScopedVariable(const ScopedVariable&) = delete;
  ScopedVariable& operator=(const ScopedVariable&) = delete;

 private:
  std::string name_;
};

// ---- GLib's answers, as libcurl takes them ------------------------------------------------------------------

TEST(FirstUsableRoute, MapsGLibsAnswersToLibcurlsSchemes) {
  using Kind = ProxyRoute::Kind;
  struct Case {
    std::vector<std::string> answers;
    std::optional<ProxyRoute> route;
  } cases[] = {
      {{"direct://"}, ProxyRoute{Kind::Direct, ""}},
      {{"http://10.0.0.1:3128"}, ProxyRoute{Kind::Proxy, "http://10.0.0.1:3128"}},
      {{"http://user:p%40ss@proxy.lan:8080"}, ProxyRoute{Kind::Proxy, "http://user:p%40ss@proxy.lan:8080"}},
      {{"https://proxy.lan:443"}, ProxyRoute{Kind::Proxy, "https://proxy.lan:443"}},
      // SOCKS proxies resolve the names themselves where the protocol can carry one.
      {{"socks5://10.0.0.1:1080", "socks4a://10.0.0.1:1080"}, ProxyRoute{Kind::Proxy, "socks5h://10.0.0.1:1080"}},
      {{"socks://10.0.0.1:1080"}, ProxyRoute{Kind::Proxy, "socks5h://10.0.0.1:1080"}},
      {{"socks4a://10.0.0.1:1080"}, ProxyRoute{Kind::Proxy, "socks4a://10.0.0.1:1080"}},
      {{"socks4://10.0.0.1:1080"}, ProxyRoute{Kind::Proxy, "socks4://10.0.0.1:1080"}},
      {{"SOCKS5://10.0.0.1:1080"}, ProxyRoute{Kind::Proxy, "socks5h://10.0.0.1:1080"}},
      // What libcurl cannot use is passed over for the next answer.
      {{"use-proxy:", "ftp://10.0.0.1:21", "http://", "http://10.0.0.2:80"},
       ProxyRoute{Kind::Proxy, "http://10.0.0.2:80"}},
      {{"use-proxy:"}, std::nullopt},  // GNOME's automatic mode without its configuration helper
      {{}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answers.empty() ? std::string("(none)") : c.answers.front());
    EXPECT_EQ(first_usable_route(c.answers), c.route);
  }
}

TEST(ProxyVariables, OnlyThoseNamingAProxyCount) {
  EXPECT_FALSE(proxy_variables_set());
  {
    ScopedVariable exceptions("no_proxy", "example.com");
    ScopedVariable empty("http_proxy", "");
    EXPECT_FALSE(proxy_variables_set());
  }
  for (const char* name : {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
    ScopedVariable one(name, "http://10.0.0.1:3128");
    EXPECT_TRUE(proxy_variables_set()) << name;
  }
  // libcurl ignores the upper-case form for plain http (a server's CGI variables could set it), and so do we.
  ScopedVariable upper("HTTP_PROXY", "http://10.0.0.1:3128");
  EXPECT_FALSE(proxy_variables_set());
}

// ---- Lookups, with a resolver the test controls ---------------------------------------------------------------

// A resolver whose answers the test sets, which counts and records its lookups and can hold them.
struct TestResolver {
  std::mutex lock;
  std::condition_variable released;
  bool holding = false;
  std::vector<std::string> asked;  // the URLs, in order
  std::vector<std::thread::id> threads;
  std::expected<std::vector<std::string>, std::string> answer = std::vector<std::string>{"direct://"};

  SystemProxy::Lookup lookup() {
    return [this](const std::string& url) -> std::expected<std::vector<std::string>, std::string> {
      std::unique_lock guard(lock);
      asked.push_back(url);
      threads.push_back(std::this_thread::get_id());
      released.wait(guard, [this] { return !holding; });
      return answer;
    };
  }
  void release() {
    {
      std::scoped_lock guard(lock);
      holding = false;
    }
    released.notify_all();
  }
  std::vector<std::string> asked_so_far() {
    std::scoped_lock guard(lock);
    return asked;
  }
};

// The route one call hands over, waited for.
std::optional<ProxyRoute> route_of(SystemProxy& proxies, const std::string& url) {
  auto promise = std::make_shared<std::promise<ProxyRoute>>();
  auto future = promise->get_future();
  proxies.route(url, [promise](const ProxyRoute& route) { promise->set_value(route); });
  if (!kestrin::testing::ready_within(future, 10s)) return std::nullopt;
  return future.get();
}

TEST(SystemProxyLookups, AnswersAreKeptPerSchemeHostAndPortAndOnlyTheOriginIsAsked) {
  TestResolver resolver;
  resolver.answer = std::vector<std::string>{"http://10.0.0.1:3128"};
  SystemProxy proxies(resolver.lookup());
  const ProxyRoute through{ProxyRoute::Kind::Proxy, "http://10.0.0.1:3128"};
  for (const char* url :
       {"https://API.example.com/v1/items?token=secret", "https://api.example.com:443/other",
        "https://api.example.com/", "http://api.example.com/", "https://api.example.com:8443/", "http://[::1]:8080/x"})
    EXPECT_EQ(route_of(proxies, url), through) << url;
  // The default port is the same origin; the path and query never reach the resolver.
  EXPECT_EQ(resolver.asked_so_far(),
            (std::vector<std::string>{"https://api.example.com:443/", "http://api.example.com:80/",
                                      "https://api.example.com:8443/", "http://[::1]:8080/"}));

  SystemProxy forgetful(resolver.lookup(), 0ms);  // answers expire at once
  EXPECT_EQ(route_of(forgetful, "https://api.example.com/"), through);
  EXPECT_EQ(route_of(forgetful, "https://api.example.com/"), through);
  EXPECT_EQ(resolver.asked_so_far().size(), 6u);
}

TEST(SystemProxyLookups, AFailedLookupOrNoUsableAnswerGoesDirectAndIsLogged) {
  auto& log = kestrin::testing::CapturedLog::of("kestrin_desktop_lib::http");
  log.clear();
  TestResolver resolver;
  resolver.answer = std::unexpected(std::string("the configuration helper did not answer"));
  SystemProxy failing(resolver.lookup());
  EXPECT_EQ(route_of(failing, "https://api.example.com/"), (ProxyRoute{ProxyRoute::Kind::Direct, ""}));
  resolver.answer = std::vector<std::string>{"use-proxy:"};
  SystemProxy unusable(resolver.lookup());
  EXPECT_EQ(route_of(unusable, "https://api.example.com/"), (ProxyRoute{ProxyRoute::Kind::Direct, ""}));
  EXPECT_EQ(log.messages(),
            (std::vector<std::string>{"proxy lookup failed, going direct: the configuration helper did not answer",
                                      "no usable proxy for https://api.example.com:443/, going direct"}));
}

TEST(SystemProxyLookups, TheVariablesOrAnUnusableUrlAreLeftToLibcurlWithoutALookup) {
  TestResolver resolver;
  {
    ScopedVariable set("https_proxy", "http://10.0.0.1:3128");
    SystemProxy proxies(resolver.lookup());
    EXPECT_EQ(route_of(proxies, "http://api.example.com/"), (ProxyRoute{ProxyRoute::Kind::Variables, ""}));
  }
  SystemProxy proxies(resolver.lookup());
  EXPECT_EQ(route_of(proxies, "not a url"), (ProxyRoute{ProxyRoute::Kind::Variables, ""}));
  EXPECT_TRUE(resolver.asked_so_far().empty());
}

// A server on loopback, plain or TLS: "/where" answers how the request came (the proxy's Via header, or
// "direct"), in its body and its x-came header; "/stream" sends a long body slowly.
class OriginServer {
 public:
  OriginServer() : OriginServer(std::make_unique<httplib::Server>()) {}
  explicit OriginServer(std::unique_ptr<httplib::Server> server) : server_(std::move(server)) {
    server_->Get("/where", [](const httplib::Request& request, httplib::Response& response) {
      std::string came = request.has_header("Via") ? request.get_header_value("Via") : "direct";
      response.set_header("X-Came", came);
      response.set_content(came, "text/plain");
    });
    server_->Get("/stream", [](const httplib::Request&, httplib::Response& response) {
      response.set_chunked_content_provider("text/plain", [](size_t offset, httplib::DataSink& sink) {
        if (offset >= 300'000) {
          sink.done();
          return true;
        }
        std::this_thread::sleep_for(2ms);
        return sink.write(std::string(1000, 's').data(), 1000);
      });
    });
    port_ = server_->bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    EXPECT_TRUE(kestrin::testing::eventually([this] { return server_->is_running(); }));
  }
  ~OriginServer() {
    server_->stop();
    thread_.join();
  }
  int port() const { return port_; }
  std::string url(std::string_view host, std::string_view path) const {
    return fmt::format("http://{}:{}{}", host, port_, path);
  }

 private:
  std::unique_ptr<httplib::Server> server_;
  int port_ = 0;
  std::thread thread_;
};

// How one transfer ended.
struct Ending {
  std::promise<std::pair<TransferEnd, std::string>> promise;
  std::future<std::pair<TransferEnd, std::string>> future = promise.get_future();
  std::atomic<std::size_t> bytes{0};

  TransferEvents events() {
    TransferEvents events;
    events.body = [this](std::span<const std::uint8_t> chunk) {
      bytes += chunk.size();
      return true;
    };
    events.end = [this](TransferEnd end, const std::string& error) { promise.set_value({end, error}); };
    return events;
  }
};

TEST(SystemProxyLookups, AWaitingLookupHoldsUpNeitherTheCallerNorTheLoopsOtherTransfers) {
  OriginServer origin;
  TestResolver resolver;
  auto proxies = std::make_shared<SystemProxy>(resolver.lookup());
  auto loop = std::make_shared<TransferLoop>(proxies);

  // A stream whose route is known starts, then another origin's lookup is held while the stream goes on.
  Ending streaming;
  ASSERT_TRUE(loop->start({}, {"GET", origin.url("127.0.0.1", "/stream")}, streaming.events()));
  ASSERT_TRUE(kestrin::testing::eventually([&] { return streaming.bytes > 0; }));
  {
    std::scoped_lock guard(resolver.lock);
    resolver.holding = true;
  }
  Ending waiting, cancelled;
  auto token = std::make_shared<CancelToken>();
  ASSERT_TRUE(loop->start({}, {"GET", origin.url("localhost", "/where")}, waiting.events()));  // returns at once
  ASSERT_TRUE(loop->start({}, {"GET", origin.url("localhost", "/where")}, cancelled.events(), token));
  ASSERT_TRUE(kestrin::testing::eventually([&] { return resolver.asked_so_far().size() == 2; }));

  ASSERT_TRUE(kestrin::testing::ready_within(streaming.future, 30s)) << "the stream waited for the lookup";
  EXPECT_EQ(streaming.future.get().first, TransferEnd::Complete);
  EXPECT_EQ(streaming.bytes.load(), 300'000u);
  token->trigger();  // a transfer still waiting for its route can be cancelled
  ASSERT_TRUE(kestrin::testing::ready_within(cancelled.future));
  EXPECT_EQ(cancelled.future.get().first, TransferEnd::Cancelled);
  EXPECT_EQ(waiting.future.wait_for(0s), std::future_status::timeout);

  resolver.release();
  ASSERT_TRUE(kestrin::testing::ready_within(waiting.future));
  EXPECT_EQ(waiting.future.get().first, TransferEnd::Complete);
  // Each origin was looked up once (the two requests to localhost shared a lookup), never on the caller's thread.
  std::scoped_lock guard(resolver.lock);
  EXPECT_EQ(resolver.asked, (std::vector<std::string>{fmt::format("http://127.0.0.1:{}/", origin.port()),
                                                      fmt::format("http://localhost:{}/", origin.port())}));
  for (auto id : resolver.threads) EXPECT_NE(id, std::this_thread::get_id());
}

// ---- The desktop's settings, through GLib, against a real proxy ------------------------------------------------

constexpr std::string_view kTestDomain = "kestrin-proxy-test.invalid";  // resolved by the test proxy alone

// GNOME's proxy settings, each proxy on 127.0.0.1 (a port of 0 leaves that proxy unset).
struct DesktopProxy {
  std::string mode = "manual";
  int http = 0, https = 0, socks = 0;
  std::vector<std::string> ignore_hosts;
};

void set_desktop_proxy(const DesktopProxy& desktop) {
  GSettingsSchemaSource* schemas = g_settings_schema_source_get_default();
  GSettingsSchema* schema =
      schemas ? g_settings_schema_source_lookup(schemas, "org.gnome.system.proxy", TRUE) : nullptr;
  ASSERT_NE(schema, nullptr) << "org.gnome.system.proxy is not installed (gsettings-desktop-schemas)";
  g_settings_schema_unref(schema);
  GObjectPtr<GSettings> proxy(g_settings_new("org.gnome.system.proxy"));
  g_settings_set_string(proxy.get(), "mode", desktop.mode.c_str());
  std::vector<const char*> ignored;
  for (const auto& host : desktop.ignore_hosts) ignored.push_back(host.c_str());
  ignored.push_back(nullptr);
  g_settings_set_strv(proxy.get(), "ignore-hosts", ignored.data());
  for (auto [name, port] : {std::pair{"http", desktop.http}, {"https", desktop.https}, {"socks", desktop.socks}}) {
    GObjectPtr<GSettings> one(g_settings_new(fmt::format("org.gnome.system.proxy.{}", name).c_str()));
    g_settings_set_string(one.get(), "host", port ? "127.0.0.1" : "");
    g_settings_set_int(one.get(), "port", port);
  }
}

// A CA and a certificate it signs for the TLS server's names, made once per process.
const kestrin::testing::TempDir& certificates() {
  static auto* dir = [] {
    auto* made = new kestrin::testing::TempDir("kestrin-proxy-certs");
    const std::string d = made->path().string();
    std::string command = fmt::format(
        "cd '{0}' && printf 'basicConstraints=CA:FALSE\\nsubjectAltName=DNS:secure.{1},DNS:localhost\\n' > ext && "
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj '/CN=Proxy Test CA' "
        "-keyout ca.key -out ca.pem 2>/dev/null && "
        "openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj '/CN=secure.{1}' "
        "-keyout server.key -out server.csr 2>/dev/null && "
        "openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 -extfile ext "
        "-out server.pem 2>/dev/null",
        d, kTestDomain);
    EXPECT_EQ(std::system(command.c_str()), 0) << "cannot make the test certificates";
    return made;
  }();
  return *dir;
}

std::unique_ptr<httplib::Server> tls_server() {
  const auto& dir = certificates().path();
  return std::make_unique<httplib::SSLServer>((dir / "server.pem").c_str(), (dir / "server.key").c_str());
}

// One request through a fresh loop that asks GLib; its answer, or the transport's error.
[[nodiscard]] std::expected<HttpResponse, std::string> fetch(const std::string& url, HttpSettings settings = {}) {
  auto loop = std::make_shared<TransferLoop>(std::make_shared<SystemProxy>());
  return HttpClient(std::move(settings), loop).send({"GET", url});
}

TEST(DesktopProxy, RequestsGoThroughTheProxyTheDesktopNames) {
  OriginServer plain;
  OriginServer secure(tls_server());
  HttpSettings trusting;
  trusting.ca_file = (certificates().path() / "ca.pem").string();
  struct Case {
    std::string name;
    std::string url;
    DesktopProxy (*desktop)(int proxy, int refusing);  // the test proxy and one that must not be used
    std::string logged;                                // what the proxy saw
    std::string came;                                  // what the server saw
  } cases[] = {
      {"http, by absolute URI", fmt::format("http://plain.{}:{}/where", kTestDomain, plain.port()),
       [](int proxy, int refusing) { return DesktopProxy{.http = proxy, .https = refusing}; },
       fmt::format("GET http://plain.{}:{}/where", kTestDomain, plain.port()), ForwardProxy::kVia},
      {"https, through CONNECT", fmt::format("https://secure.{}:{}/where", kTestDomain, secure.port()),
       [](int proxy, int refusing) { return DesktopProxy{.http = refusing, .https = proxy}; },
       fmt::format("CONNECT secure.{}:{}", kTestDomain, secure.port()), "direct"},
      {"SOCKS 5, the name resolved by the proxy", fmt::format("http://socks.{}:{}/where", kTestDomain, plain.port()),
       [](int proxy, int) { return DesktopProxy{.socks = proxy}; },
       fmt::format("SOCKS5 socks.{}:{}", kTestDomain, plain.port()), "direct"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ForwardProxy proxy;
    set_desktop_proxy(c.desktop(proxy.port(), kestrin::testing::closed_port()));
    auto response = fetch(c.url, trusting);
    ASSERT_TRUE(response) << response.error();
    EXPECT_EQ(response->status, 200);
    EXPECT_EQ(response->body, c.came);
    EXPECT_EQ(proxy.log(), std::vector<std::string>{c.logged});
  }
}

TEST(DesktopProxy, ExcludedHostsGoDirect) {
  OriginServer origin;
  struct Case {
    std::string name;
    std::vector<std::string> ignore_hosts;
    std::optional<std::string> no_proxy;
    bool through_proxy;
  } cases[] = {
      {"nothing excludes the host", {}, std::nullopt, true},
      {"the desktop's ignore-hosts", {"localhost", "127.0.0.0/8"}, std::nullopt, false},
      {"no_proxy", {}, "example.com,127.0.0.1", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ForwardProxy proxy;
    set_desktop_proxy({.http = proxy.port(), .ignore_hosts = c.ignore_hosts});
    std::optional<ScopedVariable> no_proxy;
    if (c.no_proxy) no_proxy.emplace("no_proxy", *c.no_proxy);
    auto response = fetch(origin.url("127.0.0.1", "/where"));
    ASSERT_TRUE(response) << response.error();
    EXPECT_EQ(response->body, c.through_proxy ? ForwardProxy::kVia : "direct");
    EXPECT_EQ(proxy.log().size(), c.through_proxy ? 1u : 0u);
  }
}

TEST(DesktopProxy, TheProxyVariablesWorkAsBeforeAndComeFirst) {
  OriginServer origin;
  const std::string url = fmt::format("http://variables.{}:{}/where", kTestDomain, origin.port());
  for (const std::string mode : {"none", "manual"}) {
    SCOPED_TRACE(mode);
    ForwardProxy proxy;
    // A desktop proxy that refuses connections, used only when the variables are wrongly passed over.
    set_desktop_proxy({.mode = mode, .http = kestrin::testing::closed_port()});
    ScopedVariable variable("http_proxy", fmt::format("http://127.0.0.1:{}", proxy.port()));
    auto response = fetch(url);
    ASSERT_TRUE(response) << response.error();
    EXPECT_EQ(response->body, ForwardProxy::kVia);
    EXPECT_EQ(proxy.log(), std::vector<std::string>{"GET " + url});
  }
}

// ---- api_fetch, as the page calls it ------------------------------------------------------------------------

TEST(DesktopProxy, ApiFetchGoesThroughTheDesktopsProxyAndReportsARefusingOne) {
  OriginServer api;
  ForwardProxy proxy;
  const int refusing = kestrin::testing::closed_port();
  const std::string api_base = fmt::format("http://api.{}:{}/", kTestDomain, api.port());
  const std::string server_base = fmt::format("https://server.{}:{}/", kTestDomain, kestrin::testing::closed_port());
  nlohmann::ordered_json environment = {{"apiBaseUrl", api_base},
                                        {"serverUrl", server_base},
                                        {"identityUrl", fmt::format("http://id.{}/", kTestDomain)},
                                        {"webOrigin", "https://app.kestrin.invalid"},
                                        {"settingsUrl", "https://app.kestrin.invalid/settings"},
                                        {"dashboardUrl", "https://app.kestrin.invalid/dashboard"}};
  ASSERT_TRUE(config::override_catalogue(nlohmann::ordered_json{
      {"production", environment},
      {"preproduction", environment},
      {"staging", environment}}.dump()));
  // Plain http goes through the test proxy, https to a proxy that refuses connections.
  set_desktop_proxy({.http = proxy.port(), .https = refusing});
  kestrin::testing::TestHost host;

  auto fetch_args = [](const std::string& url, int channel) {
    return core::Json{{"id", "r" + std::to_string(channel)},
                      {"request", {{"method", "GET"}, {"url", url}}},
                      {"onBody", "__CHANNEL__:" + std::to_string(channel)}};
  };
  auto answer = kestrin::testing::expect_json(host.call("api_fetch", fetch_args(api_base + "where", 1)));
  EXPECT_EQ(answer["status"], 200);
  const auto& headers = answer["headers"];
  EXPECT_NE(std::find(headers.begin(), headers.end(), core::Json::array({"x-came", ForwardProxy::kVia})), headers.end())
      << answer.dump();
  EXPECT_EQ(proxy.log(), std::vector<std::string>{"GET " + api_base + "where"});

  auto refused = kestrin::testing::expect_rejection(host.call("api_fetch", fetch_args(server_base + "where", 2)));
  EXPECT_TRUE(refused.is_string() && refused.get<std::string>().starts_with(
                                         fmt::format("network: Failed to connect to 127.0.0.1 port {} ", refusing)))
      << refused.dump();
}

}  // namespace
}  // namespace kestrin::util
