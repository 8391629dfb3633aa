// file_ops_bench: the cost of each file operation as a command runs it (root check, confinement, the file
// work), called directly on small files at depth 1 and 6. Prints "op <name> <ns per operation>" lines, the
// median of the rounds, for tests/bench/compare_file_ops.sh, which runs two builds interleaved. By hand:
//   build/bin/file_ops_bench [rounds, default 15]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <vector>

#include <fmt/format.h>

#include "bench_host.h"
#include "local_workspace/files.h"
#include "local_workspace/roots.h"
#include "local_workspace/tree.h"

namespace {

using namespace kestrin;
using namespace kestrin::local_workspace;
using Clock = std::chrono::steady_clock;

// Calls per timed batch. The batch time is divided by this, so the cost of reading the clock is
// spread over 300 calls.
constexpr int kPerRound = 300;

// Ends the whole run with status 1 at the first failure, so a failed call is never averaged in as
// a fast one.
template <typename T>
void must(const Result<T>& result, const char* what) {
  if (!result) {
    std::fprintf(stderr, "%s failed: %s\n", what, result.error().message.c_str());
    std::exit(1);
  }
}

}  // namespace

int main(int argc, char** argv) {
  // Text that is not a number parses as 0 and is raised to 1, so there is at least one sample to
  // take a median from.
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 15;
  bench::BenchHost host;
  namespace fs = std::filesystem;
  const std::string top = host.root();
  const std::string deep = top + "/d1/d2/d3/d4/d5";
  fs::create_directories(deep);
  for (int i = 0; i < 200; ++i) std::ofstream(fmt::format("{}/entry{}.txt", top, i)) << "x";
  const std::string small(1024, 's');
  const std::string medium(64 * 1024, 'm');
  const auto medium_bytes = std::span(reinterpret_cast<const std::uint8_t*>(medium.data()), medium.size());
  auto& registry = *host.app().folders;
  // Called anew inside every operation, so each figure includes the root check. The separate
  // "check_root" figure shows how large that share is.
  auto root = [&] {
    auto checked = check_root(registry, top);
    must(checked, "check_root");
    return std::move(*checked);
  };

  std::map<std::string, std::function<void(int)>> ops;
  for (const auto& [depth, folder] : {std::pair<std::string, std::string>{"1", top}, {"6", deep}}) {
    const std::string file = folder + "/small.txt";
    const std::string big = folder + "/medium.bin";
    std::ofstream(file) << small;
    std::ofstream(big) << medium;
    auto first_read = read_file(root(), file);
    must(first_read, "read");
    // Shared because the stored closure outlives this loop pass. Each write must present the etag
    // the previous write returned, starting from this first read.
    auto etag = std::make_shared<std::string>((*first_read)["etag"].get<std::string>());
    ops["check_root"] = [&](int) { (void)root(); };
    // The path is captured by copy since it dies with the loop pass; what is captured by reference
    // lives in main.
    ops["read@" + depth] = [&, file](int) { must(read_file(root(), file), "read"); };
    ops["download@" + depth] = [&, big](int) { must(download_file(root(), big), "download"); };
    ops["write@" + depth] = [&, file, etag](int) {
      auto written = write_file(root(), file, small, *etag);
      must(written, "write");
      *etag = *written;
    };
    ops["upload@" + depth] = [&, big](int) { must(upload_file(root(), big, medium_bytes), "upload"); };
    // One figure covers two root checks, creating madeN/inner and removing madeN, which leaves the
    // names unused for the next round.
    ops["mkdir+remove@" + depth] = [&, folder](int i) {
      const auto made = fmt::format("{}/made{}/inner", folder, i);
      must(make_directory(root(), made), "mkdir");
      must(remove_entry(root(), fmt::format("{}/made{}", folder, i), true), "remove");
    };
    // Renames there and back, so the figure is for two renames, and small.txt is in place again
    // for the reads and writes.
    ops["rename@" + depth] = [&, folder](int i) {
      const auto a = folder + "/small.txt", b = fmt::format("{}/renamed{}.txt", folder, i);
      must(rename_entry(root(), a, b, false), "rename");
      must(rename_entry(root(), b, a, false), "rename");
    };
  }
  ops["tree200"] = [&](int) { must(list_tree(root(), top, 1, std::nullopt), "tree"); };

  std::map<std::string, std::vector<double>> per_op;
  // Rounds are the outer loop, so a slow spell on the machine touches one sample of several
  // operations, not all samples of one.
  for (int round = 0; round < rounds; ++round)
    for (auto& [name, op] : ops) {
      const auto start = Clock::now();
      for (int i = 0; i < kPerRound; ++i) op(i);
      per_op[name].push_back(std::chrono::duration<double, std::nano>(Clock::now() - start).count() / kPerRound);
    }
  for (auto& [name, values] : per_op) {
    std::sort(values.begin(), values.end());
    // With 15 rounds this is index 7, the middle; with an even count such as 4 it is index 2, the
    // upper middle.
    std::printf("op %s %.0f\n", name.c_str(), values[values.size() / 2]);
  }
  // _Exit does not flush stdio, so piped output would be lost without this.
  std::fflush(stdout);
  std::_Exit(0);  // pool workers may still be parked; leave without joining them
}
