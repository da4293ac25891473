// A scan run on a thread of its own, started before the graph store is open
// so that the walk and the opening overlap. It walks without a checkpoint
// (the store a scan builds is new, so none is usually found). Its lines
// wait at a gate (line_gate.h) until take() opens it, so they still come
// after the lines the caller prints before the scan. give_up() discards
// the gate: the scan ends at it without a line. Dropping it untaken
// discards the gate, sets the scan's cancel flag and waits for the thread;
// nothing it found is kept.
//
// Thread rules: made, taken and dropped on one thread; the scan runs on a
// thread of its own (or, when none can be had, on the taking thread) and
// hands its per-file work to the worker pool.
#pragma once

#include <exception>
#include <expected>
#include <optional>
#include <thread>

#include "scan/walk/scanner.h"

namespace scan::walk {

class WalkAhead {
 public:
  // Starts the scan of `config` under `controls` (a gate of its own is added).
  WalkAhead(ScanConfig config, ScanControls controls);
  WalkAhead(const WalkAhead&) = delete;
  WalkAhead& operator=(const WalkAhead&) = delete;
  ~WalkAhead();

  // Lets the scan's lines out and waits for its result (once). An exception
  // the scan threw comes out here.
  std::expected<ScanResult, ScanFailure> take();
  // The scan is not wanted (it goes on to the gate unless cancelled, and
  // ends there); take() then reports it cancelled.
  void give_up();

 private:
  void run();

  ScanConfig config_;
  ScanControls controls_;
  std::optional<std::expected<ScanResult, ScanFailure>> result_;
  std::exception_ptr thrown_;
  std::thread thread_;
  bool taken_ = false;
};

}  // namespace scan::walk
