// The folder watcher: the batch rules on their own, then real inotify watches through the commands.
#include "local_workspace/watcher.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "local_workspace/workspace_fixture.h"
#include "support/processes.h"
#include "support/run_process.h"

namespace kestrin::local_workspace {
namespace {

using core::Json;
using testing::eventually;
using Kind = WatchEvent::Kind;

TEST(WatchBatch, MergeKeepsTheNetChangePerPath) {
  struct Case {
    Kind first, second;
    std::optional<Kind> result;
  } cases[] = {
      {Kind::Create, Kind::Modify, Kind::Create}, {Kind::Create, Kind::Delete, std::nullopt},
      {Kind::Modify, Kind::Delete, Kind::Delete}, {Kind::Delete, Kind::Create, Kind::Create},
      {Kind::Modify, Kind::Modify, Kind::Modify}, {Kind::Create, Kind::Create, Kind::Create},
  };
  for (const auto& c : cases) {
    PendingBatch batch;
    batch.merge_event({c.first, "/r/a", std::nullopt, false});
    batch.merge_event({c.second, "/r/a", std::nullopt, true});
    if (!c.result) {
      EXPECT_TRUE(batch.events.empty());
    } else {
      ASSERT_EQ(batch.events.size(), 1u);
      EXPECT_EQ(batch.events.begin()->second.kind, *c.result);
    }
  }
}

// A move whose source appeared (or arrived) within the batch: the page never saw the source, so the source is
// not reported and the target is reported as what it is for the page. This is how an atomic save (a temporary
// file renamed over the saved one) looks.
TEST(WatchBatch, AMoveFromAPathNewInTheBatchReportsOnlyItsTarget) {
  struct Case {
    const char* name;
    std::vector<WatchEvent> before;  // merged first
    WatchEvent expected;             // the one event left, for /r/notes.md
  } cases[] = {
      {"onto a path the batch did not touch",
       {{Kind::Create, "/r/notes.md.tmp", std::nullopt, false}},
       {Kind::Create, "/r/notes.md", std::nullopt, false}},
      {"onto a path modified in the batch",
       {{Kind::Modify, "/r/notes.md", std::nullopt, false}, {Kind::Create, "/r/notes.md.tmp", std::nullopt, false}},
       {Kind::Modify, "/r/notes.md", std::nullopt, false}},
      {"onto a path deleted in the batch",
       {{Kind::Delete, "/r/notes.md", std::nullopt, false}, {Kind::Create, "/r/notes.md.tmp", std::nullopt, false}},
       {Kind::Modify, "/r/notes.md", std::nullopt, false}},
      {"onto a path created in the batch",
       {{Kind::Create, "/r/notes.md", std::nullopt, false}, {Kind::Create, "/r/notes.md.tmp", std::nullopt, false}},
       {Kind::Create, "/r/notes.md", std::nullopt, false}},
      {"from a path that was itself moved there",
       {{Kind::Move, "/r/notes.md.tmp", "/r/draft", false}},
       {Kind::Move, "/r/notes.md", "/r/draft", false}},
      {"from a path that existed before", {}, {Kind::Move, "/r/notes.md", "/r/notes.md.tmp", false}},
  };
  for (const auto& c : cases) {
    PendingBatch batch;
    for (const auto& event : c.before) batch.merge_event(event);
    batch.merge_event({Kind::Move, "/r/notes.md", "/r/notes.md.tmp", false});
    ASSERT_EQ(batch.events.size(), 1u) << c.name;
    EXPECT_EQ(batch.events.begin()->second, c.expected) << c.name;
  }
}

TEST(WatchBatch, FlushSendsFilesInPathOrderThenGitOrOneResync) {
  PendingBatch batch;
  batch.merge_event({Kind::Modify, "/r/b", std::nullopt, false});
  batch.merge_event({Kind::Move, "/r/a", "/r/old", true});
  batch.add_repo("/r");
  batch.add_repo("/r/sub");
  batch.add_repo("/r");
  EXPECT_EQ(batch.flush("/r"),
            (std::vector<Json>{
                {{"type", "files"},
                 {"events", Json::array({{{"kind", "move"}, {"path", "/r/a"}, {"from", "/r/old"}, {"isDir", true}},
                                         {{"kind", "modify"}, {"path", "/r/b"}, {"isDir", false}}})}},
                {{"type", "git"}, {"repos", Json::array({"/r", "/r/sub"})}}}));
  EXPECT_TRUE(batch.empty());

  for (int i = 0; i < 501; ++i) batch.merge_event({Kind::Create, "/r/f" + std::to_string(i), std::nullopt, false});
  EXPECT_EQ(batch.flush("/r"), (std::vector<Json>{{{"type", "resync"}, {"path", "/r"}}}));
  // A resync re-reads the files but not the git state: a repository change still follows it.
  batch.resync = true;
  batch.add_repo("/r");
  EXPECT_EQ(batch.flush("/r"), (std::vector<Json>{{{"type", "resync"}, {"path", "/r"}},
                                                  {{"type", "git"}, {"repos", Json::array({"/r"})}}}));
  for (int i = 0; i < 500; ++i) batch.merge_event({Kind::Create, "/r/f" + std::to_string(i), std::nullopt, false});
  EXPECT_EQ(batch.flush("/r")[0]["type"], "files");
}

TEST(WatchRules, RelevanceAndGitRepositories) {
  struct Case {
    std::string path;
    bool relevant;
    std::optional<std::string> repo;
  } cases[] = {
      {"/r/src/a.c", true, std::nullopt},
      {"/r/node_modules", true, std::nullopt},
      {"/r/node_modules/x/y", false, std::nullopt},
      {"/r/a/build/out.o", false, std::nullopt},
      {"/r/.git/HEAD", false, "/r"},
      {"/r/.git/refs/heads/main", false, "/r"},
      {"/r/.git/index", false, "/r"},
      {"/r/.git/packed-refs", false, "/r"},
      {"/r/.git/objects/ab/cdef", false, std::nullopt},
      {"/r/.git/index.lock", false, std::nullopt},
      {"/r/sub/.git/HEAD", false, "/r/sub"},
      {"/r/.scratch/x", false, std::nullopt},
      {"/other/a", false, std::nullopt},
      {"/rx/a", false, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_watch_relevant("/r", c.path), c.relevant) << c.path;
    EXPECT_EQ(git_repo_of("/r", c.path), c.repo) << c.path;
  }
}

class WatcherTest : public WorkspaceTest {
 protected:
  static std::string channel(int n) { return "__CHANNEL__:" + std::to_string(n); }
  void start(const std::string& id, int channel_number) {
    EXPECT_EQ(ok("local_watch_start", {{"id", id}, {"onEvent", channel(channel_number)}}), Json(nullptr));
  }
  /// The messages that reached the channel so far.
  std::vector<Json> messages(int channel_number) {
    host_.run_pending();
    for (const auto& line : host_.take_lines()) {
      if (line.contains("channel") && line.contains("json"))
        received_[line["channel"].get<int>()].push_back(line["json"]);
    }
    return received_[channel_number];
  }
  /// Waits for the channel's messages to stay unchanged for a while (no more batches coming).
  std::vector<Json> settled(int channel_number, std::chrono::milliseconds quiet = std::chrono::milliseconds(400)) {
    auto last = messages(channel_number);
    auto since = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - since < quiet) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      auto now = messages(channel_number);
      if (now != last) {
        last = now;
        since = std::chrono::steady_clock::now();
      }
    }
    return last;
  }
  static Json event(const char* kind, const std::string& path, bool is_dir) {
    return {{"kind", kind}, {"path", path}, {"isDir", is_dir}};
  }
  static Json files(Json events) { return {{"type", "files"}, {"events", std::move(events)}}; }
  /// Every event of the "files" messages, by path (the last one wins).
  static std::map<std::string, Json> events_by_path(const std::vector<Json>& messages) {
    std::map<std::string, Json> out;
    for (const auto& message : messages) {
      if (message["type"] != "files") continue;
      for (const auto& event : message["events"]) out[event["path"]] = event;
    }
    return out;
  }
  /// A loop of the test's own, for watches driven without the commands.
  std::shared_ptr<io::EventLoop> loop() {
    if (!loop_) loop_ = io::EventLoop::start().value();
    return loop_;
  }
  std::map<int, std::vector<Json>> received_;
  std::shared_ptr<io::EventLoop> loop_;
};

