// Workspace roots and path confinement: no path the page sends reaches outside the approved folder.
#include <cerrno>
#include <variant>

#include "approved_folders/folders_registry.h"
#include "local_workspace/host_error.h"
#include "local_workspace/roots.h"
#include "workspace_fixture.h"

namespace kestrin::local_workspace {
namespace {

namespace fs = std::filesystem;
using core::Json;
using namespace std::string_literals;

// Whole JSON objects are compared, so a member that should be absent fails the test as surely as a
// wrong value: a plain not_found carries status, code and message, while too_large adds size and
// binary.
TEST(HostErrorWire, OmitsAbsentMembersAndClassifiesSystemErrors) {
  EXPECT_EQ(not_found("/a").to_json(), Json({{"status", 404}, {"code", "not_found"}, {"message", "/a not found"}}));
  // The limit and the actual size go to different places: 5 MB is 5242880 bytes, so 5242881 is one
  // byte too many. The message names the limit and "size" carries what was found.
  EXPECT_EQ(too_large("/a", 5 * kMebibyte, 5242881).to_json(), Json({{"status", 413},
                                                                     {"code", "too_large"},
                                                                     {"message", "/a is larger than 5 MB"},
                                                                     {"size", 5242881},
                                                                     {"binary", false}}));
  // An empty etag still has to be sent as a member. If it were dropped like an absent one, the
  // lookup would not equal the empty string.
  EXPECT_EQ(etag_mismatch("/a", "").to_json()["etag"], "");
  EXPECT_EQ(operation_failed("boom").message, "The operation failed: boom");

  // Each row is an errno, then the status, code and message expected for it. ENOTDIR stands for
  // the errors without a mapping of their own: it becomes a 500 whose message ends in the system's
  // text for the error.
  const std::tuple<int, int, const char*, const char*> cases[] = {
      {ENOENT, 404, "not_found", "/p not found"},         {EACCES, 403, "forbidden", "/p: permission denied"},
      {EPERM, 403, "forbidden", "/p: permission denied"}, {EEXIST, 409, "conflict", "/p already exists"},
      {ENOTEMPTY, 409, "conflict", "/p is not empty"},    {ENOTDIR, 500, "internal", "/p: Not a directory"},
  };
  for (const auto& [errno_value, status, code, message] : cases) {
    auto error = io_error("/p", util::SysError{"open", errno_value});  // the call is not part of the message
    EXPECT_EQ(error.status, status) << message;
    EXPECT_EQ(error.code, code);
    EXPECT_EQ(error.message, message);
  }
}

// A workspace with links that stay inside, leave it, dangle, or are the last component.
class ConfinementTest : public WorkspaceTest {
 protected:
  // Nothing named "nothing" is created in either folder, so both dangling links have a missing
  // target, one inside the root and one outside.
  ConfinementTest() {
    write(at("docs/a.md"), "# a");
    write(fs::path(outside_) / "secret.txt", "secret");
    fs::create_directory_symlink(at("docs"), at("in_link"));
    fs::create_directory_symlink(outside_, at("out_link"));
    fs::create_symlink(fs::path(outside_) / "secret.txt", at("out_file"));
    fs::create_symlink(at("nothing"), at("dangling"));
    fs::create_symlink(fs::path(outside_) / "nothing", at("dangling_out"));
    // A sibling whose path begins with the root's own path, as /x/proj2 does with /x/proj.
    // Confinement that compared bare string prefixes would let it through.
    fs::create_directories(root_ + "2");
  }

