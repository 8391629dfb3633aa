#include "local_runtime/install.h"

#include "local_runtime/commands.h"
#include "local_runtime/folder_commands.h"

namespace kestrin::local_runtime {

std::shared_ptr<FolderRegistry> install(core::Host& host) {
  auto registry = FolderRegistry::load(host.state().data_dir / kFoldersFileName);
  register_folder_commands(host, registry);
  register_mcp_commands(host, registry);
  return registry;
}

}  // namespace kestrin::local_runtime
