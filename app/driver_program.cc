#include "app/driver_program.h"

#include <csignal>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>

#include <unistd.h>

#include "json/json_text.h"
#include "url/base64.h"

#include "config/environments.h"
#include "core/call_text.h"
#include "core/host.h"
#include "headless/headless_shell.h"
#include "json/json_depth.h"
#include "util/logging.h"
#include "wiring/start.h"

namespace kestrin::headless {
namespace {

class Driver {
 public:
  Driver(LineWriter& out, HeadlessShell& shell, core::Host& host) : out_(out), shell_(shell), host_(host) {}

  /// Handles one input line on the main thread; false when the driver should end.
  bool handle(std::string_view line) {
    auto [message, repeated] = core::parse_call_text(line, "args");
    if (message.is_discarded() || !message.is_object()) {
      // A line that parsed is within the depth, so only a refused one is measured.
      const bool too_deep = message.is_discarded() && !util::json_depth_within(line);
      out_.write({{"id", nullptr},
                  {"ok", false},
                  {"error", too_deep ? "invalid request line: nested too deeply" : "invalid request line"}});
      return true;
    }
    if (message.contains("control")) return control(message);
    auto command = message.find("cmd");
    if (command == message.end() || !command->is_string()) {
      out_.write({{"id", message.value("id", nlohmann::ordered_json())}, {"ok", false}, {"error", "missing cmd"}});
      return true;
    }
    call(std::move(message), repeated);
    return true;
  }

 private:
  bool control(const nlohmann::ordered_json& message) {
    const auto& what = message["control"];
    auto refuse = [this](const std::string& error) { out_.write({{"id", nullptr}, {"ok", false}, {"error", error}}); };
    if (!what.is_string()) {
      refuse("invalid control line: \"control\" must be a string");
      return true;
    }
    if (what == "exit") return false;
    if (what == "focus")
      shell_.focus();
    else if (what == "blur")
      shell_.blur();
    else if (what == "reload")
      shell_.reload();
    else if (what == "menu")
      out_.write({{"menu", shell_.menu_tree()}});
    else if (what == "menu-activate") {
      const auto& id = message.value("id", nlohmann::ordered_json());
      std::expected<void, std::string> activated = std::unexpected("menu-activate needs an \"id\" string");
      if (id.is_string()) activated = shell_.activate_menu_item(id.get<std::string>());
      if (!activated) refuse(activated.error());
    } else if (what == "dialog-answer") {
      const auto& button = message.value("button", nlohmann::ordered_json());
      shell_.answer_question(button.is_string() ? std::optional<std::string>(button.get<std::string>()) : std::nullopt);
    } else if (what == "page-leave") {
      const auto& leave = message.value("leave", nlohmann::ordered_json());
      if (leave.is_boolean())
        shell_.set_page_leaves(leave.get<bool>());
      else
        refuse("page-leave needs a \"leave\" boolean");
    } else if (what == "pick-folder") {
      const auto& path = message.value("path", nlohmann::ordered_json());
      shell_.answer_folder_picker(path.is_string() ? std::optional<std::filesystem::path>(path.get<std::string>())
                                                   : std::nullopt);
    } else {
      refuse("unknown control: " + what.get<std::string>());
    }
    return true;
  }

  // The message is taken apart: its id goes to the answer and its arguments to the command, neither copied.
  void call(nlohmann::ordered_json message, const core::RepeatedMembers& repeated) {
    nlohmann::ordered_json id;
    if (auto given = message.find("id"); given != message.end()) id = std::move(*given);
    auto respond = [this, id = std::move(id)](core::Outcome outcome) {
      // Each answer is written into its line as text, not built as a document first.
      std::string line = R"({"id":)";
      util::append_json(line, id);
      if (!outcome) {
        line += R"(,"ok":false,"error":)";
        util::append_json(line, outcome.error().value);
      } else if (auto* bytes = std::get_if<core::Bytes>(&*outcome)) {
        line += R"(,"ok":true,"bytes":")";
        line += util::encode_standard(*bytes);
        line += '"';
      } else {
        line += R"(,"ok":true,"result":)";
        if (auto* text = std::get_if<core::JsonText>(&*outcome))
          line += text->text;
        else
          util::append_json(line, std::get<core::Json>(*outcome));
      }
      line += '}';
      out_.write_text(std::move(line));
    };
    std::optional<core::RawBody> raw;
    if (message.contains("body")) {
      auto body = message["body"].is_string() ? util::decode_standard(message["body"].get<std::string>())
                                              : std::unexpected(util::Base64Error::invalid_character);
      if (!body) {
        respond(core::reject("invalid body encoding"));
        return;
      }
      raw.emplace();
      raw->body.assign(body->begin(), body->end());
      if (message.contains("headers") && message["headers"].is_object())
        for (const auto& [name, value] : message["headers"].items())
          if (value.is_string()) {
            std::string lower = name;
            for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            raw->headers[lower] = value.get<std::string>();
          }
    }
    nlohmann::ordered_json args = nlohmann::ordered_json::object();
    if (auto given = message.find("args"); given != message.end()) args = std::move(*given);
    host_.dispatcher().dispatch(core::kMainWindowLabel, message["cmd"].get_ref<const std::string&>(), std::move(args),
                                std::move(raw), std::move(respond), repeated);
  }

