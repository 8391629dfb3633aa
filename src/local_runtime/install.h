#pragma once
#include "core/host.h"

namespace kestrin::local_runtime {

/// Loads the approved-folder registry into the host and registers the local-runtime commands.
void install(core::Host& host);

}  // namespace kestrin::local_runtime
