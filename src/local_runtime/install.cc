/*
 * Sets up local runs around one folder registry: it is loaded first, then shared by the folder
 * commands, the MCP commands and the sessions, so that they work on the same approvals. The
 * sessions get what they need from the host as callbacks, among them the login PATH.
 */
#include "local_runtime/install.h"

#include "approved_folders/folder_commands.h"
#include "local_runtime/commands.h"
#include "local_runtime/login_path.h"

namespace kestrin::local_runtime {

LocalRuntime install(core::Host& host, InstallOptions options) {
  LocalRuntime installed;
  installed.folders =
      approved_folders::FolderRegistry::load(host.state().data_dir / approved_folders::kFoldersFileName);
  approved_folders::register_folder_commands(host, installed.folders);
  register_mcp_commands(host, installed.folders);

  // The callbacks below keep references to state and host, so both must outlive the sessions.
  auto& state = host.state();
  installed.sessions = std::make_shared<RuntimeSessions>(
      installed.folders,
      SessionsOptions{
          .tokens = std::move(options.tokens),
          .server_url = [&state] { return state.config().urls.server_url; },  // a copy: the switch replaces it
          .login_path = [](std::function<void(const std::string&)> ready) { login_path().get(std::move(ready)); },
          .data_dir = state.data_dir,
          .loop = host.io(),
          .run_blocking = [&host](std::function<void()> task) { return host.pool().spawn(std::move(task)); },
      });
  register_runtime_commands(host, installed.sessions);
  // The closer holds a weak pointer, so it does not keep the sessions alive and does nothing once
  // they are gone.
  host.add_session_closer(core::LocalSessionKind::RuntimeSessions,
                          [weak = std::weak_ptr<RuntimeSessions>(installed.sessions)] {
                            if (auto sessions = weak.lock()) sessions->stop_all();
                          });
  return installed;
}

void start_login_path_resolution() { login_path().start(); }

}  // namespace kestrin::local_runtime
