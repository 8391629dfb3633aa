#pragma once
// Unpacking an update archive (a gzip-compressed tar holding one top folder) into a folder, from memory.
// Nothing may land outside that folder: absolute names, ".." components, hard links, device files and symbolic
// links that point outside are refused, no existing entry is followed or replaced, and sizes are bounded.
#include <cstdint>
#include <expected>
#include <span>
#include <string>

namespace kestrin::update {

/// File content written, all files together, may not exceed the smaller of `max_bytes` and `max_ratio` times
/// the archive's size (but never less than `ratio_floor`): a release compresses a few times at most, so an
/// archive that expands far more is a decompression bomb and is refused before it fills the disk.
struct UnpackLimits {
  std::uint64_t max_bytes = 2ull << 30;
  std::uint64_t max_ratio = 8;
  std::uint64_t ratio_floor = 32ull << 20;  // small releases of highly compressible files stay possible
  std::size_t max_entries = 100'000;
};

/// Unpacks the content of the archive's single top folder into the empty folder `root_fd`; the files are
/// flushed to disk before it returns. On an error the folder holds a part of the content and is the caller's
/// to remove.
[[nodiscard]] std::expected<void, std::string> unpack_archive(std::span<const std::uint8_t> archive, int root_fd,
                                                              const UnpackLimits& limits = {});

}  // namespace kestrin::update
