// A response body still streaming when its page goes away (a reload, or the window re-created by an
// environment switch) reaches no later page, and its transfer ends: the server sees the connection closed.
// Channel numbers start again at 1 on every page, so without this the new page's channel 1 would receive it.
#include <algorithm>
#include <chrono>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "cloud/install.h"
#include "cloud/test_world.h"
#include "support/test_host.h"

namespace kestrin::cloud {
namespace {

using core::Json;
using kestrin::testing::expect_json;
using kestrin::testing::TestHost;
using testing::TestWorld;

struct PageChange {
  const char* name;
  // Makes the page go away; returns the number of lines written before it had gone.
  std::function<std::size_t(TestHost&)> leave;
};

template <typename Predicate>
bool eventually(TestHost& host, Predicate done, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    host.run_pending();
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return false;
}

std::size_t channel_lines(const std::vector<Json>& lines, std::size_t from = 0) {
  std::size_t count = 0;
  for (std::size_t i = from; i < lines.size(); ++i) count += lines[i].contains("channel");
  return count;
}

TEST(PageGone, AStreamOfAPageThatIsGoneStopsAndReachesNoLaterPage) {
  const std::vector<PageChange> changes = {
      {"reload",
       [](TestHost& host) {
         host.shell().reload();
         return host.lines().size();
       }},
      {"environment switch",
       [](TestHost& host) -> std::size_t {
         EXPECT_EQ(expect_json(host.call("set_environment", {{"environment", "staging"}})), Json());
         auto is_destroyed = [](const Json& line) { return line.value("window", "") == "destroyed"; };
         EXPECT_TRUE(host.wait_for_line(is_destroyed));
         auto lines = host.lines();
         return std::find_if(lines.begin(), lines.end(), is_destroyed) - lines.begin();
       }},
  };
  auto& world = TestWorld::get();
  for (const auto& change : changes) {
    SCOPED_TRACE(change.name);
    TestHost host(kestrin::testing::TestHostOptions{.start = {.cloud = world.options()}});
    int cut_before = world.streams_cut();

    auto response =
        expect_json(host.call("api_fetch", {{"id", "body"},
                                            {"request", {{"method", "GET"}, {"url", world.api_base() + "stream"}}},
                                            {"onBody", "__CHANNEL__:1"}}));
    ASSERT_EQ(response["status"], 200);
    ASSERT_TRUE(eventually(host, [&] { return channel_lines(host.lines()) >= 3; })) << "the body did not stream";

    const std::size_t mark = change.leave(host);
    ASSERT_TRUE(eventually(host, [&] { return world.streams_cut() > cut_before; }))
        << "the transfer went on after its page had gone";
    auto* proxy = host.app().cloud->proxy.get();
    EXPECT_TRUE(eventually(host, [&] { return proxy->registry().size() == 0; }));
    // A little longer than the server's pace of one chunk per 10 ms.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    host.run_pending();
    EXPECT_EQ(channel_lines(host.lines(), mark), 0u) << "items reached the page that came after";
  }
}

}  // namespace
}  // namespace kestrin::cloud
