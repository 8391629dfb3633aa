// api_fetch and api_abort against real servers on loopback: origin checks, request rules, response heads,
// token retry, streaming and cancellation.
#include <chrono>
#include <filesystem>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "cloud/install.h"
#include "cloud/test_world.h"
#include "support/test_host.h"
#include "url/base64.h"

namespace kestrin::cloud {
namespace {

using core::Json;
using core::Outcome;
using kestrin::testing::expect_json;
using kestrin::testing::expect_rejection;
using kestrin::testing::TestHost;
using testing::TestWorld;

// The sign-in subsystem's session as the proxy sees it: tokens in memory, refreshes serialised and shared the
// way the real session shares them, and the signed-out announcement on local sign-out.
class FakeSession : public auth::SessionAccess {
 public:
  explicit FakeSession(core::Host& host) : host_(host) {}

  // Replaces the whole stored set with one that expires an hour ahead (3,600,000 ms). Without a
  // refresh token, refresh() gives up before it counts an attempt.
  void sign_in(std::string access, std::optional<std::string> refresh) {
    std::scoped_lock guard(lock_);
    stored_ =
        auth::TokenSet{std::move(access), std::move(refresh), std::nullopt, auth::now_ms() + 3'600'000, std::nullopt};
  }
  /// The access tokens that successive refreshes obtain; an empty one makes the refresh fail.
  void issue_on_refresh(std::vector<std::string> tokens) {
    std::scoped_lock guard(lock_);
    // Tokens leave from the front, one per successful refresh. An empty one is not removed, so
    // once it is reached later refreshes fail as well.
    issued_ = std::move(tokens);
  }
  // Counts the refreshes that got as far as the simulated round trip, failed ones included.
  // Callers turned back by the earlier checks in refresh() are not counted.
  int refreshes() const { return refreshes_.load(); }
  int sign_outs() const { return sign_outs_.load(); }

  std::optional<std::string> current_access_token() override {
    std::scoped_lock guard(lock_);
    return stored_ ? std::optional(stored_->access_token) : std::nullopt;
  }
  // Holds refresh_lock_ from start to end, so callers queue here, but takes lock_ only briefly on
  // either side of the sleep, so current_access_token() is not held up by a running refresh.
  // `stale` is the access token the caller saw refused.
  std::optional<auth::TokenSet> refresh(const std::string& stale) override {
    std::scoped_lock serial(refresh_lock_);
    {
      std::scoped_lock guard(lock_);
      if (!stored_) return std::nullopt;
      // A caller that queued with T1 while another refresh stored T2 finds a different token here
      // and takes it without a refresh of its own. This is what lets a burst share one refresh.
      if (stored_->access_token != stale) return stored_;
      if (!stored_->refresh_token) return std::nullopt;
    }
    // Counted before the result is known, so a refresh that then fails still shows up in
    // refreshes().
    ++refreshes_;
    // A provider round trip: long enough for a burst of rejected requests to pile up behind this refresh.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    std::scoped_lock guard(lock_);
    // lock_ was free during the sleep, so sign_out_local() may have emptied stored_ since the
    // first check; it has to be tested again before it is written through.
    if (issued_.empty() || issued_.front().empty() || !stored_) return std::nullopt;
    // Only the access token changes; the refresh token and the expiry stay as sign_in() set them.
    stored_->access_token = issued_.front();
    issued_.erase(issued_.begin());
    return stored_;
  }
  std::optional<auth::TokenSet> load_session() override {
    std::scoped_lock guard(lock_);
    return stored_;
  }
  // Does not take refresh_lock_, so a sign-out can fall in the middle of a refresh. lock_ is
  // released before the event is emitted, so code that runs during the emit can call back into the
  // session without deadlocking.
  void sign_out_local() override {
    {
      std::scoped_lock guard(lock_);
      stored_.reset();
    }
    ++sign_outs_;
    host_.emit("kestrin://auth-changed", Json{{"status", "signed-out"}});
  }

 private:
  // Borrowed, not owned: the host has to outlive the session, which emits its sign-out event
  // through it.
  core::Host& host_;
  // Where both locks are held, this one is taken first and lock_ second; the opposite order could
  // deadlock.
  std::mutex refresh_lock_;
  // Guards stored_ and issued_. The two counters are atomic instead, so a test can read them
  // without it.
  std::mutex lock_;
  std::optional<auth::TokenSet> stored_;
  std::vector<std::string> issued_;
  std::atomic<int> refreshes_{0};
  std::atomic<int> sign_outs_{0};
};

// A call whose outcome is collected while the test goes on.
struct PendingCall {
  // Guards `outcome`, which the dispatcher's callback fills in while await() polls it. It stays
  // empty until the answer comes.
  std::mutex lock;
  std::optional<Outcome> outcome;
};

// Runs api_fetch and api_abort on a test host whose proxy is given a FakeSession. A test reads
// results in three places: the outcome of the call (the response head or a rejection), the lines
// the host has written (body chunks, final items, events), and the requests the test servers
// recorded.
class ApiProxyTest : public ::testing::Test {
 protected:
  ApiProxyTest() : world_(TestWorld::get()), host_(kestrin::testing::TestHostOptions{}) {
    session_ = std::make_shared<FakeSession>(host_.host());
    // The lambda keeps its own copy of the shared pointer, so assigning session_ later does not
    // change what this bridge uses. A test that wants another session has to install again.
    bridge_ = install(host_.host(), host_.app().sign_in, world_.options([session = session_] { return session; }));
    // The world is not owned by the fixture and may still hold requests recorded before this test.
    world_.clear_seen();
  }

