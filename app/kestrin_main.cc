// The desktop program.
#include "app/desktop_program.h"

int main(int argc, char** argv) { return kestrin::gtk::run(argc, argv); }
