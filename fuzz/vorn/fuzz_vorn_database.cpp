// Whole database files, damaged, opened, verified, scanned, written and
// closed: see damaged_database.h.
#include "vorn/damaged_database.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  vorn::fuzz::run_damaged_database({data, size});
  return 0;
}