TEST_F(WatcherTest, ABatchReportsTheNetChange) {
  start("w", 1);
  write(at("made.txt"), "a");
  write(at("made.txt"), "ab");
  write(at("gone.txt"), "x");
  std::filesystem::remove(at("gone.txt"));
  EXPECT_EQ(settled(1), (std::vector<Json>{files(Json::array({event("create", at("made.txt"), false)}))}));

  write(at("made.txt"), "abc");
  EXPECT_EQ(settled(1).back(), files(Json::array({event("modify", at("made.txt"), false)})));
  std::filesystem::remove(at("made.txt"));
  EXPECT_EQ(settled(1).back(), files(Json::array({event("delete", at("made.txt"), false)})));
}

// A save through a temporary file renamed over the saved one reports the saved file alone.
TEST_F(WatcherTest, AnAtomicSaveReportsOnlyTheSavedFile) {
  struct Case {
    const char* name;
    std::function<void()> save;
  } cases[] = {
      {"sed -i",
       [&] {
         auto result = testing::run_process({"/bin/sed", "-i", "s/a/b/", at("notes.md")}, "", {});
         ASSERT_EQ(result.status, 0) << result.err;
       }},
      {"a temporary file renamed over it",
       [&] {
         const int fd = ::open(at("notes.md.tmp").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
         ASSERT_GE(fd, 0);
         ASSERT_EQ(::write(fd, "saved", 5), 5);
         ::close(fd);
         ASSERT_EQ(::rename(at("notes.md.tmp").c_str(), at("notes.md").c_str()), 0);
       }},
  };
  write(at("notes.md"), "a");
  start("w", 1);
  for (const auto& c : cases) {
    const auto before = settled(1).size();
    c.save();
    auto after = settled(1);
    after.erase(after.begin(), after.begin() + static_cast<std::ptrdiff_t>(before));
    EXPECT_EQ(after, (std::vector<Json>{files(Json::array({event("create", at("notes.md"), false)}))})) << c.name;
  }
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(root_), {}), 1) << "only notes.md exists";
}

