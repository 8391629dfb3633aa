// The log file stays within its size limit and records carry their target.
#include <gtest/gtest.h>

#include "support/files.h"
#include "util/logging.h"

namespace kestrin::log {
namespace {

TEST(Logging, FileRecordsCarryTheTargetAndStayWithinTheLimit) {
  testing::TempDir dir;
  auto file = dir.path() / "logs" / "Kestrin.log";
  init(Console::Stderr, file);
  for (int i = 0; i < 2000; ++i) get("kestrin_desktop_lib::updater")->info("update check failed: attempt {}", i);
  flush_all();
  ASSERT_TRUE(std::filesystem::exists(file));
  EXPECT_LE(std::filesystem::file_size(file), kMaxLogFileBytes);
  EXPECT_NE(testing::read_file(file).find("[info] [kestrin_desktop_lib::updater] update check failed: attempt 1999"),
            std::string::npos);
  init(Console::Stderr, std::nullopt);
}

}  // namespace
}  // namespace kestrin::log
