#pragma once
// Files in tests: temporary folders and reading a file whole.
#include <filesystem>
#include <string>

namespace kestrin::testing {

/// A temporary folder, removed with its content (even when a test took its write permission away).
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

/// The whole contents of a file, as bytes ("" when it cannot be read).
std::string read_file(const std::filesystem::path& path);

}  // namespace kestrin::testing
