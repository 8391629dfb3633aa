// The log file stays within its size limit and records carry their target.
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "support/test_host.h"
#include "util/logging.h"

namespace kestrin::log {
namespace {

TEST(Logging, FileRecordsCarryTheTargetAndStayWithinTheLimit) {
  testing::TempHome home;
  auto file = home.path() / "logs" / "Kestrin.log";
  init(Console::Stderr, file);
  for (int i = 0; i < 2000; ++i) get("kestrin_desktop_lib::updater")->info("update check failed: attempt {}", i);
  // The checks below read the file from disk, so records still waiting to be written have to reach
  // it first.
  flush_all();
  ASSERT_TRUE(std::filesystem::exists(file));
  EXPECT_LE(std::filesystem::file_size(file), kMaxLogFileBytes);
  std::ifstream in(file);
  std::stringstream text;
  text << in.rdbuf();
  // The newest record is looked for, since holding the file to its limit may cost older ones.
  EXPECT_NE(text.str().find("[info] [kestrin_desktop_lib::updater] update check failed: attempt 1999"), std::string::npos);
  // Logging outlives this test, so it is set up again without a file before the folder of `home`
  // goes.
  init(Console::Stderr, std::nullopt);
}

}  // namespace
}  // namespace kestrin::log
