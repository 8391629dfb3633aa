// Argument decoding of every registered command: page JSON, read with the host's depth limit, decodes into the
// command's argument struct or is refused with a readable message, never a fault.
#include <vector>

#include "core/dispatcher.h"
#include "fuzz_check.h"
#include "json/json_depth.h"
#include "support/memory_key_store.h"
#include "support/test_host.h"
#include "url/utf8.h"

namespace core = kestrin::core;
namespace util = kestrin::util;

namespace {

struct Setup {
  kestrin::testing::TestHost host{kestrin::testing::TestHostOptions{
      .start = {.auth = {.keys = std::make_shared<kestrin::testing::MemoryKeyStore>()}}}};
  std::vector<std::string_view> commands;

  Setup() {
    for (auto name : core::permitted_commands())
      if (host.host().dispatcher().runs_on(name)) commands.push_back(name);
    if (commands.empty()) std::abort();
  }
};

// The nesting depth of a parsed value, counted without recursion.
std::size_t depth_of(const core::Json& value) {
  std::size_t deepest = 0;
  std::vector<std::pair<const core::Json*, std::size_t>> pending{{&value, 0}};
  while (!pending.empty()) {
    auto [item, depth] = pending.back();
    pending.pop_back();
    if (!item->is_structured()) continue;
    deepest = std::max(deepest, depth + 1);
    for (const auto& child : *item) pending.emplace_back(&child, depth + 1);
  }
  return deepest;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Setup setup;
  FuzzedDataProvider input(data, size);
  const auto command = setup.commands[input.ConsumeIntegralInRange<std::size_t>(0, setup.commands.size() - 1)];
  const std::string text = input.ConsumeRemainingBytesAsString();

  core::Json args = util::parse_json(text);
  if (args.is_discarded()) {
    // Refused either as no JSON or as nested too deep: then the plain parser finds it deeper than the limit.
    // The parser takes a NUL byte as the end of the text (what follows is ignored), the depth check does not:
    // such text is refused when brackets after the NUL nest too deep, which is safe.
    if (text.find('\0') != std::string::npos) return 0;
    auto plain = core::Json::parse(text, nullptr, false);
    FUZZ_CHECK(plain.is_discarded() || depth_of(plain) > util::kMaxJsonDepth);
    return 0;
  }
  FUZZ_CHECK(depth_of(args) <= util::kMaxJsonDepth);
  if (auto problem = setup.host.host().dispatcher().decode_problem(command, args)) {
    FUZZ_CHECK(!problem->empty());
    // The message goes back to the page as a JSON string.
    FUZZ_CHECK(util::is_valid_utf8(*problem));
  }
  return 0;
}
