#include "http/forward_proxy.h"

#include <array>
#include <optional>
#include <stdexcept>
#include <string_view>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace kestrin::testing {
namespace {

constexpr std::size_t kMaxHead = 64 * 1024;

util::Fd loopback_listener(int& port) {
  util::Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (!fd || ::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), length) != 0 || ::listen(fd.get(), 16) != 0 ||
      ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0)
    throw std::runtime_error("cannot listen on loopback");
  port = ntohs(address.sin_port);
  return fd;
}

// Waits until `fd` is readable; false when the proxy stops first.
bool wait_readable(int fd, int stop) {
  std::array<pollfd, 2> waits{pollfd{fd, POLLIN, 0}, pollfd{stop, POLLIN, 0}};
  while (::poll(waits.data(), waits.size(), -1) < 0)
    if (errno != EINTR) return false;
  return waits[1].revents == 0;
}

// Up to `limit` bytes appended to `into`; false at the end of the stream, an error, or a stop.
bool read_some(int fd, int stop, std::string& into, std::size_t limit = 16 * 1024) {
  if (!wait_readable(fd, stop)) return false;
  std::array<char, 16 * 1024> buffer;
  ssize_t got = ::recv(fd, buffer.data(), std::min(limit, buffer.size()), 0);
  if (got <= 0) return false;
  into.append(buffer.data(), static_cast<std::size_t>(got));
  return true;
}

bool read_exact(int fd, int stop, std::string& into, std::size_t count) {
  const std::size_t goal = into.size() + count;
  while (into.size() < goal)
    if (!read_some(fd, stop, into, goal - into.size())) return false;
  return true;
}

bool send_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t sent = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (sent <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(sent));
  }
  return true;
}

// The test names and loopback addresses, connected on 127.0.0.1; anything else is refused.
util::Fd connect_to(const std::string& host, int port) {
  in_addr address{};
  if (host == "localhost" || host.ends_with(".invalid"))
    address.s_addr = htonl(INADDR_LOOPBACK);
  else if (::inet_pton(AF_INET, host.c_str(), &address) != 1)
    return {};
  util::Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in target{};
  target.sin_family = AF_INET;
  target.sin_addr = address;
  target.sin_port = htons(static_cast<std::uint16_t>(port));
  if (!fd || ::connect(fd.get(), reinterpret_cast<sockaddr*>(&target), sizeof target) != 0) return {};
  return fd;
}

