// The hard-link pack: finds scanned files that hold the same content and
// plans to replace every duplicate by a hard link to one kept copy, so the
// duplicates' space is reclaimed while every path stays in place.
//
// Three steps: the pair builder groups trusted full-content hashes (sacred
// files, empty files and sampled hashes never take part) and orders the
// groups by key, so one graph always gives one plan; the disk check looks at every group as it
// is now and leaves alone, with a reason, any group whose members are not all
// regular files of the same owner, group, mode, extended attributes and
// access lists on one file system, or whose content no longer matches the
// scan; the planner turns what is left
// into a sealed plan of Hardlink actions. The command's steps are flow's
// (flow/packs.h).
//
// Thread rules: the builder and planner are pure; the disk check reads the
// file system, its groups side by side on the oneTBB pool.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string_view>
#include <optional>
#include <string>
#include <vector>

#include "graph/records.h"
#include "kit/text_arena.h"
#include "packs/models_pack.h"
#include "plan/action_plan.h"

namespace packs::hardlink {

struct HardlinkPair {
  std::filesystem::path canonical;  // the file that stays
  std::filesystem::path secondary;  // replaced by a hard link to canonical
  std::string identity_key;         // "blake3:{hash}" or a model identity key
  std::uint64_t secondary_allocated_bytes = 0;

  bool operator==(const HardlinkPair&) const = default;
};

// The content groups of a listing taken node by node: of every non-sacred,
// non-empty node with a full (not sampled) BLAKE3 hash only the hash, path
// and allocated size are kept, the texts in one arena of large blocks.
class ContentGroups {
 public:
  ContentGroups();
  ContentGroups(ContentGroups&&) noexcept;
  ContentGroups& operator=(ContentGroups&&) noexcept;
  ~ContentGroups();

  void add(const graph::FileNode& node);
  // Pairs of every group of two or more nodes added with one hash. Groups
  // come in key order; within a group the smallest path text is the
  // canonical copy, the others follow in path-text order (equal texts in
  // the order added).
  std::vector<HardlinkPair> pairs() const;
  // The same pairs handed over one group at a time, in the same order.
  void visit_groups(const std::function<void(std::vector<HardlinkPair>)>& visit) const;
  // The same as if the members `excluded` names had never been added: it
  // is asked only of the members of a hash shared by two or more, each
  // once, on the calling thread, in hash order and then the order added.
  void visit_groups(const std::function<void(std::vector<HardlinkPair>)>& visit,
                    const std::function<bool(std::string_view path)>& excluded) const;

 private:
  struct Member {
    std::string_view hash;
    std::string_view path;
    std::uint64_t allocated = 0;
  };
  kit::TextArena texts_;  // the hashes and paths the members view
  std::vector<Member> members_;
};

// ContentGroups::pairs of the nodes, added in the order given.
std::vector<HardlinkPair> hardlink_pairs_from_blake3_groups(const std::vector<graph::FileNode>& nodes);

// Pairs of every group of two or more census items sharing a model identity
// key, each item matched to the first node with its path (items without a
// node, or whose node is an empty file, are passed over). Groups come in key order; within a group the
// smallest path text is the canonical copy.
std::vector<HardlinkPair> hardlink_pairs_from_models(const packs::models::ModelsCensus& census,
                                                     const std::vector<graph::FileNode>& nodes);

// A group the disk check left alone, and why.
struct RefusedGroup {
  std::string identity_key;
  std::filesystem::path canonical;
  std::string reason;
};

struct CheckedPairs {
  std::vector<HardlinkPair> pairs;    // the groups that passed, in input order
  std::vector<RefusedGroup> refused;  // in input order
  std::uint64_t already_linked = 0;   // pairs dropped: the two paths are one file already
};

// What the members of a group must hash to now.
enum class ContentCheck {
  RecordedHash,   // the full BLAKE3 in the "blake3:{hash}" key (other keys are refused)
  CanonicalCopy,  // the canonical copy's BLAKE3 as it is now (model identities)
};

// Looks at each group (consecutive pairs sharing key and canonical copy) on
// disk: every member must be a regular file (not a symbolic link), all on the
// canonical copy's file system with its owner, group, mode and extended
// attributes (POSIX access lists among them, read from the file opened
// without following a link), and each must
// hash, now, to the group's content (above). Otherwise the whole group is
// refused. The names of one file (device and inode) are one member: the file
// of the most names is kept (a tie goes to the canonical copy's file), its
// first name in path order becoming the canonical copy of every pair, and
// every name of each other file is replaced, never some of them; a group in
// which a file that is not kept has names outside it (more names on disk
// than the group holds) is refused, naming it. A name of the kept file is
// dropped (counted in already_linked); the blocks a replaced file frees are
// counted on its first name alone.
// Groups are looked at side by side; what comes back is in input order.
CheckedPairs check_hardlink_pairs(const std::vector<HardlinkPair>& pairs,
                                  ContentCheck content = ContentCheck::RecordedHash);

// The sealed plan of Hardlink actions, one per distinct secondary, at most
// `max_actions` of them. No action gives the validation error
// "hardlink-plan: no DUP pairs (need ≥2 same-identity files)".
std::expected<plan::ActionPlan, plan::PlanError> generate_hardlink_plan(
    const std::vector<HardlinkPair>& pairs, const std::filesystem::path& volume_root,
    const std::string& volume_id, std::optional<std::uint64_t> max_actions);
// The same plan from pairs given up: each pair is let go once its action is
// made, so the pairs and the actions are never both held whole.
std::expected<plan::ActionPlan, plan::PlanError> generate_hardlink_plan(
    std::vector<HardlinkPair>&& pairs, const std::filesystem::path& volume_root,
    const std::string& volume_id, std::optional<std::uint64_t> max_actions);

}  // namespace packs::hardlink
