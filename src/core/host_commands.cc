// The host's own commands: environment selection, run notifications, external links and the smoke-test report.
#include <cstdio>
#include <string>

#include "core/external_links.h"
#include "core/host.h"
#include "core/install.h"
#include "core/run_notifications.h"
#include "util/logging.h"

namespace kestrin::core {
namespace {

struct SetEnvironmentArgs {
  std::string environment;
  static constexpr auto fields() { return std::tuple{field("environment", &SetEnvironmentArgs::environment)}; }
};

struct NotifyRunArgs {
  RawNotice notice;
  static constexpr auto fields() { return std::tuple{field("notice", &NotifyRunArgs::notice)}; }
};

struct OpenExternalArgs {
  std::string url;
  static constexpr auto fields() { return std::tuple{field("url", &OpenExternalArgs::url)}; }
};

struct SmokeOkArgs {
  std::string kind;
  static constexpr auto fields() { return std::tuple{field("kind", &SmokeOkArgs::kind)}; }
};

// The page's answer says only whether the name was recognised. A failure of the switch itself
// comes after that answer and reaches just the log. The posted task copies the parsed environment,
// since args belongs to a call that may be over by then.
[[nodiscard]] std::expected<void, std::string> set_environment(Host& host, const SetEnvironmentArgs& args) {
  auto environment = config::environment_from_name(args.environment);
  if (!environment) return std::unexpected("unknown environment");
  // Answered first: the switch destroys the window whose page made this call. The page has its say before its
  // window goes (its beforeunload handler), and staying cancels the switch.
  host.shell().run_on_main([&host, environment = *environment] {
    auto switch_to = [&host, environment] {
      if (auto switched = host.switch_environment(environment); !switched)
        log::get(log::kCommands)->error("environment switch failed: {}", switched.error());
    };
    // Compared inside the posted task, so the configuration in force at that moment decides.
    // Choosing the current environment goes straight to the switch without asking the page; a
    // different one waits until the page agrees to leave.
    if (host.state().config().environment == environment)
      switch_to();
    else
      host.after_page_leaves("environment switch", std::move(switch_to));
  });
  return {};
}

// Outside smoke-test mode the report is accepted and ignored. In that mode no path returns to the
// caller, because each branch ends in finish_smoke_test, which does not return.
[[nodiscard]] std::expected<void, std::string> smoke_ok(Host& host, const SmokeOkArgs& args) {
  if (!host.state().smoke_test) return {};
  const std::string& kind = args.kind;
  // The four characters of the prefix are cut off and the rest is printed as it came: "e2e:passed"
  // prints "KESTRIN_E2E passed" and ends with status 0.
  if (kind.starts_with("e2e:")) {
    std::printf("KESTRIN_E2E %s\n", kind.substr(4).c_str());
    host.finish_smoke_test(0);
  }
  if (kind == "object") {
    auto config = host.state().config();
    std::printf("KESTRIN_SMOKE_OK %s %s-%s\n", host.state().version.c_str(), config.os.c_str(), config.arch.c_str());
    host.finish_smoke_test(0);
  }
  // Whatever is neither an "e2e:" report nor exactly "object" counts as a failure, an empty kind
  // included, and gives status 1.
  std::fprintf(stderr, "KESTRIN_SMOKE_FAILED config %s\n", kind.c_str());
  host.finish_smoke_test(1);
}

}  // namespace

// The handlers hold the host by reference, which works because the dispatcher keeping them is a
// member of that same host.
void install(Host& host) {
  host.dispatcher().add<SetEnvironmentArgs>(
      "set_environment", RunsOn::Main,
      [&host](const SetEnvironmentArgs& args, Call&) { return set_environment(host, args); });
  host.dispatcher().add<NotifyRunArgs>("notify_run", RunsOn::Main,
                                       [&host](const NotifyRunArgs& args, Call&) -> std::expected<void, std::string> {
                                         // The page gets success even when the notice is dropped,
                                         // for a malformed thread id or a focused window.
                                         notify_run(host, args.notice);
                                         return {};
                                       });
  host.dispatcher().add<OpenExternalArgs>("open_external", RunsOn::Main, [&host](const OpenExternalArgs& args, Call&) {
    return open_external(host.shell(), args.url);
  });
  host.dispatcher().add<SmokeOkArgs>("smoke_ok", RunsOn::Main,
                                     [&host](const SmokeOkArgs& args, Call&) { return smoke_ok(host, args); });
}

}  // namespace kestrin::core
