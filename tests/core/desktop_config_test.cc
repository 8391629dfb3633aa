// The page configuration as text: member order, and paths that are not UTF-8.
#include <gtest/gtest.h>

#include "core/desktop_config.h"

namespace kestrin::core {
namespace {

TEST(DesktopConfig, LibraryFolderBytesThatAreNotUtf8AreReplacedNotFatal) {
  auto config = build_desktop_config(config::Environment::Staging, "0.1.0", "/home/me\xff/data");
  config.library_dir = "/home/me\xff/data/local/library";  // as when the runtime is installed
  const auto text = config.to_compact_json();
  EXPECT_NE(text.find(R"("localRuns":{"libraryDir":"/home/me)"
                      "\xef\xbf\xbd"
                      R"(/data/local/library"}})"),
            std::string::npos)
      << text;
  EXPECT_TRUE(text.starts_with(R"({"environment":"staging","apiBaseUrl":)")) << text;

  config.library_dir.reset();
  EXPECT_TRUE(config.to_compact_json().ends_with(R"("localRuns":null})"));
}

}  // namespace
}  // namespace kestrin::core
