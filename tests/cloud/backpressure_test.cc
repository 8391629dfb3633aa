// A response body the page takes slowly holds only its own transfer: once its channel is over its window the
// transfer pauses (the connection is not read), other requests and error reports go on meanwhile, and it
// resumes when the page has caught up, with every byte in order. A page that goes while the transfer is
// paused ends it. The headless shell stands in for the page, acknowledging what the test says it has run.
#include <chrono>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "cloud/install.h"
#include "cloud/test_world.h"
#include "support/test_host.h"
#include "url/base64.h"

namespace kestrin::cloud {
namespace {

using core::Json;
using kestrin::testing::expect_json;
using kestrin::testing::TestHost;
using testing::TestWorld;

constexpr std::size_t kWindow = 256 * 1024;
constexpr std::size_t kLargestChunk = 256 * 1024;          // the proxy's receive buffer
constexpr std::size_t kPatternSize = 3 * 1024 * 1024 + 5;  // "/kestrin-api/bytes"

class Backpressure : public ::testing::Test {
 protected:
  Backpressure()
      : world_(TestWorld::get()), host_(kestrin::testing::TestHostOptions{.start = {.cloud = world_.options()}}) {
    host_.shell().hold_channel_items(kWindow);
  }

  Json fetch(const std::string& path, int channel) {
    return expect_json(host_.call("api_fetch", {{"id", "r" + std::to_string(channel)},
                                                {"request", {{"method", "GET"}, {"url", world_.api_base() + path}}},
                                                {"onBody", "__CHANNEL__:" + std::to_string(channel)}}));
  }

  // What a channel has carried so far: its bytes, and its final JSON item when it has one.
  struct Carried {
    std::string bytes;
    Json final;
  };
  Carried carried(int channel) {
    host_.run_pending();
    Carried out;
    for (const auto& line : host_.lines()) {
      if (line.value("channel", -1) != channel) continue;
      if (line.contains("json"))
        out.final = line["json"];
      else
        out.bytes += *util::decode_standard(line["bytes"].get<std::string>());
    }
    return out;
  }

  bool eventually(const std::function<bool()>& done) {
    return kestrin::testing::eventually(done, std::chrono::seconds(20), [this] { host_.run_pending(); });
  }

  TestWorld& world_;
  TestHost host_;
};

TEST_F(Backpressure, ABodyThePageIsBehindOnPausesWhileOtherRequestsAndReportsGoOn) {
  ASSERT_EQ(fetch("bytes", 1)["status"], 200);
  ASSERT_TRUE(eventually([&] { return carried(1).bytes.size() > kWindow; })) << "the body did not stream";

  // The page runs nothing of channel 1. A request and an error report made now are answered in full.
  ASSERT_EQ(fetch("echo", 2)["status"], 200);
  ASSERT_TRUE(eventually([&] { return !carried(2).final.is_null(); }));
  EXPECT_EQ(carried(2).bytes, "echo");
  EXPECT_EQ(carried(2).final, (Json{{"type", "end"}}));
  const std::string envelope = R"({"dsn":"https://key@o1.ingest.sentry.example/42"})";
  EXPECT_EQ(expect_json(host_.call("sentry_envelope", {{"body", util::encode_standard(envelope)}})), 200);

  // Meanwhile channel 1 got no more than its window and the chunk that crossed it.
  EXPECT_LE(carried(1).bytes.size(), kWindow + kLargestChunk);
  EXPECT_TRUE(carried(1).final.is_null());

  // The page catches up, chunk by chunk: the rest follows, in order, and the body ends.
  std::size_t acknowledged = 0;
  ASSERT_TRUE(eventually([&] {
    const Carried now = carried(1);
    host_.shell().acknowledge(1, now.bytes.size() - acknowledged);
    acknowledged = now.bytes.size();
    return !now.final.is_null();
  }));
  const Carried whole = carried(1);
  EXPECT_EQ(whole.final, (Json{{"type", "end"}}));
  ASSERT_EQ(whole.bytes.size(), kPatternSize);
  for (std::size_t i = 0; i < whole.bytes.size(); ++i)
    ASSERT_EQ(static_cast<unsigned char>(whole.bytes[i]), i * 7 % 256) << "at byte " << i;
}

TEST_F(Backpressure, APageThatGoesEndsTheTransfersItHeld) {
  const int cut_before = world_.streams_cut();
  ASSERT_EQ(fetch("stream", 1)["status"], 200);
  // The stream's 4 KiB chunks come every 10 ms; the page runs none of them.
  ASSERT_TRUE(eventually([&] { return carried(1).bytes.size() > kWindow; }));
  const std::size_t held = carried(1).bytes.size();

  host_.shell().reload();
  EXPECT_TRUE(eventually([&] { return world_.streams_cut() > cut_before; })) << "the held transfer went on";
  auto* proxy = host_.app().cloud->proxy.get();
  EXPECT_TRUE(eventually([&] { return proxy->registry().size() == 0; }));
  EXPECT_EQ(carried(1).bytes.size(), held);
  EXPECT_TRUE(carried(1).final.is_null()) << "a page that went got an end";
}

}  // namespace
}  // namespace kestrin::cloud
