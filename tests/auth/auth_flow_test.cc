// The sign-in flow, refresh and sign-out against an identity provider whose every answer the test chooses
// (cpp-httplib on loopback), with the session store on the real Secret Service.
#include <gtest/gtest.h>

#include <httplib.h>

#include <atomic>
#include <future>

#include "auth/auth_manager.h"
#include "auth/pkce.h"
#include "auth_test_support.h"
#include "core/host.h"
#include "support/eventually.h"
#include "url/base64.h"
#include "url/form_urlencoded.h"

namespace kestrin::auth {
namespace {

using namespace std::chrono_literals;
using testing::LogCapture;
using testing::TempDir;

// Joins three parts with dots: a fixed header, the claims in URL-safe base64, and the literal text
// sig in the place of a signature. Only the claims differ between tokens.
std::string id_token(std::string_view claims) {
  return "eyJhbGciOiJub25lIn0." + util::encode_url_safe(claims) + ".sig";
}

// An identity provider on 127.0.0.1 whose discovery document and token answers each test sets.
class StubProvider {
 public:
  // Handlers are registered before the port is bound and the thread starts, so no request can find
  // a route missing. They run on the server's threads and take lock_ before touching the fields
  // that tests set and read.
  StubProvider() {
    server_.Get("/.well-known/openid-configuration", [this](const httplib::Request&, httplib::Response& res) {
      std::scoped_lock guard(lock_);
      ++discovery_calls;
      res.status = discovery_status;
      // The default document is built per request because url() needs the port, which is known
      // only after binding.
      res.set_content(discovery_body ? *discovery_body : default_document(), "application/json");
    });
    server_.Post("/token", [this](const httplib::Request& req, httplib::Response& res) {
      // The answer is copied under the lock and called after it is released. A test's answer may
      // block on a promise, and holding lock_ meanwhile would stall token_calls() and the other
      // handlers.
      std::function<std::pair<int, std::string>(const httplib::Request&)> answer;
      {
        std::scoped_lock guard(lock_);
        token_forms.push_back(util::form_parse(req.body));
        token_content_types.push_back(req.get_header_value("content-type"));
        answer = token_answer;
      }
      auto [status, body] = answer ? answer(req) : std::pair<int, std::string>{500, ""};
      res.status = status;
      res.set_content(body, "application/json");
    });
    server_.Post("/revoke", [this](const httplib::Request& req, httplib::Response& res) {
      std::scoped_lock guard(lock_);
      revocations.push_back(util::form_parse(req.body));
      res.status = 200;
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    EXPECT_TRUE(testing::eventually([this] { return server_.is_running(); }, 10s)) << "the stub provider did not start";
  }
  ~StubProvider() {
    // stop() makes listen_after_bind() return; without it join() would wait forever.
    server_.stop();
    thread_.join();
  }

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // The discovery handler calls this with lock_ held, so it must not lock again: std::mutex is not
  // recursive. The authorization endpoint has a query of its own, which lets a test check that the
  // sign-in keeps it.
  std::string default_document() const {
    nlohmann::ordered_json document = {{"issuer", url()},
                                       {"authorization_endpoint", url() + "/authorize?tenant=t1"},
                                       {"token_endpoint", url() + "/token"}};
    if (with_revocation) document["revocation_endpoint"] = url() + "/revoke";
    return document.dump();
  }
  std::size_t token_calls() {
    std::scoped_lock guard(lock_);
    return token_forms.size();
  }

  std::mutex lock_;
  int discovery_status = 200;
  std::optional<std::string> discovery_body;
  bool with_revocation = true;
  std::function<std::pair<int, std::string>(const httplib::Request&)> token_answer;
  int discovery_calls = 0;
  std::vector<std::vector<util::FormPair>> token_forms;
  std::vector<std::string> token_content_types;
  std::vector<std::vector<util::FormPair>> revocations;

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
};

std::optional<std::string> form_value(const std::vector<util::FormPair>& form, std::string_view name) {
  for (const auto& [key, value] : form)
    if (key == name) return value;
  return std::nullopt;
}

// What the browser does once the authorization page opens: the query it sends to the redirect URI (the
// placeholder STATE stands for the request's state value), or nothing at all.
using BrowserScript = std::function<std::optional<std::string>(const std::string& state)>;

// A test arranges provider and browser, then asks manager() for an AuthManager wired to both. When
// the manager opens the authorization page, open_url records the address, takes redirect_uri and
// state from it and lets the browser script call the redirect URI from another thread. State
// changes arrive through notify. Both callbacks take lock_ for the members they share with the
// test.
class SignInFlow : public ::testing::Test {
 public:  // the case tables arrange the fixture through lambdas
  std::shared_ptr<io::EventLoop> loop_ = io::EventLoop::start().value();  // serves the managers' receivers
  void TearDown() override {
    // The visits are moved out under the lock and waited for without it. A future from std::async
    // blocks in its destructor, so the bounded wait comes first to report a visit that hangs.
    std::vector<std::future<void>> visits;
    {
      std::scoped_lock guard(lock_);
      visits.swap(visits_);
    }
    for (auto& visit : visits) EXPECT_TRUE(testing::ready_within(visit)) << "a browser visit never ended";
    // The key lives in the real Secret Service, which the temporary directory does not cover, so
    // the session is cleared here.
    store->clear();
  }

  // An empty URL selects the stub provider. Managers made in one test share the store, so a new
  // one sees the session the last one left, as after a restart.
  std::shared_ptr<AuthManager> manager(std::string identity_url = {}, std::chrono::milliseconds timeout = 20s) {
    AuthManager::Options options;
    options.identity_url = identity_url.empty() ? provider.url() : identity_url;
    options.store = store;
    util::HttpSettings settings = util::identity_settings();
    // Both limits are below the default 20-second sign-in timeout, so a single stuck request can
    // end before the sign-in itself times out.
    settings.connect_timeout = 5s;
    settings.total_timeout = 10s;
    options.http = std::make_shared<util::HttpClient>(settings);
    options.open_url = [this](const std::string& url) -> std::expected<void, std::string> {
      BrowserScript script;
      {
        // The address is recorded before the error is returned, so failed openings count too.
        // Script and error are read at this moment, which lets a test change them between sign-ins
        // of one manager.
        std::scoped_lock guard(lock_);
        opened.push_back(url);
        if (opener_error) return std::unexpected(*opener_error);
        script = browser;
      }
      auto parsed = util::Url::parse(url);
      std::string redirect_uri, state;
      for (auto& [name, value] : util::form_parse(parsed->query().value_or(""))) {
        if (name == "redirect_uri") redirect_uri = value;
        if (name == "state") state = value;
      }
      // The browser acts on its own thread, as a real one would.
      auto visit = std::async(std::launch::async, [script, redirect_uri, state] {
        auto query = script ? script(state) : std::nullopt;
        if (!query) return;
        auto target = util::Url::parse(redirect_uri);
        httplib::Client client("127.0.0.1", target->port_number().value_or(80));
        client.set_url_encode(false);  // the query is sent exactly as written
        client.Get(std::string(target->pathname()) + (query->empty() ? "" : "?" + *query));
      });
      std::scoped_lock guard(lock_);
      // The future has to be kept: dropping it would make open_url wait for the visit to finish,
      // since futures from std::async block when destroyed.
      visits_.push_back(std::move(visit));
      return {};
    };
    options.notify = [this](const AuthManager&, const AuthState& state) {
      std::scoped_lock guard(lock_);
      events.push_back(state);
    };
    options.sign_in_timeout = timeout;
    options.loop = loop_;
    return std::make_shared<AuthManager>(std::move(options));
  }
  std::vector<AuthState> recorded_events() {
    std::scoped_lock guard(lock_);
    return events;
  }
  std::size_t opened_count() {
    std::scoped_lock guard(lock_);
    return opened.size();
  }
  // A browser that returns the request's state with `extra` appended.
  static BrowserScript returning(std::string extra) {
    // With extra "&code=c" and state "abc" the query is "state=abc&code=c"; an empty extra gives a
    // redirect without a code.
    return [extra](const std::string& state) -> std::optional<std::string> { return "state=" + state + extra; };
  }
  void tokens_answer(int status, std::string body) {
    // Takes the provider's lock, so callers must not hold it. The same answer serves every token
    // request until it is replaced.
    std::scoped_lock guard(provider.lock_);
    provider.token_answer = [status, body](const httplib::Request&) { return std::pair{status, body}; };
  }

  StubProvider provider;
  TempDir dir;
  // Declared after dir, whose path it needs at construction. Tests that build a second TokenStore
  // repeat the directory, the name flow-test and the key store's app id, and so read what was
  // really written.
  std::shared_ptr<TokenStore> store =
      std::make_shared<TokenStore>(dir.path(), "flow-test", make_secret_service_key_store(core::kAppId));
  std::mutex lock_;
  std::vector<std::string> opened;
  std::optional<std::string> opener_error;
  BrowserScript browser;
  std::string identity;  // the manager's identity URL when not the stub's
  std::chrono::milliseconds timeout{20s};
  std::vector<AuthState> events;
  std::vector<std::future<void>> visits_;
};

TEST_F(SignInFlow, SuccessSavesTheTokensAndAnnouncesTheUser) {
  browser = returning("&code=the-code");
  // The answer leaves out expires_in and adds an unknown member: the first must fall back to an
  // hour, the second must not make the answer fail.
  tokens_answer(200,
                nlohmann::ordered_json{{"access_token", "A1"},
                                       {"refresh_token", "R1"},
                                       {"id_token", id_token(R"({"sub":"u1","name":"Ada","email":"ada@example.com"})")},
                                       {"scope", "openid"},
                                       {"unknown", {1, 2}}}
                    .dump());
  // Clock readings on both sides of the sign-in bound the expiry: it must lie between before plus
  // 3,600,000 ms and the later reading plus the same.
  auto before = now_ms();
  auto signed_in = manager()->sign_in();
  ASSERT_EQ(signed_in.status, AuthState::Status::SignedIn) << signed_in.message;
  EXPECT_EQ(signed_in.user, (AuthUser{"u1", "Ada", "ada@example.com"}));
  // No expires_in: one hour.
  EXPECT_GE(signed_in.expires_at, before + 3'600'000);
  EXPECT_LE(signed_in.expires_at, now_ms() + 3'600'000);

  // A new TokenStore has nothing in memory, so this load proves the tokens reached the disk and
  // can be decrypted.
  auto saved = TokenStore(dir.path(), "flow-test", make_secret_service_key_store(core::kAppId)).load();
  ASSERT_TRUE(saved);
  EXPECT_TRUE(saved->access_token == "A1" && saved->refresh_token == "R1" && saved->scope == "openid");
  EXPECT_EQ(recorded_events(), (std::vector<AuthState>{AuthState::signing_in(), signed_in}));

  // The authorization request and the code exchange.
  auto url = util::Url::parse(opened.at(0));
  ASSERT_TRUE(url);
  EXPECT_EQ(url->pathname(), "/authorize");
  auto query = util::form_parse(url->query().value_or(""));
  std::vector<std::string> names;
  for (const auto& [name, value] : query) names.push_back(name);
  // tenant comes from the endpoint's own query and stays ahead of the added parameters.
  EXPECT_EQ(names, (std::vector<std::string>{"tenant", "client_id", "response_type", "redirect_uri", "scope", "state",
                                             "code_challenge", "code_challenge_method"}));
  EXPECT_EQ(form_value(query, "client_id"), "kestrin-desktop");
  EXPECT_EQ(form_value(query, "scope"), "openid profile email offline_access pellaton.api");
  EXPECT_EQ(form_value(query, "code_challenge_method"), "S256");
  EXPECT_EQ(form_value(query, "state")->size(), 32u);
  auto redirect_uri = *form_value(query, "redirect_uri");
  EXPECT_TRUE(redirect_uri.starts_with("http://127.0.0.1:") && redirect_uri.ends_with("/callback")) << redirect_uri;

  ASSERT_EQ(provider.token_forms.size(), 1u);
  const auto& form = provider.token_forms[0];
  std::vector<std::string> fields;
  for (const auto& [name, value] : form) fields.push_back(name);
  EXPECT_EQ(fields, (std::vector<std::string>{"grant_type", "code", "redirect_uri", "client_id", "code_verifier"}));
  EXPECT_EQ(form_value(form, "grant_type"), "authorization_code");
  EXPECT_EQ(form_value(form, "code"), "the-code");
  EXPECT_EQ(form_value(form, "redirect_uri"), redirect_uri);
  // The challenge travels through the browser and the verifier only in the token request; deriving
  // one from the other shows that they belong to the same sign-in.
  EXPECT_EQ(pkce_challenge(*form_value(form, "code_verifier")), *form_value(query, "code_challenge"));
  EXPECT_EQ(provider.token_content_types[0], "application/x-www-form-urlencoded");
}

TEST_F(SignInFlow, FailuresEndInTheErrorStateAndLeaveTheStoredSessionAlone) {
  struct Case {
    const char* name;
    std::function<void(SignInFlow&)> arrange;
    std::string message;  // exact, or a prefix when it ends with ": "
    std::size_t token_calls;
  };
  const std::string closed_port = "http://127.0.0.1:1";
  // The cases follow the flow from discovery over the browser to the code exchange. token_calls is
  // 0 until the stub's token endpoint is reached. Where a redirect carries both an error and a
  // code, the error decides, and a description is preferred to the bare error code.
  const Case cases[] = {
      {"discovery unreachable", [&](SignInFlow& t) { t.identity = closed_port; },
       "Identity provider discovery failed: ", 0},
      {"discovery status", [](SignInFlow& t) { t.provider.discovery_status = 503; },
       "Identity provider discovery failed (503)", 0},
      {"discovery not json", [](SignInFlow& t) { t.provider.discovery_body = "<html>"; },
       "Identity provider discovery document is missing endpoints", 0},
      {"discovery without token endpoint",
       [](SignInFlow& t) { t.provider.discovery_body = R"({"authorization_endpoint":"http://127.0.0.1:1/a"})"; },
       "Identity provider discovery document is missing endpoints", 0},
      {"authorization endpoint not a url",
       [](SignInFlow& t) {
         // Both endpoints are present, so the document passes; the failure comes from parsing the
         // authorization endpoint, and the expected text is taken from the same parser.
         t.provider.discovery_body = R"({"authorization_endpoint":"/relative","token_endpoint":"http://x/t"})";
       },
       std::string(util::Url::parse("/relative").error().message()), 0},
      {"no browser", [](SignInFlow& t) { t.opener_error = "no default browser"; }, "no default browser", 0},
      {"no redirect in time", [](SignInFlow& t) { t.timeout = 300ms; }, "Sign-in timed out", 0},
      {"error redirect", [](SignInFlow& t) { t.browser = returning("&error=access_denied&code=c"); }, "access_denied",
       0},
      {"error redirect with description",
       [](SignInFlow& t) { t.browser = returning("&error=access_denied&error_description=User+said+no"); },
       "User said no", 0},
      {"state mismatch",
       [](SignInFlow& t) {
         t.browser = [](const std::string&) { return std::optional<std::string>("state=forged&code=c"); };
       },
       "Sign-in response did not match this request", 0},
      {"state missing",
       [](SignInFlow& t) { t.browser = [](const std::string&) { return std::optional<std::string>("code=c"); }; },
       "Sign-in response did not match this request", 0},
      {"no code", [](SignInFlow& t) { t.browser = returning(""); }, "Sign-in response had no authorization code", 0},
      {"token endpoint unreachable",
       [&](SignInFlow& t) {
         t.browser = returning("&code=c");
         // Only the token endpoint is out of reach. The address ending in /a is never fetched,
         // since the scripted browser just reads its query, and the stub counts no token call.
         t.provider.discovery_body = R"({"authorization_endpoint":")" + t.provider.url() +
                                     R"(/a","token_endpoint":"http://127.0.0.1:1/token"})";
       },
       "Token request failed: ", 0},
      {"token refused with description",
       [](SignInFlow& t) {
         t.browser = returning("&code=c");
         t.tokens_answer(400, R"({"error":"invalid_grant","error_description":"Code expired"})");
       },
       "Code expired", 1},
      {"token refused with error only",
       [](SignInFlow& t) {
         t.browser = returning("&code=c");
         t.tokens_answer(400, R"({"error":"invalid_grant"})");
       },
       "invalid_grant", 1},
      {"token server error",
       [](SignInFlow& t) {
         t.browser = returning("&code=c");
         t.tokens_answer(502, "bad gateway");
       },
       "Token request failed (502)", 1},
      {"token 200 without access token",
       [](SignInFlow& t) {
         t.browser = returning("&code=c");
         t.tokens_answer(200, R"({"token_type":"Bearer"})");
       },
       "Token request failed (200)", 1},
      {"token expires_in as text",
       [](SignInFlow& t) {
         t.browser = returning("&code=c");
         // The number arrives as a string and is refused, not converted, even though the access
         // token is present.
         t.tokens_answer(200, R"({"access_token":"A","expires_in":"3600"})");
       },
       "Token request failed (200)", 1},
      {"token member repeated",
       [](SignInFlow& t) {
         t.browser = returning("&code=c");
         // A repeated member fails the whole answer instead of letting the first or last value
         // win.
         t.tokens_answer(200, R"({"access_token":"A","access_token":"B"})");
       },
       "Token request failed (200)", 1},
  };
  const TokenSet previous{"kept", "kept-refresh", std::nullopt, now_ms() + 3'600'000, std::nullopt};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    store->save(previous);
    {
      // The stub serves all cases, so what one changed is reset before the next arranges its own
      // fault.
      std::scoped_lock guard(provider.lock_);
      provider.discovery_status = 200;
      provider.discovery_body.reset();
      provider.token_forms.clear();
      provider.token_answer = nullptr;
    }
    identity.clear();
    timeout = 20s;
    opener_error.reset();
    browser = nullptr;
    c.arrange(*this);
    auto auth = manager(identity, timeout);
    {
      std::scoped_lock guard(lock_);
      events.clear();
    }
    // The capture starts before the sign-in, which must log exactly one line with the same message
    // that the caller gets.
    LogCapture auth_log("kestrin_desktop_lib::auth");
    auto ended = auth->sign_in();
    EXPECT_EQ(ended.status, AuthState::Status::Error);
    EXPECT_EQ(auth_log.messages(), std::vector<std::string>{"sign-in failed: " + ended.message});
    if (c.message.ends_with(": ")) {
      // A prefix must be followed by some detail, so the bare prefix fails too.
      EXPECT_TRUE(ended.message.starts_with(c.message) && ended.message.size() > c.message.size()) << ended.message;
    } else {
      EXPECT_EQ(ended.message, c.message);
    }
    EXPECT_EQ(provider.token_calls(), c.token_calls);
    EXPECT_EQ(recorded_events(), (std::vector<AuthState>{AuthState::signing_in(), ended}));
    EXPECT_EQ(auth->load_session(), previous);
    EXPECT_EQ(TokenStore(dir.path(), "flow-test", make_secret_service_key_store(core::kAppId)).load(), previous);
    std::vector<std::future<void>> visits;
    {
      std::scoped_lock guard(lock_);
      visits.swap(visits_);
    }
    for (auto& visit : visits) EXPECT_TRUE(testing::ready_within(visit)) << "a browser visit never ended";
  }
}

TEST_F(SignInFlow, DiscoveryUrlAndCaching) {
  provider.discovery_status = 500;
  browser = returning("&code=c");
  tokens_answer(200, R"({"access_token":"A","expires_in":60})");
  // The extra slashes must be dropped before the discovery path is added. The stub routes the
  // exact path, so a wrong address would give 404 and not the 500 expected below.
  auto auth = manager(provider.url() + "///");
  EXPECT_EQ(auth->sign_in().message, "Identity provider discovery failed (500)");
  provider.discovery_status = 200;
  EXPECT_EQ(auth->sign_in().status, AuthState::Status::SignedIn);  // the failure was not kept
  EXPECT_EQ(auth->sign_in().status, AuthState::Status::SignedIn);
  // Three sign-ins make two requests: the failed one and the first good one, whose document the
  // third sign-in reuses.
  EXPECT_EQ(provider.discovery_calls, 2);  // the success was
}

TEST_F(SignInFlow, ConcurrentSignInsShareOneFlow) {
  std::promise<void> release;
  auto released = release.get_future().share();
  browser = [released](const std::string& state) -> std::optional<std::string> {
    EXPECT_TRUE(testing::ready_within(released));
    return "state=" + state + "&code=c";
  };
  tokens_answer(200, R"({"access_token":"A","expires_in":600})");
  auto auth = manager();
  auto first = std::async(std::launch::async, [&] { return auth->sign_in(); });
  // The second call must find a flow already running, or the test would not show that it joins.
  EXPECT_TRUE(testing::eventually([&] { return auth->state().status == AuthState::Status::SigningIn; }, 10s));
  auto second = std::async(std::launch::async, [&] { return auth->sign_in(); });
  // Time for the second call to join the running flow; nothing outside the manager shows when it has.
  std::this_thread::sleep_for(100ms);
  release.set_value();
  ASSERT_TRUE(testing::ready_within(first) && testing::ready_within(second));
  auto a = first.get();
  auto b = second.get();
  EXPECT_EQ(a.status, AuthState::Status::SignedIn);
  EXPECT_EQ(a, b);
  EXPECT_EQ(opened_count(), 1u);
  EXPECT_EQ(provider.token_calls(), 1u);
}

TEST_F(SignInFlow, SignOutCancelsARunningSignInAndRevokes) {
  // The session is saved before the manager is built because the manager takes its first state
  // from the store.
  store->save(TokenSet{"old", "old-refresh", std::nullopt, now_ms() + 3'600'000, std::nullopt});
  auto auth = manager();
  ASSERT_EQ(auth->state().status, AuthState::Status::SignedIn);
  auto flow = std::async(std::launch::async, [&] { return auth->sign_in(); });
  // No browser script is set, so once the page is open the flow can only wait; the sign-out then
  // meets it in that wait.
  EXPECT_TRUE(testing::eventually([&] { return opened_count() > 0; }, 10s));
  auth->sign_out();
  ASSERT_TRUE(testing::ready_within(flow));
  // A cancelled flow reports signed-out and not an error.
  EXPECT_EQ(flow.get(), AuthState::signed_out());
  EXPECT_EQ(auth->load_session(), std::nullopt);
  ASSERT_EQ(provider.revocations.size(), 1u);
  EXPECT_EQ(provider.revocations[0],
            (std::vector<util::FormPair>{
                {"token", "old-refresh"}, {"token_type_hint", "refresh_token"}, {"client_id", "kestrin-desktop"}}));
  EXPECT_EQ(recorded_events().back(), AuthState::signed_out());
}

TEST_F(SignInFlow, SignOutDuringTheCodeExchangeWins) {
  std::promise<void> exchanging;
  std::promise<void> release;
  auto released = release.get_future().share();
  {
    std::scoped_lock guard(provider.lock_);
    provider.token_answer = [&exchanging, released](const httplib::Request&) {
      exchanging.set_value();
      EXPECT_TRUE(testing::ready_within(released));
      return std::pair<int, std::string>{200, R"({"access_token":"too-late","refresh_token":"R"})"};
    };
  }
  browser = returning("&code=c");
  auto auth = manager();
  auto flow = std::async(std::launch::async, [&] { return auth->sign_in(); });
  // From here on the provider has the code and the answer is pending. sign_out() must return
  // without waiting for it, as release is set only afterwards.
  ASSERT_TRUE(testing::ready_within(exchanging.get_future()));
  auth->sign_out();
  release.set_value();
  ASSERT_TRUE(testing::ready_within(flow));
  EXPECT_EQ(flow.get(), AuthState::signed_out());
  EXPECT_EQ(auth->load_session(), std::nullopt);
  EXPECT_EQ(TokenStore(dir.path(), "flow-test", make_secret_service_key_store(core::kAppId)).load(), std::nullopt);
  // The tokens issued for nobody are revoked, as a sign-out revokes a stored session's.
  std::scoped_lock guard(provider.lock_);
  EXPECT_EQ(provider.revocations,
            (std::vector<std::vector<util::FormPair>>{
                {{"token", "R"}, {"token_type_hint", "refresh_token"}, {"client_id", "kestrin-desktop"}}}));
}

TEST_F(SignInFlow, SignOutWithoutRevocationEndpointOrRefreshTokenSendsNothing) {
  provider.with_revocation = false;
  store->save(TokenSet{"a", "r", std::nullopt, now_ms() + 60'000, std::nullopt});
  // A new manager reads discovery afresh, so changing with_revocation between the two halves takes
  // effect. The first half has a refresh token but no endpoint, the second an endpoint but no
  // refresh token.
  manager()->sign_out();
  store->save(TokenSet{"a", std::nullopt, std::nullopt, now_ms() + 60'000, std::nullopt});
  provider.with_revocation = true;
  manager()->sign_out();
  EXPECT_TRUE(provider.revocations.empty());
  EXPECT_EQ(store->load(), std::nullopt);
}

TEST_F(SignInFlow, TimeoutWhileSignedInKeepsServingTheStoredToken) {
  store->save(TokenSet{"stored", std::nullopt, std::nullopt, now_ms() + 3'600'000, std::nullopt});
  auto auth = manager({}, 200ms);
  EXPECT_EQ(auth->sign_in(), AuthState::error("Sign-in timed out"));
  // The state is an error now, yet the token is still handed out because the stored session was
  // not touched.
  EXPECT_EQ(auth->current_access_token(), std::optional<std::string>("stored"));
}

TEST_F(SignInFlow, InitialStateFollowsTheStoredSession) {
  struct Case {
    std::optional<std::string> refresh_token;
    std::int64_t expires_in_ms;
    AuthState::Status expected;
  };
  // An expired session with a refresh token counts as signed in, since it can be renewed; without
  // one the expiry alone decides.
  const Case cases[] = {{"r", -10'000, AuthState::Status::SignedIn},
                        {std::nullopt, 10'000, AuthState::Status::SignedIn},
                        {std::nullopt, -10'000, AuthState::Status::SignedOut}};
  for (const auto& c : cases) {
    // The sum is done in signed arithmetic so that a negative offset such as -10,000 gives a time
    // in the past.
    store->save(TokenSet{"a", c.refresh_token, std::nullopt,
                         static_cast<std::uint64_t>(static_cast<std::int64_t>(now_ms()) + c.expires_in_ms),
                         std::nullopt});
    EXPECT_EQ(manager()->state().status, c.expected);
  }
  store->clear();
  EXPECT_EQ(manager()->state().status, AuthState::Status::SignedOut);
  EXPECT_TRUE(recorded_events().empty());
}

class Refresh : public SignInFlow {};

TEST_F(Refresh, AccessTokenNearExpiryIsRefreshedFirst) {
  const std::string claims = id_token(R"({"sub":"u1"})");
  // Thirty seconds of life left is near enough to expiry to trigger a refresh, although the old
  // token is still valid.
  store->save(TokenSet{"old", "R", claims, now_ms() + 30'000, "openid"});
  tokens_answer(200, R"({"access_token":"new","expires_in":3600})");
  auto auth = manager();
  EXPECT_EQ(auth->current_access_token(), std::optional<std::string>("new"));
  ASSERT_EQ(provider.token_forms.size(), 1u);
  EXPECT_EQ(provider.token_forms[0],
            (std::vector<util::FormPair>{
                {"grant_type", "refresh_token"}, {"refresh_token", "R"}, {"client_id", "kestrin-desktop"}}));
  auto saved = store->load();
  ASSERT_TRUE(saved);
  // Missing refresh and ID tokens are kept from the old session.
  EXPECT_TRUE(saved->access_token == "new" && saved->refresh_token == "R" && saved->id_token == claims);
  // Unlike those two, a missing scope is not carried over.
  EXPECT_EQ(saved->scope, std::nullopt);
  auto announced = recorded_events();
  ASSERT_EQ(announced.size(), 1u);
  EXPECT_EQ(announced[0].status, AuthState::Status::SignedIn);
  EXPECT_EQ(announced[0].expires_at, saved->expires_at);
  // Fresh enough now: no second request.
  EXPECT_EQ(auth->current_access_token(), std::optional<std::string>("new"));
  EXPECT_EQ(provider.token_calls(), 1u);
}

TEST_F(Refresh, WithoutRefreshTokenTheTokenServesUntilItExpires) {
  store->save(TokenSet{"short", std::nullopt, std::nullopt, now_ms() + 30'000, std::nullopt});
  EXPECT_EQ(manager()->current_access_token(), std::optional<std::string>("short"));
  // One millisecond past expiry is enough to refuse the token, and with no refresh token nothing
  // is sent to the provider.
  store->save(TokenSet{"gone", std::nullopt, std::nullopt, now_ms() - 1, std::nullopt});
  EXPECT_EQ(manager()->current_access_token(), std::nullopt);
  EXPECT_EQ(provider.token_calls(), 0u);
}

TEST_F(Refresh, RejectedGrantSignsOutOtherFailuresKeepTheSession) {
  struct Case {
    const char* name;
    std::function<void(Refresh&)> arrange;
    bool signs_out;
  };
  // Only the two errors that reject the grant or the client end the session. A failure that may
  // pass, such as a 500 or a lost connection, must leave it in place for a later try.
  const Case cases[] = {
      {"invalid_grant", [](Refresh& t) { t.tokens_answer(400, R"({"error":"invalid_grant"})"); }, true},
      {"invalid_client", [](Refresh& t) { t.tokens_answer(401, R"({"error":"invalid_client"})"); }, true},
      {"other error", [](Refresh& t) { t.tokens_answer(400, R"({"error":"temporarily_unavailable"})"); }, false},
      {"server error", [](Refresh& t) { t.tokens_answer(500, ""); }, false},
      {"network",
       [](Refresh& t) {
         t.provider.discovery_body =
             R"({"authorization_endpoint":"http://a/","token_endpoint":"http://127.0.0.1:1/t"})";
       },
       false},
      {"discovery failure", [](Refresh& t) { t.provider.discovery_status = 404; }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // token_answer is not reset: cases that reach the token endpoint set their own, and the last
    // two fail before it.
    provider.discovery_status = 200;
    provider.discovery_body.reset();
    // The session has an hour left, yet refresh() asks the provider, because the caller names the
    // stored token as the stale one.
    const TokenSet session{"stale", "R", std::nullopt, now_ms() + 3'600'000, std::nullopt};
    store->save(session);
    c.arrange(*this);
    auto auth = manager();
    {
      std::scoped_lock guard(lock_);
      events.clear();
    }
    // The result is empty in all cases; store and state below tell them apart.
    EXPECT_EQ(auth->refresh("stale"), std::nullopt);
    if (c.signs_out) {
      EXPECT_EQ(store->load(), std::nullopt);
      EXPECT_EQ(auth->state(), AuthState::signed_out());
      EXPECT_EQ(recorded_events(), std::vector<AuthState>{AuthState::signed_out()});
    } else {
      EXPECT_EQ(store->load(), session);
      EXPECT_EQ(auth->state().status, AuthState::Status::SignedIn);
      EXPECT_TRUE(recorded_events().empty());
    }
  }
}

TEST_F(Refresh, CallersHoldingTheSameStaleTokenShareOneRefresh) {
  store->save(TokenSet{"stale", "R", std::nullopt, now_ms() + 3'600'000, std::nullopt});
  std::atomic<int> served = 0;
  {
    std::scoped_lock guard(provider.lock_);
    provider.token_answer = [&served](const httplib::Request&) {
      // The delay gives the other callers time to arrive during the first request. A second
      // request would answer fresh-2, so the name of the token shows which request served it.
      std::this_thread::sleep_for(50ms);
      return std::pair<int, std::string>{200, R"({"access_token":"fresh-)" + std::to_string(++served) + R"("})"};
    };
  }
  auto auth = manager();
  std::vector<std::future<std::optional<TokenSet>>> callers;
  for (int i = 0; i < 6; ++i) callers.push_back(std::async(std::launch::async, [&] { return auth->refresh("stale"); }));
  for (auto& caller : callers) {
    ASSERT_TRUE(testing::ready_within(caller));
    auto tokens = caller.get();
    ASSERT_TRUE(tokens);
    EXPECT_EQ(tokens->access_token, "fresh-1");
  }
  EXPECT_EQ(served.load(), 1);
}

TEST_F(Refresh, RefreshFinishingAfterSignOutDoesNotRestoreTheSession) {
  store->save(TokenSet{"stale", "R", std::nullopt, now_ms() + 3'600'000, std::nullopt});
  std::promise<void> answered;
  std::promise<void> release;
  auto released = release.get_future().share();
  {
    std::scoped_lock guard(provider.lock_);
    provider.token_answer = [&answered, released](const httplib::Request&) {
      answered.set_value();
      EXPECT_TRUE(testing::ready_within(released));
      return std::pair<int, std::string>{200, R"({"access_token":"late"})"};
    };
  }
  auto auth = manager();
  auto refresh = std::async(std::launch::async, [&] { return auth->refresh("stale"); });
  ASSERT_TRUE(testing::ready_within(answered.get_future()));
  // The refresh is waiting on the provider here. Signing out must win: the answer released next
  // may neither be returned nor saved.
  auth->sign_out_local();
  release.set_value();
  ASSERT_TRUE(testing::ready_within(refresh));
  EXPECT_EQ(refresh.get(), std::nullopt);
  EXPECT_EQ(store->load(), std::nullopt);
  EXPECT_EQ(auth->state(), AuthState::signed_out());
}

}  // namespace
}  // namespace kestrin::auth
