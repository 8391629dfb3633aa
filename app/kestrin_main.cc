// The desktop program.
#include "gtk/run.h"

int main(int argc, char** argv) { return kestrin::gtk::run(argc, argv); }
