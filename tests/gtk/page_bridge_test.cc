// Flow control of the page bridge: each channel has its own window of pushed bytes the page has not yet run,
// sending never blocks, the page's acknowledgements release a channel's window, and a page that goes releases
// everything. The web view is replaced by a runner that records the push scripts, and the page's
// acknowledgements are given by the test.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <string>
#include <utility>
#include <vector>

#include <glib.h>
#include <gtest/gtest.h>

#include "gtk/page_bridge.h"

namespace kestrin::gtk {
namespace {

constexpr std::size_t kWindow = PageBridge::kChannelWindowBytes;
constexpr std::size_t kItemBytes = 256 * 1024;  // base64 makes each pushed item about 4/3 of this

struct Push {
  std::string script;
  std::uint64_t sequence;
};

class PageBridgeFlow : public ::testing::Test {
 protected:
  void SetUp() override {
    bridge_->attach_runner([this](const std::string& script, std::uint64_t sequence) {
      // The page acknowledges a push by the number the push names.
      EXPECT_NE(script.find("._deliver(null," + std::to_string(sequence) + ",["), std::string::npos);
      pushes_.push_back({script, sequence});
    });
    page_ = bridge_->current_page();
  }

  // Runs the main loop's queued work (the bridge's flushes) until none is left.
  static void run_main() {
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
  }

  bool send(std::uint64_t channel, std::uint64_t page = 0) {
    const std::vector<std::uint8_t> item(kItemBytes, 'x');
    return bridge_->send_bytes(page ? page : page_, channel, item);
  }

  // Sends items to `channel` until the bridge asks its producer to pause; the number of items sent.
  std::size_t fill(std::uint64_t channel, std::function<void()> on_room) {
    for (std::size_t sent = 1; sent < 1000; ++sent) {
      EXPECT_TRUE(send(channel));
      if (bridge_->pause_if_full(page_, channel, on_room)) return sent;
    }
    ADD_FAILURE() << "channel " << channel << " never filled its window";
    return 0;
  }

  // Acknowledges the pushes recorded so far that carry `channel_mark`, oldest first, while `go_on` holds.
  void acknowledge_while(const std::string& channel_mark, const std::function<bool()>& go_on) {
    for (auto& push : pushes_) {
      if (!go_on()) return;
      if (push.sequence == 0 || push.script.find(channel_mark) == std::string::npos) continue;
      bridge_->acknowledge(std::exchange(push.sequence, 0));
    }
  }

  std::shared_ptr<PageBridge> bridge_ = std::make_shared<PageBridge>();
  std::vector<Push> pushes_;
  std::uint64_t page_ = 0;
};

TEST_F(PageBridgeFlow, AChannelOverItsWindowPausesItsProducerOnlyAndResumesWhenThePageCatchesUp) {
  int resumed = 0;
  const std::size_t sent = fill(1, [&] { ++resumed; });
  EXPECT_GT(bridge_->outstanding(1), kWindow);
  EXPECT_LE(sent * kItemBytes, kWindow) << "the window counts the pushed text, not fewer bytes";

  // Another channel of the same page is not held by the full one, nor counted against its window.
  EXPECT_TRUE(send(2));
  EXPECT_FALSE(bridge_->pause_if_full(page_, 2, [] { ADD_FAILURE() << "channel 2 was never full"; }));

  run_main();
  ASSERT_FALSE(pushes_.empty());
  EXPECT_NE(pushes_.back().script.find("[1,2,\""), std::string::npos) << "channel 2's item was not pushed";
  EXPECT_EQ(resumed, 0) << "nothing has been run by the page yet";

  // The page runs channel 2's push: channel 1 stays paused.
  acknowledge_while("[1,2,\"", [] { return true; });
  EXPECT_EQ(resumed, 0);
  EXPECT_EQ(bridge_->outstanding(2), 0u);

  // The page runs channel 1's pushes one by one: its producer goes on once half the window is free, once.
  acknowledge_while("[1,1,\"", [&] { return bridge_->outstanding(1) > kWindow / 2; });
  EXPECT_LE(bridge_->outstanding(1), kWindow / 2);
  EXPECT_EQ(resumed, 1);
  acknowledge_while("[1,1,\"", [] { return true; });
  EXPECT_EQ(bridge_->outstanding(1), 0u);
  EXPECT_EQ(resumed, 1);
}

TEST_F(PageBridgeFlow, SendingNeverWaitsForThePageWhateverIsQueued) {
  // Four times the window of one channel, and more than all channels together once had, from a thread that is
  // not the main one (where senders used to wait), with nothing acknowledged and no main-loop turn taken.
  auto sender = std::async(std::launch::async, [this] {
    for (std::size_t i = 0; i < 4 * kWindow / kItemBytes; ++i)
      if (!send(1)) return false;
    return send(2);
  });
  ASSERT_EQ(sender.wait_for(std::chrono::seconds(20)), std::future_status::ready) << "a send waited for the page";
  EXPECT_TRUE(sender.get());
}

TEST_F(PageBridgeFlow, APageThatGoesReleasesEveryWindowAndItsPausedProducersFindItGone) {
  std::atomic<int> resumed = 0;
  fill(1, [&] { ++resumed; });
  fill(3, [&] { ++resumed; });
  run_main();
  const auto old_pushes = pushes_;

  bridge_->page_committed();  // a reload
  EXPECT_EQ(resumed, 2) << "paused producers of the page that went were not let go";
  EXPECT_FALSE(send(1)) << "a send to the page that went was taken";
  EXPECT_FALSE(bridge_->pause_if_full(page_, 1, [] { ADD_FAILURE() << "paused on a page that is gone"; }));

  // The new page's channel 1 starts with an empty window; a late acknowledgement of the page before is ignored.
  const std::uint64_t new_page = bridge_->current_page();
  EXPECT_TRUE(send(1, new_page));
  EXPECT_EQ(bridge_->outstanding(1), (kItemBytes + 2) / 3 * 4 + std::string("[1,1,\"\"]").size());
  for (const auto& push : old_pushes) bridge_->acknowledge(push.sequence);
  EXPECT_GT(bridge_->outstanding(1), 0u);
}

}  // namespace
}  // namespace kestrin::gtk
