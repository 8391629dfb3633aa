#pragma once
#include "core/host.h"

namespace kestrin::core {

/// Registers the host's own commands: set_environment, notify_run, open_external and smoke_ok.
void install(Host& host);

}  // namespace kestrin::core
