#pragma once
// Registration of the terminal and folder-watch commands, and of their stop steps in the host's
// close-all-local-sessions step.
#include <memory>

#include "approved_folders/folders_registry.h"
#include "core/host.h"

namespace kestrin::local_workspace {

void install_terminal_commands(core::Host& host, std::shared_ptr<approved_folders::FolderRegistry> registry);
void install_watch_commands(core::Host& host, std::shared_ptr<approved_folders::FolderRegistry> registry);

}  // namespace kestrin::local_workspace
