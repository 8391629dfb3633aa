#pragma once
// Registration of the commands whose arguments name a workspace root (files, terminals, watches): the root is
// checked against the approved folders before the work runs, only a checked root reaches the work, and a work
// that throws (a library failure, memory exhaustion) is answered with an error instead of ending the host.
#include <exception>
#include <memory>
#include <string_view>
#include <type_traits>
#include <utility>

#include "approved_folders/folders_registry.h"
#include "core/command.h"
#include "core/dispatcher.h"
#include "local_workspace/host_error.h"
#include "local_workspace/roots.h"

namespace kestrin::local_workspace {

/// Runs `work()`, turning an exception it throws into the "operation failed" error of the result it returns.
template <typename Work>
[[nodiscard]] auto run_guarded(Work&& work) -> decltype(work()) {
  try {
    return work();
  } catch (const std::exception& error) {
    return std::unexpected(operation_failed(error.what()));
  } catch (...) {
    return std::unexpected(operation_failed("unknown failure"));
  }
}

/// Adds commands whose argument struct has a `root` member to one dispatcher, each checking its root first.
class RootedCommands {
 public:
  RootedCommands(core::Dispatcher& dispatcher, std::shared_ptr<approved_folders::FolderRegistry> registry)
      : dispatcher_(dispatcher), registry_(std::move(registry)) {}

  /// A command answered by what `work(const WorkspaceRoot&, const Args&, core::Call&)` returns (a Result).
  template <typename Args, typename Work>
  void add(std::string_view name, core::RunsOn runs_on, RootUse use, Work work) {
    dispatcher_.add<Args>(name, runs_on, [registry = registry_, use, work](const Args& args, core::Call& call) {
      return run_guarded([&]() -> decltype(work(std::declval<const WorkspaceRoot&>(), args, call)) {
        auto root = check_root(*registry, args.root, use);
        if (!root) return std::unexpected(std::move(root.error()));
        return work(*root, args, call);
      });
    });
  }

  /// A command that answers later: `work(const WorkspaceRoot&, Args, core::Call&, core::Completion)` starts
  /// the work and returns. A failed check, or a start that throws, answers the call at once.
  template <typename Args, typename Work>
  void add_async(std::string_view name, core::RunsOn runs_on, RootUse use, Work work) {
    dispatcher_.add_async<Args>(name, runs_on,
                                [registry = registry_, use, work](Args args, core::Call& call, core::Completion done) {
                                  auto started = run_guarded([&]() -> Result<void> {
                                    auto root = check_root(*registry, args.root, use);
                                    if (!root) return std::unexpected(std::move(root.error()));
                                    work(*root, std::move(args), call, done);
                                    return {};
                                  });
                                  if (!started) done(core::to_outcome(std::move(started)));
                                });
  }

 private:
  core::Dispatcher& dispatcher_;
  std::shared_ptr<approved_folders::FolderRegistry> registry_;
};

}  // namespace kestrin::local_workspace
