// Opening below a folder descriptor: no link followed, nothing above the folder reached, with openat2 and with
// the walk one name at a time that kernels without openat2 get.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "fs/beneath.h"
#include "support/files.h"

namespace kestrin::util {
namespace {

namespace fs = std::filesystem;

// Each test runs once per lookup mode on a freshly built tree, and both modes must give the same
// errno for the same path.
class BeneathTest : public ::testing::TestWithParam<BeneathLookup> {
 protected:
  // base/a/b/file.txt, base/file.txt, base/link_in -> a, base/a/up -> .. (both links stay inside)
  BeneathTest() {
    // The mode is set through a free function and outlives the fixture, so the destructor sets
    // Automatic again for whatever test runs next.
    set_beneath_lookup(GetParam());
    fs::create_directories(base() / "a/b");
    std::ofstream(base() / "a/b/file.txt") << "x";
    std::ofstream(base() / "file.txt") << "x";
    fs::create_directory_symlink("a", base() / "link_in");
    fs::create_directory_symlink("..", base() / "a/up");
    // Opened after the tree exists. O_PATH gives a descriptor that only marks the folder's place,
    // which is enough as a starting point for lookups.
    dir_.reset(::open(base().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  }
  ~BeneathTest() override { set_beneath_lookup(BeneathLookup::Automatic); }
  fs::path base() const { return temp_.path() / "base"; }
  // 0 for success, else the errno.
  static int code(const SysResult<Fd>& result) { return result ? 0 : result.error().code; }

  // Declared before dir_, so it is destroyed after it.
  testing::TempDir temp_;
  Fd dir_;
};

// The errno tells refusals apart: ELOOP for a link anywhere on the path, EXDEV for ".." or an
// absolute path. "a/../file.txt" is refused although its target lies inside the folder, and an
// empty path means the folder itself.
TEST_P(BeneathTest, OpensOnlyLinkFreePathsBelowTheFolder) {
  const struct {
    const char* path;
    // Flags matter when the last name is a link. With plain O_NOFOLLOW, O_PATH would open the link
    // itself and O_DIRECTORY would report ENOTDIR; the link_in rows require ELOOP in each
    // combination.
    int flags;
    int expected;
  } cases[] = {
      {"a/b/file.txt", O_RDONLY, 0},
      {"a//b/./file.txt", O_RDONLY, 0},
      {"", O_PATH | O_DIRECTORY, 0},
      {"link_in/b/file.txt", O_RDONLY, ELOOP},
      {"link_in", O_PATH, ELOOP},
      {"link_in", O_PATH | O_DIRECTORY, ELOOP},
      {"link_in", O_RDONLY | O_DIRECTORY, ELOOP},
      {"a/up/file.txt", O_RDONLY, ELOOP},
      {"a/../file.txt", O_RDONLY, EXDEV},
      {"..", O_PATH, EXDEV},
      {"/etc/hostname", O_RDONLY, EXDEV},
      {"a/b/file.txt/x", O_RDONLY, ENOTDIR},
      {"missing", O_RDONLY, ENOENT},
      {"file.txt", O_RDONLY | O_DIRECTORY, ENOTDIR},
  };
  for (const auto& c : cases) EXPECT_EQ(code(open_beneath(dir_.get(), c.path, c.flags)), c.expected) << c.path;

  auto made = open_beneath(dir_.get(), "new.txt", O_WRONLY | O_CREAT | O_EXCL, 0600);
  ASSERT_TRUE(made);
  EXPECT_TRUE(fs::is_regular_file(base() / "new.txt"));
  // Following the link would create the file at a/new.txt, so that place is checked as well as the
  // error.
  EXPECT_EQ(code(open_beneath(dir_.get(), "link_in/new.txt", O_WRONLY | O_CREAT, 0600)), ELOOP);
  EXPECT_FALSE(fs::exists(base() / "a/new.txt"));

  // This call takes a full path and no folder descriptor. In the second path the link is not the
  // last name, which O_NOFOLLOW alone would let through.
  EXPECT_EQ(code(open_without_links((base() / "a/b").string(), O_PATH)), 0);
  EXPECT_EQ(code(open_without_links((base() / "link_in/b").string(), O_PATH)), ELOOP);
}

TEST_P(BeneathTest, MakesMissingFoldersWithoutFollowingLinks) {
  // A folder that already exists counts as success. A file as the last name gives EEXIST, a file
  // further up the path ENOTDIR.
  const struct {
    const char* path;
    int expected;
  } cases[] = {
      {"new/deeper/deepest", 0}, {"a/b", 0},           {"file.txt", EEXIST},  {"file.txt/sub", ENOTDIR},
      {"link_in/made", ELOOP},   {"a/up/made", ELOOP}, {"a/b/made/inner", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(code(make_directories_beneath(dir_.get(), c.path)), c.expected) << c.path;
  EXPECT_TRUE(fs::is_directory(base() / "new/deeper/deepest"));
  EXPECT_TRUE(fs::is_directory(base() / "a/b/made/inner"));
  // link_in points to a, so a followed link would have left the folder here.
  EXPECT_FALSE(fs::exists(base() / "a/made"));
  EXPECT_FALSE(fs::exists(temp_.path() / "made"));
}

INSTANTIATE_TEST_SUITE_P(Lookups, BeneathTest,
                         ::testing::Values(BeneathLookup::Automatic, BeneathLookup::ComponentWalk),
                         [](const auto& info) { return info.param == BeneathLookup::Automatic ? "openat2" : "walk"; });

}  // namespace
}  // namespace kestrin::util
