// sentry_envelope: which DSNs name the reporting service, and forwarding to a real HTTPS server on loopback.
#include <gtest/gtest.h>

#include "cloud/install.h"
#include "cloud/test_world.h"
#include "support/test_host.h"
#include "url/base64.h"

namespace kestrin::cloud {
namespace {

using core::Json;
using kestrin::testing::expect_json;
using kestrin::testing::expect_rejection;
using testing::TestWorld;

TEST(ReportingHost, AcceptsTheDomainAndLabelsBeforeIt) {
  struct Case {
    const char* host;
    bool accepted;
  } cases[] = {
      {"sentry.example", true},
      {"o1.sentry.example", true},
      {"o1.ingest.sentry.example", true},
      {"a-b.c_d.sentry.example", true},
      {"evilsentry.example", false},  // glued to a longer label
      {"sentry.example.evil.test", false},
      {".sentry.example", false},  // empty label
      {"a..sentry.example", false},
      {"a!b.sentry.example", false},
      {"a~b.sentry.example", false},
      {"example", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_reporting_host(c.host, "sentry.example"), c.accepted) << c.host;
}

TEST(ReportingHost, EnvelopeTargetFromTheDsn) {
  struct Case {
    const char* dsn;
    const char* target;  // null: 400
  } cases[] = {
      {"https://abc123@o1.ingest.sentry.example/42",
       "https://o1.ingest.sentry.example/api/42/envelope/?sentry_key=abc123"},
      {"https://abc@sentry.example/7", "https://sentry.example/api/7/envelope/?sentry_key=abc"},
      {"https://abc:secret@o1.sentry.example:9443/7", "https://o1.sentry.example/api/7/envelope/?sentry_key=abc"},
      {"https://abc@O1.Sentry.Example//7", "https://o1.sentry.example/api/7/envelope/?sentry_key=abc"},
      {"https://a%20b@o1.sentry.example/7", "https://o1.sentry.example/api/7/envelope/?sentry_key=a%2520b"},
      {"http://abc@o1.sentry.example/42", nullptr},
      {"https://abc@o1.sentry.example/42/", nullptr},
      {"https://abc@o1.sentry.example/project", nullptr},
      {"https://abc@o1.sentry.example/", nullptr},
      {"https://o1.sentry.example/42", nullptr},  // no public key
      {"https://:secret@o1.sentry.example/42", nullptr},
      {"https://abc@evilsentry.example/42", nullptr},
      {"https://abc@sentry.example.evil.test/42", nullptr},
      {"https://abc@127.0.0.1/42", nullptr},
      {"not a url", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dsn);
    auto target = envelope_target(c.dsn, "sentry.example");
    if (c.target) {
      ASSERT_TRUE(target);
      EXPECT_EQ(*target, c.target);
    } else {
      EXPECT_FALSE(target) << *target;
    }
  }
}

class SentryTunnelTest : public ::testing::Test {
 protected:
  SentryTunnelTest() : world_(TestWorld::get()), host_(kestrin::testing::TestHostOptions{}) {
    install(host_.host(), host_.app().sign_in, world_.options());
    world_.clear_seen();
  }
  core::Outcome send(std::string_view envelope) {
    return host_.call("sentry_envelope", {{"body", util::encode_standard(envelope)}});
  }
  std::vector<testing::SeenRequest> envelopes() {
    std::vector<testing::SeenRequest> found;
    for (auto& request : world_.seen())
      if (request.path.starts_with("/api/")) found.push_back(request);
    return found;
  }

  TestWorld& world_;
  kestrin::testing::TestHost host_;
};

TEST_F(SentryTunnelTest, ForwardsTheEnvelopeByteForByte) {
  std::string envelope = "{\"dsn\":\"https://pubkey@o1.ingest.sentry.example:9999/42\",\"sent_at\":\"now\"}\n";
  envelope += "{\"type\":\"attachment\",\"length\":256}\n";
  for (int i = 0; i < 256; ++i) envelope.push_back(static_cast<char>(i));
  EXPECT_EQ(expect_json(send(envelope)), 200);
  auto seen = envelopes();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].path, "/api/42/envelope/");
  EXPECT_EQ(seen[0].query_key, "pubkey");
  EXPECT_EQ(seen[0].body, envelope);
  EXPECT_EQ(seen[0].header("content-type"), std::vector<std::string>{"application/x-sentry-envelope"});
  EXPECT_EQ(seen[0].header("host"), std::vector<std::string>{"o1.ingest.sentry.example"});
  EXPECT_TRUE(seen[0].header("authorization").empty());
  EXPECT_TRUE(seen[0].header("cookie").empty());
  EXPECT_TRUE(seen[0].header("user-agent").empty());
}

TEST_F(SentryTunnelTest, OutcomesOfTheCommand) {
  struct Case {
    const char* name;
    std::string envelope;
    int status;
    size_t forwarded;
  } cases[] = {
      {"header only, no line feed", "{\"dsn\":\"https://k@sentry.example/1\"}", 200, 1},
      {"service status passed on", "{\"dsn\":\"https://limited@sentry.example/1\"}\n{}", 429, 1},
      {"empty envelope", "", 400, 0},
      {"header not JSON", "dsn=https://k@sentry.example/1\n{}", 400, 0},
      {"header not an object", "[\"https://k@sentry.example/1\"]\n", 400, 0},
      {"dsn not a string", "{\"dsn\":1}\n", 400, 0},
      {"no dsn", "{\"event_id\":\"x\"}\n", 400, 0},
      {"http dsn", "{\"dsn\":\"http://k@sentry.example/1\"}\n", 400, 0},
      {"foreign host", "{\"dsn\":\"https://k@evilsentry.example/1\"}\n", 400, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    world_.clear_seen();
    EXPECT_EQ(expect_json(send(c.envelope)), c.status);
    EXPECT_EQ(envelopes().size(), c.forwarded);
  }
  EXPECT_EQ(expect_rejection(host_.call("sentry_envelope", {{"body", "e30"}})), "invalid envelope encoding");
  EXPECT_EQ(expect_rejection(host_.call("sentry_envelope", {{"body", "e30=\n"}})), "invalid envelope encoding");
}

TEST_F(SentryTunnelTest, UnreachableServiceDropsTheReportWith202) {
  // Port 443 of the reporting hosts now leads nowhere.
  BridgeOptions options = world_.options();
  options.identity.connect_to = {":443:127.0.0.1:1"};
  install(host_.host(), host_.app().sign_in, std::move(options));
  EXPECT_EQ(expect_json(send("{\"dsn\":\"https://k@sentry.example/1\"}\n")), 202);
  // An untrusted certificate is a transport failure too.
  options = world_.options();
  options.identity.ca_file.clear();
  install(host_.host(), host_.app().sign_in, std::move(options));
  EXPECT_EQ(expect_json(send("{\"dsn\":\"https://k@sentry.example/1\"}\n")), 202);
  EXPECT_TRUE(envelopes().empty());
}

}  // namespace
}  // namespace kestrin::cloud
