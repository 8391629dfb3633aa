// The driver: the host without a window, spoken to in JSON lines.
#include "headless/driver.h"

int main(int argc, char** argv) { return kestrin::headless::run_driver(argc, argv); }
