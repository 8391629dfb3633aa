// The loopback receiver against raw TCP clients: redirects, strays, slow, oversized and malformed requests.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <atomic>
#include <future>
#include <thread>
#include <vector>

#include "auth/loopback.h"
#include "util/handle.h"

namespace kestrin::auth {
namespace {

using namespace std::chrono_literals;

// Gives an empty Fd when the connection fails, without failing the test here. The caller then
// notices through the missing answer.
util::Fd connect_to(std::uint16_t port) {
  util::Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return util::Fd();
  return fd;
}

// Loops because send may take just part of the text. MSG_NOSIGNAL turns a closed peer into an
// error return instead of a signal that would end the test program. Errors are dropped silently,
// since the receiver may close before it has taken an oversized request.
void send_text(int fd, std::string_view text) {
  while (!text.empty()) {
    auto sent = ::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
    if (sent <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(sent));
  }
}

// Everything the server sends until it closes (or 5 s pass).
std::string read_all(int fd) {
  std::string out;
  char buffer[4096];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    // The 5 seconds start again after each piece, so they limit silence and not the whole answer.
    if (::poll(&p, 1, 5000) <= 0) break;
    auto n = ::recv(fd, buffer, sizeof buffer, 0);
    // Zero is an orderly close and a negative value an error such as a reset. What came before is
    // kept in both cases.
    if (n <= 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
  }
  return out;
}

// Sends one request on a new connection and returns the whole answer.
std::string round_trip(std::uint16_t port, std::string_view request) {
  // The answer is complete when the server closes, so this relies on the receiver closing each
  // connection after it has answered.
  auto fd = connect_to(port);
  send_text(fd.get(), request);
  return read_all(fd.get());
}

// Without a line end, find gives npos and the whole text is returned. An empty answer stays empty.
std::string status_line(const std::string& answer) { return answer.substr(0, answer.find("\r\n")); }

// Compared byte for byte, so the order of the headers counts as well.
const std::string kNotFound =
    "HTTP/1.1 404 Not Found\r\ncontent-type: text/html; charset=utf-8\r\ncache-control: no-store\r\n"
    "content-length: 0\r\nconnection: close\r\n\r\n";

// Gives each test its own listener on a fresh port. A test adjusts limits first and then starts
// the receiver, because the receiving thread reads them through the fixture.
class Receiver : public ::testing::Test {
 protected:
  void SetUp() override {
    auto bound = bind_loopback();
    ASSERT_TRUE(bound) << bound.error();
    listener = std::move(*bound);
    // A point in time, not a duration: it covers the whole test from here on.
    limits.deadline = std::chrono::steady_clock::now() + 20s;
    // Kept short so that tests with stalled clients finish quickly.
    limits.head_timeout = 300ms;
  }
  // receive_sign_in blocks until a redirect or an end arrives, so it gets its own thread while the
  // test plays the client. A future from std::async waits in its destructor, so the thread is done
  // before the fixture's members go away.
  std::future<std::expected<SignInCallback, ReceiveEnd>> start_sign_in() {
    return std::async(std::launch::async, [this] { return receive_sign_in(*loop, listener, limits); });
  }

