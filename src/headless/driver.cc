/*
 * Runs the application without a real window, over lines of JSON. A reader thread takes lines from
 * standard input and queues each on the shell's main thread, where a control line acts on the
 * shell and a line with a command goes to the host's dispatcher; answers go to standard output.
 * The setup order is catalogue, shell, host, modules, and only then input. A normal end leaves the
 * process directly instead of returning.
 */
#include "headless/driver.h"

#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>

#include "util/base64.h"

#include "config/environments.h"
#include "core/host.h"
#include "headless/headless_shell.h"
#include "util/logging.h"
#include "wiring/install_modules.h"

namespace kestrin::headless {
namespace {

class Driver {
 public:
  Driver(LineWriter& out, HeadlessShell& shell, core::Host& host) : out_(out), shell_(shell), host_(host) {}

  /// Handles one input line on the main thread; false when the driver should end.
  bool handle(const std::string& line) {
    auto message = nlohmann::json::parse(line, nullptr, false);
    if (message.is_discarded() || !message.is_object()) {
      out_.write({{"id", nullptr}, {"ok", false}, {"error", "invalid request line"}});
      return true;
    }
    // Looked at before the command, so a line with both is a control line. Controls get no answer
    // with an id, and an unknown one is ignored.
    if (message.contains("control")) return control(message);
    if (!message.contains("cmd") || !message["cmd"].is_string()) {
      out_.write({{"id", message.value("id", nlohmann::json())}, {"ok", false}, {"error", "missing cmd"}});
      return true;
    }
    call(message);
    return true;
  }

 private:
  bool control(const nlohmann::json& message) {
    const auto& what = message["control"];
    if (what == "exit") return false;
    if (what == "focus") shell_.focus([this] { host_.on_main_window_focused(); });
    else if (what == "blur") shell_.blur();
    else if (what == "reload") shell_.reload();
    else if (what == "pick-folder") {
      const auto& path = message.value("path", nlohmann::json());
      shell_.answer_folder_picker(path.is_string() ? std::optional<std::filesystem::path>(path.get<std::string>())
                                                   : std::nullopt);
    }
    return true;
  }

  void call(const nlohmann::json& message) {
    auto id = message.value("id", nlohmann::json());
    auto respond = [this, id](core::Outcome outcome) {
      if (!outcome) out_.write({{"id", id}, {"ok", false}, {"error", outcome.error().value}});
      else if (auto* json = std::get_if<core::Json>(&*outcome)) out_.write({{"id", id}, {"ok", true}, {"result", *json}});
      else out_.write({{"id", id}, {"ok", true}, {"bytes", util::encode_standard(std::get<core::Bytes>(*outcome))}});
    };
    std::optional<core::RawBody> raw;
    if (message.contains("body")) {
      // A body that is not a string takes the same path as bad base64, so both get one error
      // answer.
      auto body = message["body"].is_string() ? util::decode_standard(message["body"].get<std::string>())
                                              : std::unexpected(util::Base64Error::invalid_character);
      if (!body) {
        respond(core::reject("invalid body encoding"));
        return;
      }
      raw.emplace();
      raw->body.assign(body->begin(), body->end());
      // Headers count only alongside a body; without one the call has no raw part. Values that are
      // not strings are skipped, and of names that differ only in case the one iterated last wins.
      if (message.contains("headers") && message["headers"].is_object())
        for (const auto& [name, value] : message["headers"].items())
          if (value.is_string()) {
            std::string lower = name;
            // std::tolower needs a value in the range of unsigned char; a negative char would be
            // undefined behaviour.
            for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            raw->headers[lower] = value.get<std::string>();
          }
    }
    auto args = message.contains("args") ? message["args"] : nlohmann::json::object();
    host_.dispatcher().dispatch(core::kMainWindowLabel, message["cmd"].get<std::string>(), std::move(args),
                                std::move(raw), respond);
  }

  LineWriter& out_;
  HeadlessShell& shell_;
  core::Host& host_;
};

}  // namespace

int run_driver(int argc, char** argv) {
  // Logs go to standard error because standard output carries the answer lines.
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
  // Declared before the shell, which writes through it, so on the early return it is destroyed
  // after the shell.
  LineWriter out(stdout);
  HeadlessShell shell(out);
  core::HostOptions options{core::is_smoke_test(argc, argv), KESTRIN_VERSION};
  auto host = core::Host::setup(shell, options);
  if (!host) {
    std::fprintf(stderr, "error while building Kestrin: %s\n", host.error().c_str());
    return 1;
  }
  wiring::install_modules(**host);
  Driver driver(out, shell, **host);
  shell.set_focus_hook([&] { (*host)->on_main_window_focused(); });

  // Input is read on its own thread and handled in order on the main thread.
  std::thread([&] {
    // The lambda borrows this function's locals. They stay valid because the function does not
    // return once the thread has started: it ends in _Exit.
    std::string line;
    while (std::getline(std::cin, line)) {
      if (line.empty()) continue;
      // The line is copied, since the reader overwrites its own while the task waits.
      shell.run_on_main([&, line] {
        if (!driver.handle(line)) {
          (*host)->on_exit();
          shell.quit();
        }
      });
    }
    // End of input is queued behind the lines already read, so those are handled before the shell
    // quits.
    shell.run_on_main([&] {
      (*host)->on_exit();
      shell.quit();
    });
  }).detach();
  shell.run();
  // _Exit flushes no stdio buffers, so the flushing has to happen here.
  std::fflush(stdout);
  log::flush_all();
  // Pool tasks still running are abandoned; leave without unwinding them.
  std::_Exit(0);
}

}  // namespace kestrin::headless