// Copies both ways until either side closes or the proxy stops.
void relay(int a, int b, int stop) {
  std::array<pollfd, 3> waits{pollfd{a, POLLIN, 0}, pollfd{b, POLLIN, 0}, pollfd{stop, POLLIN, 0}};
  std::array<char, 16 * 1024> buffer;
  for (;;) {
    if (::poll(waits.data(), waits.size(), -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (waits[2].revents) return;
    for (int side = 0; side < 2; ++side) {
      if (!waits[side].revents) continue;
      ssize_t got = ::recv(waits[side].fd, buffer.data(), buffer.size(), 0);
      if (got <= 0 || !send_all(waits[1 - side].fd, std::string_view(buffer.data(), static_cast<std::size_t>(got))))
        return;
    }
  }
}

// "host:port" split; nullopt when malformed.
std::optional<std::pair<std::string, int>> host_and_port(std::string_view authority, int default_port) {
  auto colon = authority.rfind(':');
  if (colon == std::string_view::npos) return std::pair{std::string(authority), default_port};
  try {
    return std::pair{std::string(authority.substr(0, colon)), std::stoi(std::string(authority.substr(colon + 1)))};
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace

ForwardProxy::ForwardProxy() : listener_(loopback_listener(port_)) {
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
  stop_read_.reset(pipe_fds[0]);
  stop_write_.reset(pipe_fds[1]);
  acceptor_ = std::thread([this] { accept_connections(); });
}

ForwardProxy::~ForwardProxy() {
  stop_write_.reset();
  acceptor_.join();
  for (auto& connection : connections_) connection.join();
}

std::vector<std::string> ForwardProxy::log() const {
  std::scoped_lock guard(lock_);
  return log_;
}

void ForwardProxy::note(std::string line) {
  std::scoped_lock guard(lock_);
  log_.push_back(std::move(line));
}

void ForwardProxy::accept_connections() {
  while (wait_readable(listener_.get(), stop_read_.get())) {
    util::Fd client(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!client) continue;
    std::scoped_lock guard(lock_);
    connections_.emplace_back([this, fd = std::move(client)]() mutable { serve(std::move(fd)); });
  }
}

void ForwardProxy::serve(util::Fd client) {
  const int stop = stop_read_.get();
  std::string head;
  if (!read_exact(client.get(), stop, head, 1)) return;

  if (head[0] == '\x05') {  // SOCKS 5: greeting, no authentication, then one CONNECT
    if (!read_exact(client.get(), stop, head, 1) || !read_exact(client.get(), stop, head, std::uint8_t(head[1])) ||
        !send_all(client.get(), std::string("\x05\x00", 2)))
      return;
    std::string request;
    if (!read_exact(client.get(), stop, request, 4) || request[1] != '\x01') return;
    std::string host;
    if (request[3] == '\x01') {  // IPv4
      std::string raw;
      if (!read_exact(client.get(), stop, raw, 4)) return;
      char text[INET_ADDRSTRLEN];
      ::inet_ntop(AF_INET, raw.data(), text, sizeof text);
      host = text;
    } else if (request[3] == '\x03') {  // a name, resolved here
      std::string length;
      if (!read_exact(client.get(), stop, length, 1) || !read_exact(client.get(), stop, host, std::uint8_t(length[0])))
        return;
    } else {
      return;
    }
    std::string port_bytes;
    if (!read_exact(client.get(), stop, port_bytes, 2)) return;
    const int port = (std::uint8_t(port_bytes[0]) << 8) | std::uint8_t(port_bytes[1]);
    note("SOCKS5 " + host + ":" + std::to_string(port));
    util::Fd server = connect_to(host, port);
    const char status = server ? '\x00' : '\x05';
    if (!send_all(client.get(), std::string{'\x05', status, '\x00', '\x01', 0, 0, 0, 0, 0, 0}) || !server) return;
    return relay(client.get(), server.get(), stop);
  }

  std::size_t end;
  while ((end = head.find("\r\n\r\n")) == std::string::npos)
    if (head.size() > kMaxHead || !read_some(client.get(), stop, head)) return;
  std::string rest = head.substr(end + 4);
  head.resize(end + 2);
  const auto line_end = head.find("\r\n");
  const std::string request_line = head.substr(0, line_end);
  const auto first_space = request_line.find(' ');
  const auto second_space = request_line.rfind(' ');
  if (first_space == std::string::npos || second_space == first_space) return;
  const std::string method = request_line.substr(0, first_space);
  const std::string target = request_line.substr(first_space + 1, second_space - first_space - 1);
  note(method + " " + target);

  if (method == "CONNECT") {
    auto authority = host_and_port(target, 443);
    util::Fd server = authority ? connect_to(authority->first, authority->second) : util::Fd();
    if (!server) {
      (void)send_all(client.get(), "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n");
      return;
    }
    if (!send_all(client.get(), "HTTP/1.1 200 Connection established\r\n\r\n") || !send_all(server.get(), rest)) return;
    return relay(client.get(), server.get(), stop);
  }

  // An absolute URI: forwarded in origin form on a connection of its own, closed after the answer.
  constexpr std::string_view kHttp = "http://";
  if (!target.starts_with(kHttp)) return;
  const auto path_start = target.find('/', kHttp.size());
  const std::string authority_text = target.substr(kHttp.size(), path_start - kHttp.size());
  const std::string path = path_start == std::string::npos ? "/" : target.substr(path_start);
  auto authority = host_and_port(authority_text, 80);
  util::Fd server = authority ? connect_to(authority->first, authority->second) : util::Fd();
  if (!server) {
    (void)send_all(client.get(), "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    return;
  }
  std::string forwarded = method + " " + path + request_line.substr(second_space) + "\r\n";
  std::size_t at = line_end + 2;
  while (at < head.size()) {
    const auto next = head.find("\r\n", at);
    const std::string field = head.substr(at, next - at);
    at = next + 2;
    std::string name = field.substr(0, field.find(':'));
    for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (name == "connection" || name == "proxy-connection" || name == "keep-alive") continue;
    forwarded += field + "\r\n";
  }
  forwarded += "Via: " + std::string(kVia) + "\r\nConnection: close\r\n\r\n" + rest;
  if (!send_all(server.get(), forwarded)) return;
  relay(client.get(), server.get(), stop);
}

int closed_port() {
  int port = 0;
  loopback_listener(port);  // bound, then closed at once: nothing listens there now
  return port;
}

}  // namespace kestrin::testing
