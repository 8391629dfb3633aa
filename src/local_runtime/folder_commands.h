#pragma once
// The page's commands on the approved-folder registry.
#include <memory>

#include "core/host.h"
#include "local_runtime/folders_registry.h"

namespace kestrin::local_runtime {

/// Registers local_folders_list, local_folder_pick, local_folder_forget, local_folder_reveal and
/// local_folder_set_approval.
void register_folder_commands(core::Host& host, std::shared_ptr<FolderRegistry> registry);

/// A file:// URL for an absolute path, every byte outside the URL path set percent-encoded.
std::string file_url(std::string_view absolute_path);

}  // namespace kestrin::local_runtime
