// confinement_attack_bench: file commands through the real command layer on paths below a folder that a
// second thread keeps exchanging with a link to an outside folder (renameat2 RENAME_EXCHANGE). Prints the
// number of escapes (outside content returned, anything outside changed), which must be 0. Run by hand:
//   nice -n 19 build/bin/confinement_attack_bench [operations, default 400000]
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "bench_host.h"
#include "local_workspace/swap_attack.h"

int main(int argc, char** argv) {
  using namespace kestrin;
  const std::size_t operations = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 400'000;
  bench::BenchHost host;
  testing::SwapAttack attack(host.root(), host.outside());
  const auto started = std::chrono::steady_clock::now();
  attack.start();
  auto tally = attack.run(operations, [&](std::string_view command, core::Json args, std::optional<core::RawBody> raw) {
    return host.call(command, std::move(args), std::move(raw));
  });
  attack.stop();
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  std::printf("operations: %zu in %.1f s, succeeded: %zu, folder swaps: %zu\n", tally.operations, seconds,
              tally.succeeded, attack.flips());
  std::printf("escapes: %zu\n", tally.escapes);
  for (const auto& [command, count] : tally.escapes_by_command) std::printf("  %-12s %zu\n", command.c_str(), count);
  std::fflush(stdout);
  std::_Exit(tally.escapes == 0 ? 0 : 1);  // pool workers may still be parked; leave without joining them
}
