// The smoke-test report: the result line, the stream it goes to and the exit status.
#include <gtest/gtest.h>

#include "support/run_process.h"
#include "support/test_host.h"

namespace kestrin::testing {
namespace {

struct SmokeCase {
  const char* kind;
  int status;
  const char* out;
  const char* err;
};

// "object" gives the OK line, and a kind starting with "e2e:" gives the rest of its text after
// KESTRIN_E2E; both exit with 0. Other kinds go to stderr as a failure with status 1, including
// "e2e" without its colon.
TEST(SmokeReport, KindDecidesLineStreamAndStatus) {
  const SmokeCase cases[] = {
      {"object", 0, "KESTRIN_SMOKE_OK 0.1.0 linux-x86_64\n", ""},
      {"e2e:", 0, "KESTRIN_E2E \n", ""},
      {"e2e:ok all", 0, "KESTRIN_E2E ok all\n", ""},
      {"e2e", 1, "", "KESTRIN_SMOKE_FAILED config e2e\n"},
      {"undefined", 1, "", "KESTRIN_SMOKE_FAILED config undefined\n"},
      {"error: boom", 1, "", "KESTRIN_SMOKE_FAILED config error: boom\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    TempHome home;
    std::string request =
        nlohmann::ordered_json{{"id", 1}, {"cmd", "smoke_ok"}, {"args", {{"kind", c.kind}}}}.dump() + "\n";
    auto result = run_process({built_program("kestrin-driver").string(), "--smoke-test"}, request);
    EXPECT_EQ(result.status, c.status);
    // The result line is written, then the window goes; the call itself is never answered.
    auto out = result.out.substr(result.out.find("{\"window\":\"created\"}\n") + 21);
    // `out` starts after the 21 characters of the window-created line, newline included. The exact
    // comparison leaves no room for an answer to id 1.
    EXPECT_EQ(out, std::string(c.out) + "{\"window\":\"destroyed\"}\n");
    // Searched for rather than compared whole, so other text on stderr does not matter.
    EXPECT_NE(result.err.find(c.err), std::string::npos) << result.err;
  }
}

// The same command without --smoke-test gets an ordinary null answer, and the driver ends with
// status 0 once its input runs out.
TEST(SmokeReport, OutsideSmokeTestModeTheReportIsIgnored) {
  TempHome home;
  auto result =
      run_process({built_program("kestrin-driver").string()}, R"({"id":1,"cmd":"smoke_ok","args":{"kind":"object"}})"
                                                              "\n");
  EXPECT_EQ(result.status, 0);
  EXPECT_NE(result.out.find(R"({"id":1,"ok":true,"result":null})"), std::string::npos) << result.out;
}

}  // namespace
}  // namespace kestrin::testing
