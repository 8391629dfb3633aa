// Cases the host relies on beyond the conformance data.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "url/form_urlencoded.h"
#include "url/url.h"

namespace kestrin::util {
namespace {

struct ParseCase {
  const char* name;
  const char* input;
  const char* href;
  const char* origin;
};

class UrlParse : public testing::TestWithParam<ParseCase> {};

TEST_P(UrlParse, SerialisesAndHasOrigin) {
  const auto& c = GetParam();
  const auto url = Url::parse(c.input);
  ASSERT_TRUE(url) << url.error().message();
  EXPECT_EQ(url->href(), c.href);
  EXPECT_EQ(url->origin_ascii(), c.origin);
}

INSTANTIATE_TEST_SUITE_P(
    HostDecisions, UrlParse,
    testing::Values(
        ParseCase{"UpperCaseSchemeAndHost", "HTTPS://API.Example.COM/V1", "https://api.example.com/V1",
                  "https://api.example.com"},
        ParseCase{"DefaultHttpsPortDropped", "https://api.example.com:443/x", "https://api.example.com/x",
                  "https://api.example.com"},
        ParseCase{"DefaultHttpPortDropped", "http://localhost:80", "http://localhost/", "http://localhost"},
        ParseCase{"OtherPortKept", "https://api.example.com:8443/", "https://api.example.com:8443/",
                  "https://api.example.com:8443"},
        ParseCase{"HttpsPortOnHttpKept", "http://api.example.com:443/", "http://api.example.com:443/",
                  "http://api.example.com:443"},
        ParseCase{"TabsAndNewlinesStripped", " \thttps://ex\nample.com/a\r\nb?c\td ", "https://example.com/ab?cd",
                  "https://example.com"},
        ParseCase{"BackslashesInSpecialUrl", "https:\\\\example.com\\a\\b", "https://example.com/a/b",
                  "https://example.com"},
        ParseCase{"BackslashKeptInNonSpecial", "kestrin://x/a\\b", "kestrin://x/a\\b", "null"},
        ParseCase{"Ipv4InHex", "http://0x7f.1:3000/cb", "http://127.0.0.1:3000/cb", "http://127.0.0.1:3000"},
        ParseCase{"Ipv4AsOneNumber", "http://2130706433/", "http://127.0.0.1/", "http://127.0.0.1"},
        ParseCase{"Ipv6Compressed", "http://[0:0:0:0:0:0:0:1]:8080/", "http://[::1]:8080/", "http://[::1]:8080"},
        ParseCase{"DotSegmentsRemoved", "https://e.com/a/./b/../c/%2e%2E/d", "https://e.com/a/d", "https://e.com"},
        ParseCase{"DataUrlHasOpaqueOrigin", "data:text/plain,hi", "data:text/plain,hi", "null"},
        ParseCase{"FileUrlHasOpaqueOrigin", "file:///C|/x", "file:///C:/x", "null"},
        ParseCase{"IdnHostToPunycode", "https://Bücher.example/", "https://xn--bcher-kva.example/",
                  "https://xn--bcher-kva.example"},
        ParseCase{"QueryEncodingKeepsEscapes", "http://127.0.0.1/callback?code=a%2Fb&state=x y",
                  "http://127.0.0.1/callback?code=a%2Fb&state=x%20y", "http://127.0.0.1"}),
    [](const auto& info) { return std::string(info.param.name); });

// Common http(s) addresses are written out without the full parser; a leading space (which the full parser
// strips) sends the same address through it, and both must agree on every part.
TEST(Url, CommonAddressesParseAsTheFullParserDoes) {
  const std::vector<std::string> inputs = {
      "https://api.example.com/v1/items?limit=50&cursor=eyJvIjoxMDB9#top",
      "https://API.Example.COM",
      "http://a",
      "http://a/",
      "https://a.b-c.d/",
      "https://a:443/x",
      "http://a:80/",
      "https://a:0443/",
      "http://a:/p",
      "https://a:8443",
      "http://a:65535/",
      "http://a:65536/",
      "http://a:8x/",
      "https://user@h.example/",
      "https://user:pass@h.example:444/p?q#f",
      "https://user:@h.example/",
      "https://:pass@h.example/",
      "https://u@v@h.example/",
      "https://us%40er@h.example/",
      "http://127.0.0.1:53127/callback?code=4%2F0A",
      "http://127.0.0.01/",
      "http://1.2.3/",
      "http://256.1.1.1/",
      "http://0x7f.0.0.1/",
      "http://a.0x1/",
      "http://a.123/",
      "http://xn--nxasmq6b.com/",
      "http://XN--abc.com/",
      "http://a..b/",
      "http://.a/",
      "http://a./",
      "http://-a.b/",
      "http://a-.b/",
      "http://a_b.c/",
      "https://h/.well-known/openid-configuration",
      "https://h/a/./b",
      "https://h/a/../b",
      "https://h/a/.",
      "https://h/a/%2e%2E/b",
      "https://h/a/.%2e",
      "https://h/..a/b.",
      "https://h/%2ea/",
      "https://h/a%zz",
      "https://h/p?q=a'b",
      "https://h/p?q=<x>",
      "https://h/p?a?b",
      "https://h/p#a#b",
      "https://h/p#f?x",
      "https://h/p q",
      "https://h/p\\q",
      "https://h/p`q",
      "https://h/p{q}",
      "https://h/p^q",
      "https://h/\xC3\xA9",
      "https://h/?",
      "https://h/#",
      "https://h?x",
      "https://h#x",
      "http://h:/",
      "https://h/(*)+,;=:@!$&~_",
      // Scheme case, credentials against ports, and hosts at the edge of what a domain needs.
      "HTTP://H.example/x",
      "hTtPs://h/",
      "https://us~er@h/",
      "https://u:p~w@h/",
      "https://u:p@h:80/",
      "http://h:80@x/",
      "http://h:80~x@y/",
      "https://u:p@v:q@h/",
      "https://u@h:1@x/",
      "http://h:00080/",
      "http://h:0/",
      "http://h:?x",
      "http://./",
      "http://../",
      "http://0x/",
      "http://a.0x/",
      "http://a.0Xf/",
      "http://1.2.3.4./",
      "http://a.b.xN--c/",
      "http://a--b.c/",
      // Dot segments in every position and spelling.
      "https://h/..",
      "https://h/./",
      "https://h/a/b/../../../c",
      "https://h/a/%2E%2e/b",
      "https://h/a/..?q",
      "https://h/a/.#f",
      "https://h/a//../b",
      "https://h/a/.../b",
      "https://h/a/..%2e/b",
      "https://h/a/%2e%2",
      "https://h/a/b/..%2F",
      // Bytes that are plain in one part and encoded or a delimiter in another.
      "https://h/p?a|b[c]{d}^`\\",
      "https://h/p#a|b`c",
      "https://h/p#a{b}^",
      "https://h/p|q[r]~",
      "https://h/p?q#f?g#h",
      "https://h/p?\x7f",
  };
  for (const auto& input : inputs) {
    auto quick = Url::parse(input);
    auto full = Url::parse(" " + input);
    ASSERT_EQ(quick.has_value(), full.has_value()) << input;
    if (!quick) {
      EXPECT_EQ(quick.error().kind, full.error().kind) << input;
      continue;
    }
    EXPECT_EQ(quick->href(), full->href()) << input;
    EXPECT_EQ(quick->protocol(), full->protocol()) << input;
    EXPECT_EQ(quick->username(), full->username()) << input;
    EXPECT_EQ(quick->password(), full->password()) << input;
    EXPECT_EQ(quick->host(), full->host()) << input;
    EXPECT_EQ(quick->hostname(), full->hostname()) << input;
    EXPECT_EQ(quick->port(), full->port()) << input;
    EXPECT_EQ(quick->port_number(), full->port_number()) << input;
    EXPECT_EQ(quick->pathname(), full->pathname()) << input;
    EXPECT_EQ(quick->query(), full->query()) << input;
    EXPECT_EQ(quick->fragment(), full->fragment()) << input;
    EXPECT_EQ(quick->search(), full->search()) << input;
    EXPECT_EQ(quick->hash(), full->hash()) << input;
    EXPECT_EQ(quick->host_kind(), full->host_kind()) << input;
    EXPECT_EQ(quick->is_special(), full->is_special()) << input;
    EXPECT_EQ(quick->has_opaque_path(), full->has_opaque_path()) << input;
    EXPECT_EQ(quick->origin_ascii(), full->origin_ascii()) << input;
  }
}

TEST(Url, CredentialsAreExposedAndKeptOutOfTheOrigin) {
  const auto url = Url::parse("https://pub:secret@o1.ingest.sentry.example:8443/42");
  ASSERT_TRUE(url);
  EXPECT_TRUE(url->has_credentials());
  EXPECT_EQ(url->username(), "pub");
  EXPECT_EQ(url->password(), "secret");
  EXPECT_EQ(url->hostname(), "o1.ingest.sentry.example");
  EXPECT_EQ(url->host(), "o1.ingest.sentry.example:8443");
  EXPECT_EQ(url->port_number(), 8443);
  EXPECT_EQ(url->pathname(), "/42");
  EXPECT_EQ(url->origin_ascii(), "https://o1.ingest.sentry.example:8443");

  const auto user_only = Url::parse("https://pub@h.example/1");
  ASSERT_TRUE(user_only);
  EXPECT_TRUE(user_only->has_credentials());
  EXPECT_EQ(user_only->password(), "");
  const auto password_only = Url::parse("https://:pw@h.example/1");
  ASSERT_TRUE(password_only);
  EXPECT_TRUE(password_only->has_credentials());
  EXPECT_EQ(password_only->href(), "https://:pw@h.example/1");
  const auto none = Url::parse("https://h.example/1");
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_credentials());
}

TEST(Url, SameOriginComparesTuples) {
  const auto api = Url::parse("https://api.example.com/v1/");
  const auto other_path = Url::parse("https://API.example.com:443/v2/things?x=1");
  const auto other_port = Url::parse("https://api.example.com:444/v1/");
  const auto other_scheme = Url::parse("http://api.example.com/v1/");
  const auto opaque = Url::parse("data:,x");
  ASSERT_TRUE(api && other_path && other_port && other_scheme && opaque);
  EXPECT_TRUE(api->same_origin(*other_path));
  EXPECT_FALSE(api->same_origin(*other_port));
  EXPECT_FALSE(api->same_origin(*other_scheme));
  EXPECT_FALSE(opaque->same_origin(*opaque));
}

TEST(Url, FailuresCarryAKind) {
  struct Case {
    const char* input;
    UrlErrorKind kind;
  };
  for (const auto& c :
       {Case{"/callback", UrlErrorKind::missing_scheme_non_relative}, Case{"https://", UrlErrorKind::host_missing},
        Case{"https://user@/x", UrlErrorKind::host_missing}, Case{"https://h:65536/", UrlErrorKind::invalid_port},
        Case{"https://h:8o/", UrlErrorKind::invalid_port}, Case{"https://[::1/", UrlErrorKind::invalid_ipv6},
        Case{"http://1.2.3.256/", UrlErrorKind::invalid_ipv4}, Case{"https://a b/", UrlErrorKind::invalid_host}}) {
    const auto url = Url::parse(c.input);
    ASSERT_FALSE(url) << c.input;
    EXPECT_EQ(url.error().kind, c.kind) << c.input;
    EXPECT_FALSE(url.error().message().empty());
  }
}

TEST(Url, RelativeReferenceAgainstLoopbackBase) {
  const auto base = Url::parse("http://127.0.0.1");
  ASSERT_TRUE(base);
  const auto url = Url::parse("/callback?code=abc&state=xyz", &*base);
  ASSERT_TRUE(url);
  EXPECT_EQ(url->pathname(), "/callback");
  EXPECT_EQ(url->query(), "code=abc&state=xyz");
  EXPECT_EQ(url->search(), "?code=abc&state=xyz");
}

TEST(Url, EmptyQueryAndFragmentAreDistinctFromAbsent) {
  const auto with = Url::parse("https://h/p?#");
  const auto without = Url::parse("https://h/p");
  ASSERT_TRUE(with && without);
  EXPECT_EQ(with->href(), "https://h/p?#");
  EXPECT_EQ(with->search(), "");
  EXPECT_EQ(with->query(), "");
  EXPECT_EQ(with->fragment(), "");
  EXPECT_EQ(without->query(), std::nullopt);
  EXPECT_EQ(without->fragment(), std::nullopt);
}

TEST(Url, AppendQueryPairs) {
  struct Case {
    const char* url;
    const char* want;
  };
  const FormPairView pairs[] = {{"client_id", "desk top"}, {"redirect_uri", "http://127.0.0.1:5/callback"}};
  for (const auto& c : {
           Case{"https://idp.example/auth",
                "https://idp.example/auth?client_id=desk+top&redirect_uri=http%3A%2F%2F127.0.0.1%3A5%2Fcallback"},
           Case{"https://idp.example/auth?tenant=a%20b",
                "https://idp.example/"
                "auth?tenant=a%20b&client_id=desk+top&redirect_uri=http%3A%2F%2F127.0.0.1%3A5%2Fcallback"},
           Case{"https://idp.example/auth?",
                "https://idp.example/auth?client_id=desk+top&redirect_uri=http%3A%2F%2F127.0.0.1%3A5%2Fcallback"},
           Case{"https://idp.example/auth#frag",
                "https://idp.example/auth?client_id=desk+top&redirect_uri=http%3A%2F%2F127.0.0.1%3A5%2Fcallback#frag"},
       }) {
    const auto url = Url::parse(c.url);
    ASSERT_TRUE(url) << c.url;
    const Url out = append_query_pairs(*url, pairs);
    EXPECT_EQ(out.href(), c.want) << c.url;
    // Offsets must match a fresh parse of the result.
    const auto again = Url::parse(out.href());
    ASSERT_TRUE(again);
    EXPECT_EQ(out.search(), again->search());
    EXPECT_EQ(out.hash(), again->hash());
    EXPECT_EQ(out.pathname(), again->pathname());
  }
}

// libidn2 applies hyphen checks and IDNA2008 categories that the URL parser
// must not; these labels exercise the work-arounds with valid letters.
TEST(DomainToAscii, IgnoresHyphenRulesAndKeepsDeviations) {
  struct Case {
    const char* input;
    const char* want;
  };
  const Case cases[] = {
      {"a\xC3\xA9--", "xn--a---bma"},  // "--" in positions 3 and 4
      {"-\xC3\xA9", "xn----bga"},      // leading hyphen
      {"ab--\xC3\xA9.Example", "xn--ab---epa.example"},
      {"-\xC3\x9F", "xn----qfa"},           // hyphen plus a deviation character
      {"fa\xC3\x9F.de", "xn--fa-hia.de"},   // sharp s is kept, not mapped to "ss"
      {"\xE1\xBA\x9E.com", "xn--zca.com"},  // capital sharp s maps to sharp s
      {"a\xE2\x98\x83--", "xn--a---sm5a"},  // symbol valid in UTS 46 plus hyphens
      {"-x.\xC3\x9F", "-x.xn--zca"},        // ASCII labels stay as they are
      {"B\xC3\xBC"
       "cher\xE3\x80\x82"
       "DE",
       "xn--bcher-kva.de"},  // ideographic full stop
  };
  for (const auto& c : cases) {
    const auto got = domain_to_ascii(c.input);
    ASSERT_TRUE(got) << c.input;
    EXPECT_EQ(*got, c.want) << c.input;
  }
  // Right-to-left labels keep the Bidi rule.
  EXPECT_FALSE(
      domain_to_ascii("\xD9\x8A"
                      "a"));
  EXPECT_FALSE(domain_to_ascii("xn--a.\xC3\x9F"));
}

TEST(Url, ParsesConcurrently) {
  std::vector<std::thread> threads;
  std::vector<int> bad(4, 0);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t, &bad] {
      const std::string input =
          "https://h" + std::to_string(t) + ".example/p/" + std::to_string(t) + "?q=" + std::to_string(t);
      for (int i = 0; i < 2000; ++i) {
        auto url = Url::parse(input);
        if (!url || url->href() != input) ++bad[t];
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(bad, std::vector<int>(4, 0));
}

}  // namespace
}  // namespace kestrin::util
