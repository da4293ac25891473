/*
 * Works out, from the paths in a plan or journal alone, the folders a run's files lie under. A
 * quarantine folder is inferred from the trailing names each target shares with its source; that
 * folder then tells how much of each source path was kept, and so where the sources begin. The
 * folders found for single files are folded through CommonFolder into one. Paths that do not fit
 * together yield none for the quarantine folder and "/" for the others.
 */
#include "exec/quarantine_roots.h"

#include <algorithm>
#include <array>
#include <set>
#include <span>
#include <vector>

#include "exec/engine.h"
#include "exec/fs_ops.h"
#include "kit/path_confine.h"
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
    // Every folder this action could have used: the target less its last j names, for as long as
    // those equal the source's last j. /data/a/x moved to /q/data/a/x gives /q/data/a, /q/data and
    // /q. Keeping j below the number of target names leaves "/" out.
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
  // The candidates left are leading parts of one target, so no two are equally long. If a second
  // action moves /data/b/y to /q/data/b/y, /q/data and /q remain and /q is returned.
  const std::string* shortest = nullptr;
  for (const auto& r : *common) {
    if (!shortest || r.size() < shortest->size()) shortest = &r;
  }
  return *shortest;
}

namespace {

// The names of an absolute path free of "." and ".."; none otherwise.
std::optional<std::vector<std::string_view>> plain_names(std::string_view path) {
  std::vector<std::string_view> names;
  const auto parts = kit::path_components(path);
  if (parts.empty() || parts.front().kind != kit::ComponentKind::RootDir) return std::nullopt;
  for (std::size_t k = 1; k < parts.size(); ++k) {
    if (parts[k].kind != kit::ComponentKind::Normal) return std::nullopt;
    names.push_back(parts[k].text);
  }
  return names;
}

}  // namespace

std::string quarantine_source_base(std::string_view quarantine_root, std::string_view source, std::string_view target) {
  auto root = plain_names(quarantine_root);
  auto from = plain_names(source);
  auto to = plain_names(target);
  // The size test must come before std::equal, which reads as many names of the target as the root
  // has.
  if (!root || !from || !to || to->size() <= root->size() || !std::equal(root->begin(), root->end(), to->begin())) {
    return "/";
  }
  const std::size_t kept = to->size() - root->size();
  if (kept > from->size() || !std::equal(to->end() - static_cast<std::ptrdiff_t>(kept), to->end(),
                                         from->end() - static_cast<std::ptrdiff_t>(kept))) {
    return "/";
  }
  std::string base;
  // Source /data/a/x with target /q/a/x under /q keeps two names, so the base is /data. Adding to
  // k, rather than subtracting from the size, cannot wrap below zero.
  for (std::size_t k = 0; k + kept < from->size(); ++k) base.append("/").append((*from)[k]);
  return base.empty() ? std::string("/") : base;
}

std::string quarantine_sources_root(const plan::ActionPlan& plan, std::string_view quarantine_root) {
  CommonFolder common;
  for (const auto& a : plan.actions) {
    // An action without a target passes an empty path, whose base is "/"; that one action makes
    // the whole result "/".
    common.add(quarantine_source_base(quarantine_root, a.source_path.native(),
                                      a.target_path ? std::string_view(a.target_path->native()) : std::string_view()));
  }
  return common.result();
}

std::string quarantine_sources_root(const std::vector<JournalEntry>& entries, std::string_view quarantine_root) {
  CommonFolder common;
  for (const auto& e : entries) {
    if (e.status != JournalStatus::InProgress && e.status != JournalStatus::Complete) continue;
    common.add(quarantine_source_base(quarantine_root, e.source, e.target.value_or("")));
  }
  return common.result();
}

std::string hardlink_files_root(const plan::ActionPlan& plan) {
  CommonFolder common;
  for (const auto& a : plan.actions) {
    common.add_folder_of(a.source_path.native());
    if (a.target_path) common.add_folder_of(a.target_path->native());
  }
  return common.result();
}

std::string hardlink_files_root(const std::vector<JournalEntry>& entries) {
  CommonFolder common;
  for (const auto& e : entries) {
    // An entry without a target is passed over whole, its source included.
    if ((e.status != JournalStatus::InProgress && e.status != JournalStatus::Complete) || !e.target) continue;
    common.add_folder_of(e.source);
    common.add_folder_of(*e.target);
  }
  return common.result();
}

void CommonFolder::add(std::string_view folder) {
  if (common_) {
    // Nothing is common any more, or the folder lies in (or is) the one
    // common so far: the names of "/a/b" begin every path that begins with
    // "/a/b/", whatever follows.
    if (*common_ == "/") return;
    if (folder.starts_with(*common_) && (folder.size() == common_->size() || folder[common_->size()] == '/')) return;
  }
  // The first folder goes through kit::common_folder alone, the subspan leaving out the empty
  // placeholder, so common_ has the same written form from the start. /a/bc after /a/b also gets
  // here, since the "/" test above fails.
  std::array<std::string, 2> both{common_.value_or(std::string()), std::string(folder)};
  common_ = kit::common_folder(std::span<const std::string>(both).subspan(common_ ? 0 : 1));
}

void CommonFolder::add_folder_of(std::string_view file) { add(fsops::parent_dir(std::string(file))); }

}  // namespace exec::executor
