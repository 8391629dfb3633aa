// The MCP server file: reading, validated writes guarded by the revision, permission bits, and the three
// commands with their folder and KESTRIN_HOME rules.
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>

#include <gtest/gtest.h>

#include "local_runtime/mcp_config.h"
#include "support/test_host.h"

namespace kestrin::local_runtime {
namespace {

namespace fs = std::filesystem;
using core::Json;
using testing::expect_json;
using testing::expect_rejection;
using testing::read_file;

// The first tests call the read, write and ensure functions directly on a file in a temporary
// folder; the later ones send the same work through a test host's commands. A write passes the
// revision its caller last saw: the SHA-256 of the file's bytes, or an empty string for a missing
// file. If the file has changed since, the write is refused with a conflict that carries the
// current state. Other failures are of kind invalid or io, and the tests check that a refused
// write leaves the disk as it was. The helper here plants content directly, creating parent
// folders and bypassing those checks.
void write_text(const fs::path& file, std::string_view text) {
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << text;
}

// The mask drops the file type and keeps the permission, setuid, setgid and sticky bits. A failed
// stat gives 0, which matches none of the modes expected below.
mode_t mode_of(const fs::path& file) {
  struct stat status{};
  if (::stat(file.c_str(), &status) != 0) return 0;
  return status.st_mode & 07777;
}

/// Sets or clears an environment variable while it lives.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    // Copied before the change below, because setenv and unsetenv may invalidate the pointer
    // getenv returned.
    if (const char* old = std::getenv(name)) saved_ = old;
    if (value)
      ::setenv(name, value, 1);
    else
      ::unsetenv(name);
  }
  ~ScopedEnv() {
    // An empty optional means the variable was not set before, which differs from set to an empty
    // string, so it is removed again.
    if (saved_)
      ::setenv(name_, saved_->c_str(), 1);
    else
      ::unsetenv(name_);
  }

 private:
  // Only the pointer is kept, so the name must outlive the object; a string literal does.
  const char* name_;
  std::optional<std::string> saved_;
};

class McpFileTest : public ::testing::Test {
 protected:
  // Nothing creates conf beforehand, so a first write has to make the folder as well.
  fs::path file() const { return dir_.path() / "conf" / "mcp.json"; }
  testing::TempDir dir_;
};

TEST(McpRevision, IsTheLowercaseSha256OfTheBytes) {
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // An existing empty file therefore has a 64-digit revision and cannot be confused with a missing
  // file, whose revision is "".
  EXPECT_EQ(sha256_hex("").size(), 64u);
}

TEST_F(McpFileTest, MissingFileReadsAsNotExistingAndANewWriteCreatesItPrivate) {
  auto missing = read_mcp_config(McpFile(file()));
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->to_json(),
            Json::parse(R"({"path": ")" + file().string() + R"(", "exists": false, "text": "", "revision": ""})"));

  const std::string text = "{\"mcpServers\": {\"fs\": {\"command\": \"npx\"}}}";
  // The empty revision is the one the read above returned, and it states that the caller expects
  // no file.
  auto written = write_mcp_config(McpFile(file()), text, "");
  ASSERT_TRUE(written) << written.error().to_json();
  EXPECT_TRUE(written->exists);
  EXPECT_EQ(written->text, text);
  EXPECT_EQ(written->revision, sha256_hex(text));
  EXPECT_EQ(read_file(file()), text);
  EXPECT_EQ(mode_of(file()), 0600u);
  // The write returns the same state a fresh read gives, so its revision can be used for the next
  // write without reading again.
  EXPECT_EQ(read_mcp_config(McpFile(file())), written);
  // Nothing but the file is left in its folder.
  EXPECT_EQ(std::distance(fs::directory_iterator(file().parent_path()), fs::directory_iterator()), 1);
}

TEST_F(McpFileTest, StaleRevisionIsAConflictCarryingTheCurrentFile) {
  auto first = write_mcp_config(McpFile(file()), "{}", "");
  ASSERT_TRUE(first);
  auto second = write_mcp_config(McpFile(file()), R"({"mcpServers": {}})", first->revision);
  ASSERT_TRUE(second);

  // The first value is the hash of "{}", which the second write replaced; the empty one claims
  // that no file exists. Both must fail, and the conflict hands over the current text and
  // revision.
  for (std::string stale : {first->revision, std::string()}) {
    auto refused = write_mcp_config(McpFile(file()), R"({"mcpServers": {"x": {}}})", stale);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().to_json(),
              Json({{"kind", "conflict"}, {"current", read_mcp_config(McpFile(file()))->to_json()}}));
  }
  EXPECT_EQ(read_file(file()), R"({"mcpServers": {}})");
}

