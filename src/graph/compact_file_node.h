// A quick reader of the compact file-node JSON that write_json produces:
// keys in declaration order, no white space, the optional members left out
// or null as the writer leaves them. It reads that one shape in one pass
// straight into the record, handing nested records and escaped strings to
// the general reader (kit/json_pull.h) at their position.
//
// It never reports an error: on anything else (another key order, white
// space, unknown or missing keys, a value of the wrong kind, damaged bytes)
// it returns false, and the caller reads the text with the general reader,
// which gives the record or the error. Whatever it accepts, the general
// reader reads to the same record. Reentrant.
#pragma once

#include <string_view>

#include "graph/records.h"

namespace graph {

// Fills every member of `out` from `text` and returns true, or returns false
// and leaves `out` partly filled.
bool read_compact_file_node(std::string_view text, FileNode& out);

}  // namespace graph
