// A build without the runtime: the page is told nothing of local runs, and every open says why it fails.
#include <filesystem>

#include <gtest/gtest.h>

#include "fs/paths.h"
#include "support/test_host.h"

namespace kestrin::local_runtime {
namespace {

using core::Json;

TEST(MissingRuntime, OpenFailsAndThePageGetsNoLibraryFolder) {
  // The desktop program's folder, where this test runs, holds no runtime: not even a stand-in.
  ASSERT_FALSE(std::filesystem::exists(util::executable_path().value().parent_path() / "kestrin-runtime"));
  testing::TestHost host;
  EXPECT_EQ(host.host().state().config().to_json()["localRuns"], nullptr);
  for (const char* id : {"a", "a", "b"}) {
    EXPECT_EQ(testing::expect_rejection(host.call("local_runtime_open", {{"id", id}, {"onMessage", "__CHANNEL__:1"}})),
              Json("The local runtime is not installed with this build"));
  }
  EXPECT_EQ(testing::expect_rejection(host.call("local_runtime_send", {{"id", "a"}, {"line", R"({"t":"x"})"}})),
            Json("the local runtime is not running"));
}

}  // namespace
}  // namespace kestrin::local_runtime
