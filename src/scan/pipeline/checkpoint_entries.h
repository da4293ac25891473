// The scan checkpoint's entries made from a scan's file records: one view
// per hashed record, in the records' order, of its relative path,
// modification time, size and content hash.
//
// Thread rules: checkpoint_entries shares its work out on the worker pool
// and waits for it; the records must not change while it runs, nor while
// the entries it returns are used (they view the records' texts).
#pragma once

#include <span>
#include <vector>

#include "graph/checkpoint.h"
#include "scan/walk/file_record.h"

namespace scan::pipeline {

std::vector<graph::CheckpointEntryView> checkpoint_entries(std::span<const walk::FileRecord> records);

}  // namespace scan::pipeline
