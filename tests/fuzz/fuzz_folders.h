#pragma once
// A temporary folder for the fuzz targets that work on files: made once per run, removed when the run ends.
// It lies in memory (/dev/shm) where there is such a place: the targets look up paths in it for every input.
#include <filesystem>
#include <string>
#include <string_view>

#include <stdlib.h>
#include <unistd.h>

namespace kestrin::fuzz {

class FuzzFolder {
 public:
  FuzzFolder() {
    std::error_code ignored;
    const std::filesystem::path in_memory = "/dev/shm";
    const bool use_memory = std::filesystem::is_directory(in_memory, ignored) && ::access("/dev/shm", W_OK) == 0;
    std::string pattern =
        ((use_memory ? in_memory : std::filesystem::temp_directory_path()) / "kestrin-fuzz-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) std::abort();
    path_ = std::filesystem::canonical(pattern);
  }
  ~FuzzFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  FuzzFolder(const FuzzFolder&) = delete;
  FuzzFolder& operator=(const FuzzFolder&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

/// The input with every "%ROOT%" replaced by `root`, so that seeds can name places in a run's folder.
inline std::string with_root(std::string_view input, std::string_view root) {
  std::string text;
  for (std::size_t at = 0;;) {
    auto found = input.find("%ROOT%", at);
    text.append(input.substr(at, found == std::string_view::npos ? std::string_view::npos : found - at));
    if (found == std::string_view::npos) return text;
    text.append(root);
    at = found + 6;
  }
}

}  // namespace kestrin::fuzz
