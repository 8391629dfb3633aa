// The end-to-end test build of the desktop program: the test pages instead of the web application, plus the
// test commands. KESTRIN_E2E_SUITE names the suite; KESTRIN_E2E_WATCHDOG shortens the smoke watchdog;
// KESTRIN_E2E_ENVIRONMENTS names a catalogue file that replaces the compiled-in one (loopback servers);
// KESTRIN_E2E_UPDATE_ENDPOINT, _KEY, _CA and _ROOT point the updater at a release server and an installation
// folder of the test's own.
#include <execinfo.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "config/environments.h"

#include "app/desktop_program.h"
#include "test_commands.h"

namespace {

// A crash in an end-to-end run prints where it happened, then ends the process as the signal would have: a rare
// crash on a loaded machine leaves nothing else behind. Frames are module+offset (addr2line -e <module> finds them).
void print_backtrace_and_reraise(int signal) {
  void* frames[64];
  const int count = backtrace(frames, 64);
  static constexpr char kHeader[] = "KESTRIN_E2E crash backtrace:\n";
  (void)!write(STDERR_FILENO, kHeader, sizeof kHeader - 1);
  backtrace_symbols_fd(frames, count, STDERR_FILENO);
  raise(signal);  // the handler was reset on entry: this ends the process with the signal
}

void print_backtraces_on_crash() {
  void* warm_up[1];
  backtrace(warm_up, 1);  // loads the unwinder now, not inside the handler
  struct sigaction action = {};
  action.sa_handler = print_backtrace_and_reraise;
  action.sa_flags = SA_RESETHAND;
  sigemptyset(&action.sa_mask);
  for (int signal : {SIGSEGV, SIGBUS, SIGILL, SIGFPE}) sigaction(signal, &action, nullptr);
}

}  // namespace

int main(int argc, char** argv) {
  print_backtraces_on_crash();
  if (const char* file = std::getenv("KESTRIN_E2E_ENVIRONMENTS")) {
    std::stringstream text;
    text << std::ifstream(file).rdbuf();
    if (auto replaced = kestrin::config::override_catalogue(text.str()); !replaced) {
      std::fprintf(stderr, "invalid environment catalogue %s: %s\n", file, replaced.error().c_str());
      return 2;
    }
  }
  kestrin::gtk::RunOptions options;
  options.before_window = kestrin::e2e::register_test_commands;
  if (const char* seconds = std::getenv("KESTRIN_E2E_WATCHDOG"))
    options.smoke_timeout = std::chrono::seconds(std::stoi(seconds));
  if (const char* endpoint = std::getenv("KESTRIN_E2E_UPDATE_ENDPOINT")) {
    auto setting = [](const char* name) {
      const char* value = std::getenv(name);
      return std::string(value ? value : "");
    };
    options.update = kestrin::update::UpdaterSettings{
        .endpoint = endpoint,
        .public_key = setting("KESTRIN_E2E_UPDATE_KEY"),
        .ca_file = setting("KESTRIN_E2E_UPDATE_CA"),
        .installation = kestrin::update::Installation{setting("KESTRIN_E2E_UPDATE_ROOT"), "kestrin"}};
  }
  return kestrin::gtk::run(argc, argv, options);
}
