// Helper of the atomic write test: replaces one file over and over with large contents until it is killed.
// Each content is `size` bytes of one letter, the letter changing with every write:
//   atomic_writer_child <file> <size>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "fs/atomic_file.h"

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  const std::filesystem::path target = argv[1];
  const auto size = static_cast<std::size_t>(std::strtoull(argv[2], nullptr, 10));
  // The options of the editor's saves: a hidden per-process temporary, not flushed to the disk.
  const kestrin::util::AtomicWriteOptions options{
      .temporary = kestrin::util::TemporaryName::HiddenPerProcess, .keep_target_mode = true, .sync = false};
  for (unsigned round = 0;; ++round) {
    const std::string content(size, static_cast<char>('a' + round % 26));
    if (auto written = kestrin::util::write_file_atomically(target, content, options); !written) {
      std::fprintf(stderr, "%s\n", written.error().message().c_str());
      return 1;
    }
  }
}
