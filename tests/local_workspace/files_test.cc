// File operations through the commands: reads, writes with etags, folders, removal, renames, transfers.
#include <sys/stat.h>
#include <unistd.h>
#include <thread>

#include <fmt/format.h>

#include "approved_folders/folders_registry.h"
#include "local_workspace/files.h"
#include "workspace_fixture.h"

namespace kestrin::local_workspace {
namespace {

namespace fs = std::filesystem;
using core::Json;
using namespace std::string_literals;

using FilesTest = WorkspaceTest;

// Covers the answers of a read: the text with its etag, a refusal to give the text that still
// reports size and binary, and an error for a folder or a missing path.
TEST_F(FilesTest, ReadGivesTextOrTellsWhyNot) {
  struct Case {
    const char* name;
    std::string content;
    Json expected;  // without "etag"
  };
  // Sizes count bytes, not characters: "héllo\n" is 7 because é takes two bytes in UTF-8. The s
  // suffix keeps the NUL inside the string, so zero.bin has 3 + 1 + 6 = 10 bytes. tooLarge is also
  // set for small files that cannot be shown as text, such as one with a NUL or with a lone \xe9,
  // which is not valid UTF-8; binary tells these apart from big.txt, which is merely long.
  const Case cases[] = {
      {"empty.txt", "", {{"text", ""}, {"size", 0}}},
      {"hello.txt", "héllo\n", {{"text", "héllo\n"}, {"size", 7}}},
      {"zero.bin", "abc\0defghi"s, {{"tooLarge", true}, {"size", 10}, {"binary", true}}},
      {"latin1.txt", "caf\xe9", {{"tooLarge", true}, {"size", 4}, {"binary", true}}},
      {"big.txt", std::string(6'000'000, 'a'), {{"tooLarge", true}, {"size", 6'000'000}, {"binary", false}}},
      {"big.bin", "\0"s + std::string(6'000'000, 'a'), {{"tooLarge", true}, {"size", 6'000'001}, {"binary", true}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write(at(c.name), c.content);
    auto result = ok("local_fs_read", {{"path", at(c.name)}});
    // The etag depends on the file just written, so it is checked for its type and then taken out
    // before the comparison. An answer without text is compared as it came, so an etag in it would
    // fail the case.
    if (result.contains("text")) {
      EXPECT_TRUE(result["etag"].is_string());
      result.erase("etag");
    }
    EXPECT_EQ(result, c.expected);
  }
  // The limit is inclusive: a file of exactly kTextReadLimit bytes still comes back as text.
  write(at("limit.txt"), std::string(kTextReadLimit, 'x'));
  EXPECT_EQ(ok("local_fs_read", {{"path", at("limit.txt")}})["size"], kTextReadLimit);
  EXPECT_TRUE(ok("local_fs_read", {{"path", at("limit.txt")}}).contains("text"));

  fs::create_directories(at("dir"));
  EXPECT_EQ(failure("local_fs_read", {{"path", at("dir")}}), error(409, "conflict", at("dir") + " is a folder"));
  EXPECT_EQ(failure("local_fs_read", {{"path", at("nope.txt")}}),
            error(404, "not_found", at("nope.txt") + " not found"));
}

TEST_F(FilesTest, OverwritingNeedsTheEtagOfTheVersionLastSeen) {
  // Nothing here makes the notes folder first, so the first write has to create the parent as well
  // as the file. It needs no etag because there is no earlier version to lose.
  const auto path = at("notes/today.md");
  auto created = ok("local_fs_write", {{"path", path}, {"text", "one"}});
  ASSERT_TRUE(created["etag"].is_string());
  struct stat status{};
  ASSERT_EQ(::stat(path.c_str(), &status), 0);
  // Write, read and compute_etag over a plain stat must agree on the etag; otherwise a client that
  // saves twice in a row would be refused on its own version.
  EXPECT_EQ(created["etag"], compute_etag(status));
  EXPECT_EQ(ok("local_fs_read", {{"path", path}})["etag"], created["etag"]);

  // Leaving the etag out does not mean overwrite: once the file exists it is refused like a wrong
  // one. The refusal carries the current etag, which tells the caller which version is there now.
  auto refused = failure("local_fs_write", {{"path", path}, {"text", "two"}});
  EXPECT_EQ(refused, Json({{"status", 412},
                           {"code", "etag_mismatch"},
                           {"message", path + " changed since it was read"},
                           {"etag", created["etag"]}}));
  EXPECT_EQ(failure("local_fs_write", {{"path", path}, {"text", "two"}, {"etag", "\"1-3\""}})["etag"], created["etag"]);

  auto updated = ok("local_fs_write", {{"path", path}, {"text", "two!"}, {"etag", created["etag"]}});
  EXPECT_NE(updated["etag"], created["etag"]);
  EXPECT_EQ(read(path), "two!");

  // With the file gone, an etag that was valid a moment ago no longer matches. The empty etag in
  // the answer stands for no file, and the write must not bring the file back.
  fs::remove(path);
  EXPECT_EQ(failure("local_fs_write", {{"path", path}, {"text", "three"}, {"etag", updated["etag"]}})["etag"], "");
  EXPECT_FALSE(fs::exists(path));
  EXPECT_EQ(failure("local_fs_write", {{"path", at("notes")}, {"text", "x"}}),
            error(409, "conflict", at("notes") + " is a folder"));
}

// A write puts a new file in place of the old one, so the mode has to be carried over or a script
// would lose its execute bits.
TEST_F(FilesTest, WritesKeepTheModeAndRefuseTextAboveTheLimit) {
  const auto script = at("run.sh");
  write(script, "#!/bin/sh\n");
  ::chmod(script.c_str(), 0755);
  auto etag = ok("local_fs_read", {{"path", script}})["etag"];
  ok("local_fs_write", {{"path", script}, {"text", "#!/bin/sh\necho hi\n"}, {"etag", etag}});
  struct stat status{};
  ASSERT_EQ(::stat(script.c_str(), &status), 0);
  // The mask drops the file type and keeps the permission bits along with setuid, setgid and
  // sticky, so an unwanted extra bit would fail too.
  EXPECT_EQ(status.st_mode & 07777, 0755u);

  // One byte over the limit: 5 * 1024 * 1024 + 1 = 5242881, the size reported below. The write of
  // exactly kTextWriteLimit bytes further down must pass.
  auto refused = failure("local_fs_write", {{"path", at("huge.txt")}, {"text", std::string(kTextWriteLimit + 1, 'a')}});
  EXPECT_EQ(refused, Json({{"status", 413},
                           {"code", "too_large"},
                           {"message", at("huge.txt") + " is larger than 5 MB"},
                           {"size", 5242881},
                           {"binary", false}}));
  EXPECT_TRUE(
      ok("local_fs_write", {{"path", at("exact.txt")}, {"text", std::string(kTextWriteLimit, 'a')}}).contains("etag"));
}

TEST_F(FilesTest, AFailedWriteLeavesTheTargetUntouched) {
  const auto target = at("keep.txt");
  write(target, "original");
  auto etag = ok("local_fs_read", {{"path", target}})["etag"];
  // Something that cannot be replaced sits where the temporary file goes.
  const auto temporary = fmt::format("{}/.keep.txt.kestrin-{}.tmp", root_, ::getpid());
  // The file inside makes the temporary name a folder that is not empty, which neither an unlink
  // nor a rename of a file over it can clear. The name holds this process's pid because the
  // commands run in the test process itself.
  write(fs::path(temporary) / "occupied", "x");
  // The message names the target the caller asked for, not the temporary path on which the call
  // failed.
  EXPECT_EQ(failure("local_fs_write", {{"path", target}, {"text", "new"}, {"etag", etag}}),
            error(500, "internal", target + ": Is a directory"));
  EXPECT_EQ(read(target), "original");
  fs::remove_all(temporary);

  // A link planted under the temporary name is replaced, never written through.
  write(fs::path(outside_) / "victim.txt", "victim");
  fs::create_symlink(fs::path(outside_) / "victim.txt", temporary);
  // The etag read at the start is still accepted, which also shows that the failed write did not
  // alter the target.
  ok("local_fs_write", {{"path", target}, {"text", "new"}, {"etag", etag}});
  EXPECT_EQ(read(target), "new");
  EXPECT_EQ(read(fs::path(outside_) / "victim.txt"), "victim");
  // symlink_status looks at the link itself, so a link left behind would be found whatever it
  // points to.
  EXPECT_FALSE(fs::exists(fs::symlink_status(temporary)));
}

// Eight threads, a to h, each write 1 MiB of their own letter five times over the same path. They
// call atomic_write directly, so the writes really overlap instead of depending on how the host
// schedules commands.
TEST_F(FilesTest, ConcurrentWritesOfOneFileNeverMixTheirBytes) {
  auto registry = host_.app().folders;
  auto root = check_root(*registry, root_);
  ASSERT_TRUE(root);
  const auto target = at("shared.txt");
  std::vector<std::thread> writers;
  for (char letter = 'a'; letter < 'i'; ++letter)
    writers.emplace_back([&, letter] {
      for (int round = 0; round < 5; ++round) {
        auto bytes = std::string(1 << 20, letter);
        (void)atomic_write(*root, target, std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()),
                           target);
      }
    });
  // The threads use the root and target by reference, and the content is settled only when the
  // last one has finished.
  for (auto& writer : writers) writer.join();
  auto content = read(target);
  // This must hold before the next line, which takes content[0]. A single byte that differs from
  // the first would mean that two writers' data ended up in one file.
  ASSERT_EQ(content.size(), 1u << 20);
  EXPECT_EQ(content.find_first_not_of(content[0]), std::string::npos);
}

TEST_F(FilesTest, FoldersAreMadeRemovedAndRenamed) {
  EXPECT_EQ(ok("local_fs_mkdir", {{"path", at("a/b/c")}}), Json(nullptr));
  // Making a folder that already exists succeeds, so callers need not check first; only a file in
  // the way is a conflict.
  EXPECT_EQ(ok("local_fs_mkdir", {{"path", at("a/b/c")}}), Json(nullptr));
  EXPECT_TRUE(fs::is_directory(at("a/b/c")));
  write(at("a/file.txt"), "x");
  EXPECT_EQ(failure("local_fs_mkdir", {{"path", at("a/file.txt")}}),
            error(409, "conflict", at("a/file.txt") + " is a file"));

  EXPECT_EQ(failure("local_fs_remove", {{"path", at("a")}}), error(409, "conflict", at("a") + " is not empty"));
  // A folder cannot move into its own subtree, and this is reported as a bad request rather than
  // as a conflict.
  EXPECT_EQ(failure("local_fs_rename", {{"from", at("a")}, {"to", at("a/b/moved")}}),
            error(400, "bad_request", at("a/b/moved") + " is inside " + at("a")));
  write(at("other.txt"), "other");
  EXPECT_EQ(failure("local_fs_rename", {{"from", at("other.txt")}, {"to", at("a/file.txt")}}),
            error(409, "conflict", at("a/file.txt") + " already exists"));
  // Renaming a path to itself succeeds without overwrite, although the destination exists; the
  // folder and what is below it must survive.
  EXPECT_EQ(ok("local_fs_rename", {{"from", at("a")}, {"to", at("a")}}), Json(nullptr));
  EXPECT_TRUE(fs::is_directory(at("a/b/c")));
  EXPECT_EQ(ok("local_fs_rename", {{"from", at("other.txt")}, {"to", at("a/file.txt")}, {"overwrite", true}}),
            Json(nullptr));
  EXPECT_EQ(read(at("a/file.txt")), "other");
  // The missing parents new/place are made by the rename.
  EXPECT_EQ(ok("local_fs_rename", {{"from", at("a/file.txt")}, {"to", at("new/place/file.txt")}}), Json(nullptr));
  EXPECT_EQ(read(at("new/place/file.txt")), "other");
  EXPECT_EQ(failure("local_fs_rename", {{"from", at("gone.txt")}, {"to", at("x.txt")}}),
            error(404, "not_found", at("gone.txt") + " not found"));

  fs::create_directories(at("empty"));
  EXPECT_EQ(ok("local_fs_remove", {{"path", at("empty")}}), Json(nullptr));
  // The folder still holds b/c here, so recursive is needed, unlike for the empty folder above.
  EXPECT_EQ(ok("local_fs_remove", {{"path", at("a")}, {"recursive", true}}), Json(nullptr));
  EXPECT_FALSE(fs::exists(at("a")));
  EXPECT_EQ(ok("local_fs_remove", {{"path", at("new/place/file.txt")}}), Json(nullptr));
  EXPECT_FALSE(fs::exists(at("new/place/file.txt")));
}

// Builds an upload as the page sends it: root and path travel in headers and the body is the bare
// bytes. The path is put in as given, so a caller must escape it where the test calls for that.
core::RawBody upload(const std::string& root, const std::string& path, std::string_view body) {
  core::RawBody raw;
  raw.headers = {{"x-kestrin-root", root}, {"x-kestrin-path", path}};
  raw.body.assign(body.begin(), body.end());
  return raw;
}

TEST_F(FilesTest, UploadDecodesItsHeadersAndDownloadReturnsTheBytes) {
  // The page escapes a plus sign as %2B; an unescaped one is a space, as in a form.
  auto stored =
      testing::expect_json(host_.call("local_fs_upload", Json::object(), upload(root_, at("a+b.txt"), "1\0 2"s)));
  EXPECT_TRUE(stored["etag"].is_string());
  EXPECT_EQ(read(at("a b.txt")), "1\0 2"s);
  testing::expect_json(host_.call("local_fs_upload", Json::object(), upload(root_, at("c%2Bd%20%C3%A9.txt"), "x")));
  EXPECT_EQ(read(at("c+d é.txt")), "x");

  // The answer holds Bytes instead of Json, so the outcome is unpacked here by hand. The NUL in
  // the middle must come back unharmed.
  auto bytes = host_.call("local_fs_download", {{"root", root_}, {"path", at("a b.txt")}});
  ASSERT_TRUE(bytes.has_value());
  EXPECT_EQ(std::get<core::Bytes>(*bytes), core::Bytes({'1', 0, ' ', '2'}));

  struct HeaderCase {
    std::map<std::string, std::string> headers;
    const char* message;
  };
  // A raw byte outside ASCII makes the header count as missing, so such paths have to arrive
  // escaped. %FF is plain ASCII and gets through, but decodes to a byte that is not valid UTF-8
  // and is therefore called invalid.
  const HeaderCase cases[] = {
      {{{"x-kestrin-path", at("x")}}, "x-kestrin-root is missing"},
      {{{"x-kestrin-root", root_}}, "x-kestrin-path is missing"},
      {{{"x-kestrin-root", root_}, {"x-kestrin-path", at("caf\xc3\xa9")}}, "x-kestrin-path is missing"},
      {{{"x-kestrin-root", root_}, {"x-kestrin-path", at("%FF")}}, "x-kestrin-path is invalid"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    core::RawBody raw{c.headers, {}};
    EXPECT_EQ(testing::expect_rejection(host_.call("local_fs_upload", Json::object(), raw)),
              error(400, "bad_request", c.message));
  }
  // A call without any raw body is answered like one with no headers, and the root is the first to
  // be reported.
  EXPECT_EQ(testing::expect_rejection(host_.call("local_fs_upload", Json::object())),
            error(400, "bad_request", "x-kestrin-root is missing"));
  fs::create_directories(at("dir"));
  EXPECT_EQ(testing::expect_rejection(host_.call("local_fs_upload", Json::object(), upload(root_, at("dir"), "x"))),
            error(409, "conflict", at("dir") + " is a folder"));
  EXPECT_EQ(failure("local_fs_download", {{"path", at("dir")}}), error(409, "conflict", at("dir") + " is a folder"));
}

TEST_F(FilesTest, TransfersStopAtNinetyMebibytes) {
  const auto big = at("big.bin");
  write(big, "");
  fs::resize_file(big, kTransferLimit + 1);  // sparse: no real bytes behind it
  // binary is false although the hole reads as zero bytes, which a text read reports as binary.
  EXPECT_EQ(failure("local_fs_download", {{"path", big}}), Json({{"status", 413},
                                                                 {"code", "too_large"},
                                                                 {"message", big + " is larger than 90 MB"},
                                                                 {"size", kTransferLimit + 1},
                                                                 {"binary", false}}));
  // The same file, one byte shorter, is exactly at the limit and must come back whole.
  fs::resize_file(big, kTransferLimit);
  auto bytes = host_.call("local_fs_download", {{"root", root_}, {"path", big}});
  ASSERT_TRUE(bytes.has_value());
  EXPECT_EQ(std::get<core::Bytes>(*bytes).size(), kTransferLimit);

  auto raw = upload(root_, at("up.bin"), "");
  raw.body.resize(kTransferLimit + 1);
  EXPECT_EQ(testing::expect_rejection(host_.call("local_fs_upload", Json::object(), raw))["size"], kTransferLimit + 1);
  // The refusal comes before anything appears under the target name.
  EXPECT_FALSE(fs::exists(at("up.bin")));
}

}  // namespace
}  // namespace kestrin::local_workspace