// A repository that arrives with its folder (made in one go, or by git init in a folder just made) is announced
// even when its files were there before the folder's own watch.
TEST_F(WatcherTest, EveryNewRepositoryGetsAGitMessage) {
  const auto make_dir = [](const std::string& path) { ASSERT_EQ(::mkdir(path.c_str(), 0755), 0) << path; };
  std::set<std::string> made;
  start("w", 1);
  for (int i = 0; i < 20; ++i) {
    const auto repo = at("made" + std::to_string(i));
    for (const auto* dir : {"", "/.git", "/.git/refs", "/.git/refs/heads"}) make_dir(repo + dir);
    const int fd = ::open((repo + "/.git/HEAD").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, "ref: refs/heads/main\n", 21), 21);
    ::close(fd);
    made.insert(repo);
  }
  for (int i = 0; i < 10; ++i) {
    const auto repo = at("init" + std::to_string(i));
    make_dir(repo);
    auto result = testing::run_process({"/usr/bin/git", "init", "-q", repo}, "", {});
    ASSERT_EQ(result.status, 0) << result.err;
    made.insert(repo);
  }
  std::set<std::string> announced;
  for (const auto& message : settled(1)) {
    if (message["type"] == "git")
      for (const auto& repo : message["repos"]) announced.insert(repo.get<std::string>());
  }
  EXPECT_EQ(announced, made);
}

