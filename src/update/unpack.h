#pragma once
// Unpacking an update archive (a gzip-compressed tar holding one top folder) into a folder, from memory.
// Nothing may land outside that folder: absolute names, ".." components, hard links, device files and symbolic
// links that point outside are refused, no existing entry is followed or replaced, and sizes are bounded.
#include <cstdint>
#include <expected>
#include <span>
#include <string>

namespace kestrin::update {

struct UnpackLimits {
  std::uint64_t max_bytes = 4ull << 30;  // file content written, all files together
  std::size_t max_entries = 100'000;
};

/// Unpacks the content of the archive's single top folder into the empty folder `root_fd`; the files are
/// flushed to disk before it returns. On an error the folder holds a part of the content and is the caller's
/// to remove.
[[nodiscard]] std::expected<void, std::string> unpack_archive(std::span<const std::uint8_t> archive, int root_fd,
                                                              const UnpackLimits& limits = {});

}  // namespace kestrin::update
