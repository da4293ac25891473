// The image dimension probe and a capped decode: see reader_targets.h.
#include "readers/reader_targets.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  reader_fuzz::run_image_probe({data, size});
  return 0;
}