// The watched folder removed, renamed or moved away (and something else put at its path): the page gets one
// resync, which finds the folder gone, and no event afterwards, in particular none for the moved tree.
TEST_F(WatcherTest, TheWatchEndsWhenItsFolderGoes) {
  struct Case {
    const char* name;
    bool with_content;
    std::function<void(const std::string& root, const std::string& away)> change;
  } cases[] = {
      {"removed with its tree", true,
       [](const std::string& root, const std::string&) { std::filesystem::remove_all(root); }},
      {"removed empty", false,
       [](const std::string& root, const std::string&) { ASSERT_EQ(::rmdir(root.c_str()), 0); }},
      {"renamed", true, [](const std::string& root, const std::string& away) { std::filesystem::rename(root, away); }},
      {"moved away and replaced by a link", true,
       [this](const std::string& root, const std::string& away) {
         std::filesystem::rename(root, away);
         std::filesystem::create_directory_symlink(outside_, root);
       }},
  };
  int channel_number = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ++channel_number;
    std::error_code ignored;
    std::filesystem::remove(root_, ignored);  // the link of the case before
    const std::string away = outside_ + "/away" + std::to_string(channel_number);
    std::filesystem::create_directories(root_);
    if (c.with_content) write(at("sub/old.txt"), "x");
    start("w" + std::to_string(channel_number), channel_number);
    c.change(root_, away);
    const Json resync{{"type", "resync"}, {"path", root_}};
    const auto resynced = [&] {
      const auto sent = messages(channel_number);
      return std::find(sent.begin(), sent.end(), resync) != sent.end();
    };
    const bool ended = eventually(resynced, std::chrono::seconds(10));
    EXPECT_TRUE(ended) << "no resync";
    if (!ended) continue;
    if (std::filesystem::exists(away)) {
      write(away + "/later.txt", "moved tree");
      write(away + "/sub/later.txt", "moved tree");
    }
    write(outside_ + "/later.txt", "what the link shows");
    // Changes made before the folder went may come first; nothing comes after the resync.
    const auto sent = settled(channel_number);
    EXPECT_EQ(std::find(sent.begin(), sent.end(), resync) - sent.begin() + 1, std::ssize(sent)) << Json(sent).dump();
  }
}

TEST_F(WatcherTest, HeavyFoldersReportOnlyThemselves) {
  start("w", 1);
  std::filesystem::create_directories(at("node_modules"));
  EXPECT_EQ(settled(1), (std::vector<Json>{files(Json::array({event("create", at("node_modules"), true)}))}));
  write(at("node_modules/x/y"), "deep");
  write(at(".scratch/note"), "hidden");
  EXPECT_EQ(settled(1).size(), 1u) << settled(1).back().dump();
}

TEST_F(WatcherTest, NestedFoldersMadeQuicklyAreAllReported) {
  start("w", 1);
  std::filesystem::create_directories(at("a/b/c/d"));
  write(at("a/b/c/d/f.txt"), "1");
  write(at("a/b/g.txt"), "2");
  const auto events = events_by_path(settled(1));
  for (const auto& [path, is_dir] : std::vector<std::pair<std::string, bool>>{{"a", true},
                                                                              {"a/b", true},
                                                                              {"a/b/c", true},
                                                                              {"a/b/c/d", true},
                                                                              {"a/b/c/d/f.txt", false},
                                                                              {"a/b/g.txt", false}}) {
    ASSERT_TRUE(events.contains(at(path))) << path;
    EXPECT_EQ(events.at(at(path)), event("create", at(path), is_dir)) << path;
  }
  // The new folders are watched themselves.
  write(at("a/b/c/d/later.txt"), "3");
  EXPECT_EQ(settled(1).back(), files(Json::array({event("create", at("a/b/c/d/later.txt"), false)})));
}

TEST_F(WatcherTest, RenamesInsideAndAcrossTheRoot) {
  write(at("old.txt"), "x");
  std::filesystem::create_directories(at("dir"));
  write(outside_ + "/incoming.txt", "in");
  start("w", 1);
  std::filesystem::rename(at("old.txt"), at("new.txt"));
  EXPECT_EQ(
      settled(1).back(),
      files(Json::array({{{"kind", "move"}, {"path", at("new.txt")}, {"from", at("old.txt")}, {"isDir", false}}})));
  std::filesystem::rename(at("new.txt"), outside_ + "/left.txt");
  std::filesystem::rename(outside_ + "/incoming.txt", at("incoming.txt"));
  EXPECT_EQ(settled(1).back(),
            files(Json::array({event("create", at("incoming.txt"), false), event("delete", at("new.txt"), false)})));
  // A renamed folder keeps being watched under its new name.
  std::filesystem::rename(at("dir"), at("moved"));
  settled(1);
  write(at("moved/inside.txt"), "y");
  EXPECT_EQ(settled(1).back(), files(Json::array({event("create", at("moved/inside.txt"), false)})));
}

