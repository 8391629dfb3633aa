// Our URL parser against libcurl's URL API on typical host URLs, like for like, in interleaved rounds:
//   parse:            Url::parse            vs curl_url_set
//   parse+serialise:  Url::parse + href()   vs curl_url_set + curl_url_get(CURLUPART_URL)
// Our parser writes the serialisation while it parses, so its two figures differ only by reading href().
// Prints ns per URL per round and min/median/max of the ratio ours/libcurl (lower is faster).
// Run by hand: build-dir/bin/url_bench [rounds]
#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "url/url.h"

namespace {

// API calls, sign-in (OpenID) addresses with query strings and error-report DSNs.
const std::vector<std::string>& urls() {
  static const std::vector<std::string> v = {
      "https://api.kestrin.example/v1/workspaces/8f3c2a1e/threads/41d9b7c0/messages?limit=50&cursor=eyJvIjoxMDB9",
      "https://api.kestrin.example/v1/projects/1234/files/src%2Fmain.cc/contents?ref=main&format=raw",
      "https://api.kestrin.example:8443/v2/users/me/preferences?fields=theme,locale,notifications",
      "https://app.kestrin.example/api/threads/7e0a4f52-4f2b-4c1e-9a51-1b2c3d4e5f60/stream?since=1699999999",
      "http://127.0.0.1:53127/callback?code=4%2F0AfJohXn7Q8b9sT3kLmN0pQrStUvWx&state=Xk2p9Lq_r8",
      "https://api.kestrin.example/v1/search?q=select+count(*)+from+events&page=2&per_page=100",
      "https://api.kestrin.example/v1/runs/2024-05-01T12:00:00Z/artifacts/../logs/output.txt",
      "https://server.kestrin.example/gateway/sessions/abc123/terminal?cols=120&rows=40&shell=bash",
      "https://identity.kestrin.example/oauth2/authorize?client_id=desktop&response_type=code&scope=openid",
      "https://identity.kestrin.example/realms/main/protocol/openid-connect/token?grant_type=refresh_token",
      "https://identity.kestrin.example/.well-known/openid-configuration?ui_locales=en-GB&prompt=login",
      "https://login.example.com/oauth2/v2.0/authorize?client_id=6731de76&redirect_uri=http%3A%2F%2F127.0.0.1",
      "https://accounts.example.org/o/oauth2/v2/auth?code_challenge=E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSs&x=1",
      "https://identity.kestrin.example/logout?id_token_hint=eyJhbGciOiJSUzI1NiJ9.e30.sig&post_logout=1",
      "https://3f8a1b2c4d5e6f708192a3b4c5d6e7f8@o450123.ingest.sentry.example/4505123456789012",
      "https://pubkey0123456789abcdef:secret@o1.ingest.sentry.example:443/1234567?sentry_version=7",
      "https://a1b2c3d4e5f60718293a4b5c6d7e8f90@o987654.ingest.us.sentry.example/4506789012345678",
      "https://o450123.ingest.sentry.example/api/4505123456789012/envelope/?sentry_key=3f8a1b2c4d5e6f70",
      "https://Updates.Kestrin.Example/desktop/linux-x86_64/0.1.0/latest.json?channel=stable&arch=x86_64",
      "https://cdn.kestrin.example/releases/download/v0.1.0/kestrin_0.1.0_amd64.tar.gz.sig?token=ab%20cd",
  };
  return v;
}

using Clock = std::chrono::steady_clock;

struct CurlUrlFree {
  void operator()(CURLU* h) const noexcept { curl_url_cleanup(h); }
};

volatile std::size_t sink = 0;  // keeps the work from being optimised away

void ours(bool serialise) {
  for (const auto& s : urls()) {
    auto url = kestrin::util::Url::parse(s);
    if (!url) std::abort();
    if (serialise) sink = sink + url->href().size();
  }
}

void curl(bool serialise) {
  for (const auto& s : urls()) {
    std::unique_ptr<CURLU, CurlUrlFree> h(curl_url());
    if (curl_url_set(h.get(), CURLUPART_URL, s.c_str(), 0) != CURLUE_OK) std::abort();
    if (!serialise) continue;
    char* out = nullptr;
    if (curl_url_get(h.get(), CURLUPART_URL, &out, 0) != CURLUE_OK) std::abort();
    sink = sink + std::char_traits<char>::length(out);
    curl_free(out);
  }
}

// Nanoseconds per URL over `repeats` passes of the list.
double ns_per_url(const std::function<void()>& pass, int repeats) {
  auto start = Clock::now();
  for (int i = 0; i < repeats; ++i) pass();
  return std::chrono::duration<double, std::nano>(Clock::now() - start).count() / (repeats * urls().size());
}

void report(const char* label, std::vector<double> ratios) {
  std::sort(ratios.begin(), ratios.end());
  std::printf("%-16s ours/libcurl: min %.2f  median %.2f  max %.2f\n", label, ratios.front(), ratios[ratios.size() / 2],
              ratios.back());
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 15;
  constexpr int kRepeats = 2000;
  std::vector<double> parse, both;
  for (bool serialise : {false, true})
    ns_per_url(
        [&] {
          ours(serialise);
          curl(serialise);
        },
        200);  // warm-up
  for (int round = 0; round < rounds; ++round) {
    for (bool serialise : {false, true}) {
      // The two sides take turns going first.
      double mine = 0, theirs = 0;
      if (round % 2 == 0) {
        mine = ns_per_url([&] { ours(serialise); }, kRepeats);
        theirs = ns_per_url([&] { curl(serialise); }, kRepeats);
      } else {
        theirs = ns_per_url([&] { curl(serialise); }, kRepeats);
        mine = ns_per_url([&] { ours(serialise); }, kRepeats);
      }
      std::printf("round %2d %-16s ours %6.0f ns/url, libcurl %6.0f ns/url\n", round,
                  serialise ? "parse+serialise" : "parse", mine, theirs);
      (serialise ? both : parse).push_back(mine / theirs);
    }
  }
  report("parse", parse);
  report("parse+serialise", both);
  return 0;
}
