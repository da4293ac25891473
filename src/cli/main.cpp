#include "cli/app.h"
#include "cli/logging.h"

#include <cstdio>
#include <string>
#include <vector>

int main(int argc, char** argv) {
  cli::install_logger();
  const std::vector<std::string> args(argv, argv + argc);
  const int status = cli::run(args);
  std::fflush(stdout);
  return status;
}
