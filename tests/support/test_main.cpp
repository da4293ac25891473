// The main of every test executable: runs the tests as GoogleTest's own
// main does, then ends the worker pool's threads as the program's main
// does, so that no worker of the thread library is still letting go of
// what it held (a test's observer of the pool's arena) when the leak check
// of a sanitized build looks at what is left. Started on a child work
// (support/child_process.h), it runs that work alone.
#include <gtest/gtest.h>

#include "kit/worker_pool.h"
#include "support/child_process.h"

int main(int argc, char** argv) {
  if (const auto worked = vd_test::run_child_work_if_asked(argc, argv)) {
    kit::end_worker_pool();
    return *worked;
  }
  ::testing::InitGoogleTest(&argc, argv);
  const int status = RUN_ALL_TESTS();
  kit::end_worker_pool();
  return status;
}
