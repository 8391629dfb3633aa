#include "auth/loopback.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <limits>
#include <thread>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

#include "resources/loopback_result_html.h"
#include "util/form_urlencoded.h"

namespace kestrin::auth {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kReadChunk = 2048;
constexpr std::size_t kMaxRequestBytes = 16384;
constexpr std::string_view kCallbackPath = "/callback";

struct Answer {
  std::string_view status;  // "200 OK"
  std::string body;
};

std::string system_error(int error) { return std::string(std::strerror(error)); }

// Milliseconds poll() may wait before `deadline`, capped at `cap` when given; -1 waits without limit.
int wait_ms(Clock::time_point deadline, std::optional<std::chrono::milliseconds> cap) {
  std::optional<std::chrono::milliseconds> wait = cap;
  if (deadline != Clock::time_point::max()) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() < 0) left = std::chrono::milliseconds(0);
    wait = wait ? std::min(*wait, left) : left;
  }
  if (!wait) return -1;
  return static_cast<int>(std::min<std::int64_t>(wait->count(), std::numeric_limits<int>::max()));
}

enum class Ready { Yes, TimedOut, Cancelled, Failed };

// Waits until `fd` is readable, the limit passes or the cancel signal fires.
Ready wait_readable(int fd, const ReceiveLimits& limits, std::optional<std::chrono::milliseconds> cap) {
  for (;;) {
    std::array<pollfd, 2> fds{pollfd{fd, POLLIN, 0}, pollfd{limits.cancel ? limits.cancel->fd() : -1, POLLIN, 0}};
    int ready = ::poll(fds.data(), limits.cancel ? 2 : 1, wait_ms(limits.deadline, cap));
    if (ready < 0) {
      if (errno == EINTR) continue;
      return Ready::Failed;
    }
    if (limits.cancel && (fds[1].revents != 0 || limits.cancel->triggered())) return Ready::Cancelled;
    if (ready == 0) return Ready::TimedOut;
    return Ready::Yes;  // readable, or an error/hang-up that the next call reports
  }
}

bool is_utf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    auto c = static_cast<unsigned char>(text[i]);
    std::size_t extra;
    std::uint32_t min;
    std::uint32_t code;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      extra = 1, min = 0x80, code = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      extra = 2, min = 0x800, code = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      extra = 3, min = 0x10000, code = c & 0x07;
    } else {
      return false;
    }
    if (i + extra >= text.size()) return false;
    for (std::size_t k = 1; k <= extra; ++k) {
      auto next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xC0) != 0x80) return false;
      code = (code << 6) | (next & 0x3F);
    }
    if (code < min || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return false;
    i += extra + 1;
  }
  return true;
}

// The target of a GET request line; nullopt for any other request.
std::optional<std::string_view> get_target(std::string_view request) {
  std::string_view line = request.substr(0, request.find('\n'));
  if (line.ends_with('\r')) line.remove_suffix(1);
  auto space = line.find(' ');
  if (space == std::string_view::npos || line.substr(0, space) != "GET") return std::nullopt;
  std::string_view rest = line.substr(space + 1);
  return rest.substr(0, rest.find(' '));
}

void send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent < 0) {
      if (errno == EINTR) continue;
      return;  // the browser went away; nothing to do about it
    }
    bytes.remove_prefix(static_cast<std::size_t>(sent));
  }
}

void answer(int fd, const Answer& reply) {
  std::string head = fmt::format(
      "HTTP/1.1 {}\r\ncontent-type: text/html; charset=utf-8\r\ncache-control: no-store\r\ncontent-length: {}\r\n"
      "connection: close\r\n\r\n",
      reply.status, reply.body.size());
  send_all(fd, head + reply.body);
  ::shutdown(fd, SHUT_WR);
  // Request bytes left unread would make close() reset the connection and could discard the answer on the
  // client's side: take what has already arrived first.
  std::array<char, kReadChunk> sink;
  for (std::size_t drained = 0; drained < 1 << 20;) {
    ssize_t n = ::recv(fd, sink.data(), sink.size(), MSG_DONTWAIT);
    if (n <= 0) break;
    drained += static_cast<std::size_t>(n);
  }
}

enum class ReadEnd { Complete, Dropped, Cancelled, DeadlinePassed };

// Reads one request until its head ends, 16 KiB have arrived or the peer stops sending.
ReadEnd read_request(int fd, const ReceiveLimits& limits, std::string& request) {
  std::array<char, kReadChunk> chunk;
  for (;;) {
    if (request.find("\r\n\r\n") != std::string::npos || request.size() >= kMaxRequestBytes) return ReadEnd::Complete;
    switch (wait_readable(fd, limits, limits.read_timeout)) {
      case Ready::Cancelled:
        return ReadEnd::Cancelled;
      case Ready::TimedOut:
        return Clock::now() >= limits.deadline ? ReadEnd::DeadlinePassed : ReadEnd::Dropped;
      case Ready::Failed:
        return ReadEnd::Dropped;
      case Ready::Yes:
        break;
    }
    ssize_t n = ::recv(fd, chunk.data(), chunk.size(), 0);
    if (n == 0) return ReadEnd::Complete;
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return ReadEnd::Dropped;
    }
    request.append(chunk.data(), static_cast<std::size_t>(n));
  }
}