  // The body channel is passed as text: channel 3 becomes "__CHANNEL__:3", and the output written
  // for it carries "channel": 3, which the helpers below filter by.
  Json args(const std::string& id, Json request, int channel) {
    return Json{{"id", id}, {"request", std::move(request)}, {"onBody", "__CHANNEL__:" + std::to_string(channel)}};
  }
  // Returns once the call is answered, with the response head or a rejection; the body follows on
  // the channel. The defaults suit a single request. Tests that read several bodies give each its
  // own channel, as body_bytes() joins whatever one channel carried.
  Outcome fetch(Json request, int channel = 1, const std::string& id = "r1") {
    return host_.call("api_fetch", args(id, std::move(request), channel));
  }
  // Returns at once, so several requests can overlap or one can be aborted before its answer. The
  // callback shares ownership of the PendingCall, so an answer arriving after await() has given up
  // still has somewhere to go.
  std::shared_ptr<PendingCall> dispatch(const std::string& command, Json call_args) {
    auto pending = std::make_shared<PendingCall>();
    host_.host().dispatcher().dispatch(core::kMainWindowLabel, command, std::move(call_args), std::nullopt,
                                       [pending](Outcome outcome) {
                                         std::scoped_lock guard(pending->lock);
                                         pending->outcome = std::move(outcome);
                                       });
    return pending;
  }
  // Meant to be used once per call, because the outcome is moved out. On a timeout it records a
  // failure and returns a rejection, so the empty optional is never read.
  Outcome await(const std::shared_ptr<PendingCall>& pending) {
    auto answered = [&] {
      std::scoped_lock guard(pending->lock);
      return pending->outcome.has_value();
    };
    // The predicate takes the lock afresh at each poll and lets go of it in between; holding it
    // across the wait would keep the callback from storing the answer.
    if (!eventually(answered, std::chrono::seconds(20))) {
      ADD_FAILURE() << "no answer";
      return core::reject("test timeout");
    }
    std::scoped_lock guard(pending->lock);
    return std::move(*pending->outcome);
  }
  /// Whether `done` holds within `timeout`, main-thread tasks running meanwhile.
  template <typename Predicate>
  bool eventually(Predicate done, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    return kestrin::testing::eventually(done, timeout, [this] { host_.run_pending(); });
  }

  /// The final JSON item of a channel once it arrives; null when none arrives in time.
  Json final_item(int channel) {
    // Body chunks are written under "bytes" and messages under "json", so the first JSON item is
    // taken to be the final one. The default of -1 keeps lines without a channel, such as events,
    // from matching.
    auto line = host_.wait_for_line(
        [channel](const Json& l) { return l.value("channel", -1) == channel && l.contains("json"); });
    return line ? (*line)["json"] : Json();
  }
  /// The bytes a channel has carried so far.
  std::string body_bytes(int channel) {
    std::string body;
    // Each line holds a base64 text of its own with its own padding, so chunks are decoded one by
    // one and then joined in the order they were written.
    for (const auto& line : host_.lines())
      if (line.value("channel", -1) == channel && line.contains("bytes"))
        body += *util::decode_standard(line["bytes"].get<std::string>());
    return body;
  }
  /// The complete body of a channel: its bytes once {"type":"end"} has arrived.
  std::string whole_body(int channel) {
    // Waiting comes first because body_bytes() only looks at lines already written. EXPECT is used
    // since GoogleTest's ASSERT macros cannot be used in a function that returns a value.
    EXPECT_EQ(final_item(channel), (Json{{"type", "end"}}));
    return body_bytes(channel);
  }
  std::vector<testing::SeenRequest> seen_at(std::string_view path) {
    // Keeps the order in which the world lists its requests, so index 0 is the first attempt and
    // index 1 a retry.
    std::vector<testing::SeenRequest> matching;
    for (auto& request : world_.seen())
      if (request.path == path) matching.push_back(request);
    return matching;
  }
  // The number of requests that can still be aborted by identifier. It asks bridge_, so a test
  // that installs another bridge must assign it there for this count to mean anything.
  size_t registry_size() { return bridge_->proxy->registry().size(); }

