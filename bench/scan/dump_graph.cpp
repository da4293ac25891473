// Prints the graph tables of a scanned database as sorted text lines with
// every node id replaced by the path of its file node (or "ID" when it names
// no file node), so the databases of two scans of one tree (whose ids are
// random) can be compared with diff:
//   scan_graph_dump GRAPH_DB > dump.txt
// Lines: "{table}\t{key}\t{value}". The ids inside a hash_index entry are
// sorted after mapping; the checkpoint header's time is masked.
#include <algorithm>
#include <cstdio>
#include <iostream>
#include <regex>
#include <string>
#include <unordered_map>
#include <vector>

#include "../tool_args.h"
#include "graph/open_graph_store.h"
#include "vorn/db.h"

int main(int argc, char** argv) {
  if (auto status = bench_tool::answer_help(argc, argv, "usage: scan_graph_dump GRAPH_DB")) return *status;
  if (argc != 2) {
    std::fputs("usage: scan_graph_dump GRAPH_DB\n", stderr);
    return 2;
  }
  if (!bench_tool::existing_database("scan_graph_dump", argv[1])) return 1;
  auto store = graph::open_graph_store(argv[1]);
  if (!store) {
    std::fprintf(stderr, "%s\n", store.error().c_str());
    return 1;
  }
  auto nodes = store->list_file_nodes();
  if (!nodes) {
    std::fprintf(stderr, "%s\n", nodes.error().message().c_str());
    return 1;
  }
  std::unordered_map<std::string, std::string> path_of;
  for (const auto& n : *nodes) path_of[n.id] = "<" + n.relative_path + ">";
  static const std::regex uuid("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[0-9a-f]{4}-[0-9a-f]{12}");
  auto mask = [&](const std::string& text) {
    std::string out;
    auto begin = std::sregex_iterator(text.begin(), text.end(), uuid);
    std::size_t at = 0;
    for (auto it = begin; it != std::sregex_iterator(); ++it) {
      out.append(text, at, static_cast<std::size_t>(it->position()) - at);
      auto found = path_of.find(it->str());
      out += found == path_of.end() ? "ID" : found->second;
      at = static_cast<std::size_t>(it->position() + it->length());
    }
    out.append(text, at);
    return out;
  };
  std::vector<std::string> lines;
  auto read = store->database().begin_read();
  if (!read) return 1;
  for (const char* name : {"file_nodes", "dir_nodes", "clusters", "edges", "hash_index", "user_decisions",
                           "scan_checkpoint"}) {
    auto table = read->open_table(name);
    if (!table) continue;
    auto range = table->range();
    if (!range) return 1;
    while (auto entry = range->next()) {
      if (!*entry) return 1;
      std::string key(vorn::as_text((*entry)->first.value()));
      std::string value(vorn::as_text((*entry)->second.value()));
      value = mask(value);
      if (std::string(name) == "hash_index") {
        std::vector<std::string> ids;
        std::regex item("\"([^\"]*)\"");
        for (auto it = std::sregex_iterator(value.begin(), value.end(), item); it != std::sregex_iterator(); ++it) {
          ids.push_back((*it)[1]);
        }
        std::sort(ids.begin(), ids.end());
        value.clear();
        for (const auto& id : ids) value += id + ",";
      }
      if (std::string(name) == "scan_checkpoint") {
        value = std::regex_replace(value, std::regex("\\d{4}-\\d\\d-\\d\\dT[0-9:.]+(Z|[+-]\\d\\d:\\d\\d)"), "TIME");
      }
      lines.push_back(std::string(name) + "\t" + mask(key) + "\t" + value);
    }
  }
  std::sort(lines.begin(), lines.end());
  for (const auto& line : lines) std::cout << line << "\n";
  return 0;
}
