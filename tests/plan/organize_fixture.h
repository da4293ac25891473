// Scanned nodes for the organisation tests: a file or directory node with
// a path, a size, an optional classification and a modification time.
#pragma once

#include <optional>
#include <string>

#include "graph/records.h"
#include "kit/time.h"

namespace organize_test {

// Fixed clock for the tests, so that age limits and creation times do not depend on when they run.
inline const kit::Timestamp kNow = *kit::parse_rfc3339("2025-06-01T12:00:00Z");

inline graph::NodeAssessment assessed(graph::Classification c, double confidence = 0.9) {
  graph::NodeAssessment a;
  a.classification = c;
  a.classification_confidence = confidence;
  a.evidence = {{graph::EvidenceKind::StructureSignal, "signal", 0.5,
                 graph::DecisionSource::DeterministicGraph}};
  return a;
}

// The default modification time is years before kNow, so a file counts as old unless a test passes
// a later one.
inline graph::FileNode file(std::string path, std::optional<graph::Classification> c,
                            std::uint64_t size = 10,
                            kit::Timestamp modified = *kit::parse_rfc3339("2021-05-04T00:00:00Z")) {
  graph::FileNode f;
  f.path = path;
  f.size = size;
  f.modified_at = modified;
  const auto dot = path.rfind('.');
  const auto slash = path.rfind('/');
  // The dot must come after the first character of the name: "/r/a.jpg" gives "jpg", while
  // "/r/.DS_Store" gets no extension. Without a slash any dot counts. Letter case is kept.
  if (dot != std::string::npos && (slash == std::string::npos || dot > slash + 1)) {
    f.extension = path.substr(dot + 1);
  }
  // Without a classification the node has no assessment at all, which differs from one classified
  // as Unknown.
  if (c) f.assessment = assessed(*c);
  f.volume_id = "vol-1";
  return f;
}

inline graph::DirectoryNode directory(std::string path, std::optional<graph::Classification> c,
                                      std::uint64_t total = 100) {
  graph::DirectoryNode d;
  d.path = std::move(path);
  d.total_size = total;
  if (c) d.assessment = assessed(*c);
  d.volume_id = "vol-1";
  return d;
}

}  // namespace organize_test
