// The folder-watch commands: starting checks the root and sets up the watches on a pool thread; stopping
// needs no root.
#include "core/command.h"
#include "local_workspace/rooted_commands.h"
#include "local_workspace/roots.h"
#include "local_workspace/session_commands.h"
#include "local_workspace/watcher.h"

namespace kestrin::local_workspace {
namespace {

using core::Call;
using core::field;

struct StartArgs {
  std::string id;
  std::string root;
  core::Channel on_event;
  static constexpr auto fields() {
    return std::tuple{field("id", &StartArgs::id), field("root", &StartArgs::root),
                      field("onEvent", &StartArgs::on_event)};
  }
};

struct StopArgs {
  std::string id;
  static constexpr auto fields() { return std::tuple{field("id", &StopArgs::id)}; }
};

}  // namespace

// The three lambdas below share one Watches, which lives until the last of them is destroyed; its
// destructor then blocks until the loop is done with every watch.
void install_watch_commands(core::Host& host, std::shared_ptr<approved_folders::FolderRegistry> registry) {
  auto watches = std::make_shared<Watches>(host.io());
  auto& dispatcher = host.dispatcher();
  RootedCommands rooted(dispatcher, std::move(registry));
  // A start with an id already in use replaces the earlier watch only after the new one is
  // running, so a failed start leaves the old one reporting.
  rooted.add<StartArgs>("local_watch_start", core::RunsOn::Pool, RootUse::Files,
                        [watches](const WorkspaceRoot& root, const StartArgs& args, Call&) -> Result<void> {
                          return watches->start(root, args.id, args.on_event);
                        });
  // Stopping only flags the watch and posts its teardown to the loop, so the main thread never
  // waits here; an unknown id also succeeds.
  dispatcher.add<StopArgs>("local_watch_stop", core::RunsOn::Main, [watches](const StopArgs& args, Call&) {
    watches->stop(args.id);
    return std::expected<void, std::string>{};
  });
  // Empties the map but keeps the object, so later starts still work.
  host.add_session_closer(core::LocalSessionKind::Watchers, [watches] { watches->stop_all(); });
}

}  // namespace kestrin::local_workspace
