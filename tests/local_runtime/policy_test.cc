// The host-message policy: every refusal with its message, the rewrite of "open", the folder checks of "open"
// and "createThread", and the name-ordered compact form of what passes.
#include <filesystem>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "local_runtime/policy.h"
#include "support/files.h"

namespace kestrin::local_runtime {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Every test starts with a new folder tree in which only `approved` is in the registry.
// `elsewhere` exists but was never chosen, and the library folder is known to the policy through
// the context alone.
class PolicyTest : public ::testing::Test {
 protected:
  PolicyTest() {
    fs::create_directories(path("approved/sub"));
    fs::create_directories(path("elsewhere"));
    fs::create_directories(path("data/local/library"));
    // A second name for the library folder, so that a test can tell a comparison of resolved
    // folders from one of path texts.
    fs::create_directory_symlink(path("data/local/library"), path("library-link"));
    registry_ = std::make_shared<approved_folders::FolderRegistry>(dir_.path() / "folders.json",
                                                                   std::vector<approved_folders::LocalFolder>{});
    EXPECT_TRUE(registry_->lock().remember(path("approved")));
    context_ = {"https://gw.example:8443", path("data/local/library"), path("data/local/agent.db")};
  }
  std::string path(std::string_view relative) const { return (dir_.path() / relative).string(); }
  // The registry lock is a temporary that lives until the end of the full expression, so it is
  // held for the whole policy call and released on return.
  std::expected<PolicyPass, std::string> apply(std::string_view line) {
    return apply_message_policy(line, context_, registry_->lock());
  }
  // `extra` is spliced in as raw text after the cwd, inside "local", so it has to begin with a
  // comma. The three closing braces end "local", "init" and the message. The cwd is not escaped
  // here.
  static std::string open_in(const std::string& cwd, const std::string& extra = "") {
    return R"({"t": "open", "init": {"local": {"cwd": ")" + cwd + "\"" + extra + "}}}";
  }
  static std::string create_thread_in(const json& args) {
    return json{{"t", "call"}, {"method", "createThread"}, {"args", args}}.dump();
  }

  // Declared first and therefore destroyed last: the registry keeps its file inside this folder.
  testing::TempDir dir_;
  std::shared_ptr<approved_folders::FolderRegistry> registry_;
  PolicyContext context_;
};

TEST_F(PolicyTest, RefusedMessagesWithTheirMessages) {
  const std::string not_approved = "choose this folder in Kestrin before running in it";
  const std::string needs_workspace = "a local thread needs a workspace folder";
  struct Case {
    std::string line;
    std::string message;
  };
  // The NUL case needs its explicit length: 10 bytes of valid message, the NUL, then 19 bytes of a
  // host message make 30. Built from a plain C string it would end after the first 10 bytes and
  // pass. The path with `/../elsewhere` begins with the approved folder's text but resolves
  // outside it, so a prefix comparison would wrongly let it through.
  const Case cases[] = {
      {"", "not JSON"},
      {"{\"t\": \"x\"", "not JSON"},
      {"{\"t\": \"x\"} trailing", "not JSON"},
      {std::string("{\"t\": \"x\"}\0{\"t\": \"host.token\"}", 30), "not JSON"},
      {"{\"t\": \"\xff\"}", "not JSON"},
      {std::string(kMaxMessageNesting + 1, '[') + std::string(kMaxMessageNesting + 1, ']'), "not JSON"},
      {"[]", "no message type"},
      {"\"open\"", "no message type"},
      {"{}", "no message type"},
      {R"({"t": 1})", "no message type"},
      {R"({"t": ""})", "no message type"},
      {R"({"t": null})", "no message type"},
      {R"({"t": "host.token"})", "host messages come from the app only"},
      {R"({"t": "host.token-request", "id": 1})", "host messages come from the app only"},
      {R"({"t": "host."})", "host messages come from the app only"},
      {R"({"t": "open"})", "open without local options"},
      {R"({"t": "open", "init": {"local": []}})", "open without local options"},
      {R"({"t": "open", "init": []})", "open without local options"},
      {R"({"t": "open", "init": {"local": {}}})", "open without a folder"},
      {R"({"t": "open", "init": {"local": {"cwd": 5}}})", "open without a folder"},
      {open_in(path("elsewhere")), not_approved},
      {open_in(path("missing")), not_approved},
      {open_in(path("approved") + "/../elsewhere"), not_approved},
      {create_thread_in(json::array()), needs_workspace},
      {R"({"t": "call", "method": "createThread"})", needs_workspace},
      {create_thread_in({{{"workspace", {{"cwd", 1}}}}}), needs_workspace},
      {create_thread_in({{{"name", "no workspace"}}}), needs_workspace},
      {create_thread_in({{{"workspace", {{"cwd", path("elsewhere")}}}}}), not_approved},
      // The library folder is the runtime's own place for "open" only.
      {create_thread_in({{{"workspace", {{"cwd", path("data/local/library")}}}}}), not_approved},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line.substr(0, 120));
    auto result = apply(c.line);
    // Stops the test here if a line passed, because error() may not be called on a result that
    // holds a value.
    ASSERT_FALSE(result) << result->line;
    EXPECT_EQ(result.error(), c.message);
  }
}

