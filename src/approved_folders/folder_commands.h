#pragma once
// The page's commands on the approved-folder registry.
#include <memory>

#include "approved_folders/folders_registry.h"
#include "core/command.h"
#include "core/host.h"

namespace kestrin::core {
/// The approval mode argument: "auto" or "manual".
template <>
struct ArgDecoder<approved_folders::ApprovalMode> {
  [[nodiscard]] static std::expected<approved_folders::ApprovalMode, std::string> decode(const Json& value,
                                                                                         const DecodeContext&);
};
}  // namespace kestrin::core

namespace kestrin::approved_folders {

/// Registers local_folders_list, local_folder_pick, local_folder_forget, local_folder_reveal and
/// local_folder_set_approval.
void register_folder_commands(core::Host& host, std::shared_ptr<FolderRegistry> registry);

/// A file:// URL for an absolute path, every byte outside the URL path set percent-encoded.
std::string file_url(std::string_view absolute_path);

}  // namespace kestrin::approved_folders