  TestWorld& world_;
  // Declared before session_, and so destroyed after that member, because FakeSession keeps a
  // reference to this host.
  TestHost host_;
  std::shared_ptr<CloudBridge> bridge_;
  std::shared_ptr<FakeSession> session_;
};

TEST_F(ApiProxyTest, OnlyTheEnvironmentsOwnOriginsAreReachable) {
  session_->sign_in("T-origin", "R");
  const std::string api = world_.api_base();
  const std::string port = std::to_string(world_.api_port());
  struct Case {
    std::string url;
    bool allowed;
  } cases[] = {
      {api + "echo", true},
      {"http://127.0.0.1:" + port + "/elsewhere/on/the/origin?x=1", true},
      {"HTTP://127.0.0.1:" + port + "/kestrin-api/echo", true},
      {world_.server_base() + "server-echo", true},
      {world_.other_base() + "kestrin-api/echo", false},                  // same host, other port
      {"https://127.0.0.1:" + port + "/kestrin-api/echo", false},         // same host and port, other scheme
      {"http://localhost:" + port + "/kestrin-api/echo", false},          // same address, other host name
      {"http://user@127.0.0.1:" + port + "/kestrin-api/echo", false},     // user name
      {"http://:secret@127.0.0.1:" + port + "/kestrin-api/echo", false},  // password
      {"/kestrin-api/echo", false},                                       // relative
      {"ftp://127.0.0.1:" + port + "/", false},
      {"http://127.0.0.1:" + port + "@127.0.0.1:" + std::to_string(world_.other_port()) + "/", false},
      {"not a url", false},
  };
  // A channel per case, so an end item left by an earlier URL cannot satisfy final_item() for a
  // later one.
  int channel = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto outcome = fetch({{"method", "GET"}, {"url", c.url}}, channel);
    if (c.allowed) {
      EXPECT_EQ(expect_json(outcome)["status"], 200);
      EXPECT_EQ(final_item(channel), (Json{{"type", "end"}}));
    } else {
      EXPECT_EQ(expect_rejection(outcome), "not-allowed");
    }
    ++channel;
  }
  // A rejection alone does not show that nothing was sent, so the servers' own records are checked
  // as well.
  for (const auto& request : world_.seen()) {
    EXPECT_NE(request.server, "other") << request.path;
    // Both allowed origins receive the bearer token.
    EXPECT_EQ(request.header("authorization"), std::vector<std::string>{"Bearer T-origin"}) << request.path;
  }
  EXPECT_EQ(seen_at("/server-echo").size(), 1u);
  EXPECT_EQ(registry_size(), 0u);
}

TEST_F(ApiProxyTest, MethodIsUpperCasedOrRejected) {
  // Only the case of ASCII letters is changed: "patch" goes out as PATCH, while a space, a line
  // break, a non-ASCII letter or an empty name is refused.
  struct Case {
    std::string method;
    std::string sent;  // empty: rejected
  } cases[] = {{"patch", "PATCH"}, {"Get", "GET"}, {"delete", "DELETE"}, {"OPTIONS", "OPTIONS"},
               {"ge t", ""},       {"", ""},       {"GET\n", ""},        {"G\xc3\x89T", ""}};
  int channel = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method);
    // Cleared for each case, so the counts below cover this request alone.
    world_.clear_seen();
    auto outcome = fetch({{"method", c.method}, {"url", world_.api_base() + "echo"}}, channel++);
    if (c.sent.empty()) {
      // The detail repeats the method as the page gave it: "ge t" yields "bad-request: method ge
      // t", and an empty method leaves a trailing space.
      EXPECT_EQ(expect_rejection(outcome), "bad-request: method " + c.method);
      EXPECT_TRUE(world_.seen().empty());
    } else {
      EXPECT_EQ(expect_json(outcome)["status"], 200);
      ASSERT_EQ(world_.seen().size(), 1u);
      EXPECT_EQ(world_.seen()[0].method, c.sent);
    }
  }
  EXPECT_EQ(registry_size(), 0u);
}

