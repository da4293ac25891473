// Receipt logs and the signing key file: see reader_targets.h.
#include "readers/reader_targets.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  reader_fuzz::run_receipt_log({data, size});
  return 0;
}
