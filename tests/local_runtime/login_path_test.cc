// The login PATH: reading the shell's answer, the fallback folders and node versions, the merge, real login
// shells with chatty, lying and hanging start-up files, and one shared computation for every caller.
#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "local_runtime/captured_log.h"
#include "local_runtime/local_runs_support.h"
#include "local_runtime/login_path.h"
#include "support/eventually.h"
#include "support/files.h"
#include "support/processes.h"

namespace kestrin::local_runtime {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The tests run from plain text functions up to real shells. Marker parsing, list merging, version
// ordering and the fallback list are checked with tables of values first. The shell tests then put
// a start-up file into a temporary home: probe_login_shell returns raw output or an error text,
// path_from_probe_output extracts the list, and resolve_login_path joins both with the fallback
// and the host's PATH. HOME, SHELL and PATH are process-wide, so they must be set before a probe
// starts. The last test checks that concurrent callers get one computed value.
void write_text(const fs::path& file, std::string_view text) {
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << text;
}

// The last start marker is found first, then the first end marker after it, and the text between
// is trimmed. In the third case this skips /early and leaves "/late\n", so the answer is /late. An
// end marker that stands only before the start does not count, and blank text or a relative list
// such as bin:sbin gives no path.
TEST(ProbeOutput, PathIsTakenBetweenTheLastStartAndTheNextEndMarker) {
  struct Case {
    std::string output;
    std::optional<std::string> path;
  };
  const Case cases[] = {
      {"__KESTRIN_PATH_START__/usr/bin:/bin\n__KESTRIN_PATH_END__", "/usr/bin:/bin"},
      {"Welcome!\n__KESTRIN_PATH_START__ /a:/b \n\n__KESTRIN_PATH_END__bye\n", "/a:/b"},
      {"__KESTRIN_PATH_START__/early__KESTRIN_PATH_END__ __KESTRIN_PATH_START__/late\n__KESTRIN_PATH_END__", "/late"},
      {"__KESTRIN_PATH_START__/x\n__KESTRIN_PATH_END____KESTRIN_PATH_END__", "/x"},
      {"__KESTRIN_PATH_START__/only-start\n", std::nullopt},
      {"/only-end\n__KESTRIN_PATH_END__", std::nullopt},
      {"__KESTRIN_PATH_END____KESTRIN_PATH_START__/x", std::nullopt},
      {"__KESTRIN_PATH_START__ \n\t__KESTRIN_PATH_END__", std::nullopt},
      {"__KESTRIN_PATH_START__bin:sbin\n__KESTRIN_PATH_END__", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.output);
    EXPECT_EQ(path_from_probe_output(c.output), c.path);
  }
}

// Entries are compared as text, so /a and /a/ both stay. In the first row /b is already known from
// the first list and the trailing colon adds an empty entry, which leaves /a:/b:/usr/bin. Repeats
// within one list are dropped too.
TEST(SearchPathMerge, KeepsFirstOccurrencesAndDropsEmptyEntries) {
  struct Case {
    const char* first;
    const char* second;
    const char* merged;
  };
  const Case cases[] = {
      {"/a:/b", "/b:/usr/bin:", "/a:/b:/usr/bin"},
      {"", "", ""},
      {"::/a::", ":/a:", "/a"},
      {"/a:/a/", "/a", "/a:/a/"},
      {"", "/x:/y:/x", "/x:/y"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(merge_search_paths(c.first, c.second), c.merged) << c.first << " + " << c.second;
}

TEST(NodeVersions, CompareAsNumberSequences) {
  struct Case {
    const char* lower;
    const char* higher;
  };
  const Case cases[] = {
      {"v9.0.0", "v18.19.0"},
      {"v18.19.0", "v20.11.1"},
      {"v20.11", "v20.11.0"},
      {"v1.x.0", "v1.1.0"},
      {"1.2.3", "vv1.2.4"},
      {"v2.+3", "v2.4"},
      {"v99999999999999999999.0", "v1"},  // too large counts as 0
      {"", "v0.0.1"},
  };
  for (const auto& c : cases) {
    EXPECT_TRUE(node_version_less(c.lower, c.higher)) << c.lower << " < " << c.higher;
    EXPECT_FALSE(node_version_less(c.higher, c.lower)) << c.higher << " !< " << c.lower;
  }
  // Leading zeros carry no weight: 02 and 2 are the same number, so neither version is less than
  // the other.
  EXPECT_FALSE(node_version_less("v1.02", "v1.2"));
  EXPECT_FALSE(node_version_less("v1.2", "v1.02"));
}

// The expected order is that of the function, not the order in which the folders are created here.
// As text v9.0.0 would sort above v20.11.1; as numbers it loses, and v30.0.0 drops out for want of
// a bin folder.
TEST(FallbackPath, ExistingFoldersInOrderWithTheHighestNodeVersion) {
  testing::TempDir home;
  for (const char* folder :
       {".cargo/bin", ".local/bin", "bin", ".nvm/versions/node/v18.19.0/bin", ".nvm/versions/node/v20.11.1/bin",
        ".nvm/versions/node/v9.0.0/bin", ".nvm/versions/node/v30.0.0"})  // highest, but without a bin folder
    fs::create_directories(home.path() / folder);
  write_text(home.path() / ".volta/bin", "a file, not a folder");
  const std::string h = home.path().string();

  std::string with_home = fallback_search_path(h);
  std::string system_only = fallback_search_path(std::nullopt);
  EXPECT_EQ(fallback_search_path(""), system_only);
  // Must hold before the next check, which cuts off the system part and its colon by length.
  ASSERT_TRUE(with_home.starts_with(system_only + ":")) << with_home;
  EXPECT_EQ(with_home.substr(system_only.size() + 1),
            h + "/.local/bin:" + h + "/.cargo/bin:" + h + "/bin:" + h + "/.nvm/versions/node/v20.11.1/bin");
  EXPECT_NE(system_only.find("/usr/bin"), std::string::npos);
  EXPECT_EQ(system_only.find(h), std::string::npos);
}

// A real bash as the login shell, reading the start-up file of a temporary home folder.
class LoginShellTest : public ::testing::Test {
 protected:
  LoginShellTest() {
    env_.set("HOME", home_.path().c_str());
    env_.set("SHELL", "/bin/bash");
  }
  void profile(std::string_view text) { write_text(home_.path() / ".bash_profile", text); }

  // Declared before env_ and so destroyed after it: HOME is restored while the temporary folder
  // still exists.
  testing::TempDir home_;
  testing::ScopedEnv env_;
};

// The expected list proves several things at once. /not/this is missing because a later start
// marker wins, and the end marker from the EXIT trap comes too late to matter. /flags/seen appears
// only if the probe set both variables, and /has/a/terminal would appear if standard input were a
// terminal.
TEST_F(LoginShellTest, StartUpFileChatterAndAnEarlyMarkerDoNotDisturbTheAnswer) {
  profile(
      "echo 'Welcome to the machine'\n"
      "printf '__KESTRIN_PATH_START__/not/this'\n"
      "trap 'echo goodbye __KESTRIN_PATH_END__' EXIT\n"
      "export PATH=/from/profile:/usr/bin:/bin\n"
      "[ \"$KESTRIN_RESOLVING_ENVIRONMENT\" = 1 ] && [ \"$DISABLE_AUTO_UPDATE\" = true ] && export "
      "PATH=/flags/seen:$PATH\n"
      "[ -t 0 ] && export PATH=/has/a/terminal:$PATH\n"
      "true\n");
  auto output = probe_login_shell("/bin/bash", kLoginShellLimit);
  ASSERT_TRUE(output) << output.error();
  EXPECT_EQ(path_from_probe_output(*output), "/flags/seen:/from/profile:/usr/bin:/bin");
}

TEST_F(LoginShellTest, ProbeFailuresEndInTheFallbackWithAWarningNamingTheShell) {
  auto& log = testing::CapturedLog::of("kestrin_desktop_lib::local_runtime::login_path");
  const fs::path silent = home_.path() / "silent-shell";
  write_text(silent, "#!/bin/sh\necho 'no markers here'\n");
  ::chmod(silent.c_str(), 0755);
  const fs::path missing = home_.path() / "no-such-shell";
  struct Case {
    const char* label;
    fs::path shell;
    std::string warned_shell;
    std::string reason;
  };
  const Case cases[] = {
      {"no markers", silent, silent.string(), "no PATH in its output"},
      // A SHELL naming nothing falls back to the account's shell, which is the one named.
      {"missing SHELL file", missing, "", ""},
  };
  // A known host PATH makes the merged result predictable.
  env_.set("PATH", "/host/path:/usr/bin");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    env_.set("SHELL", c.shell.c_str());
    log.clear();
    std::string resolved = resolve_login_path(kLoginShellLimit);
    if (c.reason.empty()) {
      // The account's login shell answered: no warning, and the host's own folders come last.
      EXPECT_TRUE(log.messages().empty());
      // The account's shell and its start-up files differ between machines, so only the host
      // folder's place is checked, not the whole list.
      EXPECT_TRUE(resolved.ends_with("/host/path") || resolved.find(":/host/path") != std::string::npos) << resolved;
      continue;
    }
    ASSERT_EQ(log.messages().size(), 1u);
    EXPECT_EQ(log.messages()[0],
              "local runs: could not read PATH from " + c.warned_shell + ": " + c.reason + "; using the usual folders");
    // The fallback already holds /usr/bin, so the merge adds only /host/path at the end.
    EXPECT_EQ(resolved, merge_search_paths(fallback_search_path(home_.path().string()), "/host/path:/usr/bin"));
  }
}

// The unusual sleep times identify these processes, since process_running compares whole argument
// lists across the machine. The lower time bound shows that the full limit was waited for, the
// upper one that the background child holding the output did not delay the return.
TEST_F(LoginShellTest, AShellThatNeverAnswersIsKilledAtTheLimit) {
  // The start-up file waits forever, with a child of its own holding the output open.
  profile("sleep 987654 &\nsleep 987655\n");
  auto started = std::chrono::steady_clock::now();
  auto output = probe_login_shell("/bin/bash", kLoginShellLimit);
  auto took = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(output);
  EXPECT_EQ(output.error(), "no answer within 10s");
  EXPECT_GE(took, 10s);
  EXPECT_LT(took, 13s);
  // Nothing of it is left running.
  EXPECT_TRUE(testing::eventually(
      [] { return !testing::process_running({"sleep", "987654"}) && !testing::process_running({"sleep", "987655"}); },
      5s));
}

// What the start-up file leaves running ends with the probe: a plain background job, one in a session of its
// own and an orphan (its parent gone). Each writes its pid to a file in the home folder.
TEST_F(LoginShellTest, NothingTheStartUpFileStartedOutlivesTheProbe) {
  // Because of exec, the pid each sh writes becomes the pid of its sleep. Output goes to /dev/null
  // so that no child holds the probe's pipe, and the closing loop delays the answer until all
  // three pid files have content.
  profile(
      "sh -c 'echo $$ > \"$HOME/plain.pid\"; exec sleep 300' </dev/null >/dev/null 2>&1 &\n"
      "setsid sh -c 'echo $$ > \"$HOME/setsid.pid\"; exec sleep 300' </dev/null >/dev/null 2>&1 &\n"
      "( sh -c 'echo $$ > \"$HOME/orphan.pid\"; exec sleep 300' </dev/null >/dev/null 2>&1 & )\n"
      "cd \"$HOME\"; while [ ! -s plain.pid ] || [ ! -s setsid.pid ] || [ ! -s orphan.pid ]; do sleep 0.01; done\n");
  auto output = probe_login_shell("/bin/bash", kLoginShellLimit);
  ASSERT_TRUE(output) << output.error();
  for (const char* kind : {"plain", "setsid", "orphan"}) {
    const std::string text = testing::read_file(home_.path() / (std::string(kind) + ".pid"));
    ASSERT_FALSE(text.empty()) << kind;
    const pid_t pid = std::stoi(text);
    EXPECT_TRUE(testing::eventually([&] { return !testing::process_alive(pid); }, 5s)) << kind << " outlived it";
    ::kill(pid, SIGKILL);
  }
}

TEST(OnceTextCell, ConcurrentCallersShareOneComputation) {
  std::atomic<int> computed{0};
  // The pause keeps the computation running while the other threads arrive, so they meet it
  // unfinished.
  OnceText cell([&] {
    ++computed;
    std::this_thread::sleep_for(50ms);
    return std::string("/the/path");
  });
  std::vector<std::thread> callers;
  // Sized beforehand, so each thread writes its own element without a lock.
  std::vector<std::string> seen(8);
  for (int i = 0; i < 8; ++i) callers.emplace_back([&, i] { seen[i] = cell.wait(); });
  for (auto& caller : callers) caller.join();
  std::string later;
  cell.get([&](const std::string& value) { later = value; });  // known by now: answered at once
  EXPECT_EQ(computed.load(), 1);
  for (const auto& value : seen) EXPECT_EQ(value, "/the/path");
  EXPECT_EQ(later, "/the/path");
}

}  // namespace
}  // namespace kestrin::local_runtime
