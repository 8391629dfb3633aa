// The listing's name order is a strict weak order, as std::sort needs: irreflexive, asymmetric, transitive,
// and names that are neither before nor after one another form classes (incomparability is transitive).
#include "fuzz_check.h"
#include "local_workspace/tree.h"

using kestrin::local_workspace::natural_compare;
using kestrin::local_workspace::natural_order;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider input(data, size);
  const std::string names[] = {input.ConsumeRandomLengthString(), input.ConsumeRandomLengthString(),
                               input.ConsumeRemainingBytesAsString()};
  // natural_order(x, y) is natural_compare(x, y) < 0: each pair is compared once.
  int order[3][3];
  for (int x = 0; x < 3; ++x)
    for (int y = 0; y < 3; ++y) order[x][y] = natural_compare(names[x], names[y]);
  auto before = [&](int x, int y) { return order[x][y] < 0; };
  auto equivalent = [&](int x, int y) { return order[x][y] == 0; };
  FUZZ_CHECK(!natural_order(names[0], names[0]));
  for (int x = 0; x < 3; ++x) {
    FUZZ_CHECK(order[x][x] == 0);
    for (int y = 0; y < 3; ++y) {
      // Asymmetric, and "equal" both ways or neither.
      FUZZ_CHECK((order[x][y] < 0) == (order[y][x] > 0));
      FUZZ_CHECK((order[x][y] == 0) == (order[y][x] == 0));
      for (int z = 0; z < 3; ++z) {
        if (before(x, y) && before(y, z)) FUZZ_CHECK(before(x, z));
        if (equivalent(x, y) && equivalent(y, z)) FUZZ_CHECK(equivalent(x, z));
      }
    }
  }
  return 0;
}
