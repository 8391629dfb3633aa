// The approved-folder registry: its file in both stored forms, the approval test and the page's commands.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include <gtest/gtest.h>

#include "approved_folders/folder_commands.h"
#include "approved_folders/folders_registry.h"
#include "support/test_host.h"

namespace kestrin::local_runtime {
namespace {

namespace fs = std::filesystem;
using core::Json;
using testing::expect_json;
using testing::expect_rejection;
using testing::read_file;

// Parent folders are made first, so a test may name a file in a folder that does not exist yet.
// Binary mode keeps the bytes as given, and the temporary stream closes at the end of the
// statement, so the text is on disk before the caller loads it.
void write_text(const fs::path& file, std::string_view text) {
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << text;
}

// A temporary folder with a few real folders to approve.
class RegistryTest : public ::testing::Test {
 protected:
  // `x/proj2` shares its leading characters with `x/proj`, and `link` is a second way to reach
  // `x/proj`; the approval tests depend on both. `file_` itself is not created, so a test that
  // writes nothing loads from a missing file.
  RegistryTest() {
    fs::create_directories(base_ / "x/proj/sub");
    fs::create_directories(base_ / "x/proj2");
    fs::create_directory_symlink(base_ / "x/proj", base_ / "link");
    file_ = base_ / "data" / approved_folders::kFoldersFileName;
    fs::create_directories(file_.parent_path());  // the host creates its data folder first
  }
  // Joins without resolving links: `path("link")` still names the link. Tests compare resolved
  // results with `path("x/proj")`, which only matches while `base_` itself contains no links.
  std::string path(std::string_view relative) const { return (base_ / relative).string(); }

