#include "cli/app.h"
#include "cli/logging.h"
#include "cli/process_end.h"
#include "kit/worker_pool.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv, argv + argc);
  cli::install_logger(cli::wants_json(args));
  // A write past the file-size limit fails with its error (EFBIG), which
  // the command reports, instead of ending the process where it stands.
  std::signal(SIGXFSZ, SIG_IGN);
  // The worker threads are started while the process is small: one the
  // thread library could not start later would end the process.
  kit::start_worker_pool();
  const int status = cli::run(args);
  std::fflush(stdout);
  if (cli::may_end_without_teardown()) {
    std::fflush(stderr);
    std::_Exit(status);
  }
  // The worker threads are ended before the process tears down, so that
  // none is left running through its end.
  kit::end_worker_pool();
  return status;
}