TEST_F(ApiProxyTest, HeadersAreFilteredAndTheHostsTokenReplacesThePages) {
  session_->sign_in("T-host", "R");
  // Json::array is spelled out because a braced list of pairs that each start with a string would
  // otherwise become a JSON object, which cannot hold repeated names in order. The mixed case of
  // the names shows that filtering ignores case.
  Json headers = Json::array({{"Authorization", "Bearer page-token"},
                              {"COOKIE", "a=b"},
                              {"Host", "evil.example"},
                              {"Origin", "https://evil.example"},
                              {"Sec-Fetch-Mode", "cors"},
                              {"sec-ch-ua", "x"},
                              {"Proxy-Authorization", "Basic eA=="},
                              {"PROXY-CONNECTION", "keep"},
                              {"Referer", "https://evil.example/"},
                              {"Connection", "close"},
                              {"Keep-Alive", "1"},
                              {"Content-Length", "999"},
                              {"Transfer-Encoding", "chunked"},
                              {"TE", "trailers"},
                              {"Upgrade", "websocket"},
                              {"X-Trace", "one"},
                              {"x-trace", "two"},
                              {"Content-Type", "application/json"}});
  auto outcome = fetch({{"method", "POST"},
                        {"url", world_.api_base() + "echo"},
                        {"headers", headers},
                        {"body", util::encode_standard(std::string_view("{\"a\":1}"))}});
  EXPECT_EQ(expect_json(outcome)["status"], 200);
  auto seen = seen_at("/kestrin-api/echo");
  ASSERT_EQ(seen.size(), 1u);
  const auto& request = seen[0];
  // Comparing the whole list also shows that the page's value was replaced and not sent alongside
  // the host's.
  EXPECT_EQ(request.header("authorization"), std::vector<std::string>{"Bearer T-host"});
  EXPECT_EQ(request.header("host"), std::vector<std::string>{"127.0.0.1:" + std::to_string(world_.api_port())});
  for (const char* dropped : {"cookie", "origin", "sec-fetch-mode", "sec-ch-ua", "proxy-authorization",
                              "proxy-connection", "referer", "keep-alive", "transfer-encoding", "te", "upgrade"})
    EXPECT_TRUE(request.header(dropped).empty()) << dropped;
  // Names that differ only in case count as one header; both values get through, in their order.
  EXPECT_EQ(request.header("x-trace"), (std::vector<std::string>{"one", "two"}));
  // The length is that of the decoded body: {"a":1} has 7 bytes, against 12 characters of base64
  // and the 999 the page claimed.
  EXPECT_EQ(request.header("content-length"), std::vector<std::string>{"7"});
  EXPECT_EQ(request.body, "{\"a\":1}");
  // Forwarded names are sent in lower case.
  for (const auto& [name, value] : request.headers)
    if (name == "X-Trace" || name == "Content-Type") ADD_FAILURE() << "name kept its case: " << name;
}

TEST_F(ApiProxyTest, BadRequestDetails) {
  session_->sign_in("T", "R");
  const std::string url = world_.api_base() + "echo";
  // The accepted spelling of "hello" is "aGVsbG8=". In "aGVsbG9=" the last digit, 9, has the value
  // 61 (binary 111101); its two lowest bits fall outside the fifth byte and must be zero, as they
  // are for 8 (111100).
  struct Case {
    Json request;
    // A malformed name is quoted as the page wrote it, but a bad value is reported under the
    // lower-cased name: X-Split gives "header x-split value".
    std::string rejection;
  } cases[] = {
      {{{"method", "POST"}, {"url", url}, {"body", "aGVsbG8"}}, "bad-request: body"},   // padding missing
      {{{"method", "POST"}, {"url", url}, {"body", "aGVsbG9="}}, "bad-request: body"},  // not canonical
      {{{"method", "POST"}, {"url", url}, {"body", "aGVs bG8="}}, "bad-request: body"},
      {{{"method", "GET"}, {"url", url}, {"headers", Json::array({Json::array({"Bad Name", "x"})})}},
       "bad-request: header Bad Name"},
      // A malformed name is refused even where a well-formed one would be dropped.
      {{{"method", "GET"}, {"url", url}, {"headers", Json::array({Json::array({"Sec-Bad Name", "x"})})}},
       "bad-request: header Sec-Bad Name"},
      {{{"method", "GET"}, {"url", url}, {"headers", Json::array({Json::array({"proxy-(x)", "x"})})}},
       "bad-request: header proxy-(x)"},
      {{{"method", "GET"}, {"url", url}, {"headers", Json::array({Json::array({"X-Split", "a\r\nInjected: yes"})})}},
       "bad-request: header x-split value"},
      {{{"method", "GET"}, {"url", url}, {"headers", Json::array({Json::array({"X-Nul", std::string("a\0b", 3)})})}},
       "bad-request: header x-nul value"},
      // The target is checked before anything else.
      {{{"method", "bad method"}, {"url", "/relative"}, {"body", "!"}}, "not-allowed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request.dump());
    EXPECT_EQ(expect_rejection(fetch(c.request)), c.rejection);
  }
  // The host's own token ends up in a header too, so a line break in it is refused just as in a
  // page's header value.
  session_->sign_in("bad\ntoken", "R");
  EXPECT_EQ(expect_rejection(fetch({{"method", "GET"}, {"url", url}})), "bad-request: token");
  // Covers the whole table as well as the bad token: each was turned down before a request went
  // out.
  EXPECT_TRUE(world_.seen().empty());
  EXPECT_EQ(registry_size(), 0u);

  // Malformed arguments are the command layer's.
  EXPECT_EQ(expect_rejection(host_.call("api_fetch", args("x", {{"url", url}}, 1))),
            "invalid args `request` for command `api_fetch`: missing field `method`");
  EXPECT_EQ(expect_rejection(host_.call(
                "api_fetch",
                args("x", {{"method", "GET"}, {"url", url}, {"headers", Json::array({Json::array({"a"})})}}, 1))),
            "invalid args `request` for command `api_fetch`: invalid length 1, expected a tuple of size 2");
}

TEST_F(ApiProxyTest, EmptyBodySendsNoBodyAndBodyBytesArriveIntact) {
  auto outcome = fetch({{"method", "PUT"}, {"url", world_.api_base() + "echo"}, {"body", ""}});
  EXPECT_EQ(expect_json(outcome)["status"], 200);
  std::string binary;
  // Every byte value once, including NUL, CR and LF, so treating the body as text anywhere on the
  // way would show.
  for (int i = 0; i < 256; ++i) binary.push_back(static_cast<char>(i));
  EXPECT_EQ(expect_json(fetch(
                {{"method", "POST"}, {"url", world_.api_base() + "echo"}, {"body", util::encode_standard(binary)}},
                2))["status"],
            200);
  auto seen = seen_at("/kestrin-api/echo");
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].body, "");
  // An empty string is accepted as a body and arrives as an explicit length of zero.
  EXPECT_EQ(seen[0].header("content-length"), std::vector<std::string>{"0"});
  EXPECT_TRUE(seen[0].header("content-type").empty());  // the client adds no type of its own
  EXPECT_EQ(seen[1].body, binary);
}

