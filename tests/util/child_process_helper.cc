// Starts `sleep` as a child, prints its pid and waits to be killed: lets a test kill a host-like parent and
// see what becomes of its child.
#include <unistd.h>

#include <cstdio>

#include "process/child_process.h"

int main() {
  kestrin::util::ChildSpec spec;
  spec.argv = {"sleep", "300"};
  auto child = kestrin::util::start_child(spec);
  if (!child) return 1;
  std::printf("%d\n", child->pid());
  std::fflush(stdout);
  for (;;) ::pause();
}
