#pragma once
// Replacing the installation folder with a verified archive: unpacked into a new sibling folder, swapped in
// with one atomic exchange, and the old content removed afterwards. Killed at any moment, the installation
// path holds either the old or the new version, complete.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>

#include "update/unpack.h"

namespace kestrin::update {

/// The file that marks a folder as an installation of its own, which the updater may replace as a whole: a
/// program copied into a shared folder (/usr/local/bin) must never have that folder swapped out.
inline constexpr const char* kInstallationMarker = ".kestrin-installation";

/// Where the running program is installed: the folder that holds its executable.
struct Installation {
  std::filesystem::path root;        // absolute, no trailing separator
  std::filesystem::path executable;  // the program's name inside `root`
};

/// The installation of the running program (the folder of /proc/self/exe).
[[nodiscard]] std::expected<Installation, std::string> current_installation();

/// Unpacks `archive` (already verified) next to the installation and swaps it in. Both folders must carry the
/// installation marker, and the new one must hold the program as an executable regular file. On an error the
/// installation is left as it was.
[[nodiscard]] std::expected<void, std::string> install_archive(std::span<const std::uint8_t> archive,
                                                               const Installation& installation,
                                                               const UnpackLimits& limits = {});

/// Removes what an interrupted installation left beside the installation folder.
void remove_leftovers(const Installation& installation);

}  // namespace kestrin::update
