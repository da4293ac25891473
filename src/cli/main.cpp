#include "cli/app.h"
#include "cli/logging.h"

#include <cstdio>
#include <string>
#include <vector>

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv, argv + argc);
  cli::install_logger(cli::wants_json(args));
  const int status = cli::run(args);
  std::fflush(stdout);
  return status;
}
