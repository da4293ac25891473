/*
 * Builds the sort keys of file nodes and compares them by path, then id, then arrival, so two keys
 * are equal only when all three agree.
 */
#include "report/node_order.h"

#include "kit/path_text.h"

namespace report {

// The plain flag describes the path given here; changing path later without it would let
// compare_node_order pick the wrong comparison.
NodeOrderKey::NodeOrderKey(std::string_view path_text, std::string_view id_text, std::uint64_t arrival_index)
    : path(path_text), id(id_text), arrival(arrival_index), plain(kit::is_plain_path(path_text)) {}

std::strong_ordering compare_node_order(const NodeOrderKey& a, const NodeOrderKey& b) {
  // One path that is not plain is enough to send the pair to the general comparison.
  const auto by_path = a.plain && b.plain ? kit::compare_plain_paths(a.path, b.path) : kit::compare_paths(a.path, b.path);
  if (by_path != 0) return by_path;
  if (auto by_id = a.id.compare(b.id); by_id != 0) return by_id < 0 ? std::strong_ordering::less : std::strong_ordering::greater;
  return a.arrival <=> b.arrival;
}

}  // namespace report
