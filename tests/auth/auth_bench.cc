// Costs of the session store and the loopback receiver. Not a test: run by hand, e.g.
//   build/bin/auth_bench                                   (keys in memory)
//   scripts/with-test-session.sh build/bin/auth_bench      (adds the real Secret Service)
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <future>

#include "auth/loopback.h"
#include "auth/token_store.h"
#include "auth_test_support.h"
#include "core/host.h"

namespace kestrin::auth {
namespace {

// The sizes, 900, 80 and 1200 characters, set how much there is to encrypt and parse; the expiry
// is a fixed instant, so two runs store the same session.
const TokenSet kTokens{std::string(900, 'a'), std::string(80, 'r'), std::string(1200, 'i'), 1'700'000'000'000,
                       "openid"};

// Argument 1 picks the real Secret Service, under a name with .bench added to keep these keys
// apart from those of the app; 0 keeps them in memory.
std::shared_ptr<KeyStore> keys_for(const benchmark::State& state) {
  if (state.range(0) == 1) return make_secret_service_key_store(std::string(core::kAppId) + ".bench");
  return std::make_shared<testing::MemoryKeyStore>();
}

void LoadCached(benchmark::State& state) {
  testing::TempDir dir;
  TokenStore store(dir.path(), "production", std::make_shared<testing::MemoryKeyStore>());
  store.save(kTokens);
  // The store that saved also loads, so unlike LoadFromDisk nothing is built anew per iteration.
  for (auto _ : state) benchmark::DoNotOptimize(store.load());
}
BENCHMARK(LoadCached);

// A new store each time: file read, key lookup, decryption and parsing.
void LoadFromDisk(benchmark::State& state) {
  testing::TempDir dir;
  auto keys = keys_for(state);
  TokenStore(dir.path(), "production", keys).save(kTokens);
  for (auto _ : state) {
    TokenStore store(dir.path(), "production", keys);
    if (!store.load()) state.SkipWithError("no session");
  }
  // The temporary directory goes by itself, but a key in the Secret Service outlives the process
  // unless it is cleared.
  TokenStore(dir.path(), "production", keys).clear();
}
BENCHMARK(LoadFromDisk)->Arg(0)->Arg(1)->ArgName("secret_service")->Unit(benchmark::kMicrosecond);

void Save(benchmark::State& state) {
  testing::TempDir dir;
  auto keys = keys_for(state);
  TokenStore store(dir.path(), "production", keys);
  for (auto _ : state) store.save(kTokens);
  store.clear();
}
BENCHMARK(Save)->Arg(0)->Arg(1)->ArgName("secret_service")->Unit(benchmark::kMicrosecond);

// Bind, receive one redirect over a fresh connection, answer it.
void LoopbackRedirect(benchmark::State& state) {
  auto loop = io::EventLoop::start().value();
  for (auto _ : state) {
    auto listener = bind_loopback();
    // The receiver blocks until a redirect arrives, so it runs on its own thread while this one
    // plays the browser.
    auto received = std::async(std::launch::async, [&] { return receive_sign_in(*loop, *listener, ReceiveLimits{}); });
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(listener->port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    const char request[] = "GET /callback?code=c&state=s HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    ::send(fd, request, sizeof request - 1, MSG_NOSIGNAL);
    char buffer[8192];
    // Reading until the peer closes puts the whole answer inside the measured time.
    while (::recv(fd, buffer, sizeof buffer, 0) > 0) {
    }
    ::close(fd);
    // get() waits for the receiver, which uses listener by reference, before listener goes out of
    // scope.
    benchmark::DoNotOptimize(received.get());
  }
}
BENCHMARK(LoopbackRedirect)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace kestrin::auth

BENCHMARK_MAIN();