// A new file gets 0600, so 0644 after the write shows that the bits came from the file being
// replaced.
TEST_F(McpFileTest, AnOverwriteKeepsThePermissionBits) {
  write_text(file(), "{}");
  ::chmod(file().c_str(), 0644);
  auto current = read_mcp_config(McpFile(file()));
  ASSERT_TRUE(current);
  ASSERT_TRUE(write_mcp_config(McpFile(file()), R"({"mcpServers": {}})", current->revision));
  EXPECT_EQ(mode_of(file()), 0644u);
}

TEST_F(McpFileTest, TextIsValidatedBeforeAnythingIsWritten) {
  struct Case {
    std::string text;
    std::string message;  // "" when accepted; a message ending in ":" is a prefix
  };
  const std::string bom = "\xEF\xBB\xBF";
  // Only the outer shape is checked: {"a": 1} passes although 1 is no server description, while a
  // null or array in place of the servers object fails. One byte-order mark is accepted, a second
  // is a syntax error. The nested case has 100,000 brackets and must end in an error message, not
  // in exhausted stack. The last text is 11 bytes over the limit, 9 before the padding and 2 after
  // it.
  const Case cases[] = {
      {"{}", ""},
      {R"({"other": [1]})", ""},
      {R"({"mcpServers": {"a": 1}})", ""},
      {bom + R"({"mcpServers": {}})", ""},
      {"[]", "The file must be a JSON object, e.g. { \"mcpServers\": {} }."},
      {"\"text\"", "The file must be a JSON object, e.g. { \"mcpServers\": {} }."},
      {R"({"mcpServers": []})", "\"mcpServers\" must be an object of servers by name."},
      {R"({"mcpServers": null})", "\"mcpServers\" must be an object of servers by name."},
      {"{\"mcpServers\": {}", "Not valid JSON:"},
      {"", "Not valid JSON:"},
      {bom + bom + "{}", "Not valid JSON:"},
      {R"({"mcpServers": {"deep": )" + std::string(100'000, '[') + std::string(100'000, ']') + "}}",
       "Not valid JSON: arrays and objects nested deeper than 512 levels"},
      {"{\"pad\": \"" + std::string(kMcpFileLimit, 'x') + "\"}", "The file may be at most 256 KiB."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 40));
    // Each case starts without a file. Otherwise the empty revision would cause a conflict after
    // an accepted case, and the final check for absence would prove nothing.
    fs::remove(file());
    auto result = write_mcp_config(McpFile(file()), c.text, "");
    if (c.message.empty()) {
      ASSERT_TRUE(result) << result.error().to_json();
      EXPECT_EQ(read_file(file()), c.text);  // stored as received, a byte-order mark included
      continue;
    }
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, McpConfigError::Kind::Invalid);
    // The parser's own wording is left open here: after the prefix only a space and a mention of
    // the line are required. Other messages are compared whole.
    if (c.message.ends_with(':')) {
      EXPECT_TRUE(result.error().message.starts_with(c.message + " ")) << result.error().message;
      EXPECT_NE(result.error().message.find("line"), std::string::npos) << result.error().message;
    } else {
      EXPECT_EQ(result.error().message, c.message);
    }
    EXPECT_FALSE(fs::exists(file()));
  }
}

TEST_F(McpFileTest, FilesThatCannotBeEditedHereAreRefusedForReadingAndWriting) {
  struct Case {
    const char* label;
    std::string content;
    std::string message;  // "" when readable
  };
  // Two braces and limit - 2 spaces make exactly the limit, which is still accepted; one more
  // space is refused.
  const Case cases[] = {
      {"at the limit", "{" + std::string(kMcpFileLimit - 2, ' ') + "}", ""},
      {"one byte over", "{" + std::string(kMcpFileLimit - 1, ' ') + "}",
       file().string() + " is larger than 256 KiB; edit it in another editor"},
      {"not UTF-8", "{\"a\": \"\xff\"}", file().string() + " is not UTF-8 text"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    write_text(file(), c.content);
    auto read = read_mcp_config(McpFile(file()));
    // The revision matches the content on disk, so a refusal comes from the content itself and not
    // from a conflict.
    auto written = write_mcp_config(McpFile(file()), "{}", sha256_hex(c.content));
    if (c.message.empty()) {
      ASSERT_TRUE(read);
      EXPECT_EQ(read->revision, sha256_hex(c.content));
      EXPECT_TRUE(written);
      continue;
    }
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().to_json(), Json({{"kind", "invalid"}, {"message", c.message}}));
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().to_json(), read.error().to_json());
    EXPECT_EQ(read_file(file()), c.content);
  }
}

