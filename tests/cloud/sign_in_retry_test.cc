// The token retry of api_fetch with the real sign-in service: a stored session, refreshes against the test
// identity provider on loopback, and the signed-out state when a new token does not help.
#include <map>
#include <thread>

#include <gtest/gtest.h>

#include "auth/install.h"
#include "auth/token_store.h"
#include "cloud/install.h"
#include "cloud/test_world.h"
#include "support/test_host.h"

namespace kestrin::cloud {
namespace {

using core::Json;
using core::Outcome;
using kestrin::testing::expect_json;
using testing::TestWorld;

// Session keys in memory instead of the desktop keyring.
class MemoryKeys final : public auth::KeyStore {
 public:
  std::expected<std::optional<std::vector<std::uint8_t>>, std::string> get(const std::string& account) override {
    std::scoped_lock guard(lock_);
    auto found = items_.find(account);
    if (found == items_.end()) return std::optional<std::vector<std::uint8_t>>();
    return std::optional(found->second);
  }
  std::expected<void, std::string> set(const std::string& account, std::span<const std::uint8_t> secret) override {
    std::scoped_lock guard(lock_);
    items_[account].assign(secret.begin(), secret.end());
    return {};
  }
  void remove(const std::string& account) override {
    std::scoped_lock guard(lock_);
    items_.erase(account);
  }

 private:
  std::mutex lock_;
  std::map<std::string, std::vector<std::uint8_t>> items_;
};

class SignInRetryTest : public ::testing::Test {
 protected:
  SignInRetryTest()
      : world_(TestWorld::get()),
        keys_(std::make_shared<MemoryKeys>()),
        host_(kestrin::testing::TestHostOptions{.before_setup = [this](const auto& home) {
          // A signed-in session of the selected environment whose access token the API no longer accepts.
          auth::TokenStore store(home.data_dir(), "production", keys_);
          store.save(auth::TokenSet{"T-stale", "R-1", std::nullopt, auth::now_ms() + 3'600'000, std::nullopt});
        },
        .start = {.auth = {.keys = keys_}, .cloud = world_.options()}}) {
    world_.clear_seen();
  }

  std::shared_ptr<Outcome> dispatch_fetch(int n, std::mutex& lock) {
    auto outcome = std::make_shared<Outcome>(core::reject("pending"));
    host_.host().dispatcher().dispatch(
        core::kMainWindowLabel, "api_fetch",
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
  std::shared_ptr<MemoryKeys> keys_;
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
    std::scoped_lock guard(lock);
    for (const auto& outcome : outcomes)
      if (!*outcome && outcome->error().value == "pending") return false;
    return true;
  };
  for (int i = 0; i < 5'000 && !all_answered(); ++i) {
    host_.run_pending();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ASSERT_TRUE(all_answered());
  for (const auto& outcome : outcomes) EXPECT_EQ(expect_json(*outcome)["status"], 200);
  EXPECT_EQ(world_.token_requests() - refreshes_before, 1);
  for (const auto& request : world_.seen()) {
    if (request.path == "/kestrin-api/auth" && request.header("authorization") != std::vector<std::string>{"Bearer T-fresh"}) {
      EXPECT_EQ(request.header("authorization"), std::vector<std::string>{"Bearer T-stale"});
    }
  }
  EXPECT_EQ(expect_json(host_.call("auth_state"))["status"], "signed-in");
}

TEST_F(SignInRetryTest, ATokenTheServiceStillRefusesSignsOutLocally) {
  world_.set_accepted_token("T-never");
  world_.set_issued_token("T-also-refused");
  auto response = expect_json(host_.call("api_fetch", {{"id", "x"},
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
  ASSERT_EQ(world_.seen().size(), 1u);
  EXPECT_TRUE(world_.seen()[0].header("authorization").empty());
}

}  // namespace
}  // namespace kestrin::cloud
