#pragma once
// Local runs: the approved-folder registry, the runtime sessions with the message policy, the MCP server file,
// and the login PATH the runtimes get.
#include <memory>

#include "approved_folders/folders_registry.h"
#include "core/host.h"
#include "local_runtime/runtime_sidecar.h"
#include "local_runtime/sessions.h"

namespace kestrin::local_runtime {

struct InstallOptions {
  /// The user's access token, answered to the runtimes' token requests.
  TokenSource tokens;
};

/// What local runs hand back to the host.
struct LocalRuntime {
  std::shared_ptr<approved_folders::FolderRegistry> folders;
  std::shared_ptr<RuntimeSessions> sessions;
};

/// Loads the approved-folder registry from the data folder, registers the commands of local runs and adds the
/// runtime sessions to the close-all-local-sessions step. The registry is what the workspace commands consult.
LocalRuntime install(core::Host& host, InstallOptions options);

/// Starts resolving the login PATH in the background, so that it is usually known by the first run.
void start_login_path_resolution();

}  // namespace kestrin::local_runtime