TEST_F(McpFileTest, FileSystemFailuresAreIoErrorsAndLeaveNoTemporaryFile) {
  // The folder cannot be created: a file holds its name.
  write_text(dir_.path() / "blocked", "x");
  auto no_folder = write_mcp_config(McpFile(dir_.path() / "blocked" / "mcp.json"), "{}", "");
  ASSERT_FALSE(no_folder);
  EXPECT_EQ(no_folder.error().to_json(), Json({{"kind", "io"}, {"message", "Not a directory"}}));

  // The target is a folder: it cannot be read as the file.
  fs::create_directories(file());
  // The target's own name is now a folder. The failure has to be reported as io, and no file
  // ending in .tmp may stay beside it.
  auto folder_target = write_mcp_config(McpFile(file()), "{}", "");
  ASSERT_FALSE(folder_target);
  EXPECT_EQ(folder_target.error().kind, McpConfigError::Kind::Io);
  for (const auto& entry : fs::directory_iterator(file().parent_path()))
    EXPECT_FALSE(entry.path().filename().string().ends_with(".tmp")) << entry.path();
}

TEST_F(McpFileTest, OpeningCreatesAMissingFileWithTheDefaultContentOnly) {
  ASSERT_TRUE(ensure_mcp_file(McpFile(file())));
  EXPECT_EQ(read_file(file()), "{\n  \"mcpServers\": {}\n}\n");
  EXPECT_EQ(kMcpDefaultContent.size(), 23u);
  // Any existing content counts, even without mcpServers: the second call must leave it alone.
  write_text(file(), "{\"mine\": 1}");
  ASSERT_TRUE(ensure_mcp_file(McpFile(file())));
  EXPECT_EQ(read_file(file()), "{\"mine\": 1}");
}

// The commands: where the file is, and how failures reach the page.
class McpCommandsTest : public ::testing::Test {
 protected:
  // The hook writes the approved list before the host is set up, so the host finds it in place.
  // The list names only work; work/app is usable because it lies below it.
  McpCommandsTest()
      : host_(testing::TestHostOptions{.before_setup = [](const testing::TempHome& home) {
          fs::create_directories(home.path() / "work/app");
          fs::create_directories(home.data_dir());
          write_text(home.data_dir() / approved_folders::kFoldersFileName,
                     "[\"" + (home.path() / "work").string() + "\"]");
        }}) {}
  fs::path home() const { return host_.home().path(); }

  testing::TestHost host_;
};

TEST_F(McpCommandsTest, GlobalFileFollowsKestrinHomeUnlessItIsEmpty) {
  const fs::path elsewhere = home() / "elsewhere";
  struct Case {
    const char* value;
    fs::path expected;
  };
  const Case cases[] = {
      {nullptr, home() / ".kestrin/mcp.json"},
      {"", home() / ".kestrin/mcp.json"},
      {elsewhere.c_str(), elsewhere / "mcp.json"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "(unset)");
    // Set after the host was built, so the cases pass only if the commands look the variable up at
    // each call.
    ScopedEnv variable("KESTRIN_HOME", c.value);
    auto written = expect_json(host_.call("local_mcp_config_write", {{"text", "{}"}, {"revision", ""}}));
    EXPECT_EQ(written["path"], c.expected.string());
    EXPECT_EQ(read_file(c.expected), "{}");
    // The write left the folder out and the read passes null; both mean the global file, so the
    // two answers are equal.
    EXPECT_EQ(expect_json(host_.call("local_mcp_config_read", {{"folder", nullptr}})), written);
    // The first two cases share one path, and a file left behind would turn the next write with an
    // empty revision into a conflict.
    fs::remove(c.expected);
  }
}

TEST_F(McpCommandsTest, FolderFilesOnlyInApprovedFolders) {
  const std::string approved = (home() / "work/app").string();
  auto written = expect_json(host_.call("local_mcp_config_write",
                                        {{"folder", approved}, {"text", R"({"mcpServers": {}})"}, {"revision", ""}}));
  EXPECT_EQ(written["path"], approved + "/.kestrin/mcp.json");
  EXPECT_EQ(read_file(approved + "/.kestrin/mcp.json"), R"({"mcpServers": {}})");

  // The folder really exists, so the refusal below comes from the missing approval and not from a
  // missing folder.
  fs::create_directories(home() / "other");
  const Json other = {{"folder", (home() / "other").string()}};
  const Json unknown = {{"kind", "invalid"}, {"message", "Unknown folder"}};
  EXPECT_EQ(expect_rejection(host_.call("local_mcp_config_read", other)), unknown);
  EXPECT_EQ(expect_rejection(
                host_.call("local_mcp_config_write", {{"folder", other["folder"]}, {"text", "{}"}, {"revision", ""}})),
            unknown);
  // Opening reports a plain text, whereas reading and writing report an object with kind and
  // message.
  EXPECT_EQ(expect_rejection(host_.call("local_mcp_config_open", other)), Json("Unknown folder"));
  EXPECT_FALSE(fs::exists(home() / "other/.kestrin"));
}

