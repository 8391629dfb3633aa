#include "auth/loopback.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <limits>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "resources/loopback_result_html.h"
#include "url/form_urlencoded.h"
#include "url/utf8.h"

namespace kestrin::auth {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kReadChunk = 2048;
constexpr std::size_t kMaxRequestBytes = 16384;
constexpr std::string_view kCallbackPath = "/callback";
// Connections read at once. Beyond this a new connection takes the place of one that gives way (below); when
// none does, new ones wait in the listen backlog until one does.
constexpr std::size_t kMaxConnections = 128;
constexpr int kMaxAcceptsPerTurn = 64;
// A browser sends its request as soon as it has connected, all of it at once. A connection still silent after
// this long, or still short of the end of its head this long after its first byte, gives way to a new one.
constexpr auto kFirstByteGrace = std::chrono::seconds(1);
constexpr auto kSlowHeadAfter = std::chrono::seconds(1);
// Room for a burst of local connections, so that the browser's connection is never turned away meanwhile.
constexpr int kListenBacklog = 512;

struct Answer {
  std::string_view status;  // "200 OK"
  std::string body;
};

std::string system_error(int error) { return std::string(std::strerror(error)); }

// Milliseconds poll() may wait before `deadline`; -1 waits without limit.
int wait_ms(Clock::time_point deadline) {
  if (deadline == Clock::time_point::max()) return -1;
  auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
  return static_cast<int>(std::clamp<std::int64_t>(left.count(), 0, std::numeric_limits<int>::max()));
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

// One connection being read. Its whole request head must arrive before `head_deadline`.
struct Connection {
  util::Fd fd;
  Clock::time_point accepted;
  Clock::time_point head_deadline;
  std::optional<Clock::time_point> first_byte;
  std::string request;
  bool finished = false;  // answered or dropped: removed at the end of the turn

  // From when it may be dropped for a new connection.
  Clock::time_point gives_way_at() const {
    return first_byte ? *first_byte + kSlowHeadAfter : accepted + kFirstByteGrace;
  }
};

enum class ReadEnd { Waiting, Complete, Dropped };

// Takes what has arrived on `connection`: Complete once the head ends, 16 KiB have arrived or the peer stops
// sending; Dropped on a read error.
ReadEnd read_available(Connection& connection) {
  std::array<char, kReadChunk> chunk;
  for (;;) {
    if (connection.request.find("\r\n\r\n") != std::string::npos || connection.request.size() >= kMaxRequestBytes)
      return ReadEnd::Complete;
    ssize_t n = ::recv(connection.fd.get(), chunk.data(), chunk.size(), MSG_DONTWAIT);
    if (n == 0) return ReadEnd::Complete;
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno == EAGAIN || errno == EWOULDBLOCK ? ReadEnd::Waiting : ReadEnd::Dropped;
    }
    if (!connection.first_byte) connection.first_byte = Clock::now();
    connection.request.append(chunk.data(), static_cast<std::size_t>(n));
  }
}

// The connection to drop for a new one: the longest-silent of those past their grace, else the one whose head
// has been slowest; none while every connection is still within its time.
std::vector<Connection>::iterator connection_giving_way(std::vector<Connection>& connections, Clock::time_point now) {
  auto chosen = connections.end();
  for (auto it = connections.begin(); it != connections.end(); ++it) {
    if (it->finished || it->gives_way_at() > now) continue;
    // Silent ones before slow ones, the oldest first.
    if (chosen == connections.end() || std::pair(it->first_byte.has_value(), it->accepted) <
                                           std::pair(chosen->first_byte.has_value(), chosen->accepted))
      chosen = it;
  }
  return chosen;
}

// Serves many connections at once until a GET of /callback arrives; `respond` answers that one. Each connection
// is held to kMaxRequestBytes and to head_timeout for its whole head however it trickles in, and when every
// place is taken the silent and slow ones give way to new ones: local clients that stall, trickle or flood
// cannot keep the browser's redirect waiting, and never displace a request that is arriving in time.
std::expected<util::Url, ReceiveEnd> serve_until_redirect(const LoopbackListener& listener,
                                                          const ReceiveLimits& limits,
                                                          const std::function<Answer(const util::Url&)>& respond) {
  const Answer not_found{"404 Not Found", {}};
  // Answers a connection whose request has ended; the redirect's address when it was the redirect.
  auto finish = [&](Connection& connection, ReadEnd end) -> std::optional<util::Url> {
    connection.finished = true;
    if (end == ReadEnd::Dropped || !util::is_valid_utf8(connection.request)) return std::nullopt;
    std::optional<util::Url> url = callback_request_url(connection.request);
    if (!url) {
      answer(connection.fd.get(), not_found);
      return std::nullopt;
    }
    answer(connection.fd.get(), respond(*url));
    return url;
  };
  std::vector<Connection> connections;
  connections.reserve(kMaxConnections);
  std::vector<pollfd> fds;
  for (;;) {
    auto now = Clock::now();
    if (limits.cancel && limits.cancel->triggered()) return std::unexpected(ReceiveEnd::Cancelled);
    if (now >= limits.deadline) return std::unexpected(ReceiveEnd::DeadlinePassed);
    std::erase_if(connections, [now](const Connection& connection) { return now >= connection.head_deadline; });

    // With every place taken, the listener waits until a connection may give way.
    const bool full = connections.size() >= kMaxConnections;
    const bool room = !full || connection_giving_way(connections, now) != connections.end();
    auto wake = limits.deadline;
    for (const auto& connection : connections) {
      wake = std::min(wake, connection.head_deadline);
      if (!room) wake = std::min(wake, connection.gives_way_at());
    }
    fds.clear();
    fds.push_back({listener.socket.get(), static_cast<short>(room ? POLLIN : 0), 0});
    fds.push_back({limits.cancel ? limits.cancel->fd() : -1, POLLIN, 0});
    for (const auto& connection : connections) fds.push_back({connection.fd.get(), POLLIN, 0});
    int ready = ::poll(fds.data(), fds.size(), wait_ms(wake));
    if (ready < 0) {
      if (errno != EINTR) std::this_thread::sleep_for(std::chrono::milliseconds(50));
      continue;
    }
    if (ready == 0) continue;
    if (fds[1].revents != 0) return std::unexpected(ReceiveEnd::Cancelled);

    // Requests that arrived first (fds[i + 2] belongs to connections[i]), then the connections waiting to be
    // accepted.
    for (std::size_t i = 0; i < connections.size(); ++i) {
      if (fds[i + 2].revents == 0) continue;
      auto end = read_available(connections[i]);
      if (end == ReadEnd::Waiting) continue;
      if (auto url = finish(connections[i], end)) return std::move(*url);
    }
    std::erase_if(connections, [](const Connection& connection) { return connection.finished; });
    if (fds[0].revents == 0) continue;
    for (int accepted = 0; accepted < kMaxAcceptsPerTurn; ++accepted) {
      now = Clock::now();
      auto giving_way =
          connections.size() >= kMaxConnections ? connection_giving_way(connections, now) : connections.end();
      if (connections.size() >= kMaxConnections && giving_way == connections.end()) break;
      util::Fd client(::accept4(listener.socket.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (!client) {
        // Out of descriptors: the pending connection stays queued, so wait a little instead of spinning.
        if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM)
          std::this_thread::sleep_for(std::chrono::milliseconds(50));
        break;  // otherwise none is waiting, an aborted connection or an interrupted call
      }
      timeval send_limit{1, 0};  // the answer is small; a client that does not take it is not waited for
      ::setsockopt(client.get(), SOL_SOCKET, SO_SNDTIMEO, &send_limit, sizeof send_limit);
      Connection connection{.fd = std::move(client), .accepted = now, .head_deadline = now + limits.head_timeout};
      // A browser sends its request as soon as it has connected: it is usually there already.
      if (auto end = read_available(connection); end != ReadEnd::Waiting) {
        if (auto url = finish(connection, end)) return std::move(*url);
        continue;
      }
      if (giving_way != connections.end())
        *giving_way = std::move(connection);  // closes the one that gave way
      else
        connections.push_back(std::move(connection));
    }
  }
}

std::vector<util::FormPair> query_pairs(const util::Url& url) { return util::form_parse(url.query().value_or("")); }

}  // namespace

std::optional<util::Url> callback_request_url(std::string_view request) {
  auto target = get_target(request);
  if (!target) return std::nullopt;
  auto url = util::Url::parse("http://127.0.0.1" + std::string(*target));
  if (!url || url->pathname() != kCallbackPath) return std::nullopt;
  return std::move(*url);
}

SignInCallback sign_in_callback(const util::Url& redirect) {
  SignInCallback callback;
  for (auto& [name, value] : query_pairs(redirect)) {
    if (name == "code") callback.code = std::move(value);
    else if (name == "state") callback.state = std::move(value);
    else if (name == "error") callback.error = std::move(value);
    else if (name == "error_description") callback.error_description = std::move(value);
  }
  return callback;
}

std::expected<LoopbackListener, std::string> bind_loopback() {
  LoopbackListener listener;
  listener.socket = util::Fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!listener.socket) return std::unexpected(system_error(errno));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = 0;
  if (::bind(listener.socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener.socket.get(), kListenBacklog) != 0)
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
    callback = sign_in_callback(redirect);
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
