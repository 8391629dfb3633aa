// The system layer under every file the host owns: errors that name their call, bounded reads of whatever
// sits at a path, atomic replacement, path containment and UTF-8 text.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include <gtest/gtest.h>

#include "fs/atomic_file.h"
#include "fs/bounded_file.h"
#include "fs/path_within.h"
#include "support/files.h"
#include "url/utf8.h"
#include "util/sys_error.h"

namespace kestrin::util {
namespace {

namespace fs = std::filesystem;

// Each test's own temporary folder.
struct TempFolder : testing::TempDir {
  TempFolder() : TempDir("kestrin-util") {}
};

// The stream is a temporary, so the file is flushed and closed when the statement ends and the
// next step sees all of it.
void write(const fs::path& file, std::string_view text) { std::ofstream(file, std::ios::binary) << text; }

// A file that cannot be opened reads as empty text.
std::string read(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Keeps the permission bits and drops the file type. A failed stat gives 0, a mode that no case
// expects. Links are followed.
mode_t mode_of(const fs::path& file) {
  struct stat status{};
  return ::stat(file.c_str(), &status) == 0 ? status.st_mode & 07777 : 0;
}

TEST(SysError, NamesTheCallAndKeepsTheErrno) {
  // Must come directly before the call to last, which picks up errno; any library call in between
  // could change it.
  errno = ENOENT;
  auto error = SysError::last("open");
  EXPECT_EQ(error.code, ENOENT);
  EXPECT_EQ(error.message(), "open: No such file or directory");
  EXPECT_EQ(error.description(), "No such file or directory");
}

// Each case puts something at the path; the limit is 8 bytes.
struct ReadCase {
  const char* name;
  // Receives a path where nothing exists yet and puts the case's object there.
  std::function<void(const fs::path&)> make;
  std::optional<std::string> content;  // nothing: refused
  const char* message = "";            // the error's text when refused
  // True where open reports that no such file exists, a dangling link included. A path that runs
  // through a regular file fails with another errno and does not count as missing.
  bool missing = false;
};

TEST(BoundedRead, ReadsOnlyRegularFilesWithinTheLimitAndNeverBlocks) {
  const ReadCase cases[] = {
      {"regular", [](const fs::path& p) { write(p, "settings"); }, "settings"},
      {"empty", [](const fs::path& p) { write(p, ""); }, ""},
      {"one byte over", [](const fs::path& p) { write(p, "settings!"); }, std::nullopt, "larger than 8 bytes"},
      {"missing", [](const fs::path&) {}, std::nullopt, "open: No such file or directory", true},
      {"dangling link", [](const fs::path& p) { fs::create_symlink(p.string() + ".gone", p); }, std::nullopt,
       "open: No such file or directory", true},
      {"link to a file",
       [](const fs::path& p) {
         write(p.string() + ".real", "linked");
         fs::create_symlink(p.string() + ".real", p);
       },
       "linked"},
      {"folder", [](const fs::path& p) { fs::create_directory(p); }, std::nullopt, "not a regular file"},
      // Opening a pipe for reading would wait for a writer forever.
      {"fifo", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, std::nullopt, "not a regular file"},
      {"endless device", [](const fs::path& p) { fs::create_symlink("/dev/zero", p); }, std::nullopt,
       "not a regular file"},
      {"path through a file", [](const fs::path& p) { write(p.parent_path(), "x"); }, std::nullopt,
       "open: Not a directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh folder for each case, since most of them use the same name "target".
    TempFolder folder;
    auto path =
        std::string_view(c.name) == "path through a file" ? folder.path() / "file" / "inner" : folder.path() / "target";
    c.make(path);
    // "settings" has exactly 8 bytes and is read, while "settings!" has 9 and is refused.
    auto content = read_bounded_file(path, 8);
    if (c.content) {
      ASSERT_TRUE(content) << content.error().message();
      EXPECT_EQ(*content, *c.content);
    } else {
      ASSERT_FALSE(content);
      EXPECT_EQ(content.error().message(), c.message);
      EXPECT_EQ(content.error().missing(), c.missing);
    }
  }
}

TEST(BoundedRead, FileLargerThanItsFirstBufferIsReadWhole) {
  TempFolder folder;
  const std::string big(100'000, 'k');
  write(folder.path() / "big", big);
  EXPECT_EQ(read_bounded_file(folder.path() / "big", big.size()), big);
  // One byte over the limit refuses the file; it is not cut to fit.
  EXPECT_FALSE(read_bounded_file(folder.path() / "big", big.size() - 1));
}

TEST(AtomicWrite, TemporaryNames) {
  const AtomicWriteOptions hidden{.temporary = TemporaryName::HiddenPerProcess};
  const std::string pid = std::to_string(::getpid());
  // The extension replaces the target's own and may be given with or without its leading dot.
  EXPECT_EQ(temporary_path("/d/settings.json", {.extension = "json.tmp"}), "/d/settings.json.tmp");
  EXPECT_EQ(temporary_path("/d/session-staging.bin", {.extension = ".bin.tmp"}), "/d/session-staging.bin.tmp");
  // The hidden form keeps the whole file name, puts a dot in front and adds the process number, so
  // two processes writing the same target use different temporary files.
  EXPECT_EQ(temporary_path("/d/notes.md", hidden), "/d/.notes.md.kestrin-" + pid + ".tmp");
  EXPECT_EQ(temporary_path("/notes.md", hidden), "/.notes.md.kestrin-" + pid + ".tmp");
}

TEST(AtomicWrite, ModesAreExactUnlessTheTargetKeepsItsOwn) {
  TempFolder folder;
  // The umask belongs to the whole process, so it is fixed here to make the results predictable
  // and put back at the end. With 022, a file created as 0666 comes out as 0644.
  const mode_t saved_umask = ::umask(022);
  struct Case {
    const char* name;
    AtomicWriteOptions options;
    std::optional<mode_t> existing;  // the target's mode before the write; nothing: no target
    mode_t expected;
  };
  // The case with 0666 shows that an asked mode is not left to the umask, which would turn it into
  // 0644. A kept mode needs an existing target; without one the asked mode applies.
  const Case cases[] = {
      {"exact mode on a new file", {.mode = 0600}, std::nullopt, 0600},
      {"exact mode over a file", {.mode = 0600}, 0644, 0600},
      {"exact mode above the umask", {.mode = 0666}, std::nullopt, 0666},
      {"umask without a mode", {}, std::nullopt, 0644},
      {"target keeps its mode", {.keep_target_mode = true}, 0755, 0755},
      {"kept mode wins over the asked one", {.mode = 0600, .keep_target_mode = true}, 0640, 0640},
      {"nothing to keep", {.mode = 0600, .keep_target_mode = true}, std::nullopt, 0600},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Case names double as file names, so no case meets a file left by another.
    const auto target = folder.path() / c.name;
    if (c.existing) {
      write(target, "old");
      ::chmod(target.c_str(), *c.existing);
    }
    ASSERT_TRUE(write_file_atomically(target, "new", c.options));
    EXPECT_EQ(read(target), "new");
    EXPECT_EQ(mode_of(target), c.expected);
    // symlink_status does not follow links, so even a dangling link left at the temporary name
    // would be noticed.
    EXPECT_FALSE(fs::exists(fs::symlink_status(temporary_path(target, c.options))));
  }
  ::umask(saved_umask);
}

TEST(AtomicWrite, WhateverHoldsTheTemporaryNameIsReplacedNotWrittenThrough) {
  TempFolder folder;
  const auto target = folder.path() / "settings.json";
  const AtomicWriteOptions options{.extension = "json.tmp", .mode = 0644};
  const auto temporary = temporary_path(target, options);

  // Longer than the new content on purpose: writing over it without replacing or truncating it
  // would leave a tail after "{}".
  write(temporary, "a half-written leftover that is longer than the new content");
  ASSERT_TRUE(write_file_atomically(target, "{}", options));
  EXPECT_EQ(read(target), "{}");

  write(folder.path() / "victim", "victim");
  // The first write has freed the temporary name, so the link can take it. Writing through the
  // link would change "victim".
  fs::create_symlink(folder.path() / "victim", temporary);
  ASSERT_TRUE(write_file_atomically(target, "{ }", options));
  EXPECT_EQ(read(target), "{ }");
  EXPECT_EQ(read(folder.path() / "victim"), "victim");
  // Checked without following links, since renaming the link itself into place would turn the
  // target into a link.
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(target)));
}

TEST(AtomicWrite, FailureNamesTheCallLeavesTheTargetAndRemovesTheTemporaryFile) {
  TempFolder folder;
  const AtomicWriteOptions options{.extension = "bin.tmp", .mode = 0600};

  // A folder holding something cannot be replaced by a file.
  const auto occupied = folder.path() / "session.bin";
  fs::create_directories(occupied / "inside");
  // The content is written in full before the rename fails, so this case covers the clean-up after
  // a late failure.
  auto renamed = write_file_atomically(occupied, "secret", options);
  ASSERT_FALSE(renamed);
  EXPECT_EQ(renamed.error().call, "rename");
  EXPECT_EQ(renamed.error().message(), "rename: Is a directory");
  EXPECT_TRUE(fs::is_directory(occupied / "inside"));
  EXPECT_FALSE(fs::exists(temporary_path(occupied, options)));

  // A folder at the temporary name cannot be removed to make room.
  const auto target = folder.path() / "other.bin";
  write(target, "kept");
  // The folder makes the removal of the old temporary file fail, before the target is touched. The
  // error text is that of Linux, where unlink on a folder gives EISDIR.
  fs::create_directories(temporary_path(target, options) / "inside");
  auto blocked = write_file_atomically(target, "secret", options);
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().message(), "unlink: Is a directory");
  EXPECT_EQ(read(target), "kept");
  // What the call did not create must still be there after it fails.
  EXPECT_TRUE(fs::exists(temporary_path(target, options) / "inside"));

  // The write does not create missing parent folders, so it already fails when opening its
  // temporary file.
  auto missing_folder = write_file_atomically(folder.path() / "no" / "such" / "file", "x", options);
  ASSERT_FALSE(missing_folder);
  EXPECT_EQ(missing_folder.error().message(), "open: No such file or directory");
}

TEST(MakeDirectories, CreatesMissingAncestorsAndAcceptsAnExistingFolder) {
  TempFolder folder;
  // The trailing slash leaves an empty last component, which must not be taken for another folder
  // to create.
  ASSERT_TRUE(make_directories(folder.path() / "a/b/c/"));
  EXPECT_TRUE(fs::is_directory(folder.path() / "a/b/c"));
  EXPECT_TRUE(make_directories(folder.path() / "a/b"));
  write(folder.path() / "a/file", "x");
  auto through_file = make_directories(folder.path() / "a/file/sub");
  ASSERT_FALSE(through_file);
  EXPECT_EQ(through_file.error().message(), "mkdir: Not a directory");
  // mkdir gives EEXIST for a file as well as for a folder. Only an existing folder counts as
  // success.
  auto over_file = make_directories(folder.path() / "a/file");
  ASSERT_FALSE(over_file);
  EXPECT_EQ(over_file.error().code, EEXIST);
}

TEST(PathWithin, ComparesWholeComponents) {
  struct Case {
    const char* path;
    const char* folder;
    bool within;
  };
  // "/a/bc" begins with the text "/a/b" but is not inside it, as "bc" and "b" differ as
  // components. Paths are compared as written: ".." is not resolved, so "/a/../b" counts as within
  // "/a". An empty folder or "." contains nothing.
  const Case cases[] = {
      {"/a/b", "/a/b", true},   {"/a/b/c", "/a/b/", true}, {"/a/b/c", "/", true}, {"/a//b/./c", "/a/b", true},
      {"/a/bc", "/a/b", false}, {"/a", "/a/b", false},     {"a/b", "/a", false},  {"/a/../b", "/a", true},
      {"/x", "", false},        {"/x", ".", false},        {"", "", false},       {"/", "/", true},
  };
  for (const auto& c : cases) EXPECT_EQ(path_within(c.path, c.folder), c.within) << c.path << " in " << c.folder;
  EXPECT_TRUE(paths_equal("/a//b/", "/a/b"));
  EXPECT_FALSE(paths_equal("/a/b", "/a/b/c"));
  EXPECT_FALSE(paths_equal("/a", "a"));
  // The root is a component of its own, which is what keeps "/a" apart from "a".
  EXPECT_EQ(path_components("/a//b/./c/"), (std::vector<std::string_view>{"/", "a", "b", "c"}));
}

TEST(Utf8, InvalidSequencesBecomeOneReplacementEach) {
  struct Case {
    const char* name;
    std::string input;
    std::string lossy;
  };
  // A sequence cut short counts as one error, so E2 82 gives one replacement. ED may not be
  // followed by A0, nor can C0 begin a character, so there each byte is replaced by itself: three
  // and two.
  const Case cases[] = {
      {"ascii", "plain", "plain"},
      {"valid multibyte", "caf\xc3\xa9 \xf0\x9f\x90\x9f", "caf\xc3\xa9 \xf0\x9f\x90\x9f"},
      {"stray byte",
       "a\xff"
       "b",
       "a\xef\xbf\xbd"
       "b"},
      {"truncated sequence", "a\xe2\x82", "a\xef\xbf\xbd"},
      {"surrogate", "\xed\xa0\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
      {"overlong", "\xc0\xaf", "\xef\xbf\xbd\xef\xbf\xbd"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(utf8_lossy(c.input), c.lossy);
    // Conversion leaves valid text alone and changes invalid text, so comparing input with output
    // also gives the expected validity.
    EXPECT_EQ(is_valid_utf8(c.input), c.input == c.lossy);
  }
}

}  // namespace
}  // namespace kestrin::util
