// PKCE values, the stored form of a TokenSet, the user shown for an ID token and the AuthState JSON.
#include <gtest/gtest.h>

#include <set>

#include "auth/auth_manager.h"
#include "auth/pkce.h"
#include "auth/token_set.h"
#include "url/base64.h"

namespace kestrin::auth {
namespace {

// True for an empty string too. The characters +, / and = fail, so padded or ordinary base64 is
// caught.
bool url_safe_alphabet(const std::string& text) {
  return text.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_") ==
         std::string::npos;
}

TEST(Pkce, RandomStringsHaveTheBase64UrlLengthOfTheirBytes) {
  // Each character carries 6 bits and there is no padding: 24 bytes are 192 bits and fill exactly
  // 32 characters, while 32 bytes are 256 bits and need 42 full characters plus one for the last 4
  // bits.
  for (auto [bytes, length] :
       std::vector<std::pair<std::size_t, std::size_t>>{{0, 0}, {1, 2}, {2, 3}, {3, 4}, {4, 6}, {24, 32}, {32, 43}}) {
    auto text = random_string(bytes);
    ASSERT_TRUE(text);
    EXPECT_EQ(text->size(), length) << bytes;
    EXPECT_TRUE(url_safe_alphabet(*text)) << *text;
  }
  // The set drops duplicates, so a size of 100 means that all the strings differ.
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) seen.insert(random_string(24).value());
  EXPECT_EQ(seen.size(), 100u);
}

TEST(Pkce, ChallengeIsTheS256OfTheVerifier) {
  // RFC 7636, Appendix B.
  EXPECT_EQ(pkce_challenge("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"),
            "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
  auto pair = pkce_pair().value();
  // Both lengths come from 32 bytes: the random ones behind the verifier and the SHA-256 digest
  // behind the challenge.
  EXPECT_EQ(pair.verifier.size(), 43u);
  EXPECT_EQ(pair.challenge.size(), 43u);
  EXPECT_TRUE(url_safe_alphabet(pair.verifier));
  EXPECT_EQ(pair.challenge, pkce_challenge(pair.verifier));
}

TEST(StoredTokens, AbsentMembersAreOmittedAndTheOrderIsFixed) {
  EXPECT_EQ(to_stored_json(TokenSet{"a", std::nullopt, std::nullopt, 5, std::nullopt}),
            R"({"accessToken":"a","expiresAt":5})");
  // The expiry is the largest 64-bit unsigned value. Passing it through a double would round it to
  // 18446744073709551616, so this catches a lossy number path.
  EXPECT_EQ(to_stored_json(TokenSet{"a", "r", "i", 18446744073709551615ull, "s"}),
            R"({"accessToken":"a","refreshToken":"r","idToken":"i","expiresAt":18446744073709551615,"scope":"s"})");
}

// Reading is all or nothing: a text gives either a complete TokenSet or nullopt, with no partly
// filled set in between.
TEST(StoredTokens, Reading) {
  struct Case {
    const char* text;
    std::optional<TokenSet> expected;
  };
  const TokenSet minimal{"a", std::nullopt, std::nullopt, 5, std::nullopt};
  // Member order is free and unknown members are skipped, even when they repeat a name inside. A
  // repeated accessToken, a missing required member or a wrong type refuses the whole text. The
  // expiry must be a non-negative integer, so -5, 5.5 and "5" fail. For refreshToken, null counts
  // as absent but a number does not.
  const Case cases[] = {
      {R"({"expiresAt":5,"accessToken":"a"})", minimal},
      {R"({"accessToken":"a","expiresAt":5,"other":{"x":1,"x":2}})", minimal},
      {R"({"scope":"s","idToken":"i","refreshToken":"r","expiresAt":7,"accessToken":"a"})",
       TokenSet{"a", "r", "i", 7, "s"}},
      {R"({"accessToken":"a","expiresAt":5,"accessToken":"b"})", std::nullopt},
      {R"({"accessToken":"a"})", std::nullopt},
      {R"({"expiresAt":5})", std::nullopt},
      {R"({"accessToken":"a","expiresAt":-5})", std::nullopt},
      {R"({"accessToken":"a","expiresAt":5.5})", std::nullopt},
      {R"({"accessToken":"a","expiresAt":"5"})", std::nullopt},
      {R"({"accessToken":7,"expiresAt":5})", std::nullopt},
      {R"({"accessToken":"a","expiresAt":5,"refreshToken":null})", minimal},
      {R"({"accessToken":"a","expiresAt":5,"refreshToken":1})", std::nullopt},
      {R"(["accessToken","a"])", std::nullopt},
      {"", std::nullopt},
      {"{", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(from_stored_json(c.text), c.expected) << c.text;
}

// Builds the three dot-separated parts of a token around the given payload. The last part is plain
// text and not a real signature, so these tests show that the user is read without checking one.
std::string id_token_with(std::string_view payload, bool keep_padding = false) {
  auto encoded = util::encode_url_safe(payload);
  // Added whatever the payload length. The 12 bytes of {"sub":"u1"} encode to 16 characters and
  // need no padding, so that case checks that surplus = signs are tolerated.
  if (keep_padding) encoded += "==";
  return "eyJhbGciOiJub25lIn0." + encoded + ".signature";
}

TEST(UserFromTokens, ClaimsOrUnknown) {
  const AuthUser unknown{"unknown", std::nullopt, std::nullopt};
  struct Case {
    std::optional<std::string> id_token;
    AuthUser expected;
  };
  // A string sub decides whether there is a user at all. Without it the result is the unknown
  // user, even if name and email are good. A name or email of the wrong type is dropped on its own
  // and the user is kept. Bad base64, bad JSON, a JSON array, a token without dots and no token at
  // all also end as unknown, not as an error.
  const Case cases[] = {
      {id_token_with(R"({"sub":"u1","name":"Ada","email":"ada@example.com"})"), {"u1", "Ada", "ada@example.com"}},
      {id_token_with(R"({"sub":"u1"})", true), {"u1", std::nullopt, std::nullopt}},
      {id_token_with(R"({"sub":"u1","name":5,"email":null})"), {"u1", std::nullopt, std::nullopt}},
      {id_token_with(R"({"name":"Ada","email":"ada@example.com"})"), unknown},
      {id_token_with(R"({"sub":12})"), unknown},
      {id_token_with(R"(["sub"])"), unknown},
      {id_token_with("not json"), unknown},
      {std::string("header.%%%.signature"), unknown},
      {std::string("only-one-part"), unknown},
      {std::nullopt, unknown},
  };
  for (const auto& c : cases) {
    TokenSet tokens{"a", std::nullopt, c.id_token, 1, std::nullopt};
    EXPECT_EQ(user_from_tokens(tokens), c.expected) << c.id_token.value_or("(none)");
  }
}

TEST(AuthStateJson, EachStatusHasItsMembersInOrder) {
  EXPECT_EQ(AuthState::signed_out().to_json().dump(), R"({"status":"signed-out"})");
  EXPECT_EQ(AuthState::signing_in().to_json().dump(), R"({"status":"signing-in"})");
  EXPECT_EQ(AuthState::error("Sign-in timed out").to_json().dump(),
            R"({"status":"error","message":"Sign-in timed out"})");
  // The token has no name, so the user object leaves that member out instead of writing null. The
  // id is taken from sub.
  TokenSet tokens{"a", std::nullopt, id_token_with(R"({"sub":"u1","email":"e@x"})"), 42, std::nullopt};
  EXPECT_EQ(AuthState::signed_in(tokens).to_json().dump(),
            R"({"status":"signed-in","user":{"id":"u1","email":"e@x"},"expiresAt":42})");
}

}  // namespace
}  // namespace kestrin::auth
