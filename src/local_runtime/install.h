#pragma once
#include <memory>

#include "core/host.h"
#include "local_runtime/folders_registry.h"

namespace kestrin::local_runtime {

/// Loads the approved-folder registry from the data folder and registers the approved-folder commands.
/// Returns the registry, which the workspace commands and local runs consult.
std::shared_ptr<FolderRegistry> install(core::Host& host);

}  // namespace kestrin::local_runtime
