#include "auth/loopback.h"

#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <algorithm>
#include <array>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "resources/loopback_result_html.h"
#include "url/form_urlencoded.h"
#include "url/utf8.h"
#include "util/sys_error.h"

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

std::string system_error(int error) { return util::SysError{"", error}.description(); }

// The target of a GET request line; nullopt for any other request.
std::optional<std::string_view> get_target(std::string_view request) {
  std::string_view line = request.substr(0, request.find('\n'));
  if (line.ends_with('\r')) line.remove_suffix(1);
  auto space = line.find(' ');
  if (space == std::string_view::npos || line.substr(0, space) != "GET") return std::nullopt;
  std::string_view rest = line.substr(space + 1);
  return rest.substr(0, rest.find(' '));
}

// The answer is small (a page of about 1.5 KB) and goes to a connection the client has just opened, whose
// window takes it whole: what does not fit at once is not waited for, as a client that does not read it is
// not.
void send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent < 0) {
      if (errno == EINTR) continue;
      return;  // the browser went away or does not read; nothing to do about it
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
  io::EventLoop::Watch readable;  // declared after the descriptor: unregistered before it closes

  // From when it may be dropped for a new connection.
  [[nodiscard]] Clock::time_point gives_way_at() const {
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

using Connections = std::vector<std::unique_ptr<Connection>>;

// The connection to drop for a new one: the longest-silent of those past their grace, else the one whose head
// has been slowest; none while every connection is still within its time.
Connections::iterator connection_giving_way(Connections& connections, Clock::time_point now) {
  auto chosen = connections.end();
  for (auto it = connections.begin(); it != connections.end(); ++it) {
    if ((*it)->gives_way_at() > now) continue;
    // Silent ones before slow ones, the oldest first.
    if (chosen == connections.end() || std::pair((*it)->first_byte.has_value(), (*it)->accepted) <
                                           std::pair((*chosen)->first_byte.has_value(), (*chosen)->accepted))
      chosen = it;
  }
  return chosen;
}

using Respond = std::function<Answer(const util::Url&)>;
using Done = std::function<void(std::expected<util::Url, ReceiveEnd>)>;

// Serves many connections at once on the loop until a GET of /callback arrives; `respond` answers that one.
// Each connection is held to kMaxRequestBytes and to head_timeout for its whole head however it trickles in,
// and when every place is taken the silent and slow ones give way to new ones: local clients that stall,
// trickle or flood cannot keep the browser's redirect waiting, and never displace a request that is arriving
// in time. Everything runs on the loop thread; the registrations hold the receiver until it ends.
class Receiver : public std::enable_shared_from_this<Receiver> {
 public:
  Receiver(int listener, util::Fd owned, const ReceiveLimits& limits, Respond respond, Done done)
      : listener_(listener),
        owned_(std::move(owned)),
        limits_(limits),
        respond_(std::move(respond)),
        done_(std::move(done)) {
    connections_.reserve(kMaxConnections);
  }

  // On the loop thread.
  void begin(io::EventLoop& loop) {
    loop_ = loop.weak_from_this();
    auto self = shared_from_this();
    if (limits_.cancel && limits_.cancel->triggered()) return end(std::unexpected(ReceiveEnd::Cancelled));
    if (Clock::now() >= limits_.deadline) return end(std::unexpected(ReceiveEnd::DeadlinePassed));
    auto listening = loop.watch(listener_, EPOLLIN, [self](std::uint32_t) { self->accept_waiting(); });
    if (!listening) return end(std::unexpected(ReceiveEnd::Cancelled));  // the loop is going away
    listening_ = std::move(*listening);
    if (limits_.cancel) {
      if (const int fd = limits_.cancel->fd(); fd >= 0) {
        if (auto cancelled =
                loop.watch(fd, EPOLLIN, [self](std::uint32_t) { self->end(std::unexpected(ReceiveEnd::Cancelled)); }))
          cancelled_ = std::move(*cancelled);
      }
    }
    if (limits_.deadline != Clock::time_point::max())
      deadline_ =
          loop.after(wait_for(limits_.deadline), [self] { self->end(std::unexpected(ReceiveEnd::DeadlinePassed)); });
    rearm();
  }

 private:
  static std::chrono::milliseconds wait_for(Clock::time_point when) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(when - Clock::now());
    return std::max(left, std::chrono::milliseconds(0));
  }

  bool ended() const { return !done_; }

  // Answers a connection whose request has ended; the redirect's address when it was the redirect.
  std::optional<util::Url> finish(Connection& connection, ReadEnd end) {
    if (end == ReadEnd::Dropped || !util::is_valid_utf8(connection.request)) return std::nullopt;
    std::optional<util::Url> url = callback_request_url(connection.request);
    if (!url) {
      answer(connection.fd.get(), Answer{"404 Not Found", {}});
      return std::nullopt;
    }
    answer(connection.fd.get(), respond_(*url));
    return url;
  }

  void on_request(Connection* connection) {
    auto end = read_available(*connection);
    if (end == ReadEnd::Waiting) return;
    auto url = finish(*connection, end);
    std::erase_if(connections_, [&](const auto& held) { return held.get() == connection; });  // closes it
    if (url) return this->end(std::move(*url));
    rearm();
  }

  void accept_waiting() {
    for (int accepted = 0; accepted < kMaxAcceptsPerTurn && !ended(); ++accepted) {
      const auto now = Clock::now();
      auto giving_way =
          connections_.size() >= kMaxConnections ? connection_giving_way(connections_, now) : connections_.end();
      if (connections_.size() >= kMaxConnections && giving_way == connections_.end()) break;
      util::Fd client(::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
      if (!client) {
        // Out of descriptors: the pending connection stays queued, so wait a little instead of spinning.
        if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) pause_accepting();
        break;  // otherwise none is waiting, an aborted connection or an interrupted call
      }
      auto connection = std::make_unique<Connection>();
      connection->fd = std::move(client);
      connection->accepted = now;
      connection->head_deadline = now + limits_.head_timeout;
      // A browser sends its request as soon as it has connected: it is usually there already.
      if (auto end = read_available(*connection); end != ReadEnd::Waiting) {
        if (auto url = finish(*connection, end)) return this->end(std::move(*url));
        continue;
      }
      auto loop = loop_.lock();
      if (!loop) return;
      auto readable =
          loop->watch(connection->fd.get(), EPOLLIN,
                      [self = shared_from_this(), raw = connection.get()](std::uint32_t) { self->on_request(raw); });
      if (!readable) continue;  // not served: closed at once
      connection->readable = std::move(*readable);
      if (giving_way != connections_.end())
        *giving_way = std::move(connection);  // closes the one that gave way
      else
        connections_.push_back(std::move(connection));
    }
    rearm();
  }

  void pause_accepting() {
    auto loop = loop_.lock();
    if (!loop || accept_paused_) return;
    accept_paused_ = true;
    resume_ = loop->after(std::chrono::milliseconds(50), [self = shared_from_this()] {
      self->accept_paused_ = false;
      self->rearm();
    });
  }

  // After every change: drops connections past their time, listens only while there is room (or a connection
  // that may give way), and wakes for the next connection's time.
  void rearm() {
    if (ended()) return;
    const auto now = Clock::now();
    std::erase_if(connections_, [now](const auto& connection) { return now >= connection->head_deadline; });
    const bool full = connections_.size() >= kMaxConnections;
    const bool room = !full || connection_giving_way(connections_, now) != connections_.end();
    const bool listen = room && !accept_paused_;
    if (listen != listening_for_) {
      if (listening_.set_events(listen ? std::uint32_t{EPOLLIN} : 0u)) listening_for_ = listen;
    }
    auto wake = Clock::time_point::max();
    for (const auto& connection : connections_) {
      wake = std::min(wake, connection->head_deadline);
      if (!room) wake = std::min(wake, connection->gives_way_at());
    }
    if (wake == wake_at_) return;
    wake_at_ = wake;
    wake_.reset();
    if (wake == Clock::time_point::max()) return;
    if (auto loop = loop_.lock()) {
      wake_ = loop->after(wait_for(wake), [self = shared_from_this()] {
        self->wake_at_ = Clock::time_point::max();
        self->rearm();
      });
    }
  }

  void end(std::expected<util::Url, ReceiveEnd> outcome) {
    if (ended()) return;
    auto done = std::exchange(done_, nullptr);
    listening_.reset();
    cancelled_.reset();
    deadline_.reset();
    wake_.reset();
    resume_.reset();
    connections_.clear();
    owned_.reset();  // the port closes as soon as the wait ends
    done(std::move(outcome));
  }

  const int listener_;
  util::Fd owned_;  // the listener, when the receiver owns it
  const ReceiveLimits limits_;
  Respond respond_;
  Done done_;  // empty once the receiver ended
  std::weak_ptr<io::EventLoop> loop_;
  Connections connections_;
  bool listening_for_ = true;  // whether the listener is watched for connections
  bool accept_paused_ = false;
  Clock::time_point wake_at_ = Clock::time_point::max();
  io::EventLoop::Watch listening_, cancelled_;
  io::EventLoop::Timer deadline_, wake_, resume_;
};

// Starts a receiver on the loop; `done` runs there once, unless the loop stops first.
void start_receiver(io::EventLoop& loop, int listener, util::Fd owned, const ReceiveLimits& limits, Respond respond,
                    Done done) {
  auto receiver = std::make_shared<Receiver>(listener, std::move(owned), limits, std::move(respond), std::move(done));
  loop.post([receiver, weak = loop.weak_from_this()] {
    if (auto running = weak.lock()) receiver->begin(*running);
  });
}

// Waits on the calling thread for a receiver on the loop; a loop that stops first ends the wait as a cancel.
[[nodiscard]] std::expected<util::Url, ReceiveEnd> serve_until_redirect(io::EventLoop& loop,
                                                                        const LoopbackListener& listener,
                                                                        const ReceiveLimits& limits, Respond respond) {
  struct Outcome {
    std::mutex lock;
    std::condition_variable ready;
    std::optional<std::expected<util::Url, ReceiveEnd>> value;
    void set(std::expected<util::Url, ReceiveEnd> outcome) {
      std::scoped_lock guard(lock);
      if (!value) value = std::move(outcome);
      ready.notify_all();
    }
  };
  auto outcome = std::make_shared<Outcome>();
  // Its end, whether run or dropped with a stopping loop, gives the waiting thread its answer.
  struct Guard {
    std::shared_ptr<Outcome> outcome;
    ~Guard() {
      if (outcome) outcome->set(std::unexpected(ReceiveEnd::Cancelled));
    }
  };
  auto guard = std::make_shared<Guard>();
  guard->outcome = outcome;
  start_receiver(loop, listener.socket.get(), {}, limits, std::move(respond),
                 [guard](std::expected<util::Url, ReceiveEnd> end) { guard->outcome->set(std::move(end)); });
  guard.reset();
  std::unique_lock lock(outcome->lock);
  outcome->ready.wait(lock, [&] { return outcome->value.has_value(); });
  return std::move(*outcome->value);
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
    if (name == "code")
      callback.code = std::move(value);
    else if (name == "state")
      callback.state = std::move(value);
    else if (name == "error")
      callback.error = std::move(value);
    else if (name == "error_description")
      callback.error_description = std::move(value);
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

namespace {

Answer sign_in_answer(const SignInCallback& callback) {
  if (callback.error || !callback.code)
    return Answer{"400 Bad Request", result_page("Sign-in did not complete", "Return to Kestrin and try again.")};
  return Answer{"200 OK", result_page("Signed in successfully",
                                      "You should be taken back to the Kestrin app. You can close this tab.")};
}

Answer oauth_return_answer(const util::Url& redirect) {
  auto pairs = query_pairs(redirect);
  bool failed = std::any_of(pairs.begin(), pairs.end(), [](const util::FormPair& pair) {
    return pair.first == "status" && pair.second == "error";
  });
  if (failed) return Answer{"200 OK", result_page("Connection did not complete", "Return to Kestrin and try again.")};
  return Answer{"200 OK",
                result_page("Authorized", "Return to Kestrin: it finishes connecting. You can close this tab.")};
}

}  // namespace

std::expected<SignInCallback, ReceiveEnd> receive_sign_in(io::EventLoop& loop, const LoopbackListener& listener,
                                                          const ReceiveLimits& limits) {
  SignInCallback callback;
  auto url = serve_until_redirect(loop, listener, limits, [&callback](const util::Url& redirect) {
    callback = sign_in_callback(redirect);
    return sign_in_answer(callback);
  });
  if (!url) return std::unexpected(url.error());
  return callback;
}

void serve_oauth_return(io::EventLoop& loop, LoopbackListener listener, const ReceiveLimits& limits,
                        std::function<void(std::expected<std::string, ReceiveEnd>)> done) {
  const int socket = listener.socket.get();
  start_receiver(loop, socket, std::move(listener.socket), limits, oauth_return_answer,
                 [done = std::move(done)](std::expected<util::Url, ReceiveEnd> end) {
                   if (!end) return done(std::unexpected(end.error()));
                   done(std::string(end->query().value_or("")));
                 });
}

}  // namespace kestrin::auth
