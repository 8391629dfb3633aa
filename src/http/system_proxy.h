#pragma once
// The proxy each HTTP request goes through, as the desktop says: GLib's default proxy resolver reads the GNOME or
// KDE settings (an automatic configuration script through libproxy where installed) the way the web view does.
//
// The proxy variables libcurl reads itself (http_proxy, https_proxy, all_proxy, ...) keep their meaning: while
// one of them names a proxy, libcurl alone decides, exactly as a plain libcurl program would. Otherwise GLib is
// asked, on a resolver thread of its own (a lookup may run an automatic configuration script or wait on D-Bus),
// and its answer is kept for a short time per scheme, host and port. Nothing is created before the first lookup.
#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kestrin::util {

/// How a request reaches its server.
struct ProxyRoute {
  enum class Kind {
    Variables,  // as libcurl's own proxy variables say (no_proxy included)
    Direct,     // straight to the server
    Proxy,      // through `proxy`
  };
  Kind kind = Kind::Variables;
  /// libcurl's form of the proxy's address, credentials included: never logged.
  std::string proxy;

  friend bool operator==(const ProxyRoute&, const ProxyRoute&) = default;
};

/// The first answer of a resolver's list that libcurl can use, in libcurl's form: "direct://" is Direct; http and
/// https proxies are kept; SOCKS 5 becomes socks5h and SOCKS 4a socks4a so that the proxy resolves host names, as
/// GLib's own SOCKS clients do (SOCKS 4 stays socks4: it cannot carry a name). Nothing usable: nullopt.
[[nodiscard]] std::optional<ProxyRoute> first_usable_route(std::span<const std::string> answers);

/// Whether the environment names a proxy in one of the variables libcurl reads (http_proxy, https_proxy,
/// HTTPS_PROXY, all_proxy, ALL_PROXY); no_proxy alone does not count.
[[nodiscard]] bool proxy_variables_set();

/// Chooses and remembers the route of each request. Thread-safe.
class SystemProxy {
 public:
  /// Asks a resolver for the proxies of a URL ("https://host:port/"), best first.
  using Lookup = std::function<std::expected<std::vector<std::string>, std::string>(const std::string& url)>;
  using Answer = std::function<void(const ProxyRoute&)>;

  /// Asks GLib's default resolver.
  [[nodiscard]] static std::expected<std::vector<std::string>, std::string> glib_lookup(const std::string& url);

  /// Answers last `keep` long. The proxy variables are read here, once.
  explicit SystemProxy(Lookup lookup = &glib_lookup, std::chrono::milliseconds keep = std::chrono::seconds(60));
  ~SystemProxy();
  SystemProxy(const SystemProxy&) = delete;
  SystemProxy& operator=(const SystemProxy&) = delete;

  /// The process's instance, made on first use.
  [[nodiscard]] static const std::shared_ptr<SystemProxy>& shared();

  /// Hands the route of `url` to `answer`: at once, on the caller's thread, when it is known (the proxy
  /// variables are set, the URL is not one libcurl could use, or an answer for its scheme, host and port is still
  /// fresh); otherwise later, from the resolver thread, once looked up. A failed lookup goes direct (and is
  /// logged).
  void route(const std::string& url, Answer answer);

 private:
  struct State;
  std::shared_ptr<State> state_;  // shared with the resolver thread, which ends once nothing is left to look up
};

}  // namespace kestrin::util
