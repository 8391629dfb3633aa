#include "local_runtime/install.h"

#include "local_runtime/folder_commands.h"
#include "local_runtime/folders_registry.h"

namespace kestrin::local_runtime {

void install(core::Host& host) {
  auto registry = FolderRegistry::load(host.state().data_dir / kFoldersFileName);
  host.provide(registry);
  register_folder_commands(host, std::move(registry));
}

}  // namespace kestrin::local_runtime