TEST_F(ApiProxyTest, ResponseHeadLeavesOutCookiesUnprintableValuesAndInvalidNames) {
  // The path is normalised before sending: "." is dropped and "x/.." cancels out, which leaves
  // "cookies". The reported url below is the normalised one.
  auto response = expect_json(fetch({{"method", "GET"}, {"url", world_.api_base() + "./x/../cookies"}}));
  EXPECT_EQ(response["status"], 200);
  EXPECT_EQ(response["statusText"], "OK");
  EXPECT_EQ(response["url"], world_.api_base() + "cookies");
  // Without this flag the loop would also pass on an empty header list; it shows that an ordinary
  // header does get through.
  bool other = false;
  for (const auto& pair : response["headers"]) {
    std::string name = pair[0];
    EXPECT_NE(name, "set-cookie");
    EXPECT_NE(name, "x-not-ascii");
    // Only tokens: lower-case letters, digits and the punctuation a header name may hold.
    EXPECT_FALSE(name.empty());
    for (char c : name)
      EXPECT_TRUE((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                  std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos)
          << name;
    if (name == "x-other") other = pair[1] == "yes";
  }
  EXPECT_TRUE(other);
  EXPECT_EQ(whole_body(1), "cookies");
}

TEST_F(ApiProxyTest, RedirectIsReturnedAsItIs) {
  auto response = expect_json(fetch({{"method", "GET"}, {"url", world_.api_base() + "redirect"}}));
  EXPECT_EQ(response["status"], 302);
  EXPECT_EQ(response["statusText"], "Found");
  bool location = false;
  for (const auto& pair : response["headers"]) location |= pair == Json::array({"location", "/kestrin-api/echo"});
  EXPECT_TRUE(location);
  // The redirect's target was not requested; following it is left to the caller, who gets the
  // location unresolved.
  EXPECT_TRUE(seen_at("/kestrin-api/echo").empty());
}

TEST_F(ApiProxyTest, BodyStreamsByteForByteInSeveralChunks) {
  auto response = expect_json(fetch({{"method", "GET"}, {"url", world_.api_base() + "bytes"}}));
  EXPECT_EQ(response["status"], 200);
  std::string body = whole_body(1);
  ASSERT_EQ(body.size(), 3u * 1024 * 1024 + 5);
  // Byte i is i * 7 % 256 (byte 37 is 259 % 256 = 3), and since 7 is odd the pattern repeats only
  // every 256 bytes. Misplaced data therefore shows unless it moved by a multiple of 256; the size
  // check above catches lost or repeated pieces.
  for (size_t i = 0; i < body.size(); ++i)
    if (body[i] != static_cast<char>(i * 7 % 256)) FAIL() << "byte " << i;
  // Counts the lines that carried body data; more than one means the body was passed on in parts
  // and not collected first.
  int chunks = 0;
  for (const auto& line : host_.lines()) chunks += line.value("channel", -1) == 1 && line.contains("bytes");
  EXPECT_GT(chunks, 1);
  // Read without waiting, so the entry has to be gone by the time the end item can be seen.
  EXPECT_EQ(registry_size(), 0u);
}

TEST_F(ApiProxyTest, TransportFailuresAreNetworkErrors) {
  // A proxy that trusts only the system store refuses the test server's certificate.
  BridgeOptions strict;
  strict.sessions = [session = session_] { return session; };
  bridge_ = install(host_.host(), host_.app().sign_in, std::move(strict));
  auto rejection = expect_rejection(fetch({{"method", "GET"}, {"url", world_.server_base() + "echo"}}));
  ASSERT_TRUE(rejection.is_string());
  // Only the prefix is fixed; the rest is the transport's own wording.
  EXPECT_TRUE(rejection.get<std::string>().starts_with("network: ")) << rejection;
  EXPECT_TRUE(seen_at("/echo").empty());
  EXPECT_EQ(registry_size(), 0u);
}

// ---- Token retry -------------------------------------------------------------------------------------------

TEST_F(ApiProxyTest, UnauthorizedWithoutTokenIsReturnedAndChangesNothing) {
  // Nobody signs in here, so the request goes out without a token. A 401 to such a request says
  // nothing about the session and must lead to neither a refresh nor a sign-out.
  world_.set_accepted_token("T-good");
  auto response = expect_json(fetch({{"method", "GET"}, {"url", world_.api_base() + "auth"}}));
  EXPECT_EQ(response["status"], 401);
  EXPECT_EQ(response["statusText"], "Unauthorized");
  EXPECT_EQ(seen_at("/kestrin-api/auth").size(), 1u);
  EXPECT_EQ(session_->refreshes(), 0);
  EXPECT_EQ(session_->sign_outs(), 0);
}

TEST_F(ApiProxyTest, RefreshedTokenCuresAnUnauthorizedAnswer) {
  // The session starts with T1, which the server refuses; the refresh yields T2 and the second
  // attempt passes.
  world_.set_accepted_token("T2");
  session_->sign_in("T1", "R");
  session_->issue_on_refresh({"T2"});
  auto response = expect_json(fetch({{"method", "POST"}, {"url", world_.api_base() + "auth"}, {"body", "eA=="}}));
  EXPECT_EQ(response["status"], 200);
  // The channel carries the final answer only: nothing of the first 401's body comes before
  // "welcome".
  EXPECT_EQ(whole_body(1), "welcome");
  auto seen = seen_at("/kestrin-api/auth");
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1].header("authorization"), std::vector<std::string>{"Bearer T2"});
  EXPECT_EQ(seen[1].body, "x");  // the retry carries the body again
  EXPECT_EQ(session_->refreshes(), 1);
  EXPECT_EQ(session_->sign_outs(), 0);
}

