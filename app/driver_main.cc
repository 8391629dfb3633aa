// The driver: the host without a window, spoken to in JSON lines.
#include "app/driver_program.h"

int main(int argc, char** argv) { return kestrin::headless::run_driver(argc, argv); }
