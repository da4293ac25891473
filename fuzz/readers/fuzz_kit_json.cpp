// The kit's strict JSON reader: see reader_targets.h.
#include "readers/reader_targets.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  reader_fuzz::run_kit_json({data, size});
  return 0;
}
