#pragma once
// The page's commands of local runs: the runtime sessions and the MCP server file.
#include <memory>

#include "approved_folders/folders_registry.h"
#include "core/host.h"

namespace kestrin::local_runtime {

class RuntimeSessions;

/// Registers local_mcp_config_read, local_mcp_config_write and local_mcp_config_open.
void register_mcp_commands(core::Host& host, std::shared_ptr<approved_folders::FolderRegistry> registry);

/// Registers local_runtime_open, local_runtime_send and local_runtime_close.
void register_runtime_commands(core::Host& host, std::shared_ptr<RuntimeSessions> sessions);

}  // namespace kestrin::local_runtime
