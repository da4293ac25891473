#include "cli/app.h"

#include <cstdio>

namespace cli {
int run(int argc, char** argv) {
  std::puts("vantrel-dorrik");
  return 0;
}
}  // namespace cli
