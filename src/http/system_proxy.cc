#include "http/system_proxy.h"

#include <gio/gio.h>

#include <cstdlib>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_map>

#include <pthread.h>

#include "http/curl_library.h"
#include "util/glib_handle.h"
#include "util/handle.h"
#include "util/logging.h"

namespace kestrin::util {
namespace {

constexpr std::string_view kLogTarget = "kestrin_desktop_lib::http";

void release_url(CURLU* url) { curl().url_cleanup(url); }
void release_text(char* text) { curl().free(text); }

using CurlUrl = Handle<CURLU*, release_url>;
using CurlText = Handle<char*, release_text>;

std::string lower_ascii(std::string_view text) {
  std::string out(text);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::optional<std::string> url_part(CURLU* url, CURLUPart part, unsigned flags = 0) {
  char* raw = nullptr;
  if (curl().url_get(url, part, &raw, flags) != CURLUE_OK) return std::nullopt;
  CurlText text(raw);
  return std::string(text.get());
}

// "scheme://host:port/" of a URL, the part a proxy is chosen by; nullopt when libcurl could not use the URL.
// Only this goes to the resolver: a path or query may carry what an automatic configuration script must not see.
std::optional<std::string> origin_of(const std::string& text) {
  if (!load_curl()) return std::nullopt;
  CurlUrl url(curl().url());
  if (!url || curl().url_set(url.get(), CURLUPART_URL, text.c_str(), 0) != CURLUE_OK) return std::nullopt;
  auto scheme = url_part(url.get(), CURLUPART_SCHEME);
  auto host = url_part(url.get(), CURLUPART_HOST);
  auto port = url_part(url.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT);
  if (!scheme || !host || !port) return std::nullopt;
  return lower_ascii(*scheme) + "://" + lower_ascii(*host) + ":" + *port + "/";
}

const char* const kProxyVariables[] = {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"};

}  // namespace

std::optional<ProxyRoute> first_usable_route(std::span<const std::string> answers) {
  // GLib's scheme names, and libcurl's for the same proxy.
  static constexpr std::pair<std::string_view, std::string_view> kSchemes[] = {
      {"http", "http"},      {"https", "https"},     {"socks", "socks5h"},
      {"socks5", "socks5h"}, {"socks4a", "socks4a"}, {"socks4", "socks4"},
  };
  for (const auto& answer : answers) {
    if (answer == "direct://") return ProxyRoute{ProxyRoute::Kind::Direct, {}};
    auto separator = answer.find("://");
    if (separator == std::string::npos || separator + 3 == answer.size()) continue;
    const std::string scheme = lower_ascii(std::string_view(answer).substr(0, separator));
    for (const auto& [glib, curl] : kSchemes)
      if (scheme == glib) return ProxyRoute{ProxyRoute::Kind::Proxy, std::string(curl) + answer.substr(separator)};
  }
  return std::nullopt;
}

bool proxy_variables_set() {
  for (const char* name : kProxyVariables) {
    const char* value = std::getenv(name);
    if (value && *value) return true;
  }
  return false;
}

std::expected<std::vector<std::string>, std::string> SystemProxy::glib_lookup(const std::string& url) {
  GProxyResolver* resolver = g_proxy_resolver_get_default();  // GLib's, never released
  GErrorPtr error;
  gchar** proxies = g_proxy_resolver_lookup(resolver, url.c_str(), nullptr, ErrorOut(error));
  if (!proxies) return std::unexpected(std::string(error ? error.get()->message : "no answer"));
  std::vector<std::string> answers;
  for (gchar** proxy = proxies; *proxy; ++proxy) answers.emplace_back(*proxy);
  g_strfreev(proxies);
  return answers;
}

// ---- Remembered answers and the resolver thread -----------------------------------------------------------

struct SystemProxy::State {
  Lookup lookup;
  std::chrono::milliseconds keep;
  bool variables = false;

  struct Known {
    ProxyRoute route;
    std::chrono::steady_clock::time_point until;
  };

  std::mutex lock;  // guards the members below
  std::unordered_map<std::string, Known> known;
  std::unordered_map<std::string, std::vector<Answer>> waiting;  // by origin, each looked up once at a time
  std::deque<std::string> queue;                                 // origins to look up, in order
  bool resolving = false;                                        // a resolver thread runs

  // The route for an origin; logs why it goes direct when the resolver had no usable answer.
  ProxyRoute look_up(const std::string& origin) {
    auto answers = lookup(origin);
    if (!answers) {
      log::get(kLogTarget)->warn("proxy lookup failed, going direct: {}", answers.error());
      return {ProxyRoute::Kind::Direct, {}};
    }
    if (auto route = first_usable_route(*answers)) return *route;
    log::get(kLogTarget)->warn("no usable proxy for {}, going direct", origin);
    return {ProxyRoute::Kind::Direct, {}};
  }

  // The resolver thread: looks up what is queued, then ends.
  static void resolve(const std::shared_ptr<State>& self) {
    std::unique_lock guard(self->lock);
    while (!self->queue.empty()) {
      std::string origin = std::move(self->queue.front());
      self->queue.pop_front();
      guard.unlock();
      ProxyRoute route = self->look_up(origin);
      guard.lock();
      const auto now = std::chrono::steady_clock::now();
      std::erase_if(self->known, [now](const auto& entry) { return entry.second.until <= now; });
      self->known[origin] = Known{route, now + self->keep};
      auto answers = std::move(self->waiting[origin]);
      self->waiting.erase(origin);
      guard.unlock();
      for (auto& answer : answers) answer(route);
      guard.lock();
    }
    self->resolving = false;
  }
};

SystemProxy::SystemProxy(Lookup lookup, std::chrono::milliseconds keep) : state_(std::make_shared<State>()) {
  state_->lookup = std::move(lookup);
  state_->keep = keep;
  state_->variables = proxy_variables_set();
}

SystemProxy::~SystemProxy() = default;

const std::shared_ptr<SystemProxy>& SystemProxy::shared() {
  static const auto* instance = new std::shared_ptr<SystemProxy>(std::make_shared<SystemProxy>());
  return *instance;
}

void SystemProxy::route(const std::string& url, Answer answer) {
  if (state_->variables) return answer({ProxyRoute::Kind::Variables, {}});
  auto origin = origin_of(url);
  if (!origin) return answer({ProxyRoute::Kind::Variables, {}});  // libcurl reports what is wrong with it
  std::unique_lock guard(state_->lock);
  if (auto found = state_->known.find(*origin); found != state_->known.end()) {
    if (std::chrono::steady_clock::now() < found->second.until) {
      ProxyRoute route = found->second.route;
      guard.unlock();
      return answer(route);
    }
  }
  auto& waiting = state_->waiting[*origin];
  waiting.push_back(std::move(answer));
  if (waiting.size() == 1) state_->queue.push_back(*origin);
  if (state_->resolving) return;
  state_->resolving = true;
  try {
    // Detached: a lookup may wait on D-Bus for a long time, and nobody waits for it, not even the exit.
    std::thread([state = state_] {
      ::pthread_setname_np(::pthread_self(), "kestrin-proxy");
      State::resolve(state);
    }).detach();
  } catch (const std::system_error& error) {
    // No thread to look up with: everything queued goes as libcurl's variables say, as before there was a lookup.
    state_->resolving = false;
    std::vector<Answer> stranded;
    for (auto& [queued, answers] : state_->waiting)
      for (auto& waiter : answers) stranded.push_back(std::move(waiter));
    state_->waiting.clear();
    state_->queue.clear();
    guard.unlock();
    log::get(kLogTarget)->warn("cannot start the proxy lookup: {}", error.what());
    for (auto& waiter : stranded) waiter({ProxyRoute::Kind::Variables, {}});
  }
}

}  // namespace kestrin::util
