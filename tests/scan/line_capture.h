// Collects the lines a scan hands its sink, each with its line feed back,
// as they would have been printed.
//
// Thread rules: the sink may be called from any thread; read text() once
// the scan has returned.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "scan/walk/progress_line.h"

namespace scan_test {

class LineCapture {
 public:
  scan::walk::LineSink sink() {
    return [state = state_](std::string_view line) {
      std::lock_guard lock(state->mutex);
      state->text.append(line);
      state->text += '\n';
    };
  }
  std::string text() const {
    std::lock_guard lock(state_->mutex);
    return state_->text;
  }

 private:
  struct State {
    std::mutex mutex;
    std::string text;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace scan_test