TEST_F(WatcherTest, ACommitIsOneGitMessage) {
  const auto git = [&](std::vector<std::string> args) {
    args.insert(args.begin(), {"/usr/bin/git", "-C", root_});
    auto result = testing::run_process(args, "",
                                       {{"GIT_AUTHOR_NAME", "t"},
                                        {"GIT_AUTHOR_EMAIL", "t@example.com"},
                                        {"GIT_COMMITTER_NAME", "t"},
                                        {"GIT_COMMITTER_EMAIL", "t@example.com"}});
    ASSERT_EQ(result.status, 0) << result.err;
  };
  git({"init", "-q", "-b", "main"});
  write(at("tracked.txt"), "v1");
  git({"add", "tracked.txt"});
  start("w", 1);
  git({"commit", "-q", "-m", "first"});
  const auto messages = settled(1);
  std::vector<Json> git_messages;
  for (const auto& message : messages) {
    if (message["type"] == "git") git_messages.push_back(message);
    EXPECT_NE(message["type"], "files") << "nothing outside .git changed: " << message.dump();
  }
  EXPECT_EQ(git_messages, (std::vector<Json>{{{"type", "git"}, {"repos", Json::array({root_})}}}));
}

TEST_F(WatcherTest, ManyChangesBecomeOneResync) {
  start("w", 1);
  std::filesystem::create_directories(at("many"));
  const auto before = settled(1);  // the folder's own creation, reported before the burst
  // The 600 files in one quick burst of bare system calls, so that they fall into one batch even on a slow build.
  for (int i = 0; i < 600; ++i) {
    const int fd = ::open(at("many/f" + std::to_string(i)).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ::close(fd);
  }
  auto messages = settled(1);
  messages.erase(messages.begin(), messages.begin() + static_cast<std::ptrdiff_t>(before.size()));
  ASSERT_FALSE(messages.empty());
  EXPECT_EQ(messages.back(), (Json{{"type", "resync"}, {"path", root_}}));
  for (const auto& message : messages) EXPECT_NE(message["type"], "files") << "a file list of a few of them";
}

TEST_F(WatcherTest, ReplacingStoppingAndClosingSessions) {
  start("w", 1);
  start("w", 2);
  write(at("one.txt"), "1");
  EXPECT_EQ(settled(2), (std::vector<Json>{files(Json::array({event("create", at("one.txt"), false)}))}));
  EXPECT_TRUE(messages(1).empty()) << "the replaced watch sends nothing";

  EXPECT_EQ(ok("local_watch_stop", {{"id", "w"}}), Json(nullptr));
  EXPECT_EQ(ok("local_watch_stop", {{"id", "unknown"}}), Json(nullptr));
  write(at("two.txt"), "2");
  EXPECT_EQ(settled(2).size(), 1u);

  start("x", 3);
  host_.host().close_local_sessions();
  write(at("three.txt"), "3");
  EXPECT_TRUE(settled(3).empty());
}

TEST_F(WatcherTest, StartFailures) {
  EXPECT_EQ(failure("local_watch_start", {{"id", "w"}, {"root", outside_}, {"onEvent", channel(1)}})["status"], 403);
  EXPECT_EQ(failure("local_watch_start", {{"id", "w"}, {"onEvent", channel(1)}, {"root", at("missing")}})["status"],
            404);
}

// The system's watch limit, lowered for a user namespace of the driver's own: reached at start, the start fails
// and names the limit; reached later, the watch sends a resync instead of losing changes.
TEST_F(WatcherTest, TheSystemWatchLimitAtStartAndLater) {
  for (int i = 0; i < 30; ++i) std::filesystem::create_directories(at("many/d" + std::to_string(i)));
  for (int i = 0; i < 3; ++i) std::filesystem::create_directories(at("few/d" + std::to_string(i)));
  auto start_line = [](int id, const std::string& root) {
    return Json{{"id", id},
                {"cmd", "local_watch_start"},
                {"args", {{"id", "w" + std::to_string(id)}, {"root", root}, {"onEvent", channel(id)}}}}
        .dump();
  };
  // The small watch starts first and the large one only once the small one has answered (watches that a failed
  // start releases go back to the kernel's count only later, asynchronously); folders made in the small one's
  // tree once the large one has answered then take it over the limit of 20. Each step waits for the driver's
  // answer rather than for a fixed time, so a slow (sanitized, loaded) driver takes the same path.
  const std::string await_output =
      "await() { for i in $(seq 1 400); do grep -q \"$1\" \"$out\" && return 0; sleep 0.05; done; return 1; }";
  const std::string driver_input = "{ echo '" + start_line(2, at("few")) + "'; await '\"id\":2[,}]'; " +  //
                                   "echo '" + start_line(1, at("many")) + "'; await '\"id\":1[,}]'; " +   //
                                   "for i in $(seq 1 30); do mkdir '" + at("few") + "'/n$i; done; " +     //
                                   "await '\"type\":\"resync\"'; }";
  const std::string script =
      "out=$(mktemp) && trap 'rm -f \"$out\"' EXIT && " + await_output + " && " + driver_input + " | " +
      "unshare --user --map-root-user sh -c 'echo 20 > /proc/sys/user/max_inotify_watches && exec \"$0\"' '" +
      testing::built_program("kestrin-driver").string() + "' > \"$out\"; cat \"$out\"";
  auto result = testing::run_process({"/bin/sh", "-c", script}, "", {{"DBUS_SESSION_BUS_ADDRESS", "disabled:"}});
  if (result.out.empty() && result.err.find("unshare") != std::string::npos)
    GTEST_SKIP() << "no user namespaces here: " << result.err;
  std::optional<Json> first, second;
  bool resynced = false;
  std::istringstream lines(result.out);
  for (std::string text; std::getline(lines, text);) {
    auto line = Json::parse(text, nullptr, false);
    if (line.is_discarded()) continue;
    if (line.value("id", Json()) == 1) first = line;
    if (line.value("id", Json()) == 2) second = line;
    if (line.value("channel", 0) == 2 && line["json"] == Json{{"type", "resync"}, {"path", at("few")}}) resynced = true;
  }
  ASSERT_TRUE(first && second) << result.out << result.err;
  EXPECT_EQ((*first)["ok"], false);
  const std::string error = (*first)["error"].dump();
  EXPECT_NE(error.find("Can't watch the folder: "), std::string::npos) << error;
  EXPECT_NE(error.find("fs.inotify.max_user_watches"), std::string::npos) << error;
  EXPECT_EQ((*second)["ok"], true) << second->dump();
  EXPECT_TRUE(resynced) << result.out;
  EXPECT_NE(result.err.find("max_user_watches"), std::string::npos) << "a warning is logged: " << result.err;
}

// A sink that holds the watcher thread in its first send until released, so that the kernel's event queue can
// overflow meanwhile.
class HeldSink : public platform::ChannelSink {
 public:
  std::uint64_t current_page() const override { return 1; }
  bool send_json(std::uint64_t, std::uint64_t, const nlohmann::ordered_json& item) override {
    std::unique_lock lock(mutex_);
    items_.push_back(item);
    changed_.notify_all();
    changed_.wait(lock, [&] { return released_; });
    return true;
  }
  bool send_bytes(std::uint64_t, std::uint64_t, std::span<const std::uint8_t>) override { return true; }
  bool wait_for_items(std::size_t count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(10), [&] { return items_.size() >= count; });
  }
  void release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }
  std::vector<Json> items() {
    std::lock_guard lock(mutex_);
    return items_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Json> items_;
  bool released_ = false;
};

