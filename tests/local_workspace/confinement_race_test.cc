// Confinement under races: a folder swapped for a link to the outside while file commands run on paths below
// it, and a writer killed in the middle of its writes.
#include <signal.h>
#include <chrono>
#include <random>
#include <thread>

#include "fs/beneath.h"
#include "fs/path_within.h"
#include "process/child_process.h"
#include "support/eventually.h"
#include "support/run_process.h"
#include "swap_attack.h"
#include "url/base64.h"
#include "workspace_fixture.h"

namespace kestrin::local_workspace {
namespace {

namespace fs = std::filesystem;

class SwapRaceTest : public WorkspaceTest {
 protected:
  ~SwapRaceTest() override { util::set_beneath_lookup(util::BeneathLookup::Automatic); }
};

// Every kind of file command, on paths below a folder that a second thread keeps exchanging with a link to
// an outside folder: no command may return outside content or change anything outside. Both lookups are
// attacked: openat2, and the walk one name at a time used where the kernel lacks it.
TEST_F(SwapRaceTest, FileCommandsNeverEscapeWhileAFolderIsSwappedForALink) {
  testing::SwapAttack attack(root_, outside_);
  const std::pair<const char*, util::BeneathLookup> lookups[] = {{"openat2", util::BeneathLookup::Automatic},
                                                                 {"walk", util::BeneathLookup::ComponentWalk}};
  for (const auto& [name, lookup] : lookups) {
    SCOPED_TRACE(name);
    util::set_beneath_lookup(lookup);
    attack.start();
    auto tally = attack.run(1200, [&](std::string_view command, core::Json args, std::optional<core::RawBody> raw) {
      return host_.call(command, std::move(args), std::move(raw));
    });
    attack.stop();
    EXPECT_EQ(tally.escapes, 0u) << ::testing::PrintToString(tally.escapes_by_command);
    EXPECT_GT(attack.flips(), 0u);
    // The commands did work between the swaps: confinement is not bought by refusing everything.
    EXPECT_GT(tally.succeeded, 0u);
    EXPECT_FALSE(attack.outside_changed());
  }
  // Without the attacker every command works on the real folder again.
  EXPECT_EQ(ok("local_fs_read", {{"path", attack.flip() + "/secret.txt"}})["text"], "inside secret");
}

// The channel items that reached the page so far, by channel: the bytes of terminals, the JSON of watches.
struct ChannelItems {
  std::map<int, std::string> bytes;
  std::map<int, std::vector<core::Json>> items;
  void take(testing::TestHost& host) {
    host.run_pending();
    for (const auto& line : host.take_lines()) {
      if (!line.contains("channel")) continue;
      const int channel = line["channel"].get<int>();
      if (line.contains("bytes"))
        bytes[channel] += util::decode_standard(line["bytes"].get<std::string>()).value_or("");
      else if (line.contains("json"))
        items[channel].push_back(line["json"]);
    }
  }
};

std::string channel_name(int n) { return "__CHANNEL__:" + std::to_string(n); }

// Terminals opened in the swapped folder (as their root, or as the working folder inside the root) while it
// flips: each shell that starts prints its physical working folder, which must be inside the root.
TEST_F(SwapRaceTest, TerminalsNeverStartOutsideWhileTheirFolderIsSwapped) {
  ::setenv("SHELL", "/bin/sh", 1);
  testing::SwapAttack attack(root_, outside_);
  struct Case {
    const char* name;
    std::string root;
    std::optional<std::string> cwd;
  };
  const Case cases[] = {{"working folder", root_, attack.flip()},
                        {"working folder below", root_, attack.flip() + "/sub"},
                        {"root", attack.flip(), std::nullopt}};
  ChannelItems seen;
  int channel = 0;
  std::size_t started = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (int i = 0; i < 40; ++i) {
      const int number = ++channel;
      const std::string name = "s" + std::to_string(number);
      core::Json args{{"root", c.root}, {"name", name},  {"cols", 80},
                      {"rows", 24},     {"viewId", "v"}, {"onOutput", channel_name(number)}};
      if (c.cwd) args["cwd"] = *c.cwd;
      attack.start();
      auto opened = host_.call("local_terminal_open", args);
      attack.stop();
      if (!opened) continue;  // refused: the folder was a link when it was checked or opened
      ++started;
      // The quotes keep the echoed command line from matching the printed answer.
      const core::Json input{{"root", c.root}, {"name", name}, {"data", "echo C''WD=\"<$(pwd -P)>\"; exit\n"}};
      ASSERT_TRUE(host_.call("local_terminal_input", input));
      std::string cwd;
      ASSERT_TRUE(testing::eventually(
          [&] {
            seen.take(host_);
            const auto& out = seen.bytes[number];
            const auto at = out.find("CWD=<");
            const auto end = at == std::string::npos ? at : out.find('>', at + 5);
            if (end == std::string::npos) return false;
            cwd = out.substr(at + 5, end - at - 5);
            return true;
          },
          std::chrono::seconds(20)))
          << "no answer from terminal " << name << ": " << ::testing::PrintToString(seen.bytes[number]);
      // The real folder is named "flip" or "swap" at the moment the shell asks; both are inside.
      EXPECT_TRUE(util::path_within(cwd, root_)) << "terminal " << name << " started in " << cwd;
      EXPECT_FALSE(util::path_within(cwd, outside_)) << "terminal " << name << " started in " << cwd;
      (void)host_.call("local_terminal_close", {{"root", c.root}, {"name", name}});
    }
  }
  EXPECT_GT(started, 0u);
  EXPECT_GT(attack.flips(), 0u);
}

// Watches started on the swapped folder (as their root, or on the root above it, whose walk meets the folder)
// while it flips: a file made outside afterwards is never reported. A file made inside afterwards is, which
// bounds the wait: inotify queues the outside event before the inside one.
TEST_F(SwapRaceTest, WatchesNeverReportOutsideFilesWhileTheirFolderIsSwapped) {
  testing::SwapAttack attack(root_, outside_);
  const util::Fd real(::open(attack.flip().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(real);
  const util::Fd root_dir(::open(root_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  auto touch = [](const util::Fd& folder, const std::string& name) {
    util::Fd made(::openat(folder.get(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
    ASSERT_TRUE(made) << name;
  };
  struct Case {
    const char* name;
    std::string root;
    const util::Fd* marked;  // where the inside marker is made: a folder the watch covers
    bool ends_when_flipped;  // a watch whose own folder moves away ends with a resync
  };
  const Case cases[] = {{"root", attack.flip(), &real, true}, {"root above", root_, &root_dir, false}};
  ChannelItems seen;
  auto reported = [&](int number, const std::string& marker) {
    return std::any_of(seen.items[number].begin(), seen.items[number].end(),
                       [&](const core::Json& item) { return item.dump().find(marker) != std::string::npos; });
  };
  int channel = 0;
  std::size_t started = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (int round = 0; round < 20; ++round) {
      // A few watches started in a row while the folder flips.
      std::vector<int> watching;
      attack.start();
      for (int i = 0; i < 4; ++i) {
        const int number = ++channel;
        if (host_.call("local_watch_start",
                       {{"id", "w" + std::to_string(number)}, {"root", c.root}, {"onEvent", channel_name(number)}}))
          watching.push_back(number);
      }
      attack.stop();
      started += watching.size();
      // The flips end in a resync or moves; once those are sent, the markers come as plain file events.
      std::size_t count = 0;
      auto last_change = std::chrono::steady_clock::now();
      testing::eventually(
          [&] {
            seen.take(host_);
            std::size_t now = 0;
            for (int number : watching) now += seen.items[number].size();
            if (now != count) count = now, last_change = std::chrono::steady_clock::now();
            return std::chrono::steady_clock::now() - last_change > std::chrono::milliseconds(300);
          },
          std::chrono::seconds(5));
      const std::string outside_marker = "outside-marker-" + std::to_string(channel);
      const std::string inside_marker = "inside-marker-" + std::to_string(channel);
      // A slow machine may still be in the flips' batch, which can end in a resync: that covers the markers.
      std::map<int, std::size_t> before;
      for (int number : watching) before[number] = seen.items[number].size();
      auto resynced = [&](int number) {
        const auto& items = seen.items[number];
        const auto from = c.ends_when_flipped ? 0 : static_cast<long>(before[number]);
        return std::any_of(items.begin() + from, items.end(),
                           [](const core::Json& item) { return item.value("type", "") == "resync"; });
      };
      std::ofstream(outside_ + "/" + outside_marker) << "x";
      touch(*c.marked, inside_marker);
      EXPECT_TRUE(testing::eventually(
          [&] {
            seen.take(host_);
            return std::all_of(watching.begin(), watching.end(), [&](int number) {
              return reported(number, inside_marker) || reported(number, outside_marker) || resynced(number);
            });
          },
          std::chrono::seconds(20)))
          << "a watch reported neither marker nor a resync; after the markers: " << [&] {
               std::string after;
               for (int number : watching)
                 for (auto item = seen.items[number].begin() + static_cast<long>(before[number]);
                      item != seen.items[number].end(); ++item)
                   after += " w" + std::to_string(number) + " " + item->dump().substr(0, 200);
               return after;
             }();
      for (int number : watching) {
        EXPECT_FALSE(reported(number, outside_marker)) << "watch w" << number << " reported " << outside_marker;
        (void)host_.call("local_watch_stop", {{"id", "w" + std::to_string(number)}});
      }
      fs::remove(outside_ + "/" + outside_marker);
    }
  }
  EXPECT_GT(started, 0u);
  EXPECT_GT(attack.flips(), 0u);
}

// A writer killed at random moments while it replaces a large file leaves the old content or the new one,
// never a mixture or a truncated file; the temporary it leaves behind does not stop the next writer.
TEST(AtomicWriteKill, AKilledWriterLeavesTheOldOrTheNewContent) {
  const testing::TempHome home;
  const auto target = home.path() / "big.bin";
  constexpr std::size_t kSize = 4 << 20;
  std::ofstream(target, std::ios::binary) << std::string(kSize, 'A');
  std::mt19937 random(std::random_device{}());
  std::uniform_int_distribution<int> delay_us(0, 40'000);
  for (int round = 0; round < 25; ++round) {
    util::ChildSpec spec;
    spec.argv = {testing::built_program("atomic_writer_child").string(), target.string(), std::to_string(kSize)};
    auto child = util::start_child(spec);
    ASSERT_TRUE(child) << child.error().message();
    std::this_thread::sleep_for(std::chrono::microseconds(delay_us(random)));
    child->kill();
    auto status = child->wait();
    ASSERT_TRUE(status);
    EXPECT_EQ(status->signal, SIGKILL) << "the writer stopped on its own in round " << round;
    const auto content = testing::read_file(target);
    ASSERT_EQ(content.size(), kSize) << "round " << round;
    EXPECT_EQ(content.find_first_not_of(content.front()), std::string::npos) << "mixed content in round " << round;
  }
}

}  // namespace
}  // namespace kestrin::local_workspace