  // Must stay declared before `base_`, which is bound to its path: members are initialised in
  // declaration order.
  testing::TempDir folder_{"kestrin-folders"};
  const fs::path& base_ = folder_.path();
  fs::path file_;
};

// One row of the parser's table: the file's text and the entries it must give.
struct StoredFormCase {
  const char* label;
  const char* text;
  std::vector<approved_folders::LocalFolder> expected;  // empty: the file is in neither form
};

// A file is taken whole or not at all: one bad member, or one entry in the other form, rejects the
// entire text. Plain paths carry no other data, so their name comes from the last component, the
// mode is manual and the time is 0.
TEST(FoldersFile, ReadsBothStoredFormsAndNothingElse) {
  const StoredFormCase cases[] = {
      {"objects, members in any order, unknown ignored",
       R"([{"lastUsedAt": 7, "approvalMode": "auto", "name": "Code", "path": "/a/code", "extra": 1}])",
       {{"/a/code", "Code", approved_folders::ApprovalMode::Auto, 7}}},
      {"paths",
       R"(["/Users/me/code", "/"])",
       {{"/Users/me/code", "code", approved_folders::ApprovalMode::Manual, 0},
        {"/", "/", approved_folders::ApprovalMode::Manual, 0}}},
      {"paths with a trailing separator",
       R"(["/Users/me/code/"])",
       {{"/Users/me/code/", "code", approved_folders::ApprovalMode::Manual, 0}}},
      {"not JSON", "{oops", {}},
      {"an object", R"({"path": "/a"})", {}},
      {"a missing member", R"([{"path": "/a", "name": "a", "approvalMode": "manual"}])", {}},
      {"an unknown mode", R"([{"path": "/a", "name": "a", "approvalMode": "Manual", "lastUsedAt": 0}])", {}},
      {"a negative time", R"([{"path": "/a", "name": "a", "approvalMode": "manual", "lastUsedAt": -1}])", {}},
      {"a fractional time", R"([{"path": "/a", "name": "a", "approvalMode": "manual", "lastUsedAt": 1.5}])", {}},
      {"forms mixed", R"(["/a", {"path": "/b", "name": "b", "approvalMode": "manual", "lastUsedAt": 0}])", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto parsed = approved_folders::parse_folders_file(c.text);
    // Empty `expected` stands for a refused file, so a valid empty list cannot be a row of this
    // table; it is checked after the loop.
    if (c.expected.empty())
      EXPECT_FALSE(parsed.has_value());
    else
      EXPECT_EQ(parsed, c.expected);
  }
  // An empty array is a good file with no folders: a value holding an empty list, not the missing
  // value that a refused file gives.
  EXPECT_EQ(approved_folders::parse_folders_file("[]"), std::vector<approved_folders::LocalFolder>{});
}

// Compares the exact text, so member order, the two-space indent and the missing final line feed
// are all part of the stored format. An empty list is written as `[]` on one line.
TEST(FoldersFile, IsWrittenAsIndentedObjectsWithoutFinalLineFeed) {
  EXPECT_EQ(approved_folders::folders_file_text({}), "[]");
  EXPECT_EQ(approved_folders::folders_file_text({{"/a/b", "b", approved_folders::ApprovalMode::Auto, 12}}),
            "[\n  {\n    \"path\": \"/a/b\",\n    \"name\": \"b\",\n    \"approvalMode\": \"auto\",\n"
            "    \"lastUsedAt\": 12\n  }\n]");
  // A path that is not UTF-8 stops the save: nothing is written rather than a mangled path.
  EXPECT_EQ(
      approved_folders::folders_file_text({{"/a/\xff", "\xef\xbf\xbd", approved_folders::ApprovalMode::Manual, 0}}),
      std::nullopt);
}

// The root has no last component, so it is its own name, and a trailing separator is ignored. The
// lone byte E9 is not UTF-8 and becomes U+FFFD (EF BF BD): a name may be altered for display,
// whereas a path with such bytes makes the save fail.
TEST(FoldersFile, DisplayNameIsTheLastComponent) {
  EXPECT_EQ(approved_folders::folder_display_name("/"), "/");
  EXPECT_EQ(approved_folders::folder_display_name("/a/b/"), "b");
  EXPECT_EQ(approved_folders::folder_display_name("/a/caf\xe9"), "caf\xef\xbf\xbd");
}

// Loading converts the string form in memory only. The first change rewrites the file as objects,
// and loading that file again must give the same entries.
TEST_F(RegistryTest, StringFormStaysUntilTheFirstChangeThenBecomesObjects) {
  write_text(file_, "[\"" + path("x/proj") + "\"]");
  auto registry = approved_folders::FolderRegistry::load(file_);
  ASSERT_EQ(registry->lock().entries().size(), 1u);
  EXPECT_EQ(registry->lock().entries()[0],
            (approved_folders::LocalFolder{path("x/proj"), "proj", approved_folders::ApprovalMode::Manual, 0}));
  EXPECT_TRUE(registry->is_approved(path("x/proj/sub")));
  EXPECT_EQ(read_file(file_), "[\"" + path("x/proj") + "\"]");  // loading never writes

  // Named through the link, the change must land on the entry stored as `x/proj`: the file then
  // holds that one path with mode auto, not a second entry for `link`.
  ASSERT_TRUE(registry->lock().set_approval(path("link"), approved_folders::ApprovalMode::Auto));
  EXPECT_EQ(read_file(file_),
            *approved_folders::folders_file_text({{path("x/proj"), "proj", approved_folders::ApprovalMode::Auto, 0}}));
  // The temporary file must not remain beside the real one after a successful save.
  EXPECT_FALSE(fs::exists(file_.parent_path() / "local-folders.json.tmp"));
  EXPECT_EQ(approved_folders::FolderRegistry::load(file_)->lock().entries(), registry->lock().entries());
}

// The text here is valid JSON of the wrong shape. Loading still yields a usable registry, and the
// next change overwrites the old content with a list of one entry.
TEST_F(RegistryTest, UnreadableFileGivesAnEmptyRegistryReplacedAtTheFirstChange) {
  write_text(file_, R"({"not": "a list"})");
  auto registry = approved_folders::FolderRegistry::load(file_);
  EXPECT_TRUE(registry->lock().entries().empty());
  ASSERT_TRUE(registry->lock().remember(path("x/proj")));
  EXPECT_EQ(approved_folders::parse_folders_file(read_file(file_))->size(), 1u);
}

TEST_F(RegistryTest, WhateverIsAtTheFileGivesAnEmptyRegistryAndStaysUntilTheFirstChange) {
  // `make` puts something unusual at the path it is given, which is the place where the registry
  // expects its file.
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> make;
  };
  // Some rows are not regular files, others are files with unusable content. The oversized text is
  // two brackets around `kFoldersFileLimit` spaces, so two bytes over the limit. The nested one is
  // 100,000 levels deep, which would exhaust the stack of a parser that recursed deeply for each
  // level.
  const Case cases[] = {
      {"folder", [](const fs::path& p) { fs::create_directories(p / "inside"); }},
      // Opening a pipe for reading would wait for a writer that never comes.
      {"fifo", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
      {"dangling link", [](const fs::path& p) { fs::create_symlink("gone.json", p); }},
      {"over the limit",
       [](const fs::path& p) { write_text(p, "[" + std::string(approved_folders::kFoldersFileLimit, ' ') + "]"); }},
      {"truncated", [](const fs::path& p) { write_text(p, R"([{"path": "/a", "name": "a", "approvalMode": "man)"); }},
      {"deep nesting", [](const fs::path& p) { write_text(p, std::string(100'000, '[') + std::string(100'000, ']')); }},
      {"a path of the wrong type", [](const fs::path& p) { write_text(p, R"([7])"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The previous row may have left a folder with content, which a plain `remove` would refuse to
    // delete. `remove_all` also accepts a path that does not exist and removes a link rather than
    // its target.
    fs::remove_all(file_);
    c.make(file_);
    // `symlink_status` looks at the entry itself. `status` would follow the dangling link and
    // report that nothing is there, so a replaced link could not be told from one left alone.
    const auto type = fs::symlink_status(file_).type();
    auto registry = approved_folders::FolderRegistry::load(file_);
    EXPECT_TRUE(registry->lock().entries().empty());
    EXPECT_EQ(fs::symlink_status(file_).type(), type);
  }
  // A regular file takes the place of a dangling link at the first change; the link's target is not created.
  fs::remove_all(file_);
  // A relative link target is resolved from the link's own folder, so writing through the link
  // would create `gone.json` beside `file_`, where the last check looks.
  fs::create_symlink("gone.json", file_);
  auto registry = approved_folders::FolderRegistry::load(file_);
  ASSERT_TRUE(registry->lock().remember(path("x/proj")));
  EXPECT_EQ(approved_folders::parse_folders_file(read_file(file_))->size(), 1u);
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(file_)));
  EXPECT_FALSE(fs::exists(file_.parent_path() / "gone.json"));
}

// Both entries are kept in the list but must match no folder. Compared as text, an empty path is a
// prefix of every other, and `.` would depend on the working directory of the process.
TEST_F(RegistryTest, EmptyPathInTheFileApprovesNothing) {
  write_text(file_, R"(["", "."])");
  auto registry = approved_folders::FolderRegistry::load(file_);
  EXPECT_EQ(registry->lock().entries().size(), 2u);
  EXPECT_FALSE(registry->is_approved(path("x/proj")));
  EXPECT_FALSE(registry->is_approved("/"));
}

TEST_F(RegistryTest, RememberingTheSameFolderTwiceKeepsOneEntry) {
  auto registry = approved_folders::FolderRegistry::load(file_);
  auto first = registry->lock().remember(path("x/proj"));
  ASSERT_TRUE(first);
  EXPECT_EQ(first->path, path("x/proj"));
  EXPECT_EQ(first->name, "proj");
  EXPECT_EQ(first->approval_mode, approved_folders::ApprovalMode::Manual);
  // Moves the mode away from the default, so that the second `remember` shows it keeps the user's
  // choice instead of resetting it to manual.
  ASSERT_TRUE(registry->lock().set_approval(path("x/proj"), approved_folders::ApprovalMode::Auto));

  auto again = registry->lock().remember(path("link") + "/");  // through a link, with a trailing separator
  ASSERT_TRUE(again);
  EXPECT_EQ(again->path, path("x/proj"));
  EXPECT_EQ(again->approval_mode, approved_folders::ApprovalMode::Auto);
  // Not strictly greater: both calls may read the same clock value.
  EXPECT_GE(again->last_used_at, first->last_used_at);
  EXPECT_EQ(registry->lock().entries().size(), 1u);

  // Only an existing folder can be remembered: a missing path and a regular file are both refused.
  EXPECT_FALSE(registry->lock().remember(path("missing")));
  write_text(base_ / "x/file.txt", "x");
  EXPECT_FALSE(registry->lock().remember(path("x/file.txt")));
  auto root = registry->lock().remember("/");
  ASSERT_TRUE(root);
  EXPECT_EQ(root->name, "/");
}

// Matching goes by whole components after links are resolved. `x/proj2` begins with the text
// `x/proj` yet is a sibling, and the parent `x` is not covered by its child. A path that does not
// exist is refused even below an approved folder.
TEST_F(RegistryTest, ApprovalCoversSubfoldersButNotSiblingsSharingAPrefix) {
  auto registry = approved_folders::FolderRegistry::load(file_);
  ASSERT_TRUE(registry->lock().remember(path("x/proj")));
  EXPECT_TRUE(registry->is_approved(path("x/proj")));
  EXPECT_TRUE(registry->is_approved(path("x/proj/sub")));
  EXPECT_TRUE(registry->is_approved(path("link/sub")));
  EXPECT_FALSE(registry->is_approved(path("x/proj2")));
  EXPECT_FALSE(registry->is_approved(path("x")));
  EXPECT_FALSE(registry->is_approved(path("x/proj/missing")));
}

TEST_F(RegistryTest, TouchMarksTheInnermostFolderAndListingSortsByUseThenName) {
  // The raw string is interrupted to insert real paths, since `touch` has to find these folders on
  // disk. Zeta and alpha share the time 5, which leaves the name to decide their order; mid, with
  // 9, comes first.
  write_text(file_, R"([
    {"path": ")" + path("x/proj") +
                        R"(", "name": "zeta", "approvalMode": "manual", "lastUsedAt": 5},
    {"path": ")" + path("x/proj/sub") +
                        R"(", "name": "alpha", "approvalMode": "manual", "lastUsedAt": 5},
    {"path": ")" + path("x/proj2") +
                        R"(", "name": "mid", "approvalMode": "auto", "lastUsedAt": 9}])");
  auto registry = approved_folders::FolderRegistry::load(file_);
  auto names = [&] {
    std::vector<std::string> result;
    for (const auto& folder : registry->lock().list()) result.push_back(folder.name);
    return result;
  };
  EXPECT_EQ(names(), (std::vector<std::string>{"mid", "alpha", "zeta"}));

  // The path lies within both `x/proj` and `x/proj/sub`, but only the deeper entry, alpha, gets
  // the current time. That is far above 9, so alpha moves ahead of mid while zeta stays at 5.
  registry->touch(path("x/proj/sub/"));
  EXPECT_EQ(names(), (std::vector<std::string>{"alpha", "mid", "zeta"}));
  EXPECT_EQ(registry->lock().entries()[0].last_used_at, 5u);  // the outer folder is not touched
  EXPECT_EQ(registry->lock().entries()[1].name, "alpha");     // stored order is registration order
}

// A path has to exist to be matched with an entry, so forgetting the deleted `x/proj2` returns
// false and leaves both entries. Forgetting through `link` then removes `x/proj`, in memory and in
// the file.
TEST_F(RegistryTest, ForgettingAFolderThatNoLongerExistsKeepsIt) {
  auto registry = approved_folders::FolderRegistry::load(file_);
  ASSERT_TRUE(registry->lock().remember(path("x/proj2")));
  ASSERT_TRUE(registry->lock().remember(path("x/proj")));
  fs::remove(base_ / "x/proj2");
  EXPECT_FALSE(registry->lock().forget(path("x/proj2")));
  EXPECT_EQ(registry->lock().entries().size(), 2u);
  EXPECT_TRUE(registry->lock().forget(path("link")));
  EXPECT_EQ(registry->lock().entries().size(), 1u);
  EXPECT_EQ(approved_folders::parse_folders_file(read_file(file_))->size(), 1u);
}

// The page's commands, through the dispatcher of a real host.
class FolderCommandsTest : public RegistryTest {
 protected:
  // The host keeps its own registry in its own data folder, so `file_` plays no part in these
  // tests; the base class only supplies folders to pick. Those exist before the host starts and
  // outlive it, because a base is constructed first and destroyed last.
  FolderCommandsTest() : host_() {}
  testing::TestHost host_;
};

TEST_F(FolderCommandsTest, PickAsksTheShellAndRemembersTheAnswer) {
  // The answer is set before the call so that the picker finds it waiting. It names the link,
  // while the reply must hold the resolved folder.
  host_.shell().answer_folder_picker(base_ / "link");
  auto picked = expect_json(host_.call("local_folder_pick"));
  EXPECT_EQ(picked["path"], path("x/proj"));
  EXPECT_EQ(picked["name"], "proj");
  EXPECT_EQ(picked["approvalMode"], "manual");
  auto dialog = host_.wait_for_line([](const Json& line) { return line.contains("dialog"); });
  ASSERT_TRUE(dialog);
  EXPECT_EQ((*dialog)["title"], "Choose a folder for local runs");

  // A dismissed dialog is not an error: the call succeeds with null. An answer that cannot be used
  // rejects the call instead.
  host_.shell().answer_folder_picker(std::nullopt);
  EXPECT_EQ(expect_json(host_.call("local_folder_pick")), Json(nullptr));
  host_.shell().answer_folder_picker(base_ / "missing");
  EXPECT_EQ(expect_rejection(host_.call("local_folder_pick")), Json("That folder cannot be used"));

  // Neither the dismissed dialog nor the refused folder may leave an entry, so the first pick is
  // still the only one, in the listing and in the stored file.
  auto listed = expect_json(host_.call("local_folders_list"));
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["path"], path("x/proj"));
  auto stored =
      approved_folders::parse_folders_file(read_file(host_.home().data_dir() / approved_folders::kFoldersFileName));
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->at(0).path, path("x/proj"));
}

// Threads of this process, from the kernel's own count.
std::size_t thread_count() {
  std::size_t count = 0;
  // `/proc/self/task` has one entry per thread of the process, including threads started by
  // libraries.
  for ([[maybe_unused]] const auto& task : std::filesystem::directory_iterator("/proc/self/task")) ++count;
  return count;
}

TEST_F(FolderCommandsTest, PickersWaitingForTheUserHoldNoThreads) {
  const std::size_t before = thread_count();
  std::vector<std::shared_ptr<std::optional<core::Outcome>>> answers;
  for (int i = 0; i < 200; ++i) {
    // Shared with the callback, so the slot exists for as long as either side may use it. It stays
    // empty until the call is answered.
    auto answer = std::make_shared<std::optional<core::Outcome>>();
    // Dispatched directly, with a callback for the outcome, so that all 200 calls can be open
    // before the first answer is given.
    host_.host().dispatcher().dispatch(core::kMainWindowLabel, "local_folder_pick", Json::object(), std::nullopt,
                                       [answer](core::Outcome outcome) { *answer = std::move(outcome); });
    answers.push_back(answer);
  }
  host_.run_pending();
  // One thread per open dialog would add 200; the margin of 2 only leaves room for unrelated
  // threads.
  EXPECT_LE(thread_count(), before + 2);
  // The user answers every dialog in turn: each call gets its own answer.
  for (int i = 0; i < 200; ++i) host_.shell().answer_folder_picker(std::nullopt);
  host_.run_pending();
  for (const auto& answer : answers) {
    // `*answer` is the optional and tells whether the callback ran; `**answer` is the outcome
    // itself.
    ASSERT_TRUE(*answer);
    EXPECT_EQ(expect_json(**answer), Json(nullptr));
  }
}

TEST_F(FolderCommandsTest, SetApprovalRevealAndForget) {
  host_.shell().answer_folder_picker(base_ / "x/proj");
  expect_json(host_.call("local_folder_pick"));

  // Modes are matched exactly, capitals included, and a bad one is reported as an argument error
  // even though the folder is registered.
  EXPECT_EQ(expect_rejection(host_.call("local_folder_set_approval", {{"path", path("x/proj")}, {"mode", "Manual"}})),
            Json("invalid args `mode` for command `local_folder_set_approval`: unknown variant `Manual`, expected "
                 "`auto` or `manual`"));
  EXPECT_EQ(expect_json(
                host_.call("local_folder_set_approval", {{"path", path("x/proj")}, {"mode", "auto"}}))["approvalMode"],
            "auto");
  // Changing the mode needs the registered folder itself. `x/proj/sub` is covered by the approval
  // of `x/proj` but has no entry of its own; revealing it below is allowed.
  EXPECT_EQ(expect_rejection(host_.call("local_folder_set_approval", {{"path", path("x/proj/sub")}, {"mode", "auto"}})),
            Json("Unknown folder"));

  // Drops the lines of earlier calls, so the `opened` line found next comes from this reveal.
  host_.clear_lines();
  EXPECT_EQ(expect_json(host_.call("local_folder_reveal", {{"path", path("x/proj/sub")}})), Json(nullptr));
  auto opened = host_.wait_for_line([](const Json& line) { return line.contains("opened"); });
  ASSERT_TRUE(opened);
  EXPECT_EQ((*opened)["opened"], "file://" + path("x/proj/sub"));
  EXPECT_EQ(expect_rejection(host_.call("local_folder_reveal", {{"path", path("x/proj2")}})), Json("Unknown folder"));
  // Only folders are revealed; a file would be opened (or run) by its default application.
  write_text(base_ / "x/proj/run.sh", "#!/bin/sh\n");
  EXPECT_EQ(expect_rejection(host_.call("local_folder_reveal", {{"path", path("x/proj/run.sh")}})),
            Json("Unknown folder"));

  // `x/proj2` exists but was never picked: forgetting it answers false rather than rejecting the
  // call.
  EXPECT_EQ(expect_json(host_.call("local_folder_forget", {{"path", path("x/proj2")}})), Json(false));
  EXPECT_EQ(expect_json(host_.call("local_folder_forget", {{"path", path("link")}})), Json(true));
  EXPECT_EQ(expect_json(host_.call("local_folders_list")), Json::array());
}

// Slashes stay as separators. A bare `#` or `?` would start the fragment or the query, and a bare
// `%` would read as an escape, so each is encoded. Other characters are escaped per UTF-8 byte:
// `ü` is C3 BC and gives `%C3%BC`.
TEST(FileUrl, EscapesWhatAUrlPathCannotHold) {
  EXPECT_EQ(approved_folders::file_url("/home/me/a b/%/ü#?"), "file:///home/me/a%20b/%25/%C3%BC%23%3F");
}

}  // namespace
}  // namespace kestrin::local_runtime