TEST_F(ApiProxyTest, UncuredUnauthorizedAnswerSignsOutLocally) {
  // With "second 401", T1 is refused, the refresh yields T3 and that is refused too: two requests,
  // one refresh. With "refresh fails", the empty token ends the refresh after it was counted, so
  // nothing is retried. Without a refresh token, refresh() returns before counting. In each case
  // one local sign-out follows.
  struct Case {
    const char* name;
    std::optional<std::string> refresh_token;
    std::vector<std::string> issued;
    size_t requests;  // reaching the server
    int refreshes;
  } cases[] = {
      {"second 401", "R", {"T3"}, 2, 1},
      {"refresh fails", "R", {""}, 1, 1},
      {"no refresh token", std::nullopt, {}, 1, 0},
  };
  int channel = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    world_.clear_seen();
    // Otherwise the auth-changed event of an earlier case would satisfy the wait at the end of
    // this one.
    host_.clear_lines();
    world_.set_accepted_token("T-never");
    // A new session starts its counters at zero, and the bridge is installed again because the
    // previous one still holds the old session.
    session_ = std::make_shared<FakeSession>(host_.host());
    bridge_ = install(host_.host(), host_.app().sign_in, world_.options([session = session_] { return session; }));
    session_->sign_in("T1", c.refresh_token);
    session_->issue_on_refresh(c.issued);
    auto response = expect_json(fetch({{"method", "GET"}, {"url", world_.api_base() + "auth"}}, channel));
    EXPECT_EQ(response["status"], 401);
    // The page still receives the 401 with its complete body, although the session has been ended.
    EXPECT_EQ(whole_body(channel), "who are you");
    EXPECT_EQ(seen_at("/kestrin-api/auth").size(), c.requests);
    EXPECT_EQ(session_->refreshes(), c.refreshes);
    EXPECT_EQ(session_->sign_outs(), 1);
    EXPECT_TRUE(host_.wait_for_line([](const Json& l) {
      return l.value("event", "") == "kestrin://auth-changed" && l["payload"] == Json{{"status", "signed-out"}};
    }));
    ++channel;
  }
}

