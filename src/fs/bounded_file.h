#pragma once
// Reading a small file the host owns (settings, the folder registry, session files) without trusting what is
// at its path: a folder, a pipe, a device or a huge file is refused instead of blocking or exhausting memory.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>

#include "util/sys_error.h"

namespace kestrin::util {

struct ReadFileError {
  enum class Kind : std::uint8_t { System, NotRegularFile, TooLarge };
  Kind kind = Kind::System;
  SysError system;          // with Kind::System
  std::uint64_t limit = 0;  // with Kind::TooLarge

  /// Nothing is at the path (a dangling link included): the ordinary "no file yet".
  [[nodiscard]] bool missing() const { return kind == Kind::System && system.code == ENOENT; }
  /// "open: Permission denied", "not a regular file", "larger than 65536 bytes".
  [[nodiscard]] std::string message() const;
};

/// The whole content of the regular file at `path` (links followed), at most `limit` bytes. Never blocks on a
/// pipe or a device: it is opened non-blocking and refused unless it is a regular file.
[[nodiscard]] std::expected<std::string, ReadFileError> read_bounded_file(const std::filesystem::path& path,
                                                                          std::uint64_t limit);

/// The same for a file already opened for reading (non-blocking, so that a pipe or a device cannot hold it).
[[nodiscard]] std::expected<std::string, ReadFileError> read_bounded_fd(int fd, std::uint64_t limit);

}  // namespace kestrin::util
