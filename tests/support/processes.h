#pragma once
// What /proc says of other processes, for tests that check no child outlives its owner.
#include <fcntl.h>
#include <sys/types.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>

#include "util/handle.h"

namespace kestrin::testing {

/// A /proc file's text; empty when it cannot be read. Read with read(2): a process that ends between the open
/// and the read makes the read fail (ESRCH), which a file stream reports by throwing.
inline std::string read_proc_file(const std::string& path) {
  std::string text;
  const util::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return text;
  char buffer[4096];
  for (ssize_t n; (n = ::read(fd.get(), buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(n));
  return text;
}

/// The state letter of /proc/<pid>/stat ('R', 'S', 'Z', ...), or nothing when there is no such process.
inline std::optional<char> process_state(const std::string& pid) {
  const std::string text = read_proc_file("/proc/" + pid + "/stat");
  const auto close = text.rfind(')');
  if (close == std::string::npos || text.size() < close + 3) return std::nullopt;
  return text[close + 2];
}

/// Whether process `pid` exists and has not ended (a zombie has ended).
inline bool process_alive(pid_t pid) {
  const auto state = process_state(std::to_string(pid));
  return state && *state != 'Z' && *state != 'X';
}

/// The threads of this process now.
inline std::size_t thread_count() {
  std::size_t count = 0;
  std::error_code error;
  for (auto it = std::filesystem::directory_iterator("/proc/self/task", error);
       !error && it != std::filesystem::directory_iterator(); it.increment(error))
    ++count;
  return count;
}

}  // namespace kestrin::testing
