#pragma once
#include "core/host.h"

namespace kestrin::local_workspace {

/// Registers the workspace and file commands. The approved-folder registry (local_runtime) must be installed.
void install(core::Host& host);

}  // namespace kestrin::local_workspace
