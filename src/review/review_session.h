// The interactive review dialogue: shows the pending findings one at a time
// and records each answer (keep, delete/quarantine, skip) in the graph store
// as soon as it is given; quit or end of input stops the walk. Nothing on
// disk is moved. The dialogue goes to `out`, the final counter line to `err`.
//
// Thread rules: one dialogue per store and stream set at a time.
#pragma once

#include <cstdint>
#include <expected>
#include <istream>
#include <ostream>
#include <string>
#include <vector>

#include "review/review.h"

namespace review {

struct SessionCounts {
  std::uint64_t keep = 0;
  std::uint64_t del = 0;
  std::uint64_t skip = 0;
  std::uint64_t processed = 0;
  bool quit_early = false;
};


// The header, position, summary, paths, question and warning of a finding,
// without the prompt. Every path is shown on one line, escaped as
// kit::escape_control does.
std::string render_finding(const ReviewFinding& finding, std::size_t position, std::size_t total);

// Runs the dialogue over `findings`. Errors are the texts of a failed write,
// read or stored decision; decisions stored before a failure stay.
std::expected<SessionCounts, std::string> run_review_session(const graph::GraphStore& store,
                                                             const std::vector<ReviewFinding>& findings,
                                                             std::istream& in, std::ostream& out,
                                                             std::ostream& err);

}  // namespace review