TEST_F(PolicyTest, SizeLimitIsCheckedBeforeParsing) {
  // {"p":"aaa…","t":"x"} of exactly the limit passes; one byte more is refused without being parsed.
  const std::string head = R"({"p":")", tail = R"(","t":"x"})";
  // The head is 6 bytes and the tail 10, so the filler is the limit less 16: 16,777,200 letters
  // for a limit of 16 MiB.
  std::string line = head + std::string(kMaxLineBytes - head.size() - tail.size(), 'a') + tail;
  ASSERT_EQ(line.size(), kMaxLineBytes);
  auto at_limit = apply(line);
  ASSERT_TRUE(at_limit) << at_limit.error();
  // The line is already compact with "p" before "t", so it has to come back byte for byte.
  EXPECT_TRUE(at_limit->line == line);  // (not printed: 16 MiB)
  // The extra byte goes into the string value. The message stays valid JSON, and its size is the
  // one reason left to refuse it.
  line.insert(head.size(), "a");
  EXPECT_EQ(apply(line).error(), "message too large");
  // This line is not JSON either; getting the size message shows which check comes first.
  EXPECT_EQ(apply(std::string(kMaxLineBytes + 1, '{')).error(), "message too large");
}

TEST_F(PolicyTest, OtherMessagesPassInCompactNameOrderedForm) {
  struct Case {
    std::string line;
    std::string forwarded;
  };
  // Names are sorted at every level while array items keep their order. "host" and "hostess" pass
  // because the refused prefix includes the dot. In the deepest case the object is one level and
  // the arrays add the limit less one, which is exactly the limit.
  const Case cases[] = {
      {R"( { "z": 1, "t" : "x", "a": {"y": [ 2, {"d": 1, "c": 2} ], "b": "é"} } )",
       R"({"a":{"b":"é","y":[2,{"c":2,"d":1}]},"t":"x","z":1})"},
      {R"({"t": "host"})", R"({"t":"host"})"},
      {R"({"t": "hostess"})", R"({"t":"hostess"})"},
      {R"({"t": "call", "method": "listThreads", "args": []})", R"({"args":[],"method":"listThreads","t":"call"})"},
      {R"({"t": "call", "method": 3})", R"({"method":3,"t":"call"})"},
      // As deep as the policy goes: the message and its nesting reach the runtime.
      {R"({"t": "x", "d": )" + std::string(kMaxMessageNesting - 1, '[') + std::string(kMaxMessageNesting - 1, ']') +
           "}",
       R"({"d":)" + std::string(kMaxMessageNesting - 1, '[') + std::string(kMaxMessageNesting - 1, ']') +
           R"(,"t":"x"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line.substr(0, 120));
    auto result = apply(c.line);
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(result->line, c.forwarded);
    EXPECT_FALSE(result->used_folder);
  }
}

TEST_F(PolicyTest, OpenIsRewrittenWithTheHostsOwnValues) {
  const std::string cwd = path("approved/sub");
  // The page tries to set each value that belongs to the host, plus "model", which does not.
  auto result = apply(open_in(cwd, R"(, "auth": {"token": "page-made"}, "platform": "Web",
                                    "store": {"kind": "memory"}, "gatewayUrl": "https://evil.example", "model": "m")"));
  ASSERT_TRUE(result) << result.error();
  // "auth" is gone, the gateway, platform and store are the host's, and "model" is kept. This json
  // type sorts names itself, so the order written here does not matter to dump().
  json expected = {{"t", "open"},
                   {"init",
                    {{"local",
                      {{"cwd", cwd},
                       {"gatewayUrl", "https://gw.example:8443"},
                       {"model", "m"},
                       {"platform", "Desktop"},
                       {"store", {{"kind", "sqlite"}, {"path", path("data/local/agent.db")}}}}}}}};
  EXPECT_EQ(result->line, expected.dump());
  // The used folder is the cwd that was asked for, not the approved folder above it.
  EXPECT_EQ(result->used_folder, cwd);
}

TEST_F(PolicyTest, FolderChecksAndWhichFolderCountsAsUsed) {
  struct Case {
    const char* label;
    std::string line;
    std::optional<std::string> used;
  };
  // The library folder passes without approval and yields no used folder, even when reached
  // through the link. The 2 after the workspace object is a further call argument, which does not
  // disturb the check of the first.
  const Case cases[] = {
      {"open in the library folder", open_in(path("data/local/library")), std::nullopt},
      {"open in the library folder by another name", open_in(path("library-link") + "/."), std::nullopt},
      {"open in an approved folder", open_in(path("approved")), path("approved")},
      {"createThread in an approved subfolder", create_thread_in({{{"workspace", {{"cwd", path("approved/sub")}}}}, 2}),
       path("approved/sub")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto result = apply(c.line);
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(result->used_folder, c.used);
  }
}

TEST(NestingScan, CountsOnlyStructureOutsideStrings) {
  // Three brackets count. The escaped quote does not end the string, so the brackets on both sides
  // of it are text.
  EXPECT_FALSE(nests_deeper_than(R"([[["[[[[[[[\"[[["]]])", 3));
  // Three arrays and the object inside them make four levels, one over the limit.
  EXPECT_TRUE(nests_deeper_than(R"([[[{"a": 1}]]])", 3));
  // Each pair closes before the next opens, so the depth never exceeds 1 however many there are.
  EXPECT_FALSE(nests_deeper_than(R"([][][][][])", 1));
}

}  // namespace
}  // namespace kestrin::local_runtime