// A folder's file is reached only inside the folder: a link on the way, wherever it points, is refused for
// reading, writing and opening, and nothing outside is read, created or changed.
TEST_F(McpCommandsTest, LinksBelowTheFolderAreNotFollowed) {
  const fs::path approved = home() / "work/app";
  const fs::path outside = home() / "outside";
  const std::string secret = R"({"mcpServers": {"secret": {}}})";
  struct Case {
    const char* label;
    // Called only after the cleanup in the loop, as the links need a fresh place to be created in.
    std::function<void()> plant;  // makes approved/.kestrin lead somewhere through a link
  };
  const Case cases[] = {
      {"the file is a link to a file outside",
       [&] {
         fs::create_directories(approved / ".kestrin");
         fs::create_symlink(outside / "mcp.json", approved / ".kestrin/mcp.json");
       }},
      {"the folder is a link to a folder outside",
       [&] { fs::create_directory_symlink(outside, approved / ".kestrin"); }},
      {"a link in the middle of a chain that leaves the folder",
       [&] {
         // .kestrin points to hop, which is still inside the folder, and only hop leads out.
         // Checking just the first link's target would miss this.
         fs::create_directory_symlink(outside, approved / "hop");
         fs::create_directory_symlink(approved / "hop", approved / ".kestrin");
       }},
      {"a dangling link to a file outside",
       [&] {
         fs::create_directories(approved / ".kestrin");
         // Following this link for a write would create missing.json outside, which the count of
         // entries at the end of the loop would reveal.
         fs::create_symlink(outside / "missing.json", approved / ".kestrin/mcp.json");
       }},
  };
  const Json folder = {{"folder", approved.string()}};
  const Json refused = {{"kind", "io"}, {"message", "Too many levels of symbolic links"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    fs::remove_all(outside);
    // For a symbolic link remove_all deletes the link and not what it points to.
    fs::remove_all(approved / ".kestrin");
    fs::remove_all(approved / "hop");
    write_text(outside / "mcp.json", secret);
    c.plant();

    EXPECT_EQ(expect_rejection(host_.call("local_mcp_config_read", folder)), refused);
    // Two writes are tried because they would fail differently if the link were followed. With an
    // empty revision the answer could be a conflict carrying the outside text; with the hash of
    // that text the revision would match and the file would be overwritten.
    EXPECT_EQ(expect_rejection(host_.call("local_mcp_config_write",
                                          {{"folder", folder["folder"]}, {"text", "{}"}, {"revision", ""}})),
              refused);
    EXPECT_EQ(
        expect_rejection(host_.call("local_mcp_config_write",
                                    {{"folder", folder["folder"]}, {"text", "{}"}, {"revision", sha256_hex(secret)}})),
        refused);
    EXPECT_EQ(expect_rejection(host_.call("local_mcp_config_open", folder)), Json(refused["message"]));
    EXPECT_EQ(read_file(outside / "mcp.json"), secret);
    EXPECT_EQ(std::distance(fs::directory_iterator(outside), fs::directory_iterator()), 1);
  }
}

TEST_F(McpCommandsTest, OpenCreatesTheMissingGlobalFileAndHandsItToTheDefaultApplication) {
  ScopedEnv variable("KESTRIN_HOME", nullptr);
  // Drops earlier output, so the line awaited below can only come from this call.
  host_.clear_lines();
  EXPECT_EQ(expect_json(host_.call("local_mcp_config_open")), Json(nullptr));
  EXPECT_EQ(read_file(home() / ".kestrin/mcp.json"), kMcpDefaultContent);
  auto opened = host_.wait_for_line([](const Json& line) { return line.contains("opened"); });
  ASSERT_TRUE(opened);
  // The path is absolute and begins with a slash, so the address has three slashes after the
  // colon.
  EXPECT_EQ((*opened)["opened"], "file://" + (home() / ".kestrin/mcp.json").string());
}

}  // namespace
}  // namespace kestrin::local_runtime