// Serves connections one after another until a GET of /callback arrives; `respond` answers that one.
std::expected<util::Url, ReceiveEnd> serve_until_redirect(const LoopbackListener& listener,
                                                          const ReceiveLimits& limits,
                                                          const std::function<Answer(const util::Url&)>& respond) {
  const Answer not_found{"404 Not Found", {}};
  for (;;) {
    switch (wait_readable(listener.socket.get(), limits, std::nullopt)) {
      case Ready::Cancelled:
        return std::unexpected(ReceiveEnd::Cancelled);
      case Ready::TimedOut:
        return std::unexpected(ReceiveEnd::DeadlinePassed);
      case Ready::Failed:
      case Ready::Yes:
        break;
    }
    util::Fd client(::accept4(listener.socket.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!client) {
      if (Clock::now() >= limits.deadline) return std::unexpected(ReceiveEnd::DeadlinePassed);
      // Out of descriptors: the pending connection stays queued, so wait a little instead of spinning.
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      continue;  // otherwise an aborted connection or an interrupted call
    }
    timeval send_limit{10, 0};
    ::setsockopt(client.get(), SOL_SOCKET, SO_SNDTIMEO, &send_limit, sizeof send_limit);

    std::string request;
    switch (read_request(client.get(), limits, request)) {
      case ReadEnd::Cancelled:
        return std::unexpected(ReceiveEnd::Cancelled);
      case ReadEnd::DeadlinePassed:
        return std::unexpected(ReceiveEnd::DeadlinePassed);
      case ReadEnd::Dropped:
        continue;
      case ReadEnd::Complete:
        break;
    }
    if (!is_utf8(request)) continue;
    auto target = get_target(request);
    if (!target) {
      answer(client.get(), not_found);
      continue;
    }
    auto url = util::Url::parse("http://127.0.0.1" + std::string(*target));
    if (!url || url->pathname() != kCallbackPath) {
      answer(client.get(), not_found);
      continue;
    }
    answer(client.get(), respond(*url));
    return std::move(*url);
  }
}

std::vector<util::FormPair> query_pairs(const util::Url& url) { return util::form_parse(url.query().value_or("")); }

}  // namespace

std::expected<LoopbackListener, std::string> bind_loopback() {
  LoopbackListener listener;
  listener.socket = util::Fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!listener.socket) return std::unexpected(system_error(errno));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = 0;
  if (::bind(listener.socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener.socket.get(), 16) != 0)
    return std::unexpected(system_error(errno));
  socklen_t length = sizeof address;
  if (::getsockname(listener.socket.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0)
    return std::unexpected(system_error(errno));
  listener.port = ntohs(address.sin_port);
  listener.redirect_uri = fmt::format("http://127.0.0.1:{}/callback", listener.port);
  return listener;
}

std::string result_page(std::string_view title, std::string_view message) {
  std::string page(resources::kLoopbackResultHtml);
  auto fill = [&page](std::string_view placeholder, std::string_view text) {
    for (auto at = page.find(placeholder); at != std::string::npos; at = page.find(placeholder, at + text.size()))
      page.replace(at, placeholder.size(), text);
  };
  fill("__TITLE__", title);
  fill("__MESSAGE__", message);
  return page;
}

std::expected<SignInCallback, ReceiveEnd> receive_sign_in(const LoopbackListener& listener,
                                                          const ReceiveLimits& limits) {
  SignInCallback callback;
  auto url = serve_until_redirect(listener, limits, [&callback](const util::Url& redirect) {
    for (auto& [name, value] : query_pairs(redirect)) {
      if (name == "code") callback.code = std::move(value);
      else if (name == "state") callback.state = std::move(value);
      else if (name == "error") callback.error = std::move(value);
      else if (name == "error_description") callback.error_description = std::move(value);
    }
    if (callback.error || !callback.code)
      return Answer{"400 Bad Request", result_page("Sign-in did not complete", "Return to Kestrin and try again.")};
    return Answer{"200 OK", result_page("Signed in successfully",
                                        "You should be taken back to the Kestrin app. You can close this tab.")};
  });
  if (!url) return std::unexpected(url.error());
  return callback;
}

std::expected<std::string, ReceiveEnd> receive_oauth_return(const LoopbackListener& listener,
                                                            const ReceiveLimits& limits) {
  auto url = serve_until_redirect(listener, limits, [](const util::Url& redirect) {
    auto pairs = query_pairs(redirect);
    bool failed = std::any_of(pairs.begin(), pairs.end(),
                              [](const util::FormPair& pair) { return pair.first == "status" && pair.second == "error"; });
    if (failed) return Answer{"200 OK", result_page("Connection did not complete", "Return to Kestrin and try again.")};
    return Answer{"200 OK",
                  result_page("Authorized", "Return to Kestrin: it finishes connecting. You can close this tab.")};
  });
  if (!url) return std::unexpected(url.error());
  return std::string(url->query().value_or(""));
}

}  // namespace kestrin::auth
