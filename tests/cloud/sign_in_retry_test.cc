// The token retry of api_fetch with the real sign-in service: a stored session, refreshes against the test
// identity provider on loopback, and the signed-out state when a new token does not help.
#include <gtest/gtest.h>

#include "auth/install.h"
#include "auth/token_store.h"
#include "cloud/install.h"
#include "cloud/test_world.h"
#include "support/memory_key_store.h"
#include "support/test_host.h"

namespace kestrin::cloud {
namespace {

using core::Json;
using core::Outcome;
using kestrin::testing::expect_json;
using testing::TestWorld;

// The world is one object for the whole process, so tokens, recorded requests and the token
// request counter carry over from test to test. Each test therefore sets both tokens itself, and
// the refresh count is compared with an earlier reading instead of with zero.
class SignInRetryTest : public ::testing::Test {
 protected:
  // Members are initialised in declaration order, and the host's options use both world_ and
  // keys_, so host_ has to stay the last member.
  SignInRetryTest()
      : world_(TestWorld::get()),
        keys_(std::make_shared<kestrin::testing::MemoryKeyStore>()),
        host_(kestrin::testing::TestHostOptions{
            .before_setup =
                [this](const auto& home) {
                  // A signed-in session of the selected environment whose access token the API no longer accepts.
                  auth::TokenStore store(home.data_dir(), "production", keys_);
                  // The expiry lies 3,600,000 ms, one hour, ahead, so by the clock the token is
                  // still good and only the 401 of the auth route shows that it is stale.
                  store.save(auth::TokenSet{"T-stale", "R-1", std::nullopt, auth::now_ms() + 3'600'000, std::nullopt});
                },
            .start = {.auth = {.keys = keys_}, .cloud = world_.options()}}) {
    // Forgets what the servers recorded before the test body, including requests of earlier tests.
    world_.clear_seen();
  }

  // The returned outcome starts as the rejection "pending", which marks a call without an answer,
  // and the callback overwrites it under the lock. The shared pointer keeps the outcome alive for
  // a late callback, but the lock is only borrowed and must outlive the callback.
  std::shared_ptr<Outcome> dispatch_fetch(int n, std::mutex& lock) {
    auto outcome = std::make_shared<Outcome>(core::reject("pending"));
    host_.host().dispatcher().dispatch(core::kMainWindowLabel, "api_fetch",
                                       {{"id", "r" + std::to_string(n)},
                                        {"request", {{"method", "GET"}, {"url", world_.api_base() + "auth"}}},
                                        {"onBody", "__CHANNEL__:" + std::to_string(n)}},
                                       std::nullopt, [outcome, &lock](Outcome result) {
                                         std::scoped_lock guard(lock);
                                         *outcome = std::move(result);
                                       });
    return outcome;
  }

  TestWorld& world_;
  std::shared_ptr<kestrin::testing::MemoryKeyStore> keys_;
  kestrin::testing::TestHost host_;
};

TEST_F(SignInRetryTest, ABurstOfRejectedRequestsCausesOneRefresh) {
  world_.set_accepted_token("T-fresh");
  world_.set_issued_token("T-fresh");
  int refreshes_before = world_.token_requests();
  constexpr int kBurst = 8;
  std::mutex lock;
  std::vector<std::shared_ptr<Outcome>> outcomes;
  for (int i = 1; i <= kBurst; ++i) outcomes.push_back(dispatch_fetch(i, lock));
  auto all_answered = [&] {
    // Callbacks may write from other threads, so the outcomes are read under the same lock.
    // error() is read only when the outcome holds no value.
    std::scoped_lock guard(lock);
    for (const auto& outcome : outcomes)
      if (!*outcome && outcome->error().value == "pending") return false;
    return true;
  };
  ASSERT_TRUE(kestrin::testing::eventually(all_answered, std::chrono::seconds(10), [&] { host_.run_pending(); }));
  for (const auto& outcome : outcomes) EXPECT_EQ(expect_json(*outcome)["status"], 200);
  EXPECT_EQ(world_.token_requests() - refreshes_before, 1);
  // A request that starts after the refresh may carry the new token at once, so both tokens are
  // accepted here, while a missing header or another token fails.
  for (const auto& request : world_.seen()) {
    if (request.path == "/kestrin-api/auth" &&
        request.header("authorization") != std::vector<std::string>{"Bearer T-fresh"}) {
      EXPECT_EQ(request.header("authorization"), std::vector<std::string>{"Bearer T-stale"});
    }
  }
  EXPECT_EQ(expect_json(host_.call("auth_state"))["status"], "signed-in");
}

// The issued token differs from the accepted one, so the first attempt and the retry after the
// refresh both get 401.
TEST_F(SignInRetryTest, ATokenTheServiceStillRefusesSignsOutLocally) {
  world_.set_accepted_token("T-never");
  world_.set_issued_token("T-also-refused");
  auto response =
      expect_json(host_.call("api_fetch", {{"id", "x"},
                                           {"request", {{"method", "GET"}, {"url", world_.api_base() + "auth"}}},
                                           {"onBody", "__CHANNEL__:1"}}));
  EXPECT_EQ(response["status"], 401);
  EXPECT_TRUE(host_.wait_for_line([](const Json& line) {
    return line.value("event", "") == "kestrin://auth-changed" && line["payload"] == Json{{"status", "signed-out"}};
  }));
  EXPECT_EQ(expect_json(host_.call("auth_state"))["status"], "signed-out");
  // Signed out, the next request goes without a token and changes nothing.
  world_.clear_seen();
  EXPECT_EQ(expect_json(host_.call("api_fetch", {{"id", "y"},
                                                 {"request", {{"method", "GET"}, {"url", world_.api_base() + "auth"}}},
                                                 {"onBody", "__CHANNEL__:2"}}))["status"],
            401);
  // The token endpoint is on the same recorded server, so a single entry rules out a refresh as
  // well as a retry.
  ASSERT_EQ(world_.seen().size(), 1u);
  EXPECT_TRUE(world_.seen()[0].header("authorization").empty());
}

}  // namespace
}  // namespace kestrin::cloud