TEST_F(ApiProxyTest, ABurstOfUnauthorizedAnswersSharesOneRefresh) {
  world_.set_accepted_token("T2");
  session_->sign_in("T1", "R");
  // T3 and T4 are there so that a needless second refresh would succeed and be noticed: it would
  // raise the count and replace the only token the server accepts.
  session_->issue_on_refresh({"T2", "T3", "T4"});
  constexpr int kBurst = 8;
  std::vector<std::shared_ptr<PendingCall>> calls;
  // dispatch() does not wait, so the requests overlap; fetch() would finish each before starting
  // the next. Identifiers and channels differ so that no request takes over another's.
  for (int i = 0; i < kBurst; ++i)
    calls.push_back(dispatch("api_fetch", args("burst-" + std::to_string(i),
                                               {{"method", "GET"}, {"url", world_.api_base() + "auth"}}, i + 1)));
  for (int i = 0; i < kBurst; ++i) EXPECT_EQ(expect_json(await(calls[i]))["status"], 200) << i;
  EXPECT_EQ(session_->refreshes(), 1);
  EXPECT_EQ(session_->sign_outs(), 0);
  for (int i = 0; i < kBurst; ++i) EXPECT_EQ(final_item(i + 1), (Json{{"type", "end"}}));
  EXPECT_TRUE(eventually([&] { return registry_size() == 0; }));
}

// ---- The proxy's own entry point ---------------------------------------------------------------------------

TEST_F(ApiProxyTest, TheAnswerComesBeforeAnyBodyItem) {
  // Calls the proxy directly, so the callback runs at the moment the proxy answers. Going through
  // a command, the test would see the answer only later, when body lines may already have been
  // written.
  auto& proxy = *host_.app().cloud->proxy;
  const FetchRequest request{"GET", world_.api_base() + "bytes", {}, std::nullopt};
  auto channel_items = [this](int channel) {
    int items = 0;
    for (const auto& line : host_.lines()) items += line.value("channel", -1) == channel;
    return items;
  };
  struct Answered {
    std::mutex lock;
    std::optional<Outcome> outcome;
    // Starts at -1 so that a callback that never ran cannot pass for a count of zero.
    int items_before = -1;  // channel items already written when the answer came
  };
  auto answered = std::make_shared<Answered>();
  auto& sink = host_.shell().channels();
  proxy.fetch("plain", request, core::Channel(1, sink.current_page(), sink), [&, answered](Outcome outcome) {
    std::scoped_lock guard(answered->lock);
    answered->items_before = channel_items(1);
    answered->outcome = std::move(outcome);
  });
  // The final item is awaited first; since the answer must precede the body, it has to be stored
  // by then, and it is checked below without another wait.
  EXPECT_EQ(final_item(1), (Json{{"type", "end"}}));
  std::scoped_lock guard(answered->lock);
  ASSERT_TRUE(answered->outcome);
  EXPECT_EQ(expect_json(*answered->outcome)["status"], 200);
  EXPECT_EQ(answered->items_before, 0);
  EXPECT_EQ(whole_body(1).size(), 3u * 1024 * 1024 + 5);
}

// ---- Threads -----------------------------------------------------------------------------------------------

std::size_t thread_count() {
  // On Linux /proc/self/task holds one directory per thread of this process.
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& task : std::filesystem::directory_iterator("/proc/self/task")) ++count;
  return count;
}

TEST_F(ApiProxyTest, StreamingBodiesHoldNoThreadEach) {
  constexpr int kStreams = 12;
  // The same streams once before counting, so that whatever threads the pattern starts once (pool workers, the
  // transfer loop, the test server's own) exist already; a thread per body would show again in the second round.
  for (int i = 0; i < kStreams; ++i)
    EXPECT_EQ(expect_json(fetch({{"method", "GET"}, {"url", world_.api_base() + "stream"}}, 100 + i,
                                "warm-" + std::to_string(i)))["status"],
              200);
  for (int i = 0; i < kStreams; ++i)
    EXPECT_EQ(expect_json(host_.call("api_abort", {{"id", "warm-" + std::to_string(i)}})), Json());
  EXPECT_TRUE(eventually([&] { return registry_size() == 0; }));
  // Taken only after the warm-up streams have left the registry, so that they are not counted as
  // running.
  const std::size_t before = thread_count();

  for (int i = 0; i < kStreams; ++i)
    EXPECT_EQ(expect_json(fetch({{"method", "GET"}, {"url", world_.api_base() + "stream"}}, i + 1,
                                "stream-" + std::to_string(i)))["status"],
              200);
  // Threads are counted only once each of the streams has delivered data. The range check leaves
  // out the warm-up channels, 100 to 111, whose lines are still in the list.
  ASSERT_TRUE(eventually([&] {
    std::set<int> streaming;
    for (const auto& line : host_.lines())
      if (int channel = line.value("channel", -1); line.contains("bytes") && channel >= 1 && channel <= kStreams)
        streaming.insert(channel);
    return streaming.size() == kStreams;
  })) << "not every stream delivered";
  const std::size_t during = thread_count();
  // Allows up to 5 more threads than before, for unrelated ones that come and go; a thread per
  // body would add 12.
  EXPECT_LT(during, before + kStreams / 2) << "threads before: " << before << ", while streaming: " << during;

  for (int i = 0; i < kStreams; ++i)
    EXPECT_EQ(expect_json(host_.call("api_abort", {{"id", "stream-" + std::to_string(i)}})), Json());
  EXPECT_TRUE(eventually([&] { return registry_size() == 0; }));
}

