#include "exec/quarantine_roots.h"

#include <set>
#include <vector>

#include "exec/engine.h"
#include "kit/path_text.h"

namespace exec::executor {

std::optional<std::string> quarantine_root_of(const plan::ActionPlan& plan) {
  std::optional<std::set<std::string>> common;
  for (const auto& a : plan.actions) {
    if (!a.target_path) return std::nullopt;
    const std::string source = a.source_path.string();
    const std::string target = a.target_path->string();
    if (source.empty() || source.front() != '/') return std::nullopt;
    auto t = lexical_normalize(target);
    if (!t || *t != target || t->empty() || t->front() != '/') return std::nullopt;
    std::vector<std::string> source_names;
    std::vector<std::string> target_names;
    for (const auto& c : kit::path_components(source)) {
      if (c.kind == kit::ComponentKind::Normal) source_names.emplace_back(c.text);
    }
    for (const auto& c : kit::path_components(*t)) {
      if (c.kind == kit::ComponentKind::Normal) target_names.emplace_back(c.text);
    }
    std::set<std::string> roots;
    for (std::size_t j = 1; j <= source_names.size() && j < target_names.size(); ++j) {
      if (source_names[source_names.size() - j] != target_names[target_names.size() - j]) break;
      std::string r;
      for (std::size_t k = 0; k + j < target_names.size(); ++k) r += "/" + target_names[k];
      roots.insert(r);
    }
    if (!common) {
      common = std::move(roots);
    } else {
      std::set<std::string> both;
      for (const auto& r : roots) {
        if (common->contains(r)) both.insert(r);
      }
      common = std::move(both);
    }
    if (common->empty()) return std::nullopt;
  }
  if (!common || common->empty()) return std::nullopt;
  const std::string* shortest = nullptr;
  for (const auto& r : *common) {
    if (!shortest || r.size() < shortest->size()) shortest = &r;
  }
  return *shortest;
}

}  // namespace exec::executor
