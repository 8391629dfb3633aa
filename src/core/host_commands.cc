// Handlers of the host's own commands: environment selection and the smoke-test report.
#include <cstdio>
#include <string>

#include "core/host.h"
#include "util/logging.h"

namespace kestrin::core {

namespace {

Outcome set_environment(Host& host, const CallContext& call) {
  auto environment = config::environment_from_name(call.args.string("environment"));
  if (!environment) return reject("unknown environment");
  host.shell().run_on_main([&host, environment = *environment] {
    if (auto switched = host.switch_environment(environment); !switched)
      log::get(log::kCommands)->error("environment switch failed: {}", switched.error());
  });
  return ok();
}

Outcome smoke_ok(Host& host, const CallContext& call) {
  if (!host.state().smoke_test) return ok();
  const std::string kind = call.args.string("kind");
  if (kind.starts_with("e2e:")) {
    std::printf("KESTRIN_E2E %s\n", kind.substr(4).c_str());
    host.finish_smoke_test(0);
  }
  if (kind == "object") {
    auto config = host.state().config();
    std::printf("KESTRIN_SMOKE_OK %s %s-%s\n", host.state().version.c_str(), config.os.c_str(), config.arch.c_str());
    host.finish_smoke_test(0);
  }
  std::fprintf(stderr, "KESTRIN_SMOKE_FAILED config %s\n", kind.c_str());
  host.finish_smoke_test(1);
}

}  // namespace

void Host::register_commands() {
  dispatcher_.add_handler("set_environment", {arg::string("environment")},
                          [this](const CallContext& call) { return set_environment(*this, call); });
  dispatcher_.add_handler("smoke_ok", {arg::string("kind")},
                          [this](const CallContext& call) { return smoke_ok(*this, call); });
}

}  // namespace kestrin::core