  std::shared_ptr<io::EventLoop> loop = io::EventLoop::start().value();
  LoopbackListener listener;
  ReceiveLimits limits;
};

TEST_F(Receiver, RedirectUriNamesTheBoundPort) {
  // Zero asks the system to choose a port, so the listener must report the chosen one instead.
  EXPECT_NE(listener.port, 0);
  EXPECT_EQ(listener.redirect_uri, "http://127.0.0.1:" + std::to_string(listener.port) + "/callback");
  sockaddr_in address{};
  socklen_t length = sizeof address;
  ::getsockname(listener.socket.get(), reinterpret_cast<sockaddr*>(&address), &length);
  EXPECT_EQ(ntohl(address.sin_addr.s_addr), INADDR_LOOPBACK);
}

TEST_F(Receiver, StrayRequestsGet404AndTheRedirectStillArrives) {
  auto result = start_sign_in();
  // Near misses of the one accepted request, GET on exactly /callback: another path, another
  // method, a lower-case method, no target, control bytes, a longer path, a trailing slash and a
  // target that is not a valid URL. Several carry a code, which must not be taken.
  const std::string strays[] = {
      "GET /favicon.ico HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n",
      "POST /callback?code=c&state=s HTTP/1.1\r\nContent-Length: 0\r\n\r\n",
      "get /callback?code=c HTTP/1.1\r\n\r\n",
      "GET\r\n\r\n",
      "GARBAGE\x01\x02\x03\r\n\r\n",
      "GET /callbackx?code=c HTTP/1.1\r\n\r\n",
      "GET /callback/?code=c HTTP/1.1\r\n\r\n",
      "GET http://[::1/callback HTTP/1.1\r\n\r\n",
  };
  // Sent to the same receiver one after another, so each 404 also shows that the stray before it
  // did not end the wait.
  for (const auto& stray : strays) EXPECT_EQ(round_trip(listener.port, stray), kNotFound) << stray;
  auto answer = round_trip(listener.port, "GET /callback?code=abc&state=xyz HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  EXPECT_EQ(status_line(answer), "HTTP/1.1 200 OK");
  EXPECT_NE(answer.find("<title>Signed in successfully</title>"), std::string::npos);
  auto callback = result.get();
  ASSERT_TRUE(callback);
  EXPECT_EQ(callback->code, "abc");
  EXPECT_EQ(callback->state, "xyz");
  EXPECT_EQ(callback->error, std::nullopt);
}

TEST_F(Receiver, AnswerShapeAndPage) {
  auto result = start_sign_in();
  // Bare line feeds: the head has no blank CRLF line, so the request ends when the client stops sending.
  auto fd = connect_to(listener.port);
  send_text(fd.get(), "GET /callback?code=abc HTTP/1.1\nHost: 127.0.0.1\n\n");
  ::shutdown(fd.get(), SHUT_WR);
  auto answer = read_all(fd.get());
  // The blank line ends the head. Adding 4 skips its "\r\n\r\n", so the body starts right behind
  // it and its size can be compared with content-length.
  auto head_end = answer.find("\r\n\r\n");
  ASSERT_NE(head_end, std::string::npos);
  auto body = answer.substr(head_end + 4);
  EXPECT_EQ(answer.substr(0, head_end + 4),
            "HTTP/1.1 200 OK\r\ncontent-type: text/html; charset=utf-8\r\ncache-control: no-store\r\ncontent-length: " +
                std::to_string(body.size()) + "\r\nconnection: close\r\n\r\n");
  EXPECT_TRUE(body.starts_with("<!doctype html>"));
  EXPECT_NE(body.find("<p>You should be taken back to the Kestrin app. You can close this tab.</p>"),
            std::string::npos);
  // This policy lets the page load nothing and allows just its inline styles. The two searches for
  // src and url( below check that the page does not ask for anything either.
  EXPECT_NE(body.find("default-src 'none'; style-src 'unsafe-inline'"), std::string::npos);
  EXPECT_EQ(body.find("__"), std::string::npos);
  EXPECT_EQ(body.find("src=\"http"), std::string::npos);
  EXPECT_EQ(body.find("url("), std::string::npos);
  // The request had no state and still counts as a result: the receiver reports what arrived and
  // leaves judging the state to its caller.
  ASSERT_TRUE(result.get());
}

TEST_F(Receiver, QueryParameters) {
  struct Case {
    const char* target;
    const char* status;
    SignInCallback expected;
  };
  // The last of two equal parameters wins, so code is "two". An error gives 400 even beside a
  // code, and so does a missing code. Values are form-decoded: "Not+today%21" becomes "Not
  // today!", and %E2%82%AC becomes the three bytes of the euro sign. The fragment after # is cut
  // off.
  const Case cases[] = {
      {"/callback?code=one&code=two&state=s", "200 OK", {"two", "s", std::nullopt, std::nullopt}},
      {"/callback?error=access_denied&code=c", "400 Bad Request", {"c", std::nullopt, "access_denied", std::nullopt}},
      {"/callback?error=e&error_description=Not+today%21",
       "400 Bad Request",
       {std::nullopt, std::nullopt, "e", "Not today!"}},
      {"/callback?state=s", "400 Bad Request", {std::nullopt, "s", std::nullopt, std::nullopt}},
      {"/callback", "400 Bad Request", {}},
      {"/callback?code=%E2%82%AC&other=1#frag", "200 OK", {"\xE2\x82\xAC", std::nullopt, std::nullopt, std::nullopt}},
  };
  for (const auto& c : cases) {
    // The first callback ends a receiver, so each case binds a new listener.
    auto bound = bind_loopback();
    ASSERT_TRUE(bound);
    auto result = std::async(std::launch::async, [&] { return receive_sign_in(*loop, *bound, limits); });
    auto answer = round_trip(bound->port, std::string("GET ") + c.target + " HTTP/1.1\r\n\r\n");
    EXPECT_EQ(status_line(answer), std::string("HTTP/1.1 ") + c.status) << c.target;
    if (std::string_view(c.status) != "200 OK") {
      EXPECT_NE(answer.find("<h1>Sign-in did not complete</h1>"), std::string::npos) << c.target;
    }
    auto callback = result.get();
    // The 400 is what the browser sees. For the caller it is still a callback, with the error or
    // the missing code in its fields.
    ASSERT_TRUE(callback) << c.target;
    EXPECT_EQ(callback->code, c.expected.code) << c.target;
    EXPECT_EQ(callback->state, c.expected.state) << c.target;
    EXPECT_EQ(callback->error, c.expected.error) << c.target;
    EXPECT_EQ(callback->error_description, c.expected.error_description) << c.target;
  }
}

TEST_F(Receiver, OversizedHeadIsCutAndAnsweredByItsRequestLine) {
  auto result = start_sign_in();
  // There is no blank line, so the end of the head cannot be what triggers the answer. The
  // receiver must stop reading by size and decide from the first line.
  std::string endless = "GET /favicon.ico HTTP/1.1\r\nX-Filler: " + std::string(20'000, 'a');  // never ends
  EXPECT_EQ(round_trip(listener.port, endless), kNotFound);
  std::string huge_redirect = "GET /callback?code=big HTTP/1.1\r\nX-Filler: " + std::string(100'000, 'b');
  // Closing a TCP socket with unread input can send a reset that destroys an answer on its way.
  // Reading the 200 here shows that it gets through in spite of the 100,000 filler bytes.
  EXPECT_EQ(status_line(round_trip(listener.port, huge_redirect)), "HTTP/1.1 200 OK");
  auto callback = result.get();
  ASSERT_TRUE(callback);
  EXPECT_EQ(callback->code, "big");
}

// These requests get no answer at all, not even a 404, and although three of them name the
// callback path they do not end the wait.
TEST_F(Receiver, NonUtf8RequestsAreClosedWithoutAnswer) {
  auto result = start_sign_in();
  EXPECT_EQ(round_trip(listener.port, "GET /callback?code=\xff\xfe HTTP/1.1\r\n\r\n"), "");
  // C0 AF is a two-byte spelling of "/", which fits in one byte. UTF-8 allows just the shortest
  // form.
  EXPECT_EQ(round_trip(listener.port, "GET /callback?code=\xc0\xaf HTTP/1.1\r\n\r\n"), "");      // overlong
  // ED A0 80 would be U+D800, half of a surrogate pair, which is not a character of its own.
  EXPECT_EQ(round_trip(listener.port, "GET /callback?code=\xed\xa0\x80 HTTP/1.1\r\n\r\n"), "");  // surrogate
  // The request takes 19 bytes and the two stray ones make 21. They follow the blank line, so the
  // check covers everything read and not just the head.
  EXPECT_EQ(round_trip(listener.port, std::string("GET /x HTTP/1.1\r\n\r\n\xe2\x82", 21)), "");  // cut sequence
  EXPECT_EQ(status_line(round_trip(listener.port, "GET /callback?code=ok HTTP/1.1\r\n\r\n")), "HTTP/1.1 200 OK");
  ASSERT_TRUE(result.get());
}

TEST_F(Receiver, SilentAndSlowClientsHoldTheReceiverForOneReadLimitAtMost) {
  auto result = start_sign_in();
  auto silent = connect_to(listener.port);  // connects, sends nothing, never closes
  auto slow = connect_to(listener.port);
  send_text(slow.get(), "GET /callback?code=slow");  // then stalls
  auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(status_line(round_trip(listener.port, "GET /callback?code=fast HTTP/1.1\r\n\r\n")), "HTTP/1.1 200 OK");
  // Even if the two stalled clients were served one after the other, they would cost 2 x 300 ms,
  // well within the limit.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  EXPECT_EQ(read_all(silent.get()), "");
  EXPECT_EQ(read_all(slow.get()), "");
  auto callback = result.get();
  ASSERT_TRUE(callback);
  // The slow client had sent a callback with a code but no line end. A cut-off request line must
  // not be taken for the redirect.
  EXPECT_EQ(callback->code, "fast");
}

// Local clients that hold connections open, trickle bytes or flood the port cannot keep the browser's redirect
// waiting: a connection has the limit for its whole head, and a few are served at once.
TEST_F(Receiver, StalledTricklingAndFloodingClientsDoNotDelayTheRedirect) {
  // Far longer than the 1 second allowed below, so the redirect cannot pass just because the
  // stalled clients timed out.
  limits.head_timeout = 10s;
  auto result = start_sign_in();
  std::vector<util::Fd> silent;
  for (int i = 0; i < 3; ++i) silent.push_back(connect_to(listener.port));
  auto trickler = connect_to(listener.port);
  std::atomic<bool> stop = false;
  std::thread trickle([&] {
    // At most 200 x 20 ms, about 4 seconds, so the thread ends even if it is not told to stop.
    for (int i = 0; !stop && i < 200; ++i) {
      send_text(trickler.get(), "G");
      std::this_thread::sleep_for(20ms);
    }
  });
  for (int i = 0; i < 20; ++i) {  // connections reset as soon as they are made
    auto flood = connect_to(listener.port);
    // Lingering for 0 seconds makes close send a reset instead of an orderly end. The close
    // happens as flood leaves scope in each round.
    linger reset{1, 0};
    ::setsockopt(flood.get(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  }
  for (int i = 0; i < 10; ++i) silent.push_back(connect_to(listener.port));
  auto started = std::chrono::steady_clock::now();
  // Checked with EXPECT, which carries on after a failure. Leaving the test early would destroy a
  // running thread object and end the program.
  EXPECT_EQ(status_line(round_trip(listener.port, "GET /callback?code=real HTTP/1.1\r\n\r\n")), "HTTP/1.1 200 OK");
  EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);
  stop = true;
  trickle.join();
  EXPECT_EQ(result.get()->code, "real");
}

// Local processes that misbehave against the receiver while a sign-in waits, each on its own threads until
// stopped: clients that trickle a request a byte at a time, flood endless headers, or connect and say nothing.
class HostileClients {
 public:
  struct Pattern {
    const char* name;
    int tricklers = 0;        // "GET /favicon.ico?x=", then one more byte every 50 ms
    int flooders = 0;         // a request line, then header lines as fast as they are taken
    int idle_per_second = 0;  // new connections that never send anything and stay open
  };

  HostileClients(std::uint16_t port, const Pattern& pattern) : port_(port) {
    for (int i = 0; i < pattern.tricklers; ++i) threads_.emplace_back([this] { trickle(); });
    for (int i = 0; i < pattern.flooders; ++i) threads_.emplace_back([this] { flood(); });
    // Also keeps the division below from dividing by zero. A rate of 50 gives a pause of 20 ms.
    if (pattern.idle_per_second > 0)
      threads_.emplace_back([this, pause = 1000ms / pattern.idle_per_second] { connect_idle(pause); });
  }
  ~HostileClients() {
    // Set before the joins. The threads look at it between short sleeps and sends, so they end
    // soon after.
    stop_ = true;
    for (auto& thread : threads_) thread.join();
  }
  /// Bytes the tricklers and flooders have got onto the wire so far.
  std::size_t bytes_sent() const { return bytes_sent_; }

 private:
  util::Fd connection() {
    auto fd = connect_to(port_);
    // Without this limit, a send into a full buffer could block for good and the destructor would
    // hang in join.
    timeval limit{0, 200'000};  // a stalled send wakes up to see the stop
    ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    return fd;
  }
  // Tells whether the connection is still worth using. A send that ran into the time limit reports
  // EAGAIN and counts as usable, while a closed or reset one gives false. A partly sent piece is
  // not completed, which does no harm to filler.
  bool send_some(int fd, std::string_view bytes) {
    auto sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent > 0) bytes_sent_ += static_cast<std::size_t>(sent);
    return sent > 0 || (sent < 0 && errno == EAGAIN);
  }
  void trickle() {
    while (!stop_) {
      auto fd = connection();
      if (!send_some(fd.get(), "GET /favicon.ico?x=")) {
        // A short pause keeps the thread from spinning when connections are refused or closed at
        // once.
        std::this_thread::sleep_for(5ms);
        continue;
      }
      while (!stop_ && send_some(fd.get(), "a")) std::this_thread::sleep_for(50ms);
    }
  }
  // Sends header lines of 1,011 bytes without a pause, so its speed is set by how fast the
  // receiver takes them. When the receiver closes, it starts again on a new connection.
  void flood() {
    const std::string header = "X-Flood: " + std::string(1000, 'f') + "\r\n";
    while (!stop_) {
      auto fd = connection();
      if (!send_some(fd.get(), "GET /favicon.ico HTTP/1.1\r\n")) {
        std::this_thread::sleep_for(5ms);
        continue;
      }
      while (!stop_ && send_some(fd.get(), header)) {
      }
      std::this_thread::sleep_for(5ms);
    }
  }
  void connect_idle(std::chrono::milliseconds pause) {
    // Holds the descriptors so that the connections stay open until the thread ends. At one every
    // 20 ms, about 100 are open after 2 seconds.
    std::vector<util::Fd> open;
    while (!stop_) {
      open.push_back(connect_to(port_));
      std::this_thread::sleep_for(pause);
    }
  }

  std::uint16_t port_;
  std::atomic<bool> stop_ = false;
  std::atomic<std::size_t> bytes_sent_ = 0;
  std::vector<std::thread> threads_;
};

// A browser's request: it connects, and sends its request a moment later.
std::string browser_request(std::uint16_t port, std::string_view request) {
  auto fd = connect_to(port);
  // During this pause the connection looks just like the idle ones, so the receiver must not give
  // it up too early.
  std::this_thread::sleep_for(150ms);
  send_text(fd.get(), request);
  return read_all(fd.get());
}

// Whatever local clients do meanwhile, the receiver stays up and answers the browser: the stray request it
// sends first and then the redirect itself.
TEST_F(Receiver, HostileLocalClientsNeitherCrashTheReceiverNorKeepTheBrowserOut) {
  // Uses the default limit instead of the fixture's 300 ms, so the test covers the timing a caller
  // gets without setting one.
  limits.head_timeout = ReceiveLimits{}.head_timeout;
  const HostileClients::Pattern patterns[] = {
      {.name = "trickle", .tricklers = 5},
      {.name = "header flood", .flooders = 4},
      {.name = "many idle", .idle_per_second = 50},
      {.name = "all at once", .tricklers = 5, .flooders = 4, .idle_per_second = 50},
  };
  for (const auto& pattern : patterns) {
    SCOPED_TRACE(pattern.name);
    // Renewed for each pattern. The deadline from SetUp would keep running down over the four
    // rounds.
    limits.deadline = std::chrono::steady_clock::now() + 30s;
    auto bound = bind_loopback();
    ASSERT_TRUE(bound);
    auto result = std::async(std::launch::async, [&] { return receive_sign_in(*loop, *bound, limits); });
    {
      // Lives in an inner block, so the clients are stopped and joined before the result is
      // examined.
      HostileClients hostile(bound->port, pattern);
      // Let the attack run for a while first: long enough for many trickled bytes and idle connections.
      std::this_thread::sleep_for(2s);
      // Idle clients send nothing, so the byte count says something just for the other patterns.
      // There it proves that the disturbance really reached the receiver.
      if (pattern.tricklers + pattern.flooders > 0) {
        EXPECT_GT(hostile.bytes_sent(), 0u);
      }
      // The stray answer must arrive under load and leave the receiver waiting for the redirect
      // that follows.
      EXPECT_EQ(browser_request(bound->port, "GET /favicon.ico HTTP/1.1\r\n\r\n"), kNotFound);
      auto answer = browser_request(bound->port, "GET /callback?code=real&state=s HTTP/1.1\r\nHost: x\r\n\r\n");
      EXPECT_EQ(status_line(answer), "HTTP/1.1 200 OK");
    }
    // Waits with a limit, so a receiver that answered but does not finish shows up as a failure.
    ASSERT_EQ(result.wait_for(20s), std::future_status::ready);
    auto callback = result.get();
    ASSERT_TRUE(callback);
    EXPECT_EQ(callback->code, "real");
  }
}

TEST_F(Receiver, RequestSplitAcrossReadsIsAssembled) {
  auto result = start_sign_in();
  auto fd = connect_to(listener.port);
  // The cuts fall inside the method, inside the path and twice inside the closing "\r\n\r\n", so
  // the end of the head has to be found across reads. The pauses make separate reads likely.
  for (std::string_view piece : {"GE", "T /call", "back?code=pieces HTTP/1.1\r", "\n\r", "\n"}) {
    send_text(fd.get(), piece);
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(status_line(read_all(fd.get())), "HTTP/1.1 200 OK");
  EXPECT_EQ(result.get()->code, "pieces");
}

TEST_F(Receiver, ClientClosingItsSideEndsTheRequest) {
  auto result = start_sign_in();
  auto fd = connect_to(listener.port);
  // One line end but no blank line, so the head is unfinished. Closing just the sending side
  // signals the end and leaves the other direction open for the answer.
  send_text(fd.get(), "GET /callback?code=half HTTP/1.1\r\n");
  ::shutdown(fd.get(), SHUT_WR);
  EXPECT_EQ(status_line(read_all(fd.get())), "HTTP/1.1 200 OK");
  EXPECT_EQ(result.get()->code, "half");
}

TEST_F(Receiver, DeadlineAndCancellationEndTheWait) {
  limits.deadline = std::chrono::steady_clock::now() + 200ms;
  auto silent = connect_to(listener.port);  // a connection being read does not outlive the deadline
  // Longer than the 200 ms deadline, so the deadline is what has to end the wait while the silent
  // client is still connected.
  limits.head_timeout = 10s;
  // Called on the test's own thread, as the deadline brings it back. The listener is used again
  // below, so an ended wait must leave it working.
  EXPECT_EQ(receive_sign_in(*loop, listener, limits).error(), ReceiveEnd::DeadlinePassed);

  // The receiver holds a pointer to the token. It is declared before the future, so it is
  // destroyed after the receiving thread has ended.
  util::CancelToken cancel;
  limits.deadline = std::chrono::steady_clock::now() + 20s;
  limits.cancel = &cancel;
  auto result = start_sign_in();
  // Gives the receiver time to start waiting, so that the trigger reaches a wait in progress.
  std::this_thread::sleep_for(50ms);
  cancel.trigger();
  EXPECT_EQ(result.get().error(), ReceiveEnd::Cancelled);
  EXPECT_TRUE(cancel.triggered());
}

TEST_F(Receiver, OAuthReturnHandsBackTheRawQuery) {
  struct Case {
    const char* target;
    const char* title;
    const char* query;
  };
  // The query comes back undecoded: %20, + and %2F stay as sent. The title depends on a status of
  // exactly "error" at any position, so "errors" still reads Authorized. A missing query and an
  // empty one both give an empty string.
  const Case cases[] = {
      {"/callback?status=error&reason=denied%20by+user", "Connection did not complete",
       "status=error&reason=denied%20by+user"},
      {"/callback?status=ok&x=%2F", "Authorized", "status=ok&x=%2F"},
      {"/callback?a=1&status=error", "Connection did not complete", "a=1&status=error"},
      {"/callback?status=errors", "Authorized", "status=errors"},
      {"/callback", "Authorized", ""},
      {"/callback?", "Authorized", ""},
  };
  for (const auto& c : cases) {
    auto bound = bind_loopback();
    ASSERT_TRUE(bound);
    // Read before the listener is moved into the call below.
    const std::uint16_t port = bound->port;
    std::promise<std::expected<std::string, ReceiveEnd>> received;
    auto result = received.get_future();
    // Must return without waiting, because the requests that complete it are sent from this same
    // thread afterwards. The result comes through the callback, which may run once, as a promise
    // takes a single value.
    serve_oauth_return(*loop, std::move(*bound), limits,
                       [&received](std::expected<std::string, ReceiveEnd> end) { received.set_value(std::move(end)); });
    // A stray request must not trigger the callback, or the query read below would not be the one
    // of the redirect.
    EXPECT_EQ(round_trip(port, "GET /favicon.ico HTTP/1.1\r\n\r\n"), kNotFound);
    auto answer = round_trip(port, std::string("GET ") + c.target + " HTTP/1.1\r\n\r\n");
    // Unlike the sign-in page, this one answers 200 for a reported error too. Just the title tells
    // them apart.
    EXPECT_EQ(status_line(answer), "HTTP/1.1 200 OK") << c.target;
    EXPECT_NE(answer.find(std::string("<h1>") + c.title + "</h1>"), std::string::npos) << c.target;
    auto query = result.get();
    ASSERT_TRUE(query) << c.target;
    EXPECT_EQ(*query, c.query) << c.target;
  }
}

}  // namespace
}  // namespace kestrin::auth
