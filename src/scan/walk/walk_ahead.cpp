/*
 * Runs one scan in the background and hands its outcome over in result_ or thrown_, which need no
 * lock because take() reads them only after the join or its own run().
 */
#include "scan/walk/walk_ahead.h"

#include <memory>
#include <exception>
#include <utility>

namespace scan::walk {

WalkAhead::WalkAhead(ScanConfig config, ScanControls controls)
    : config_(std::move(config)), controls_(std::move(controls)) {
  controls_.line_gate = std::make_shared<LineGate>();
  try {
    thread_ = std::thread([this] { run(); });
  } catch (const std::exception&) {  // no thread, or no memory to start one
    // No thread: take() scans on its own thread.
  }
}

WalkAhead::~WalkAhead() {
  if (!thread_.joinable()) return;
  // Comes before the join, which would otherwise hang on a scan waiting at the gate.
  controls_.line_gate->discard();
  if (controls_.cancel) controls_.cancel->store(true);
  thread_.join();
}

void WalkAhead::run() {
  try {
    result_.emplace(scan_with_controls(config_, std::nullopt, controls_));
  } catch (...) {
    // An exception leaving the thread's function would call std::terminate.
    thrown_ = std::current_exception();
  }
}

void WalkAhead::give_up() { controls_.line_gate->discard(); }

std::expected<ScanResult, ScanFailure> WalkAhead::take() {
  if (taken_) return std::unexpected(ScanFailure::Cancelled);
  taken_ = true;
  controls_.line_gate->open();
  if (thread_.joinable()) {
    thread_.join();
  } else {
    run();
  }
  // run() sets either thrown_ or result_, so past this line result_ holds a value.
  if (thrown_) std::rethrow_exception(thrown_);
  return std::move(*result_);
}

}  // namespace scan::walk
