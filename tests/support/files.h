#pragma once
// Files in tests: temporary folders and reading a file whole.
#include <filesystem>
#include <string>
#include <string_view>

namespace kestrin::testing {

/// A new folder of its own under the system's temporary folder, named "<prefix>-" and six random characters;
/// throws when none can be made (no test can go on without it).
std::filesystem::path make_temp_dir(std::string_view prefix = "kestrin-test");

/// Removes a folder with its content, even when a test took its write permission away; never throws.
void remove_tree(const std::filesystem::path& path);

/// A temporary folder (make_temp_dir), removed with its content (remove_tree) when it goes.
class TempDir {
 public:
  explicit TempDir(std::string_view prefix = "kestrin-test");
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