  LineWriter& out_;
  HeadlessShell& shell_;
  core::Host& host_;
};

// "--updater FILE": an updater configured from a JSON file instead of the build settings, for tests against a
// local server: {"endpoint", "publicKey", "caFile", "checkDelayMs"}.
[[nodiscard]] std::expected<std::optional<update::UpdaterSettings>, std::string> updater_option(int argc, char** argv) {
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::string_view(argv[i]) != "--updater") continue;
    std::ifstream file(argv[i + 1]);
    std::stringstream text;
    text << file.rdbuf();
    auto json = util::parse_json(text.str());
    if (json.is_discarded() || !json.is_object() || !json.value("endpoint", nlohmann::ordered_json()).is_string() ||
        !json.value("publicKey", nlohmann::ordered_json()).is_string())
      return std::unexpected(std::string("invalid updater settings ") + argv[i + 1]);
    update::UpdaterSettings settings;
    settings.endpoint = json["endpoint"].get<std::string>();
    settings.public_key = json["publicKey"].get<std::string>();
    if (auto ca = json.value("caFile", nlohmann::ordered_json()); ca.is_string())
      settings.ca_file = ca.get<std::string>();
    if (auto delay = json.value("checkDelayMs", nlohmann::ordered_json()); delay.is_number_unsigned())
      settings.check_delay = std::chrono::milliseconds(delay.get<std::uint64_t>());
    return settings;
  }
  return std::nullopt;
}

}  // namespace

int run_driver(int argc, char** argv) {
  // The line writer flushes after each line, or once a batch of input lines has been answered: a buffer of its
  // own size lets a batch's answers leave in few writes.
  std::setvbuf(stdout, nullptr, _IOFBF, 1 << 16);
  log::init(log::Console::Stderr, std::nullopt);
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]) == "--environments" && i + 1 < argc) {
      std::ifstream file(argv[++i]);
      std::stringstream text;
      text << file.rdbuf();
      if (auto replaced = config::override_catalogue(text.str()); !replaced) {
        std::fprintf(stderr, "invalid environment catalogue %s: %s\n", argv[i], replaced.error().c_str());
        return 2;
      }
    }
  }
  // The signals that end a session (logout, kill, Ctrl-C) are read by the host's I/O loop and end the driver
  // through the exit step, like the end of input. Blocked before any other thread starts, so every thread
  // inherits the mask and none of them takes a signal the loop should read.
  sigset_t exit_signals;
  sigemptyset(&exit_signals);
  for (int signal : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&exit_signals, signal);
  pthread_sigmask(SIG_BLOCK, &exit_signals, nullptr);

  LineWriter out(stdout);
  HeadlessShell shell(out);
  wiring::StartOptions options;
  if (auto updater = updater_option(argc, argv); !updater) {
    std::fprintf(stderr, "%s\n", updater.error().c_str());
    return 2;
  } else if (*updater) {
    options.update.settings = std::move(*updater);
  }
  options.host = core::HostOptions{core::is_smoke_test(argc, argv), KESTRIN_VERSION};
  auto started = wiring::start(shell, std::move(options));
  if (!started) {
    std::fprintf(stderr, "error while building Kestrin: %s\n", started.error().c_str());
    return 1;
  }
  wiring::Application& app = **started;
  Driver driver(out, shell, *app.host);
  auto finish = [&] {
    app.on_exit();
    shell.quit();
  };

  bool signalled = false;  // on the loop thread: the first signal ends the driver, later ones find it ending
  auto on_signal = app.host->io()->signals({SIGTERM, SIGINT, SIGHUP}, [&](int received) {
    if (std::exchange(signalled, true)) return;
    log::get(log::kShell)->info("exit: signal {}", received);
    shell.run_on_main(finish);
  });
  if (!on_signal) {
    std::fprintf(stderr, "error while starting the driver: %s\n", on_signal.error().message().c_str());
    app.on_exit();
    return 1;
  }
  // Requests are read and handled in order on the main thread, between its other tasks.
  shell.run(HeadlessShell::LineInput{STDIN_FILENO,
                                     [&](std::string_view line) {
                                       if (!driver.handle(line)) finish();
                                     },
                                     finish});
  std::fflush(stdout);
  log::flush_all();
  // Pool tasks still running are abandoned; leave without unwinding them.
  std::_Exit(0);
}

}  // namespace kestrin::headless
