#pragma once
#include <memory>

#include "approved_folders/folders_registry.h"
#include "core/host.h"

namespace kestrin::local_workspace {

/// Registers the workspace and file commands; every one of them checks its root against `registry`.
void install(core::Host& host, std::shared_ptr<approved_folders::FolderRegistry> registry);

}  // namespace kestrin::local_workspace