// ---- Abort -------------------------------------------------------------------------------------------------

TEST_F(ApiProxyTest, AbortBeforeTheHeadRejectsWithAborted) {
  // The world's counter runs on across tests, so only its growth means anything.
  int before = world_.slow_heads_arrived();
  auto call = dispatch("api_fetch", args("slow", {{"method", "GET"}, {"url", world_.api_base() + "slow-head"}}, 1));
  // Waits until the server has the request, so the abort meets one that is in flight and not one
  // still to be sent.
  ASSERT_TRUE(eventually([&] { return world_.slow_heads_arrived() > before; }));
  EXPECT_EQ(registry_size(), 1u);
  auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(expect_json(host_.call("api_abort", {{"id", "slow"}})), Json());
  EXPECT_EQ(expect_rejection(await(call)), "aborted");
  // Well below the 20 seconds await() allows: the abort itself must bring the answer, not some
  // later timeout.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
  EXPECT_EQ(registry_size(), 0u);
  // The server is still holding back the head of the aborted request.
  world_.release_slow_heads();
}

TEST_F(ApiProxyTest, AbortWhileStreamingStopsWithoutAFinalMessage) {
  int cut_before = world_.streams_cut();
  auto response = expect_json(fetch({{"method", "GET"}, {"url", world_.api_base() + "stream"}}, 1, "stream"));
  EXPECT_EQ(response["status"], 200);
  // Three times 4096 bytes have arrived, so the abort falls in the middle of the body.
  ASSERT_TRUE(eventually([&] { return body_bytes(1).size() >= 3 * 4096; }));
  EXPECT_EQ(registry_size(), 1u);
  EXPECT_EQ(expect_json(host_.call("api_abort", {{"id", "stream"}})), Json());
  // Seen from the server's side: the abort has to close the connection, not just stop passing data
  // on.
  ASSERT_TRUE(eventually([&] { return world_.streams_cut() > cut_before; })) << "the connection stayed open";
  EXPECT_EQ(registry_size(), 0u);
  // The absence of a message cannot be waited for, so a stray one gets 100 ms to appear before the
  // lines are searched.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  host_.run_pending();
  for (const auto& line : host_.lines()) EXPECT_FALSE(line.value("channel", -1) == 1 && line.contains("json")) << line;
}

TEST_F(ApiProxyTest, AbortOfAnUnknownIdentifierIsANoOp) {
  EXPECT_EQ(expect_json(host_.call("api_abort", {{"id", "nobody"}})), Json());
  // The proxy must still serve requests after an abort that matched nothing.
  EXPECT_EQ(expect_json(fetch({{"method", "GET"}, {"url", world_.api_base() + "echo"}}))["status"], 200);
  EXPECT_EQ(whole_body(1), "echo");
}

TEST_F(ApiProxyTest, AReusedIdentifierBelongsToTheNewerRequest) {
  auto older = expect_json(fetch({{"method", "GET"}, {"url", world_.api_base() + "stream"}}, 1, "same"));
  auto newer = expect_json(fetch({{"method", "GET"}, {"url", world_.api_base() + "stream"}}, 2, "same"));
  ASSERT_TRUE(eventually([&] { return body_bytes(1).size() > 4096 && body_bytes(2).size() > 4096; }));
  // Aborting the identifier stops the newer stream only.
  EXPECT_EQ(expect_json(host_.call("api_abort", {{"id", "same"}})), Json());
  // Measured after the abort, so the growth of more than 16,384 bytes required next was written
  // after it.
  auto size_after_abort = body_bytes(1).size();
  ASSERT_TRUE(eventually([&] { return body_bytes(1).size() > size_after_abort + 4 * 4096; }))
      << "the older stream stopped";
  // Zero although the older stream is still running: the newer request took over the entry for
  // "same" and the abort removed it, so the older one can no longer be reached by identifier.
  EXPECT_EQ(registry_size(), 0u);
  (void)older;
  (void)newer;
}

}  // namespace
}  // namespace kestrin::cloud
