// Lists the duplicate clusters of a scanned graph database, one JSON object
// per line, so a benchmark script can compare them with other tools:
//   {"type":"ExactDuplicate","canonical":PATH,"members":[{"path":PATH,"size":N},...]}
//   scan_duplicate_groups GRAPH_DB [TYPE...]   (default type: ExactDuplicate)
#include <cstdio>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "../tool_args.h"
#include "graph/open_graph_store.h"
#include "graph/records.h"

int main(int argc, char** argv) {
  constexpr std::string_view kUsage = "usage: scan_duplicate_groups GRAPH_DB [CLUSTER_TYPE...]";
  if (auto status = bench_tool::answer_help(argc, argv, kUsage)) return *status;
  if (argc < 2) {
    std::fprintf(stderr, "%s\n", kUsage.data());
    return 2;
  }
  if (!bench_tool::existing_database("scan_duplicate_groups", argv[1])) return 1;
  // The argument count was checked above, so this range is valid; with the database alone it is
  // empty and the default type applies.
  std::vector<std::string_view> wanted(argv + 2, argv + argc);
  if (wanted.empty()) wanted.push_back("ExactDuplicate");

  auto store = graph::open_graph_store(argv[1]);
  if (!store) {
    std::fprintf(stderr, "%s\n", store.error().c_str());
    return 1;
  }
  auto nodes = store->list_file_nodes();
  auto clusters = store->list_clusters();
  if (!nodes || !clusters) {
    // When both reads fail, the error of the file nodes is the one shown.
    std::fprintf(stderr, "reading %s failed: %s\n", argv[1],
                 (!nodes ? nodes.error() : clusters.error()).message().c_str());
    return 1;
  }
  // Keys and values point into *nodes, which must stay alive and unchanged while the map is used.
  // If an id occurred twice, the first node would be kept.
  std::unordered_map<std::string_view, const graph::FileNode*> by_id;
  for (const graph::FileNode& n : *nodes) by_id.emplace(n.id, &n);

  for (const graph::ClusterNode& c : *clusters) {
    std::string_view type = graph::variant_name(c.cluster_type);
    bool listed = false;
    // Types match by exact, case-sensitive name; an unknown name simply selects nothing.
    for (std::string_view w : wanted) listed = listed || w == type;
    if (!listed) continue;
    nlohmann::json line;
    line["type"] = type;
    line["rationale"] = c.rationale;
    // Stays null unless the canonical id is found below among the members that have a file node.
    line["canonical"] = nullptr;
    nlohmann::json members = nlohmann::json::array();
    for (const std::string& id : c.members) {
      auto it = by_id.find(id);
      // A member without a file node is still listed, by id and marked missing, so the member
      // count stays that of the cluster.
      if (it == by_id.end()) {
        members.push_back({{"id", id}, {"missing", true}});
        continue;
      }
      members.push_back({{"path", it->second->path.native()}, {"size", it->second->size}});
      if (c.canonical && *c.canonical == id) line["canonical"] = it->second->path.native();
    }
    line["members"] = std::move(members);
    // Paths may hold bytes that are not UTF-8, on which a strict dump would throw; they are
    // replaced instead. Line breaks inside a path are escaped, so each cluster stays on one line.
    std::puts(line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace).c_str());
  }
  return 0;
}