// Events the kernel had to drop become a resync, even though only two paths changed.
TEST_F(WatcherTest, KernelQueueOverflowBecomesResync) {
  HeldSink sink;
  Watches watches(loop());
  auto root = check_root(*host_.app().folders, root_);
  ASSERT_TRUE(root);
  ASSERT_TRUE(watches.start(*root, "w", core::Channel(1, 1, sink)));
  write(at("first.txt"), "1");
  ASSERT_TRUE(sink.wait_for_items(1));  // the watcher thread now waits in its send
  std::ifstream limit_file("/proc/sys/fs/inotify/max_queued_events");
  int limit = 16384;
  limit_file >> limit;
  write(at("a.txt"), "a");
  write(at("b.txt"), "b");
  // Alternating paths, so the kernel cannot fold repeated events into one.
  for (int i = 0; i <= limit; ++i)
    std::filesystem::last_write_time(at(i % 2 ? "a.txt" : "b.txt"), std::filesystem::file_time_type::clock::now());
  sink.release();
  ASSERT_TRUE(sink.wait_for_items(2));
  EXPECT_EQ(sink.items()[1], (Json{{"type", "resync"}, {"path", root_}}));
}

int open_inotify_descriptors() {
  int count = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code error;
    if (std::filesystem::read_symlink(entry.path(), error) == "anon_inode:inotify") ++count;
  }
  return count;
}

