// Confinement under races: a folder swapped for a link to the outside while file commands run on paths below
// it, and a writer killed in the middle of its writes.
#include <signal.h>
#include <chrono>
#include <random>
#include <thread>

#include "support/run_process.h"
#include "swap_attack.h"
#include "util/beneath.h"
#include "util/child_process.h"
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
