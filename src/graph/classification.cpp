/*
 * Gives a classification its two spellings, the name used in JSON and the spaced words shown to
 * people, by indexing tables with the enumerator's number.
 */
#include "graph/classification.h"

namespace graph {

namespace {

// Must follow the enum's order: SnapshotMirror is 4, so its words stand fifth.
constexpr std::array<std::string_view, 15> kDisplayWords = {
    "Active Project",   "Archive Project", "Migration Artifact", "Backup Snapshot",
    "Snapshot Mirror",  "Media Archive",   "Derived Output",     "Staging Intake",
    "Reference Export", "Working Set",     "Cache",              "Security Sensitive",
    "Sensitive Suspected", "System Artifact", "Unknown",
};

}  // namespace

std::string_view variant_name(Classification classification) {
  return kClassificationNames.at(static_cast<std::size_t>(classification));
}

std::string_view display_words(Classification classification) {
  return kDisplayWords.at(static_cast<std::size_t>(classification));
}

}  // namespace graph
