#pragma once

namespace kestrin::headless {

/// The driver: the real host with the headless shell, speaking JSON lines on standard input and output.
/// Options: --environments FILE (replaces the compiled-in catalogue), --smoke-test. Returns the exit status.
int run_driver(int argc, char** argv);

}  // namespace kestrin::headless
