#include "plan/quarantine_plan.h"

#include <fmt/format.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <map>
#include <optional>
#include <set>
#include <span>

#include "kit/blake3.h"
#include "kit/byte_size.h"
#include "kit/parallel.h"
#include "kit/path_confine.h"
#include "kit/path_text.h"
#include "kit/same_file.h"
#include "kit/text.h"
#include "kit/try.h"
#include "kit/unique_fd.h"
#include "plan/finish.h"
#include "plan/protected_nodes.h"

namespace plan::planner {

namespace {

struct PathLess {
  bool operator()(const std::string& a, const std::string& b) const { return kit::path_less(a, b); }
};

using PathSet = std::set<std::string, PathLess>;
struct SizeFacts {
  std::uint64_t size = 0;
  std::uint64_t allocated = 0;
  kit::Timestamp modified_at{};
};
using SizeByPath = std::map<std::string, SizeFacts, PathLess>;

std::filesystem::path volume_root_of(const std::filesystem::path& first) {
  std::optional<std::string> parent = kit::path_parent(first.native());
  if (!parent || parent->empty()) return first;
  return *parent;
}

PlannedAction quarantine_action(const std::string& review_id, std::size_t index,
                                const std::string& source, const std::filesystem::path& target,
                                std::optional<std::uint64_t> allocated) {
  PlannedAction a;
  a.action_id = fmt::format("quarantine:{}:{}", review_id, index);
  a.action_type = ActionType::Quarantine;
  a.source_path = source;
  a.target_path = target;
  a.inverse = InverseAction{ActionType::Move, target, std::filesystem::path(source)};
  a.confidence = 1.0;
  a.rationale = fmt::format("User decided to quarantine (review {})", review_id);
  a.risk_level = RiskLevel::Low;
  a.requires_approval = true;
  a.filesystem_compatible = true;
  a.preconditions = {"source_exists"};
  a.source_allocated_bytes = allocated;
  return a;
}

// The decision threshold of every perceptual cluster a Delete decision
// names, by cluster id (graph::decision_threshold).
std::expected<std::map<std::string, double>, PlanError> look_alike_thresholds(
    const graph::GraphStore& store, const std::vector<graph::UserDecision>& decisions) {
  std::set<std::string> named;
  for (const graph::UserDecision& d : decisions) {
    if (d.decision == graph::Decision::Delete && d.subject_kind == graph::ReviewFindingKind::PerceptualDuplicate) {
      named.insert(d.subject_id);
    }
  }
  std::map<std::string, double> out;
  if (named.empty()) return out;
  auto listed = store.list_cluster_views();
  if (!listed) return std::unexpected(PlanError::store(listed.error().message()));
  for (const graph::ClusterNode& cluster : listed->clusters()) {
    if (cluster.cluster_type == graph::ClusterType::PerceptualDuplicate && named.contains(cluster.id)) {
      out[cluster.id] = graph::decision_threshold(cluster);
    }
  }
  return out;
}

void add_unique(std::vector<std::string>& items, std::set<std::string>& seen, const std::string& id) {
  if (seen.insert(id).second) items.push_back(id);
}

// Whether the open file's status is what the scan recorded of it.
bool as_scanned(const struct stat& st, const ScannedFile& file) {
  const auto modified = kit::from_timespec(st.st_mtim);
  return static_cast<std::uint64_t>(st.st_size) == file.size && modified && *modified == file.modified_at;
}

bool same_status(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
         a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec &&
         a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

}  // namespace

bool is_plan_note(std::string_view item) {
  return item.starts_with(kKeeperNotePrefix) || item.starts_with(kKeptNotePrefix) ||
         item.starts_with(kContentNotePrefix);
}

std::expected<DecidedContent, std::string> decided_content(const ScannedFile& file) {
  if (file.digest && !file.digest->empty()) return DecidedContent{*file.digest, false};
  constexpr std::string_view kNone = "the scan stored no digest of its content and";
  kit::UniqueFd fd(::open(file.path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  struct stat before {};
  if (!fd || ::fstat(fd.get(), &before) != 0) {
    const int err = errno;
    if (err == ENOENT) return std::unexpected(fmt::format("{} it is gone", kNone));
    if (err == ELOOP) return std::unexpected(fmt::format("{} a symbolic link is at its name now", kNone));
    return std::unexpected(
        fmt::format("{} it cannot be read now: {}", kNone, std::error_code(err, std::generic_category()).message()));
  }
  if (!S_ISREG(before.st_mode)) return std::unexpected(fmt::format("{} it is no longer a regular file", kNone));
  if (!as_scanned(before, file)) {
    return std::unexpected(
        fmt::format("{} it no longer has the size and modification time the scan recorded", kNone));
  }
  auto digest = kit::blake3_fd(fd.get(), file.path, before);
  if (!digest) return std::unexpected(fmt::format("{} it cannot be read now: {}", kNone, digest.error().system_message));
  struct stat after {};
  if (::fstat(fd.get(), &after) != 0 || !same_status(after, before)) {
    return std::unexpected(fmt::format("{} it changed while it was read", kNone));
  }
  return DecidedContent{kit::to_hex(*digest), true};
}

std::string hashed_now_note(std::size_t count) {
  return fmt::format("{}{} file(s) the scan stored no digest of were hashed as this plan was made, each found with "
                     "the size and modification time the scan recorded: their actions hold them to that content",
                     kContentNotePrefix, count);
}

std::optional<std::filesystem::path> quarantine_place(const std::filesystem::path& quarantine,
                                                      const std::filesystem::path& source) {
  const std::string& p = source.native();
  if (!kit::is_plain_absolute(p)) return std::nullopt;
  return std::filesystem::path(kit::path_join(quarantine.native(), kit::path_strip_prefix(p, "/").value_or(p)));
}

std::expected<ActionPlan, PlanError> generate_plan(const graph::GraphStore& store,
                                                   const std::filesystem::path& quarantine_dir,
                                                   const PendingReviewIds& pending_review_ids) {
  // Targets are absolute when the plan is made, so the plan means the same
  // files wherever it is simulated or executed.
  std::error_code ignored;
  std::filesystem::path quarantine = std::filesystem::absolute(quarantine_dir, ignored).lexically_normal();
  if (quarantine.native().size() > 1 && quarantine.native().ends_with('/')) quarantine = quarantine.parent_path();
  auto decisions = store.list_user_decisions();
  if (!decisions) return std::unexpected(PlanError::store(decisions.error().message()));
  // The listing goes by chunk by chunk; of the nodes, only the first, the
  // protected paths and the facts of the paths the decisions name are kept.
  PathSet named;
  for (const graph::UserDecision& decision : *decisions) {
    if (decision.decision != graph::Decision::Delete) continue;
    for (const auto& path : decision.paths_affected) named.insert(path.native());
    if (decision.canonical_path && !decision.canonical_path->empty()) named.insert(decision.canonical_path->native());
  }
  policy::ProtectedPaths protection = policy::protected_paths();
  PathSet sacred;  // every protected path: the summary counts them
  SizeByPath size_by_path;
  std::map<std::string, std::string, PathLess> digest_by_path;  // whole-content digests only
  std::map<std::string, std::string, PathLess> look_by_path;    // perceptual hashes
  struct FirstNode {
    std::filesystem::path path;
    std::string volume_id;
  };
  std::optional<FirstNode> first;
  auto visited = store.visit_file_nodes([&](std::span<graph::FileNode> chunk) {
    mark_protected_nodes(chunk, protection);
    for (const graph::FileNode& node : chunk) {
      if (!first) first = FirstNode{node.path, node.volume_id};
      if (node.is_sacred) sacred.insert(node.path.native());
      if (!named.contains(node.path.native())) continue;
      size_by_path[node.path.native()] = SizeFacts{node.size, node.allocated_size, node.modified_at};
      if (node.blake3_hash && !node.blake3_hash_is_sampled) digest_by_path[node.path.native()] = *node.blake3_hash;
      if (node.perceptual_hash) look_by_path[node.path.native()] = *node.perceptual_hash;
    }
  });
  if (!visited) return std::unexpected(PlanError::store(visited.error().message()));

  VD_TRY_ASSIGN(auto thresholds, look_alike_thresholds(store, *decisions));
  auto look_of = [&](const std::string& path) -> std::optional<std::string_view> {
    if (auto it = look_by_path.find(path); it != look_by_path.end()) return it->second;
    return std::nullopt;
  };

  // Every way a path could be put aside, in decision order: one per Delete
  // decision naming it, each with that decision's kept copy.
  struct Candidate {
    std::size_t decision = 0;
    std::size_t index = 0;
    std::filesystem::path target;
    bool look_alike = false;
  };
  std::map<std::string, std::vector<Candidate>, PathLess> candidates;
  std::vector<std::string> order;  // the paths, by their first candidate
  for (std::size_t d = 0; d < decisions->size(); ++d) {
    const graph::UserDecision& decision = (*decisions)[d];
    if (decision.decision != graph::Decision::Delete) continue;
    // A look-alike group is joined by chains of links: the decision puts
    // aside only the members within the group's threshold of the copy kept,
    // by their stored perceptual hashes, however the decision was recorded.
    std::optional<double> look_alike_threshold;
    if (decision.subject_kind == graph::ReviewFindingKind::PerceptualDuplicate) {
      auto it = thresholds.find(decision.subject_id);
      look_alike_threshold = it != thresholds.end() ? it->second : 1.0;
    }
    const std::optional<std::string_view> kept_look =
        decision.canonical_path ? look_of(decision.canonical_path->native()) : std::nullopt;
    for (std::size_t i = 0; i < decision.paths_affected.size(); ++i) {
      const std::string& p = decision.paths_affected[i].native();
      if (look_alike_threshold && !graph::perceptually_within(look_of(p), kept_look, *look_alike_threshold)) continue;
      if (sacred.contains(p)) return std::unexpected(PlanError::sacred_file(p));
      // Only a plain absolute path keeps its target inside the quarantine.
      auto target = quarantine_place(quarantine, p);
      if (!target) {
        return std::unexpected(PlanError::validation(fmt::format(
            "decided path {} (review {}) is not an absolute path without . or .. components", p,
            decision.review_id)));
      }
      if (policy::is_protected_path(protection, p)) return std::unexpected(PlanError::sacred_file(p));
      auto [at, fresh] = candidates.try_emplace(p);
      if (fresh) order.push_back(p);
      at->second.push_back(Candidate{d, i, std::move(*target), look_alike_threshold.has_value()});
    }
  }

  // A file answered keep in any review stays in place, whatever another
  // review's answer says; so does one whose content cannot be bound to the
  // decision (the scan stored no digest of it and it is no longer as the
  // scan found it). Every other path records the content it is decided on.
  std::map<std::string, std::vector<std::string>, PathLess> kept_in;  // path -> the reviews answering keep
  for (const graph::UserDecision& decision : *decisions) {
    if (decision.decision != graph::Decision::Keep) continue;
    auto note = [&](const std::filesystem::path& path) {
      std::vector<std::string>& reviews = kept_in[path.native()];
      if (std::find(reviews.begin(), reviews.end(), decision.review_id) == reviews.end()) {
        reviews.push_back(decision.review_id);
      }
    };
    for (const auto& path : decision.paths_affected) note(path);
    if (decision.canonical_path && !decision.canonical_path->empty()) note(*decision.canonical_path);
  }
  std::vector<std::optional<std::expected<DecidedContent, std::string>>> contents(order.size());
  std::vector<std::size_t> unhashed;  // of `order`: the paths the scan stored no digest of
  for (std::size_t k = 0; k < order.size(); ++k) {
    const std::string& p = order[k];
    if (kept_in.contains(p)) continue;
    if (auto it = digest_by_path.find(p); it != digest_by_path.end()) {
      contents[k].emplace(DecidedContent{it->second, false});
    } else if (!size_by_path.contains(p)) {
      contents[k].emplace(std::unexpect, "the scan recorded no file there");
    } else {
      unhashed.push_back(k);
    }
  }
  kit::parallel_ranges(unhashed.size(), 16, [&](std::size_t begin, std::size_t end) {
    for (std::size_t u = begin; u < end; ++u) {
      const std::string& p = order[unhashed[u]];
      const SizeFacts& facts = size_by_path.at(p);
      contents[unhashed[u]].emplace(decided_content(ScannedFile{p, facts.size, facts.modified_at, std::nullopt}));
    }
  });
  std::map<std::string, DecidedContent, PathLess> decided;  // path -> the content it is decided on
  std::vector<std::string> keeper_notes;
  for (std::size_t k = 0; k < order.size(); ++k) {
    const std::string& p = order[k];
    const std::string& review = (*decisions)[candidates.at(p).front().decision].review_id;
    if (auto it = kept_in.find(p); it != kept_in.end()) {
      std::string reviews;
      for (const std::string& id : it->second) reviews += (reviews.empty() ? "" : ", ") + id;
      keeper_notes.push_back(fmt::format("{}{} stays in place (review {}): answered keep in review {}",
                                         kKeptNotePrefix, kit::utf8_lossy(p), review, reviews));
    } else if (!*contents[k]) {
      keeper_notes.push_back(fmt::format("{}{} stays in place (review {}): {}", kKeptNotePrefix, kit::utf8_lossy(p),
                                         review, contents[k]->error()));
    } else {
      decided[p] = std::move(**contents[k]);
    }
  }

  // A file the plan puts aside is no kept copy: each path goes behind the
  // first of its kept copies that the plan leaves in place, and stays where
  // it is when there is none. Paths are settled in order, and a path that
  // stays only shrinks what is put aside, so every choice made holds.
  PathSet moved;
  for (const auto& p : order) {
    if (decided.contains(p)) moved.insert(p);
  }
  auto kept_of = [&](const Candidate& c) -> std::optional<std::string> {
    const auto& kept = (*decisions)[c.decision].canonical_path;
    if (!kept || kept->empty()) return std::nullopt;
    return kept->native();
  };
  struct Chosen {
    const std::string* path;
    const Candidate* candidate;
  };
  std::vector<Chosen> chosen;
  for (const std::string& p : order) {
    if (!moved.contains(p)) continue;  // it stays, and a note says why
    const std::vector<Candidate>& all = candidates.at(p);
    // Another name of the same file (a hard link) keeps nothing once the
    // file is put aside: it is no kept copy, as one put aside is not.
    auto itself = [&](const Candidate& c) {
      auto kept = kept_of(c);
      return kept && kit::same_file(p, *kept);
    };
    const Candidate* pick = nullptr;
    for (const Candidate& c : all) {
      auto kept = kept_of(c);
      if (!kept || (!moved.contains(*kept) && !itself(c))) {
        pick = &c;
        break;
      }
    }
    const graph::UserDecision& first_decision = (*decisions)[all.front().decision];
    if (!pick) {
      moved.erase(p);
      if (all.size() == 1 && itself(all.front())) {
        keeper_notes.push_back(fmt::format("{}{} stays in place (review {}): its kept copy {} is another name of the "
                                           "same file",
                                           kKeeperNotePrefix, kit::utf8_lossy(p), first_decision.review_id,
                                           kit::utf8_lossy(*kept_of(all.front()))));
      } else {
        keeper_notes.push_back(fmt::format("{}{} stays in place (review {}): every copy it would be kept behind is put "
                                           "aside by this plan{}",
                                           kKeeperNotePrefix, kit::utf8_lossy(p), first_decision.review_id,
                                           std::ranges::any_of(all, itself) ? " or is another name of the same file"
                                                                            : ""));
      }
      continue;
    }
    if (pick != &all.front()) {
      keeper_notes.push_back(fmt::format("{}{} is kept behind {} (review {}): its kept copy {} (review {}) {}",
                                         kKeeperNotePrefix, kit::utf8_lossy(p), kit::utf8_lossy(*kept_of(*pick)),
                                         (*decisions)[pick->decision].review_id, kit::utf8_lossy(*kept_of(all.front())),
                                         first_decision.review_id,
                                         itself(all.front()) ? "is another name of the same file"
                                                             : "is put aside by this plan"));
    }
    chosen.push_back(Chosen{&p, pick});
  }
  std::stable_sort(chosen.begin(), chosen.end(), [](const Chosen& a, const Chosen& b) {
    return std::pair(a.candidate->decision, a.candidate->index) < std::pair(b.candidate->decision, b.candidate->index);
  });

  ActionPlan plan;
  std::uint64_t recoverable = 0;
  std::size_t hashed_now = 0;
  // A file all of whose names are put aside frees its blocks once.
  kit::RemovalTally freed;
  for (const Chosen& c : chosen) {
    const std::string& p = *c.path;
    const graph::UserDecision& decision = (*decisions)[c.candidate->decision];
    std::optional<std::uint64_t> allocated;
    if (auto it = size_by_path.find(p); it != size_by_path.end()) {
      // The blocks the record holds (a sparse copy's are fewer than its
      // size); its size for a record of an earlier build without them.
      allocated = it->second.allocated != 0 ? it->second.allocated : it->second.size;
      // What putting it aside and purging it frees: nothing while another
      // hard link outside the plan keeps it, the blocks of a sparse file.
      recoverable += freed.freed_by_moving_away(p, it->second.size, it->second.allocated);
    }
    plan.actions.push_back(quarantine_action(decision.review_id, c.candidate->index, p, c.candidate->target, allocated));
    // The file the operator kept: execution and purge check that it is
    // still there with its content before this one is put aside or deleted.
    auto& pre = plan.actions.back().preconditions;
    if (auto kept = kept_of(*c.candidate)) {
      pre.push_back("kept_copy:" + *kept);
      if (auto it = digest_by_path.find(*kept); it != digest_by_path.end()) pre.push_back("kept_copy_blake3:" + it->second);
      pre.push_back(c.candidate->look_alike ? "kept_copy_match:look_alike" : "kept_copy_match:exact");
    }
    // What the file held when it was decided on: execution and purge leave
    // it where it is once it holds anything else.
    const DecidedContent& content = decided.at(p);
    pre.push_back("source_blake3:" + content.digest);
    hashed_now += content.hashed_now;
  }

  VD_TRY_ASSIGN(auto pending, pending_review_ids());
  std::set<std::string> seen;
  for (const graph::UserDecision& decision : *decisions) {
    if (decision.decision == graph::Decision::Delete) add_unique(plan.review_items, seen, decision.review_id);
  }
  for (const std::string& id : pending) add_unique(plan.review_items, seen, id);
  for (std::string& note : keeper_notes) plan.review_items.push_back(std::move(note));
  if (hashed_now > 0) plan.review_items.push_back(hashed_now_note(hashed_now));

  return finish_plan(std::move(plan), {.run_id = "user-review",
                                       .bundle_id = std::string(kUserReviewBundleId),
                                       .volume_root = !first ? quarantine : volume_root_of(first->path),
                                       .volume_id = !first ? std::string("unknown") : first->volume_id,
                                       .action_type = ActionType::Quarantine,
                                       .risk = RiskLevel::Low,
                                       .space_recoverable = recoverable,
                                       .sacred_nodes_protected = sacred.size()});
}

}  // namespace plan::planner
