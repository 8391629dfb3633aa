// Names of saved downloads: what the page suggests becomes one plain file name, and a name already taken in
// the folder gets a number instead of replacing the file there.
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "gtk/downloads.h"
#include "support/files.h"

namespace kestrin::gtk {
namespace {

namespace fs = std::filesystem;

TEST(DownloadNames, SuggestedNamesBecomeOnePlainFileName) {
  const std::string long_name = std::string(300, 'a') + ".txt";
  const std::string accented = std::string(253, 'x') + "\xC3\xA9\xC3\xA9";  // "éé" crosses the 255-byte limit
  struct Case {
    std::string suggested, expected;
  } cases[] = {
      {"report.pdf", "report.pdf"},
      {"../../.bashrc", ".bashrc"},
      {"folder/inner/name.txt", "name.txt"},
      {"..", "download"},
      {"", "download"},
      {"   ", "download"},
      {"tab\there\nnewline", "tab_here_newline"},
      {"bad\xFF.bin", "bad\xEF\xBF\xBD.bin"},
      {"trailing dots...", "trailing dots"},
      {long_name, std::string(251, 'a') + ".txt"},
      {accented, std::string(253, 'x') + "\xC3\xA9"},
  };
  for (const auto& [suggested, expected] : cases) EXPECT_EQ(safe_file_name(suggested), expected) << suggested;
}

TEST(DownloadNames, TakenNamesGetTheNextNumberAndNothingIsReplaced) {
  testing::TempDir dir;
  const fs::path folder = dir.path() / "Downloads" / "nested";  // made on the first save
  std::ofstream(dir.path() / "placeholder");

  struct Case {
    std::string name;
    std::vector<std::string> expected;  // the names of three saves in a row
  } cases[] = {
      {"picture.png", {"picture.png", "picture (1).png", "picture (2).png"}},
      {"archive.tar.gz", {"archive.tar.gz", "archive.tar (1).gz", "archive.tar (2).gz"}},
      {".profile", {".profile", ".profile (1)", ".profile (2)"}},
      {"README", {"README", "README (1)", "README (2)"}},
  };
  for (const auto& [name, expected] : cases) {
    for (const auto& want : expected) {
      auto reserved = reserve_unique_file(folder, name);
      ASSERT_TRUE(reserved) << reserved.error().message();
      EXPECT_EQ(reserved->filename().string(), want);
      EXPECT_TRUE(fs::is_regular_file(*reserved));
      std::ofstream(*reserved) << "kept " << want;
    }
    EXPECT_EQ(testing::read_file(folder / name), "kept " + name) << "the first file stays as it was";
  }

  // A name at the length limit keeps its extension and stays within the limit when numbered.
  const std::string longest = std::string(251, 'n') + ".txt";
  ASSERT_TRUE(reserve_unique_file(folder, longest));
  auto numbered = reserve_unique_file(folder, longest);
  ASSERT_TRUE(numbered);
  EXPECT_EQ(numbered->filename().string(), std::string(247, 'n') + " (1).txt");

  // A link in the way is a taken name, never followed.
  fs::create_symlink(dir.path() / "placeholder", folder / "linked.txt");
  auto beside = reserve_unique_file(folder, "linked.txt");
  ASSERT_TRUE(beside);
  EXPECT_EQ(beside->filename().string(), "linked (1).txt");
}

TEST(DownloadNames, AFolderThatCannotBeMadeIsAnError) {
  testing::TempDir dir;
  std::ofstream(dir.path() / "file") << "in the way";
  auto reserved = reserve_unique_file(dir.path() / "file" / "Downloads", "a.txt");
  ASSERT_FALSE(reserved);
  EXPECT_EQ(reserved.error().code, ENOTDIR);
  EXPECT_EQ(testing::read_file(dir.path() / "file"), "in the way");
}

TEST(DownloadNames, OnlyBlobsOfTheApplicationAreSaved) {
  struct Case {
    const char* uri;
    bool saved;
  } cases[] = {
      {"blob:kestrin://localhost/8d0f1c2e-1111-2222-3333-444455556666", true},
      {"blob:https://example.com/8d0f1c2e", false},
      {"blob:kestrin://evil.example/8d0f1c2e", false},
      {"blob:null/8d0f1c2e", false},
      {"kestrin://localhost/index.html", false},
      {"https://example.com/file.zip", false},
      {"data:text/plain,hello", false},
      {nullptr, false},
  };
  for (const auto& [uri, saved] : cases) EXPECT_EQ(is_application_blob_uri(uri), saved) << (uri ? uri : "null");
}

}  // namespace
}  // namespace kestrin::gtk
