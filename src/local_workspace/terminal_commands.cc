// The terminal commands. Each checks its root against the approved folders first; only open opens the root,
// the others check it by its path, so that terminals can be used and closed while the host is out of
// descriptors. Input is answered once it has been written, without holding the main thread while the shell is
// slow to read; closing waits for the shell to end on a pool thread.
#include "core/command.h"
#include "local_workspace/rooted_commands.h"
#include "local_workspace/roots.h"
#include "local_workspace/session_commands.h"
#include "local_workspace/terminals.h"

namespace kestrin::local_workspace {
namespace {

using core::Call;
using core::field;
using core::Json;

// fields() ties each key the page sends to a member. Some keys differ from the member names, such
// as "viewId" for view_id, so renaming a member must leave its key alone.
struct OpenArgs {
  std::string root;
  // Names the terminal to attach to, or to start if there is none. Without a name, Terminals::open
  // takes the lowest free number: with "1" and "3" in use, the new one is "2".
  std::optional<std::string> name;
  // Used only when a shell is started, with the root as the default; attaching to an existing
  // terminal ignores it.
  std::optional<std::string> cwd;
  // Terminal sizes are clamped to 1-1000 before use, so 0 becomes 1 and 5000 becomes 1000.
  std::uint16_t cols = 0;
  std::uint16_t rows = 0;
  // Opening again with an id that is already attached replaces that view and restarts its byte
  // counts.
  std::string view_id;
  core::Channel on_output;
  static constexpr auto fields() {
    return std::tuple{field("root", &OpenArgs::root),         field("name", &OpenArgs::name),
                      field("cwd", &OpenArgs::cwd),           field("cols", &OpenArgs::cols),
                      field("rows", &OpenArgs::rows),         field("viewId", &OpenArgs::view_id),
                      field("onOutput", &OpenArgs::on_output)};
  }
};

struct InputArgs {
  std::string root;
  std::string name;
  // Data over kTerminalInputLimit is refused whole, never cut.
  std::string data;
  static constexpr auto fields() {
    return std::tuple{field("root", &InputArgs::root), field("name", &InputArgs::name),
                      field("data", &InputArgs::data)};
  }
};

struct ResizeArgs {
  std::string root;
  std::string name;
  std::uint16_t cols = 0;
  std::uint16_t rows = 0;
  static constexpr auto fields() {
    return std::tuple{field("root", &ResizeArgs::root), field("name", &ResizeArgs::name),
                      field("cols", &ResizeArgs::cols), field("rows", &ResizeArgs::rows)};
  }
};

struct AckArgs {
  std::string root;
  std::string name;
  std::string view_id;
  // A running total since the view was attached, replayed scrollback included, and not an
  // increment. The terminal keeps the largest value seen, so 5000 arriving after 8000 changes
  // nothing.
  std::uint64_t bytes = 0;
  static constexpr auto fields() {
    return std::tuple{field("root", &AckArgs::root), field("name", &AckArgs::name), field("viewId", &AckArgs::view_id),
                      field("bytes", &AckArgs::bytes)};
  }
};

struct ViewArgs {
  std::string root;
  std::string name;
  std::string view_id;
  static constexpr auto fields() {
    return std::tuple{field("root", &ViewArgs::root), field("name", &ViewArgs::name),
                      field("viewId", &ViewArgs::view_id)};
  }
};

struct NameArgs {
  std::string root;
  std::string name;
  static constexpr auto fields() { return std::tuple{field("root", &NameArgs::root), field("name", &NameArgs::name)}; }
};

struct RootArgs {
  std::string root;
  static constexpr auto fields() { return std::tuple{field("root", &RootArgs::root)}; }
};

}  // namespace

void install_terminal_commands(core::Host& host, std::shared_ptr<approved_folders::FolderRegistry> registry) {
  // Every handler and the session closer share this one object, and it lives until the last of
  // them is gone.
  auto terminals = std::make_shared<Terminals>(host.io());
  RootedCommands rooted(host.dispatcher(), std::move(registry));
  using core::RunsOn;
  // Needs RootUse::Files because Terminals::open opens the working folder beneath root.dir(),
  // which is -1 for a root checked by name.
  rooted.add<OpenArgs>("local_terminal_open", RunsOn::Pool, RootUse::Files,
                       [terminals](const WorkspaceRoot& root, const OpenArgs& args, Call&) {
                         return terminals->open(root, TerminalOpenRequest{args.name, args.cwd, args.cols, args.rows,
                                                                          args.view_id, args.on_output});
                       });
  // The arguments come by value so that the data can be moved into the terminal's queue. done runs
  // at once for oversized input or an unknown terminal, otherwise when the data is written or the
  // terminal has ended.
  rooted.add_async<InputArgs>("local_terminal_input", RunsOn::Main, RootUse::Name,
                              [terminals](const WorkspaceRoot& root, InputArgs args, Call&, core::Completion done) {
                                terminals->input(root, args.name, std::move(args.data), [done](Result<void> written) {
                                  done(core::to_outcome(std::move(written)));
                                });
                              });
  rooted.add<ResizeArgs>("local_terminal_resize", RunsOn::Main, RootUse::Name,
                         [terminals](const WorkspaceRoot& root, const ResizeArgs& args, Call&) {
                           return terminals->resize(root, args.name, args.cols, args.rows);
                         });
  // An acknowledgement can cross with the terminal's end, so an unknown terminal or view is
  // ignored and still answered with success.
  rooted.add<AckArgs>("local_terminal_ack", RunsOn::Main, RootUse::Name,
                      [terminals](const WorkspaceRoot& root, const AckArgs& args, Call&) -> Result<void> {
                        terminals->ack(root, args.name, args.view_id, args.bytes);
                        return {};
                      });
  // Removes one view and leaves the shell running. The terminal then weighs its back-pressure
  // again, so a view that was over its window no longer holds up the others.
  rooted.add<ViewArgs>("local_terminal_detach", RunsOn::Main, RootUse::Name,
                       [terminals](const WorkspaceRoot& root, const ViewArgs& args, Call&) -> Result<void> {
                         terminals->detach(root, args.name, args.view_id);
                         return {};
                       });
  // Waits for the shell to end, so it must not hold the main thread.
  rooted.add<NameArgs>("local_terminal_close", RunsOn::Pool, RootUse::Name,
                       [terminals](const WorkspaceRoot& root, const NameArgs& args, Call&) {
                         // The wait is bounded by the close_wait option, and the answer is a
                         // success even if the shell is still ending by then.
                         return terminals->close(root, args.name);
                       });
  // The return type is spelled out because list returns plain Json, while the other handlers
  // return a Result.
  rooted.add<RootArgs>(
      "local_terminal_list", RunsOn::Main, RootUse::Name,
      [terminals](const WorkspaceRoot& root, const RootArgs&, Call&) -> Result<Json> { return terminals->list(root); });
  // Covers the terminals of every root, without a root check: each is hung up and its views are
  // sent the exit message.
  host.add_session_closer(core::LocalSessionKind::Terminals, [terminals] { terminals->close_all(); });
}

}  // namespace kestrin::local_workspace