  // Throws instead of using ASSERT, which needs a function returning void. The exception still
  // fails the test that called it.
  WorkspaceRoot root() {
    auto registry = host_.app().folders;
    auto checked = check_root(*registry, root_);
    if (!checked) throw std::runtime_error(checked.error().message);
    return *checked;
  }
};

// Selects the function a case runs; the same path can be right for one and refused by another.
// "dangling" is a 404 for Existing but a valid result for ForCreate, and "out_link" itself is
// acceptable to Entry because its last component is not followed.
enum class Resolver { Existing, ForCreate, Entry };

struct ConfinementCase {
  Resolver resolver;
  std::string path;
  // The alternative held also says which outcome is expected: a string means success, JSON means
  // failure.
  std::variant<std::string, Json> expected;  // the resolved path, or the error's wire form
};

// Runs one table through the three resolvers without going through a host command, so a failure
// here points at path resolution itself.
TEST_F(ConfinementTest, ResolversKeepEveryPathInsideTheRoot) {
  const std::string r = root_;
  // In this table the text is the path as it was sent, even when a link led out of the root, so
  // the expected message does not name the link's real target.
  auto outside_error = [](const std::string& text) {
    return error(403, "outside_root", text + " is outside the folder");
  };
  // Some rows fix the order of the checks. "docs/../a.md" is both relative and contains "..", and
  // is reported as relative; "/../outside/secret.txt" gets a 400 for its text, not a 403 for where
  // it leads. The row with \0 needs the s suffix: without it the literal would end at "a.md" and
  // name a real file, while the whole path must be refused.
  const ConfinementCase cases[] = {
      // Reading: every link is followed and must end inside.
      {Resolver::Existing, r + "/docs/a.md", r + "/docs/a.md"},
      {Resolver::Existing, r + "/./docs//a.md/", r + "/docs/a.md"},
      {Resolver::Existing, r + "/in_link/a.md", r + "/docs/a.md"},
      {Resolver::Existing, r, r},
      {Resolver::Existing, r + "/out_link/secret.txt", outside_error(r + "/out_link/secret.txt")},
      {Resolver::Existing, r + "/out_file", outside_error(r + "/out_file")},
      {Resolver::Existing, r + "/dangling", error(404, "not_found", r + "/dangling not found")},
      {Resolver::Existing, r + "/docs/a.md/x", error(500, "internal", r + "/docs/a.md/x: Not a directory")},
      {Resolver::Existing, "docs/a.md", error(400, "bad_request", "docs/a.md is not an absolute path")},
      {Resolver::Existing, "", error(400, "bad_request", " is not an absolute path")},
      {Resolver::Existing, "docs/../a.md", error(400, "bad_request", "docs/../a.md is not an absolute path")},
      {Resolver::Existing, r + "/docs/../docs/a.md",
       error(400, "bad_request", r + "/docs/../docs/a.md contains \"..\"")},
      {Resolver::Existing, r + "/../outside/secret.txt",
       error(400, "bad_request", r + "/../outside/secret.txt contains \"..\"")},
      {Resolver::Existing, r + "2", outside_error(r + "2")},
      {Resolver::Existing, outside_ + "/secret.txt", outside_error(outside_ + "/secret.txt")},
      {Resolver::Existing, r + "/docs/a.md\0/x"s, error(500, "internal", r + "/docs/a.md\0/x: Invalid argument"s)},
      // Creating: the deepest existing ancestor is canonicalised; a dangling link counts as missing.
      {Resolver::ForCreate, r + "/new/dir/file.txt", r + "/new/dir/file.txt"},
      {Resolver::ForCreate, r + "/in_link/new.txt", r + "/docs/new.txt"},
      {Resolver::ForCreate, r + "/docs/a.md", r + "/docs/a.md"},
      {Resolver::ForCreate, r + "/out_link/new.txt", outside_error(r + "/out_link/new.txt")},
      {Resolver::ForCreate, r + "/out_link/deep/new.txt", outside_error(r + "/out_link/deep/new.txt")},
      {Resolver::ForCreate, r + "/out_file", outside_error(r + "/out_file")},
      {Resolver::ForCreate, r + "/dangling", r + "/dangling"},
      {Resolver::ForCreate, r + "/dangling_out", r + "/dangling_out"},
      // Changing an entry: the parent is canonicalised, the last component (a link too) is not followed.
      {Resolver::Entry, r + "/out_link", r + "/out_link"},
      {Resolver::Entry, r + "/dangling_out", r + "/dangling_out"},
      {Resolver::Entry, r + "/in_link/a.md", r + "/docs/a.md"},
      {Resolver::Entry, r + "/out_link/secret.txt", outside_error(r + "/out_link/secret.txt")},
      {Resolver::Entry, r + "/missing", error(404, "not_found", r + "/missing not found")},
      {Resolver::Entry, r + "/", error(400, "bad_request", "The folder itself can't be changed")},
      {Resolver::Entry, r + "/docs/..", error(400, "bad_request", r + "/docs/.. contains \"..\"")},
  };
  auto workspace = root();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    // Entry is the final branch, so a resolver added to the enum without a branch here would
    // silently run resolve_entry.
    Result<std::string> result = c.resolver == Resolver::Existing    ? resolve_existing(workspace, c.path)
                                 : c.resolver == Resolver::ForCreate ? resolve_for_create(workspace, c.path)
                                                                     : resolve_entry(workspace, c.path);
    // The ASSERTs come before the value or error is read, since only one of the two exists. A
    // failed ASSERT leaves the whole test, so later rows do not run.
    if (const auto* path = std::get_if<std::string>(&c.expected)) {
      ASSERT_TRUE(result.has_value()) << result.error().message;
      EXPECT_EQ(*result, *path);
    } else {
      ASSERT_FALSE(result.has_value()) << *result;
      EXPECT_EQ(result.error().to_json(), std::get<Json>(c.expected));
    }
  }
}

// Messages show which step refused. A path that can't be resolved is reported as sent
// ("proj_link/gone"), while one refused after resolving is reported by its real location.
TEST_F(ConfinementTest, OpeningChecksTheRootAgainstTheApprovedFolders) {
  fs::create_directory_symlink(root_, host_.home().path() / "proj_link");
  write(at("file.txt"), "x");
  const std::string link = (host_.home().path() / "proj_link").string();
  // Approval goes by where the link leads, and the answer uses the resolved folder: opening
  // "proj_link" gives the name "proj".
  EXPECT_EQ(ok("local_workspace_open", {{"root", link}}), Json({{"root", root_}, {"name", "proj"}}));
  // A folder below an approved one can be opened as a root of its own.
  EXPECT_EQ(ok("local_workspace_open", {{"root", at("docs")}}), Json({{"root", at("docs")}, {"name", "docs"}}));
  EXPECT_EQ(failure("local_workspace_open", {{"root", link + "/gone"}}),
            error(404, "not_found", link + "/gone not found"));
  EXPECT_EQ(failure("local_workspace_open", {{"root", root_ + "2"}}),
            error(403, "outside_root", root_ + "2 is outside the folder"));
  // The message names the outside folder, not "out_link", because the link was already resolved
  // when the root was refused.
  EXPECT_EQ(failure("local_workspace_open", {{"root", at("out_link")}}),
            error(403, "outside_root", outside_ + " is outside the folder"));
  EXPECT_EQ(failure("local_workspace_open", {{"root", link + "/file.txt"}}),
            error(400, "bad_request", at("file.txt") + " is not a folder"));
}

// Repeats the confinement checks through the commands themselves, with links as the last component
// and in the middle of a path.
TEST_F(ConfinementTest, CommandsNeverActOutsideThroughLinks) {
  EXPECT_EQ(failure("local_fs_read", {{"path", at("out_file")}})["code"], "outside_root");
  EXPECT_EQ(failure("local_fs_download", {{"path", at("out_link/secret.txt")}})["code"], "outside_root");
  EXPECT_EQ(failure("local_fs_write", {{"path", at("out_link/new.txt")}, {"text", "x"}})["code"], "outside_root");
  EXPECT_EQ(failure("local_fs_mkdir", {{"path", at("out_link/dir")}})["code"], "outside_root");
  EXPECT_EQ(failure("local_fs_tree", {{"path", at("out_link")}})["code"], "outside_root");
  // A rename has two paths to confine: here the destination leaves the root, and in the next check
  // the source does.
  EXPECT_EQ(failure("local_fs_rename", {{"from", at("docs/a.md")}, {"to", at("out_link/a.md")}})["code"],
            "outside_root");
  EXPECT_EQ(failure("local_fs_rename", {{"from", at("out_link/secret.txt")}, {"to", at("s.txt")}})["code"],
            "outside_root");
  // The root is itself a link to the outside folder. The file does lie below that root once
  // resolved, so the refusal has to come from checking the root, not the path.
  EXPECT_EQ(failure("local_fs_read", {{"root", at("out_link")}, {"path", outside_ + "/secret.txt"}})["code"],
            "outside_root");

  // Writing over a dangling link that points outside replaces the link; nothing appears outside.
  ok("local_fs_write", {{"path", at("dangling_out")}, {"text", "inside"}});
  // A write that followed the link would have created this file.
  EXPECT_FALSE(fs::exists(fs::path(outside_) / "nothing"));
  EXPECT_EQ(read(at("dangling_out")), "inside");

  // Removing a link removes the link only.
  EXPECT_EQ(ok("local_fs_remove", {{"path", at("out_link")}, {"recursive", true}}), Json(nullptr));
  // symlink_status looks at the link itself. A plain exists follows it, and would also report
  // false for a leftover link whose target had been deleted.
  EXPECT_FALSE(fs::exists(fs::symlink_status(at("out_link"))));
  // The removal was recursive, so following the link would have deleted this file.
  EXPECT_EQ(read(fs::path(outside_) / "secret.txt"), "secret");
  EXPECT_EQ(failure("local_fs_remove", {{"path", root_}}),
            error(400, "bad_request", "The folder itself can't be changed"));
  // The trailing slash must not make the root look like an entry inside itself.
  EXPECT_EQ(failure("local_fs_rename", {{"from", root_ + "/"}, {"to", at("x")}})["message"],
            "The folder itself can't be changed");
}

TEST_F(ConfinementTest, AForgottenFolderStopsWorkingForEveryCommandAtOnce) {
  // Shows that the folder works beforehand, so the refusals below come from forgetting it.
  ok("local_fs_read", {{"path", at("docs/a.md")}});
  EXPECT_EQ(testing::expect_json(host_.call("local_folder_forget", {{"path", root_}})), Json(true));
  // One answer serves for every command: it names the root, not the file or terminal that was
  // asked for.
  const auto refused = error(403, "outside_root", root_ + " is outside the folder");
  const Json terminal{{"name", "t"}, {"viewId", "v"}, {"cols", 80}, {"rows", 24}};
  // Every command that names a root, the file, terminal and watch commands alike.
  const std::pair<const char*, Json> commands[] = {
      {"local_workspace_open", Json::object()},
      {"local_fs_read", {{"path", at("docs/a.md")}}},
      {"local_fs_write", {{"path", at("docs/b.md")}, {"text", ""}}},
      {"local_fs_mkdir", {{"path", at("docs/c")}}},
      {"local_fs_tree", {{"path", root_}}},
      {"local_fs_remove", {{"path", at("docs/a.md")}}},
      {"local_fs_rename", {{"from", at("docs/a.md")}, {"to", at("docs/d.md")}}},
      {"local_fs_download", {{"path", at("docs/a.md")}}},
      {"local_terminal_open", {{"cols", 80}, {"rows", 24}, {"viewId", "v"}, {"onOutput", "__CHANNEL__:1"}}},
      {"local_terminal_input", {{"name", "t"}, {"data", "ls\n"}}},
      {"local_terminal_resize", terminal},
      {"local_terminal_ack", {{"name", "t"}, {"viewId", "v"}, {"bytes", 1}}},
      {"local_terminal_detach", terminal},
      {"local_terminal_close", terminal},
      {"local_terminal_list", Json::object()},
      {"local_watch_start", {{"id", "w"}, {"onEvent", "__CHANNEL__:2"}}},
  };
  // This test never opens terminal "t", yet the terminal commands must answer outside_root, so the
  // root is checked before the terminal is looked up.
  for (const auto& [command, args] : commands) EXPECT_EQ(failure(command, args), refused) << command;
  // The refused commands must also have left the disk alone: nothing written or created, and a.md
  // neither removed nor renamed.
  EXPECT_FALSE(fs::exists(at("docs/b.md")));
  EXPECT_FALSE(fs::exists(at("docs/c")));
  EXPECT_TRUE(fs::exists(at("docs/a.md")));
}

}  // namespace
}  // namespace kestrin::local_workspace