// Another process renaming inside the folder as fast as it can: the watch keeps sending (a batch or a resync
// at least every batch window), and stopping it ends it at once.
TEST_F(WatcherTest, ARenameStormNeitherSilencesNorHoldsTheWatch) {
  write(at("a"), "a");
  write(at("b"), "b");
  const int inotify_before = open_inotify_descriptors();
  HeldSink sink;
  sink.release();
  Watches watches(loop());
  auto root = check_root(*host_.app().folders, root_);
  ASSERT_TRUE(root);
  ASSERT_TRUE(watches.start(*root, "w", core::Channel(1, 1, sink)));

  std::atomic<bool> storming = true;
  std::thread storm([&, a = at("a"), b = at("b")] {
    while (storming.load(std::memory_order_relaxed))
      ::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE);
  });
  struct StopStorm {
    std::atomic<bool>& storming;
    std::thread& storm;
    ~StopStorm() {
      storming = false;
      storm.join();
    }
  } stop_storm{storming, storm};

  EXPECT_TRUE(eventually([&] { return !sink.items().empty(); }, std::chrono::seconds(2)))
      << "nothing sent while the storm goes on";
  watches.stop("w");
  EXPECT_TRUE(eventually([&] { return open_inotify_descriptors() <= inotify_before; }, std::chrono::seconds(1)))
      << "the stopped watch still holds its inotify descriptor";
  const auto sent = sink.items().size();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(sink.items().size(), sent) << "a stopped watch sent more";
}

// The main thread stops watches and is also what drains a full page: a stop returns while the watch's send
// waits for the page, and only the end of the watches (when the application goes) waits for that send.
TEST_F(WatcherTest, AStopReturnsWhileASendWaitsForTheFullPage) {
  HeldSink sink;
  auto watches = std::make_unique<Watches>(loop());
  auto root = check_root(*host_.app().folders, root_);
  ASSERT_TRUE(root);
  ASSERT_TRUE(watches->start(*root, "w", core::Channel(1, 1, sink)));
  write(at("first.txt"), "1");
  ASSERT_TRUE(sink.wait_for_items(1));

  auto stopped = std::async(std::launch::async, [&] { watches->stop("w"); });
  const bool stop_returned = stopped.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
  auto ended = std::async(std::launch::async, [&] { watches.reset(); });
  const bool ended_early = ended.wait_for(std::chrono::milliseconds(300)) == std::future_status::ready;
  sink.release();
  stopped.get();
  ended.get();
  EXPECT_TRUE(stop_returned) << "stopping the watch waited for the page";
  EXPECT_FALSE(ended_early) << "the watches ended while a send to the page was on its way";
}

// Every watch is read on the one I/O loop: more watches start no thread, and each reports its changes.
TEST_F(WatcherTest, MoreWatchesStartNoThread) {
  HeldSink sink;
  sink.release();
  Watches watches(loop());
  auto root = check_root(*host_.app().folders, root_);
  ASSERT_TRUE(root);
  const auto threads = testing::thread_count();
  for (int i = 1; i <= 3; ++i) ASSERT_TRUE(watches.start(*root, "w" + std::to_string(i), core::Channel(i, 1, sink)));
  EXPECT_LE(testing::thread_count(), threads);
  write(at("seen.txt"), "x");
  EXPECT_TRUE(sink.wait_for_items(3)) << "a watch reported nothing";
}

}  // namespace
}  // namespace kestrin::local_workspace
