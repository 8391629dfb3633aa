// Run notifications with the launcher badge and the open-thread rule, and external links, through the page's
// commands on a headless host.
#include <algorithm>

#include <gtest/gtest.h>

#include "core/run_notifications.h"
#include "support/test_host.h"

namespace kestrin::core {
namespace {

using testing::expect_json;
using testing::expect_rejection;
using testing::TestHost;
using testing::TestHostOptions;

std::string repeat(std::string_view unit, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += unit;
  return out;
}

// The limit of 120 includes the ellipsis: 121 letters come back as 119 plus the ellipsis, while
// exactly 120 stay whole. Trimming comes before counting, so 120 letters with two spaces before
// and a tab and newline after are not cut. Text that is empty once trimmed gives no value instead
// of an empty string, which lets a caller fall back to other wording.
TEST(Clip, CountsScalarValuesAndTrims) {
  const std::string ellipsis = "\u2026";
  struct Case {
    std::string input;
    std::optional<std::string> expected;
  } cases[] = {
      {repeat("a", 121), repeat("a", 119) + ellipsis},
      {repeat("a", 120), repeat("a", 120)},
      {"  " + repeat("a", 120) + "\t\n", repeat("a", 120)},
      {"   ", std::nullopt},
      {"", std::nullopt},
      {"\u3000\u00a0 ", std::nullopt},                            // Unicode white space is white space too
      {repeat("\u00e9", 121), repeat("\u00e9", 119) + ellipsis},  // two bytes each
      {repeat("\U0001F680", 120), repeat("\U0001F680", 120)},     // four bytes each, not cut
      {"\u2003Fix the build\u2003", "Fix the build"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(clip(c.input, 120), c.expected);
  }
}

// A notice as the page sends it.
Json notice(std::string kind, std::string thread, std::optional<std::string> title = std::nullopt,
            std::optional<std::string> detail = std::nullopt) {
  Json n{{"kind", kind}, {"threadId", thread}};
  // A title or detail that is not given is left out of the object rather than sent as null. The
  // null form has its own check at the end of UndecodableNotices.
  if (title) n["title"] = *title;
  if (detail) n["detail"] = *detail;
  return Json{{"notice", n}};
}

// Keeps the host's lines that have `member`, in the order they were written. Comparing the result
// with a whole vector therefore checks count and order as well as content, and lines of other
// kinds do not disturb it.
std::vector<Json> lines_with(TestHost& host, std::string_view member) {
  std::vector<Json> out;
  for (const auto& line : host.lines())
    if (line.contains(member)) out.push_back(line);
  return out;
}

// An approval shows the detail alone and falls back to a sentence built from the title. A finished
// run ignores the detail, and a failed one joins title and detail with a colon. A blank title
// counts as missing and becomes "Your task"; one of 121 characters is clipped before the sentence
// is built around it, so " is done." survives.
TEST(NotifyRun, TextsOfEachKind) {
  struct Case {
    Json args;
    std::string title, body;
  } cases[] = {
      {notice("approval-needed", "t1", "Deploy", "Run rm -rf build?"), "Approval needed", "Run rm -rf build?"},
      {notice("approval-needed", "t1", "Deploy"), "Approval needed", "Deploy is waiting for your approval."},
      {notice("run-finished", "t1", "Deploy", "unused"), "Run finished", "Deploy is done."},
      {notice("run-failed", "t1", "Deploy", "tests failed"), "Run failed", "Deploy: tests failed"},
      {notice("run-failed", "t1"), "Run failed", "Your task failed."},
      {notice("run-finished", "t1", "   "), "Run finished", "Your task is done."},
      {notice("run-failed", "t1", std::nullopt, " \n"), "Run failed", "Your task failed."},
      {notice("run-finished", "t1", repeat("x", 121)), "Run finished", repeat("x", 119) + "\u2026 is done."},
  };
  TestHost host(TestHostOptions{});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.dump());
    host.clear_lines();
    EXPECT_EQ(expect_json(host.call("notify_run", c.args)), Json(nullptr));
    // The host is shared by the cases, so its unseen count keeps rising. Looking at notification
    // lines alone keeps the badge out of the comparison.
    EXPECT_EQ(lines_with(host, "notification"),
              (std::vector<Json>{Json{{"notification", {{"title", c.title}, {"body", c.body}}}}}));
  }
}

// Follows one host through three states: in the background with notices of one thread, focused,
// then in the background with notices of two threads. The steps build on each other, because focus
// clears what was counted before it.
TEST(NotifyRun, BadgeCountsUnseenNoticesAndFocusOpensTheOneThread) {
  TestHost host(TestHostOptions{});
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(expect_json(host.call("notify_run", notice("run-finished", "thread-7"))), Json(nullptr));
  EXPECT_EQ(lines_with(host, "notification").size(), 3u);
  // The badge counts notices, not threads: three from the same thread give 1, 2, 3.
  EXPECT_EQ(lines_with(host, "badge"), (std::vector<Json>{{{"badge", 1}}, {{"badge", 2}}, {{"badge", 3}}}));

  host.clear_lines();
  host.shell().focus();
  EXPECT_EQ(lines_with(host, "badge"), (std::vector<Json>{{{"badge", 0}}}));
  EXPECT_EQ(lines_with(host, "event"),
            (std::vector<Json>{{{"event", "kestrin://open-thread"}, {"payload", "thread-7"}}}));

  // While the window has focus: no notification and no badge.
  host.clear_lines();
  // The window still has focus from the step above. The call is answered with null as usual, so
  // the page cannot tell that nothing was shown.
  EXPECT_EQ(expect_json(host.call("notify_run", notice("approval-needed", "thread-7"))), Json(nullptr));
  EXPECT_TRUE(lines_with(host, "notification").empty());
  EXPECT_TRUE(lines_with(host, "badge").empty());

  // Two threads in the background: the badge goes, and no thread is opened.
  host.shell().blur();
  EXPECT_TRUE(host.call("notify_run", notice("run-finished", "a")));
  EXPECT_TRUE(host.call("notify_run", notice("run-failed", "b")));
  // Thread "a" comes first and last with "b" between them, so a rule that looked at the latest
  // notice alone, or compared it with the first, would wrongly open "a".
  EXPECT_TRUE(host.call("notify_run", notice("run-finished", "a")));
  host.clear_lines();
  host.shell().focus();
  EXPECT_EQ(lines_with(host, "badge"), (std::vector<Json>{{{"badge", 0}}}));
  EXPECT_TRUE(lines_with(host, "event").empty());
}

TEST(NotifyRun, WithoutAWindowTheNoticeIsShownAndCountedButNoBadgeIsSet) {
  TestHost host(TestHostOptions{});
  host.host().shell().destroy_main_window();
  host.clear_lines();
  EXPECT_TRUE(host.call("notify_run", notice("run-finished", "t")));
  EXPECT_EQ(lines_with(host, "notification").size(), 1u);
  EXPECT_TRUE(lines_with(host, "badge").empty());
  // The count is read from the host's state because no badge line exists here to show it. The lock
  // is held during the read, as the state is shared with the host.
  std::scoped_lock guard(host.host().state().notifications_lock);
  EXPECT_EQ(host.host().state().notifications.unseen, 1u);
}

// An id may have 1 to 128 characters from ASCII letters, digits, "-" and "_". Anything else is
// answered with null like a shown notice, unlike a notice that cannot be decoded, which is
// rejected.
TEST(NotifyRun, InvalidThreadIdsAreIgnoredSilently) {
  TestHost host(TestHostOptions{});
  for (const std::string& id : {repeat("a", 129), std::string("a/b"), std::string("a b"), std::string(""),
                                std::string("caf\u00e9"), std::string("a.b")}) {
    SCOPED_TRACE(id);
    EXPECT_EQ(expect_json(host.call("notify_run", notice("run-finished", id))), Json(nullptr));
  }
  // No lines are cleared in the loop, so this covers the six ids together.
  EXPECT_TRUE(lines_with(host, "notification").empty());
  EXPECT_TRUE(lines_with(host, "badge").empty());
  // The longest and every allowed character pass.
  EXPECT_TRUE(host.call("notify_run", notice("run-finished", repeat("a", 128))));
  EXPECT_TRUE(host.call("notify_run", notice("run-finished", "Az09-_")));
  EXPECT_EQ(lines_with(host, "notification").size(), 2u);
}

TEST(NotifyRun, UndecodableNoticesAreRejected) {
  TestHost host(TestHostOptions{});
  struct Case {
    Json args;
    std::string message;
  } cases[] = {
      {Json::object(), "command notify_run missing required key notice"},
      {Json{{"notice", "x"}},
       "invalid args `notice` for command `notify_run`: invalid type: string \"x\", expected struct RawNotice"},
      {Json{{"notice", {{"kind", "run-started"}, {"threadId", "t"}}}},
       "invalid args `notice` for command `notify_run`: unknown variant \"run-started\", expected one of "
       "`approval-needed`, `run-finished`, `run-failed`"},
      {Json{{"notice", {{"kind", "run-finished"}}}},
       "invalid args `notice` for command `notify_run`: missing field `threadId`"},
      {Json{{"notice", {{"kind", "run-finished"}, {"threadId", 5}}}},
       "invalid args `notice` for command `notify_run`: invalid type: integer `5`, expected a string"},
      {Json{{"notice", {{"kind", "run-finished"}, {"threadId", "t"}, {"title", true}}}},
       "invalid args `notice` for command `notify_run`: invalid type: boolean `true`, expected a string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.dump());
    // The whole message is compared, so a change in its wording or quoting fails here.
    EXPECT_EQ(expect_rejection(host.call("notify_run", c.args)), Json(c.message));
  }
  EXPECT_TRUE(lines_with(host, "notification").empty());
  // Null optional members and unknown members are fine.
  Json args{{"notice", {{"kind", "run-finished"}, {"threadId", "t"}, {"title", nullptr}, {"extra", 1}}}};
  EXPECT_EQ(expect_json(host.call("notify_run", args)), Json(nullptr));
}

TEST(OpenExternal, OnlyWebLinksReachTheOpenerInTheirNormalForm) {
  TestHost host(TestHostOptions{});
  struct Case {
    std::string url;
    std::optional<std::string> opened;  // nothing: rejected
  } cases[] = {
      {"HTTPS://Example.COM", "https://example.com/"},
      {"http://example.com/a b?q=1#top", "http://example.com/a%20b?q=1#top"},
      {"  https://example.com/docs  ", "https://example.com/docs"},
      {"/relative/path", std::nullopt},
      {"example.com", std::nullopt},
      {"javascript:alert(1)", std::nullopt},
      {"JavaScript:alert(1)", std::nullopt},
      {"file:///etc/passwd", std::nullopt},
      {"mailto:someone@example.com", std::nullopt},
      {"https://", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    host.clear_lines();
    auto outcome = host.call("open_external", {{"url", c.url}});
    if (c.opened) {
      EXPECT_EQ(expect_json(outcome), Json(nullptr));
      EXPECT_EQ(lines_with(host, "opened"), (std::vector<Json>{{{"opened", *c.opened}}}));
    } else {
      EXPECT_EQ(expect_rejection(outcome), Json("only http(s) links can be opened"));
      // A rejection alone is not enough: the link must not have reached the opener either.
      EXPECT_TRUE(lines_with(host, "opened").empty());
    }
  }
}

}  // namespace
}  // namespace kestrin::core
