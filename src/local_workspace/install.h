#pragma once
#include <memory>

#include "core/host.h"
#include "local_runtime/folders_registry.h"

namespace kestrin::local_workspace {

/// Registers the workspace and file commands; every one of them checks its root against `registry`.
void install(core::Host& host, std::shared_ptr<local_runtime::FolderRegistry> registry);

}  // namespace kestrin::local_workspace
