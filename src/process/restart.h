#pragma once
// Replacing the running process with another program, as a restart after an update does.
#include <expected>
#include <filesystem>
#include <string>

namespace kestrin::util {

/// Runs `executable` in place of this process with this process's arguments (argv[0] becomes `executable`):
/// every descriptor but the standard three is closed on exec, the signal mask is cleared and an ignored SIGPIPE
/// goes back to its default. Returns only on failure, with this process as it was (but for close-on-exec).
[[nodiscard]] std::expected<void, std::string> exec_in_place(const std::filesystem::path& executable);

}  // namespace kestrin::util
