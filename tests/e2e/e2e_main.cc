// The end-to-end test build of the desktop program: the test pages instead of the web application, plus the
// test commands. KESTRIN_E2E_SUITE names the suite; KESTRIN_E2E_WATCHDOG shortens the smoke watchdog.
#include <cstdlib>
#include <string>

#include "gtk/run.h"
#include "test_commands.h"

int main(int argc, char** argv) {
  kestrin::gtk::RunOptions options;
  options.after_setup = kestrin::e2e::register_test_commands;
  if (const char* seconds = std::getenv("KESTRIN_E2E_WATCHDOG")) options.smoke_timeout = std::chrono::seconds(std::stoi(seconds));
  return kestrin::gtk::run(argc, argv, options);
}
