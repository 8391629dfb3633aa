// The tree listing: order, exclusions, depth, the entry cap and paging.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <chrono>
#include <functional>
#include <map>
#include <set>

#include <fmt/format.h>

#include "approved_folders/folders_registry.h"
#include "local_workspace/tree.h"
#include "workspace_fixture.h"

namespace kestrin::local_workspace {
namespace {

namespace fs = std::filesystem;
using core::Json;

TEST(NaturalOrder, ComparesNumbersByValueAndIgnoresCase) {
  const std::pair<const char*, const char*> ordered[] = {
      {"a2", "a10"},
      {"a", "B"},
      {"B", "c"},
      {"1", "a"},   // a number sorts before text
      {"a", "a1"},  // a prefix first
      {"a1", "a1b"},
      {"01", "1"},  // equal values: by digit text
      {"9", "010"},
      {"file2.txt", "file10.txt"},
      {"x18446744073709551615", "x99999999999999999999"},  // overflow becomes the largest value
      {"Éa", "éb"},                                        // full Unicode lower-casing
      {"z", "é"},                                          // then UTF-8 bytes
      {"ΣΑΣ", "σας!"},                                     // a final capital sigma lowers to ς
      {"a3", "a256"},                                      // values compared whole, not byte by byte
      {"x01y", "x1a"},                                     // equal values decided by their digits before what follows
      {"x1y", "x1z"},                                      // equal numbers: the next token decides
  };
  for (const auto& [a, b] : ordered) {
    EXPECT_TRUE(natural_order(a, b)) << a << " < " << b;
    EXPECT_FALSE(natural_order(b, a)) << b << " > " << a;
  }
  EXPECT_EQ(natural_compare("ABC", "abc"), 0);
  EXPECT_EQ(natural_compare("İ", "i\xcc\x87"), 0);
}

TEST(Exclusion, HidesVersionControlAndScratchFoldersBelowTheRoot) {
  EXPECT_TRUE(is_excluded("/w", "/w/.git"));
  EXPECT_TRUE(is_excluded("/w", "/w/a/.scratch/b"));
  EXPECT_TRUE(is_excluded("/w", "/w/.attachments"));
  EXPECT_TRUE(is_excluded("/w", "/w/a/.pellaton/skills/x"));
  EXPECT_FALSE(is_excluded("/w", "/w/.pellaton"));
  EXPECT_FALSE(is_excluded("/w", "/w/skills"));
  EXPECT_FALSE(is_excluded("/w/.git", "/w/.git/config"));  // only components below the root count
  EXPECT_FALSE(is_excluded("/w", "/x/.git"));
  EXPECT_TRUE(is_heavy_directory_name("node_modules"));
  EXPECT_FALSE(is_heavy_directory_name("Node_modules"));
}

class TreeTest : public WorkspaceTest {
 protected:
  std::vector<std::string> names(const Json& tree) {
    std::vector<std::string> result;
    for (const auto& entry : tree["entries"])
      result.push_back(entry["path"].get<std::string>().substr(root_.size() + 1));
    return result;
  }
  static void touch_all(const std::string& folder, int count) {
    fs::create_directories(folder);
    for (int i = 0; i < count; ++i) {
      auto path = fmt::format("{}/f{:05}", folder, i);
      ::close(::open(path.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644));
    }
  }
};

TEST_F(TreeTest, FoldersFirstThenNaturalOrder) {
  for (const char* name : {"B", "a10", "a2"}) write(at(name), "x");
  fs::create_directories(at("z"));
  auto tree = ok("local_fs_tree", {{"path", root_}});
  EXPECT_EQ(names(tree), (std::vector<std::string>{"z", "a2", "a10", "B"}));
  EXPECT_EQ(tree["path"], root_);
  EXPECT_EQ(tree["truncated"], false);
  EXPECT_FALSE(tree.contains("cursor"));
}

TEST_F(TreeTest, EntriesDescribeThemselves) {
  write(at("file.txt"), "12345");
  fs::create_directories(at("node_modules/pkg"));
  fs::create_symlink("file.txt", at("link"));
  ::mkfifo(at("pipe").c_str(), 0644);
  struct timespec times[2] = {{0, UTIME_OMIT}, {1714554187, 42'999'999}};
  ::utimensat(AT_FDCWD, at("file.txt").c_str(), times, 0);
  struct timespec before_1970[2] = {{0, UTIME_OMIT}, {-86400, 0}};
  ::utimensat(AT_FDCWD, at("pipe").c_str(), before_1970, 0);

  auto entries = ok("local_fs_tree", {{"path", root_}, {"depth", 3u}})["entries"];
  ASSERT_EQ(entries.size(), 4u);
  EXPECT_EQ(entries[0]["name"], "node_modules");
  EXPECT_EQ(entries[0]["type"], "directory");
  EXPECT_EQ(entries[0]["size"], 0);
  EXPECT_EQ(entries[0]["heavy"], true);
  EXPECT_EQ(entries[1], Json({{"name", "file.txt"},
                              {"path", at("file.txt")},
                              {"type", "file"},
                              {"size", 5},
                              {"mtime", "2024-05-01T09:03:07.042Z"}}));
  EXPECT_EQ(entries[2]["type"], "symlink");
  EXPECT_EQ(entries[2]["target"], "file.txt");
  EXPECT_EQ(entries[2]["size"], 0);
  EXPECT_EQ(entries[3]["type"], "other");
  EXPECT_EQ(entries[3]["mtime"], "1970-01-01T00:00:00.000Z");

  EXPECT_EQ(failure("local_fs_tree", {{"path", at("file.txt")}}),
            error(400, "bad_request", at("file.txt") + " is not a folder"));
}

TEST_F(TreeTest, TimesAreWrittenAsUtcDates) {
  write(at("f"), "x");
  const struct {
    time_t seconds;
    long nanoseconds;
    const char* expected;
  } cases[] = {
      {0, 0, "1970-01-01T00:00:00.000Z"},
      {946684799, 999'999'999, "1999-12-31T23:59:59.999Z"},
      {951782400, 0, "2000-02-29T00:00:00.000Z"},  // a leap day of a century divisible by 400
      {1709251199, 1'000'000, "2024-02-29T23:59:59.001Z"},
      {4107542400, 0, "2100-03-01T00:00:00.000Z"},  // 2100 has no leap day
  };
  for (const auto& c : cases) {
    struct timespec times[2] = {{0, UTIME_OMIT}, {c.seconds, c.nanoseconds}};
    ASSERT_EQ(::utimensat(AT_FDCWD, at("f").c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
    EXPECT_EQ(ok("local_fs_tree", {{"path", root_}})["entries"][0]["mtime"], c.expected) << c.seconds;
  }
}

TEST_F(TreeTest, NamesAreWrittenAsValidJsonText) {
  const std::pair<std::string, std::string> cases[] = {
      {"quote\"d", "quote\"d"},
      {"back\\slash", "back\\slash"},
      {"tab\tand\nline", "tab\tand\nline"},
      {"control\x01", "control\x01"},
      {"caf\xc3\xa9", "café"},
      {"bad\xff", "bad\uFFFD"},  // not UTF-8: the byte is replaced
  };
  for (const auto& [on_disk, shown] : cases) write(at(on_disk), "x");
  fs::create_symlink("to\"there\xff", at("link"));
  auto entries = ok("local_fs_tree", {{"path", root_}})["entries"];
  std::map<std::string, Json> by_name;
  for (const auto& entry : entries) by_name[entry["name"].get<std::string>()] = entry;
  for (const auto& [on_disk, shown] : cases) {
    ASSERT_TRUE(by_name.contains(shown)) << shown;
    EXPECT_EQ(by_name[shown]["path"], root_ + "/" + shown);
  }
  EXPECT_EQ(by_name["link"]["target"], "to\"there\uFFFD");
}

// A later page depends on the order of the folders it starts in, though the folders before it are never
// shown: their subfolders must still be queued in natural order.
TEST_F(TreeTest, ALaterPageFollowsTheOrderOfFoldersBeforeIt) {
  for (const char* folder : {"b10", "B9", "a"}) write(at(std::string(folder) + "/x"), "x");
  touch_all(root_, 4'997);  // with the three folders, the first page is exactly the top level
  auto second = ok("local_fs_tree", {{"path", root_}, {"depth", 2u}, {"cursor", "5000"}});
  EXPECT_EQ(names(second), (std::vector<std::string>{"a/x", "B9/x", "b10/x"}));
  EXPECT_FALSE(second.contains("cursor"));
}

TEST_F(TreeTest, SkipsExcludedFoldersAndHonoursTheDepth) {
  for (const char* file : {".git/config", ".scratch/x", ".attachments/y", ".pellaton/skills/s.md", ".pellaton/keep.md",
                           "node_modules/pkg/index.js", "src/a/b/c/deep.txt"})
    write(at(file), "x");
  fs::create_directory_symlink(at("src"), at("src_link"));

  EXPECT_EQ(names(ok("local_fs_tree", {{"path", root_}, {"depth", 0u}})),
            (std::vector<std::string>{".pellaton", "node_modules", "src", "src_link"}));
  EXPECT_EQ(names(ok("local_fs_tree", {{"path", root_}, {"depth", 9u}})),
            (std::vector<std::string>{".pellaton", "node_modules", "src", "src_link", ".pellaton/keep.md", "src/a",
                                      "src/a/b"}));
  EXPECT_EQ(names(ok("local_fs_tree", {{"path", at(".pellaton")}})), (std::vector<std::string>{".pellaton/keep.md"}));
  EXPECT_EQ(ok("local_fs_tree", {{"path", at(".git")}})["entries"], Json::array());
}

TEST_F(TreeTest, PagesOfFiveThousandWithCursors) {
  touch_all(at("many"), 12'000);
  std::vector<std::size_t> sizes;
  std::vector<Json> cursors;
  Json cursor = nullptr;
  std::set<std::string> seen;
  do {
    auto page = ok("local_fs_tree", {{"path", at("many")}, {"depth", 1u}, {"cursor", cursor}});
    EXPECT_EQ(page["truncated"], false);
    sizes.push_back(page["entries"].size());
    for (const auto& entry : page["entries"]) seen.insert(entry["name"].get<std::string>());
    cursor = page.contains("cursor") ? page["cursor"] : Json(nullptr);
    cursors.push_back(cursor);
  } while (!cursor.is_null() && sizes.size() < 5);
  EXPECT_EQ(sizes, (std::vector<std::size_t>{5000, 5000, 2000}));
  EXPECT_EQ(cursors, (std::vector<Json>{"5000", "10000", nullptr}));
  EXPECT_EQ(seen.size(), 12'000u);

  EXPECT_EQ(ok("local_fs_tree", {{"path", at("many")}, {"cursor", "+10000"}})["entries"].size(), 2000u);
  EXPECT_EQ(ok("local_fs_tree", {{"path", at("many")}, {"cursor", "junk"}})["cursor"], "5000");
  EXPECT_EQ(ok("local_fs_tree", {{"path", at("many")}, {"cursor", "99999"}})["entries"], Json::array());
  EXPECT_EQ(ok("local_fs_tree", {{"path", at("many")}, {"cursor", "18446744073709551615"}})["entries"], Json::array());
}

TEST_F(TreeTest, AWalkThatReachesTheCapIsTruncatedOnEveryPage) {
  touch_all(at("a"), 12'000);
  touch_all(at("b"), 9'000);
  auto first = ok("local_fs_tree", {{"path", root_}, {"depth", 2u}});
  EXPECT_EQ(first["truncated"], true);
  EXPECT_EQ(first["entries"][0]["name"], "a");
  EXPECT_EQ(first["entries"][1]["name"], "b");
  auto last = ok("local_fs_tree", {{"path", root_}, {"depth", 2u}, {"cursor", "15000"}});
  EXPECT_EQ(last["truncated"], true);
  EXPECT_EQ(last["entries"].size(), 5000u);
  EXPECT_FALSE(last.contains("cursor"));
  EXPECT_EQ(last["entries"].back()["name"], "f07997");  // 2 folders + 12,000 + 7,998 = 20,000
}

// The later pages of a listing are cut from the walk of its first page: a change after it moves nothing on them,
// though each entry shown is inspected anew. The next first page walks again and sees the change.
TEST_F(TreeTest, LaterPagesAreCutFromTheWalkOfTheFirstPage) {
  touch_all(at("many"), 12'000);
  auto page = [&](Json cursor) { return ok("local_fs_tree", {{"path", at("many")}, {"cursor", cursor}}); };
  EXPECT_EQ(page(nullptr)["entries"][0]["name"], "f00000");
  write(at("many/a-new"), "x");  // sorts first: a new walk shifts every later entry by one
  write(at("many/f05000"), "12345");
  fs::remove(at("many/f05001"));
  auto second = page("5000");
  ASSERT_EQ(second["entries"].size(), 4'999u);  // the removed file is left off and keeps its place
  EXPECT_EQ(second["entries"][0]["name"], "f05000");
  EXPECT_EQ(second["entries"][0]["size"], 5);
  EXPECT_EQ(second["entries"][1]["name"], "f05002");
  EXPECT_EQ(second["cursor"], "10000");
  auto last = page("10000");
  EXPECT_EQ(last["entries"].size(), 2'000u);
  EXPECT_FALSE(last.contains("cursor"));

  EXPECT_EQ(page(nullptr)["entries"][0]["name"], "a-new");
  EXPECT_EQ(page("5000")["entries"][0]["name"], "f04999");
  EXPECT_EQ(page("10000")["entries"].size(), 2'000u);
}

// A listing kept past its lifetime, or pushed out by newer ones, is walked again, with a walk's results.
TEST_F(TreeTest, AnExpiredOrEvictedListingIsWalkedAgain) {
  touch_all(at("a"), 6'000);
  touch_all(at("b"), 6'000);
  TreeListings::TimePoint now{};
  TreeListings kept({.count = 1, .lifetime = std::chrono::seconds(30)}, [&] { return now; });
  auto root = check_root(*host_.app().folders, root_);
  ASSERT_TRUE(root.has_value());
  auto page = [&](const std::string& path, std::optional<std::string> cursor) {
    auto listed = list_tree(kept, *root, path, 1, cursor);
    return listed ? Json::parse(listed->text) : Json(listed.error().message);
  };
  auto walked = [&](const std::string& path, std::optional<std::string> cursor) {
    auto listed = list_tree(*root, path, 1, cursor);
    return listed ? Json::parse(listed->text) : Json(listed.error().message);
  };

  page(at("a"), std::nullopt);
  write(at("a/0-new"), "x");
  now += std::chrono::seconds(29);
  EXPECT_EQ(page(at("a"), "5000")["entries"][0]["name"], "f05000");  // still kept
  now += std::chrono::seconds(1);
  EXPECT_EQ(page(at("a"), "5000"), walked(at("a"), "5000"));
  EXPECT_EQ(page(at("a"), "5000")["entries"][0]["name"], "f04999");

  page(at("a"), std::nullopt);
  page(at("b"), std::nullopt);  // keeps one listing only: a's goes
  write(at("a/0-newer"), "x");
  EXPECT_EQ(page(at("a"), "5000"), walked(at("a"), "5000"));
  EXPECT_EQ(page(at("a"), "5000")["entries"][0]["name"], "f04998");
  EXPECT_EQ(page(at("b"), "5000"), walked(at("b"), "5000"));
}

// A kept listing serves only pages of the same root, folder and depth.
TEST_F(TreeTest, AKeptListingServesOnlyItsOwnRootFolderAndDepth) {
  // Listed from the workspace, ".pellaton/skills" is hidden; from ".pellaton" approved as a root, it is not.
  touch_all(at(".pellaton"), 5'000);
  write(at(".pellaton/skills/s.md"), "x");
  touch_all(at("d"), 5'000);
  write(at("d/sub/x"), "x");
  approved_folders::FolderRegistry registry(host_.home().path() / "registry.json",
                                            {{.path = root_, .name = "proj"}, {.path = at(".pellaton"), .name = "p"}});
  auto workspace = check_root(registry, root_);
  auto pellaton = check_root(registry, at(".pellaton"));
  ASSERT_TRUE(workspace && pellaton);
  TreeListings kept;
  auto page = [&](const WorkspaceRoot& root, const std::string& path, unsigned depth,
                  std::optional<std::string> cursor) {
    auto listed = list_tree(kept, root, path, depth, cursor);
    return listed ? Json::parse(listed->text) : Json(listed.error().message);
  };

  EXPECT_FALSE(page(*workspace, at(".pellaton"), 1, std::nullopt).contains("cursor"));
  auto other_root = page(*pellaton, at(".pellaton"), 1, "5000");
  ASSERT_EQ(other_root["entries"].size(), 1u);
  EXPECT_EQ(other_root["entries"][0]["name"], "f04999");

  EXPECT_EQ(page(*workspace, at("d"), 1, std::nullopt)["cursor"], "5000");
  EXPECT_EQ(names(page(*workspace, at("d"), 2, "5000")), (std::vector<std::string>{"d/f04999", "d/sub/x"}));
  EXPECT_EQ(names(page(*workspace, at("d"), 1, "5000")), (std::vector<std::string>{"d/f04999"}));
  EXPECT_EQ(page(*workspace, at("d/sub"), 1, "5000")["entries"], Json::array());
}

// Runs `work` in a child process that gives up root first (root may search any folder), and returns what
// it produced; empty when the child failed.
std::string unprivileged(const std::function<std::string()>& work) {
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) return "";
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(pipe_fds[0]);
    if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(2);
    const std::string text = work();
    for (std::size_t written = 0; written < text.size();) {
      ssize_t n = ::write(pipe_fds[1], text.data() + written, text.size() - written);
      if (n <= 0) ::_exit(3);
      written += static_cast<std::size_t>(n);
    }
    ::_exit(0);
  }
  ::close(pipe_fds[1]);
  std::string text;
  char buffer[4096];
  for (ssize_t n; (n = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0;)
    text.append(buffer, static_cast<std::size_t>(n));
  ::close(pipe_fds[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? text : "";
}

TEST_F(TreeTest, EntriesThatCannotBeInspectedCountAlikeOnEveryPage) {
  // A folder that may be listed but not searched: its entries are named, but their status cannot be read.
  // Level 1 holds it and 19,995 files; its first four files are entries 19,996 to 19,999 of the walk, the
  // last page's share, and the cap comes right after them.
  fs::permissions(host_.home().path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                           fs::perms::others_read | fs::perms::others_exec);
  touch_all(at("locked"), 10);
  ::chmod(at("locked").c_str(), 0744);
  touch_all(root_, 19'995);

  auto registry = host_.app().folders;
  auto pages = unprivileged([&] {
    auto root = check_root(*registry, root_);
    if (!root) return std::string("no root: ") + root.error().message;
    Json result = Json::array();
    for (const char* cursor : {"0", "15000"}) {
      auto listed = list_tree(*root, root_, 2, std::string(cursor));
      if (!listed) return std::string("no page: ") + listed.error().message;
      const auto page = Json::parse(listed->text);
      result.push_back({{"truncated", page["truncated"]},
                        {"entries", page["entries"].size()},
                        {"cursor", page.value("cursor", "")}});
    }
    return result.dump();
  });
  ASSERT_FALSE(pages.empty());
  auto parsed = Json::parse(pages, nullptr, false);
  ASSERT_TRUE(parsed.is_array()) << pages;
  EXPECT_EQ(parsed[0], Json({{"truncated", true}, {"entries", 5000}, {"cursor", "5000"}}));
  // The four locked entries keep their places but cannot be described.
  EXPECT_EQ(parsed[1], Json({{"truncated", true}, {"entries", 4996}, {"cursor", ""}}));
}

}  // namespace
}  // namespace kestrin::local_workspace
