#include "packs/hardlink_pack.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include <algorithm>
#include <limits>
#include <map>
#include <set>
#include <cstring>
#include <memory>
#include <span>

#include <fmt/format.h>
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/parallel_sort.h>

#include "kit/blake3.h"
#include "kit/file_attrs.h"
#include "kit/path_confine.h"
#include "kit/path_text.h"
#include "kit/text.h"
#include "kit/time.h"
#include "kit/unique_fd.h"
#include "kit/worker_pool.h"
#include "packs/pack_text.h"
#include "plan/finish.h"
#include "plan/plan_json.h"

namespace packs::hardlink {

namespace {

constexpr std::string_view kBlake3Prefix = "blake3:";

struct PathLess {
  bool operator()(std::string_view a, std::string_view b) const { return kit::path_less(a, b); }
};

// The problem with one member as it is on disk now, or none. `first` is the
// canonical copy's status, compared against for every other member. An empty
// `expected_hash` takes this member's hash as the group's content.
std::optional<std::string> member_problem(const std::string& path, std::string& expected_hash, bool recorded,
                                          struct ::stat& st, const struct ::stat* first,
                                          std::vector<kit::Xattr>& attrs,
                                          const std::vector<kit::Xattr>* first_attrs) {
  if (!kit::is_plain_absolute(path)) return fmt::format("{} is not an absolute path without . or ..", path);
  // Opened once, a final link not followed and a FIFO not waited on: the
  // status checked below and the content hashed are of the same file.
  kit::UniqueFd file(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!file) {
    // Only a failure looks again, to tell the same reasons apart as ever.
    const int err = errno;
    if (::lstat(path.c_str(), &st) != 0) return fmt::format("{} is missing", path);
    if (!S_ISREG(st.st_mode)) return fmt::format("{} is not a regular file", path);
    return fmt::format("{} cannot be read: {}", path, std::strerror(err));
  }
  if (::fstat(file.get(), &st) != 0) return fmt::format("{} cannot be read: {}", path, std::strerror(errno));
  if (!S_ISREG(st.st_mode)) return fmt::format("{} is not a regular file", path);
  if (first != nullptr) {
    if (st.st_dev != first->st_dev) return "members lie on different file systems";
    if (st.st_uid != first->st_uid || st.st_gid != first->st_gid) return "members differ in owner or group";
    if ((st.st_mode & 07777) != (first->st_mode & 07777)) return "members differ in mode";
    // Already one file: no content to compare, nothing to link.
    if (st.st_ino == first->st_ino) return std::nullopt;
  }
  // One file has one set of extended attributes and one access list: a
  // member that differs in them would give or lose them when linked.
  auto read = kit::read_xattrs(file.get());
  if (!read) return fmt::format("{} extended attributes cannot be read: {}", path, std::strerror(read.error()));
  attrs = std::move(*read);
  if (first_attrs != nullptr) {
    if (auto name = kit::xattr_difference(attrs, *first_attrs)) {
      return fmt::format("members differ in {}", kit::xattr_shown(*name));
    }
  }
  auto digest = kit::blake3_fd(file.get(), path, st);
  if (!digest) return fmt::format("{} cannot be read: {}", path, digest.error().system_message);
  const std::string hash = kit::to_hex(*digest);
  if (expected_hash.empty()) {
    expected_hash = hash;
    return std::nullopt;
  }
  if (hash != expected_hash) {
    return recorded ? fmt::format("{} changed since the scan", path)
                    : fmt::format("{} differs in content from the canonical copy", path);
  }
  return std::nullopt;
}

// Every group of two or more nodes as pairs: the smallest path text is the
// canonical copy, the others follow in path-text order.
std::vector<HardlinkPair> pairs_of_groups(std::map<std::string, std::vector<const graph::FileNode*>>& groups) {
  std::vector<HardlinkPair> pairs;
  for (auto& [key, members] : groups) {
    if (members.size() < 2) continue;
    std::stable_sort(members.begin(), members.end(), [](const graph::FileNode* a, const graph::FileNode* b) {
      return kit::utf8_lossy(a->path.native()) < kit::utf8_lossy(b->path.native());
    });
    for (std::size_t i = 1; i < members.size(); ++i) {
      pairs.push_back(HardlinkPair{members.front()->path, members[i]->path, key, members[i]->allocated_size});
    }
  }
  return pairs;
}

plan::PlannedAction hardlink_action(std::size_t index, const HardlinkPair& pair) {
  plan::PlannedAction a;
  a.action_id = fmt::format("hardlink:{}:{}->{}", index, pair.canonical.native(), pair.secondary.native());
  a.action_type = plan::ActionType::Hardlink;
  a.source_path = pair.canonical;
  a.target_path = pair.secondary;
  a.inverse = plan::InverseAction{plan::ActionType::Hardlink, pair.secondary, pair.canonical};
  a.confidence = 0.9;
  a.rationale = fmt::format("Hardlink DUP reclaim identity={} secondary_alloc={}", pair.identity_key,
                            pair.secondary_allocated_bytes);
  a.risk_level = plan::RiskLevel::High;
  a.requires_approval = true;
  a.filesystem_compatible = true;
  a.preconditions = {"same_volume", "content_hash_match", "source_exists", "target_exists"};
  a.category = "hardlink_dup";
  a.source_allocated_bytes = pair.secondary_allocated_bytes;
  return a;
}

}  // namespace

ContentGroups::ContentGroups() = default;
ContentGroups::ContentGroups(ContentGroups&&) noexcept = default;
ContentGroups& ContentGroups::operator=(ContentGroups&&) noexcept = default;
ContentGroups::~ContentGroups() = default;

void ContentGroups::add(const graph::FileNode& node) {
  // An empty file frees nothing when linked, and linking two would tie
  // together files that only happen to be empty now.
  if (node.is_sacred || !node.blake3_hash || node.blake3_hash_is_sampled || node.size == 0) return;
  members_.push_back({texts_.keep(*node.blake3_hash), texts_.keep(node.path.native()), node.allocated_size});
}

std::vector<HardlinkPair> ContentGroups::pairs() const {
  std::vector<HardlinkPair> pairs;
  visit_groups([&](std::vector<HardlinkPair> group) {
    for (HardlinkPair& pair : group) pairs.push_back(std::move(pair));
  });
  return pairs;
}

void ContentGroups::visit_groups(const std::function<void(std::vector<HardlinkPair>)>& visit) const {
  visit_groups(visit, {});
}

void ContentGroups::visit_groups(const std::function<void(std::vector<HardlinkPair>)>& visit,
                                 const std::function<bool(std::string_view path)>& excluded) const {
  // Listing order within a hash, then path-text order within each group.
  // (The members are held in listing order, so ordering by hash and then
  // by address keeps that order within a hash, on every core.)
  // Sorted by a key of the hash's first eight bytes read as a big-endian
  // number (so keys order as the texts do), the texts compared only when
  // the keys are equal.
  struct Key {
    std::uint64_t prefix = 0;
    std::size_t index = 0;
  };
  std::vector<Key> keys(members_.size());
  kit::parallel_for(tbb::blocked_range<std::size_t>(0, members_.size(), 4096),
                    [&](const tbb::blocked_range<std::size_t>& r) {
                      for (std::size_t k = r.begin(); k != r.end(); ++k) {
                        const std::string_view hash = members_[k].hash;
                        std::uint64_t prefix = 0;
                        for (std::size_t b = 0; b < sizeof prefix; ++b) {
                          const auto byte = b < hash.size() ? static_cast<unsigned char>(hash[b]) : 0u;
                          prefix = (prefix << 8) | byte;
                        }
                        keys[k] = Key{prefix, k};
                      }
                    });
  kit::parallel_sort(keys.begin(), keys.end(), [&](const Key& a, const Key& b) {
    if (a.prefix != b.prefix) return a.prefix < b.prefix;
    const int c = members_[a.index].hash.compare(members_[b.index].hash);
    return c != 0 ? c < 0 : a.index < b.index;
  });
  std::vector<const Member*> order(members_.size());
  for (std::size_t k = 0; k < keys.size(); ++k) order[k] = &members_[keys[k].index];
  keys = {};
  std::vector<std::pair<std::string, const Member*>> group;
  for (std::size_t begin = 0; begin < order.size();) {
    std::size_t end = begin + 1;
    while (end < order.size() && order[end]->hash == order[begin]->hash) ++end;
    group.clear();
    if (end - begin >= 2) {
      for (std::size_t k = begin; k < end; ++k) {
        if (excluded && excluded(order[k]->path)) continue;
        group.emplace_back(kit::utf8_lossy(order[k]->path), order[k]);
      }
    }
    if (group.size() >= 2) {
      std::stable_sort(group.begin(), group.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
      const std::string key = fmt::format("{}{}", kBlake3Prefix, order[begin]->hash);
      const std::filesystem::path canonical(std::string(group.front().second->path));
      std::vector<HardlinkPair> pairs;
      pairs.reserve(group.size() - 1);
      for (std::size_t i = 1; i < group.size(); ++i) {
        pairs.push_back(HardlinkPair{canonical, std::filesystem::path(std::string(group[i].second->path)), key,
                                     group[i].second->allocated});
      }
      visit(std::move(pairs));
    }
    begin = end;
  }
}

std::vector<HardlinkPair> hardlink_pairs_from_blake3_groups(const std::vector<graph::FileNode>& nodes) {
  ContentGroups groups;
  for (const graph::FileNode& node : nodes) groups.add(node);
  return groups.pairs();
}

std::vector<HardlinkPair> hardlink_pairs_from_models(const packs::models::ModelsCensus& census,
                                                     const std::vector<graph::FileNode>& nodes) {
  std::map<std::string, const graph::FileNode*, PathLess> first_node_of_path;
  for (const graph::FileNode& node : nodes) first_node_of_path.emplace(node.path.native(), &node);
  std::map<std::string, std::vector<const graph::FileNode*>> groups;
  for (const packs::models::ModelInventoryItem& item : census.items) {
    const auto found = first_node_of_path.find(item.path.native());
    if (found != first_node_of_path.end() && found->second->size != 0) {
      groups[item.identity_key].push_back(found->second);
    }
  }
  return pairs_of_groups(groups);
}

namespace {

// What the disk check found of one group: its problem, or the pairs it
// leaves to be linked (the kept file's first name as their canonical copy)
// and how many of its names are one file with the kept one already.
struct GroupCheck {
  std::size_t begin = 0;
  std::size_t end = 0;
  std::optional<std::string> problem;
  std::vector<HardlinkPair> pairs;
  std::uint64_t already_linked = 0;
};

// One file of a group: how many names it has on disk, and the group's
// members that are names of it (indices into the member list, in path
// order).
struct GroupFile {
  nlink_t links = 0;
  std::vector<std::size_t> members;
};

void check_group(const std::vector<HardlinkPair>& pairs, ContentCheck content, GroupCheck& group) {
  const HardlinkPair& head = pairs[group.begin];
  const std::string& key = head.identity_key;
  std::optional<std::string>& problem = group.problem;
  std::string expected;
  const bool recorded = content == ContentCheck::RecordedHash;
  if (recorded) {
    if (!key.starts_with(kBlake3Prefix) || key.size() == kBlake3Prefix.size()) {
      problem = "identity is not a content hash";
    }
    expected = key.substr(std::min(key.size(), kBlake3Prefix.size()));
  }
  // The members in path order: the canonical copy, then its secondaries.
  std::vector<const HardlinkPair*> secondaries;
  std::vector<std::string> members = {head.canonical.native()};
  for (std::size_t i = group.begin; i < group.end; ++i) {
    members.push_back(pairs[i].secondary.native());
    secondaries.push_back(&pairs[i]);
  }
  struct ::stat first{};
  std::vector<kit::Xattr> first_attrs;
  std::vector<struct ::stat> status(members.size());
  if (!problem) problem = member_problem(members[0], expected, recorded, first, nullptr, first_attrs, nullptr);
  status[0] = first;
  std::vector<kit::Xattr> attrs;
  for (std::size_t m = 1; m < members.size() && !problem; ++m) {
    problem = member_problem(members[m], expected, recorded, status[m], &first, attrs, &first_attrs);
  }
  if (problem) return;
  // The names of one file are one member: all of them stay, or all of them
  // become names of the kept file, never some. The kept file is the one of
  // the most names (a tie goes to the canonical copy's, then to the first in
  // path order): a file with a name outside the group (a backup tool's hard
  // link) can only be kept, and two such files cannot both be.
  std::vector<GroupFile> files;
  std::vector<std::size_t> file_of(members.size());
  std::map<std::pair<dev_t, ino_t>, std::size_t> by_id;
  for (std::size_t m = 0; m < members.size(); ++m) {
    auto [at, made] = by_id.try_emplace({status[m].st_dev, status[m].st_ino}, files.size());
    if (made) files.push_back(GroupFile{status[m].st_nlink, {}});
    file_of[m] = at->second;
    files[at->second].members.push_back(m);
  }
  std::size_t kept = 0;
  for (std::size_t f = 1; f < files.size(); ++f) {
    if (files[f].links > files[kept].links) kept = f;
  }
  for (std::size_t f = 0; f < files.size(); ++f) {
    const GroupFile& file = files[f];
    if (f == kept || file.links <= file.members.size()) continue;
    problem = fmt::format(
        "{} has {} names, {} of them not among the scanned files: a link in its place would "
        "split its names, and only one file of a group is kept ({})",
        members[file.members.front()], file.links, file.links - file.members.size(),
        members[files[kept].members.front()]);
    return;
  }
  const std::filesystem::path canonical = members[files[kept].members.front()];
  group.already_linked = files[kept].members.size() - 1;
  // In the members' path order; a file's blocks are freed once, when its
  // last name goes, and counted on its first name.
  std::vector<bool> counted(files.size(), false);
  for (std::size_t m = 0; m < members.size(); ++m) {
    const std::size_t f = file_of[m];
    if (f == kept) continue;
    std::uint64_t freed = 0;
    if (!counted[f]) {
      freed = m == 0 ? static_cast<std::uint64_t>(status[0].st_blocks) * 512
                     : secondaries[m - 1]->secondary_allocated_bytes;
      counted[f] = true;
    }
    group.pairs.push_back(HardlinkPair{canonical, members[m], key, freed});
  }
}

}  // namespace

CheckedPairs check_hardlink_pairs(const std::vector<HardlinkPair>& pairs, ContentCheck content) {
  // The groups are looked at on the pool, each by one worker in the order
  // of its members, and their outcomes taken in input order.
  std::vector<GroupCheck> groups;
  for (std::size_t begin = 0; begin < pairs.size();) {
    std::size_t end = begin + 1;
    while (end < pairs.size() && pairs[end].identity_key == pairs[begin].identity_key &&
           pairs[end].canonical == pairs[begin].canonical) {
      ++end;
    }
    groups.push_back(GroupCheck{begin, end, std::nullopt, {}, 0});
    begin = end;
  }
  kit::parallel_for(tbb::blocked_range<std::size_t>(0, groups.size(), 1), [&](const tbb::blocked_range<std::size_t>& r) {
    for (std::size_t g = r.begin(); g != r.end(); ++g) check_group(pairs, content, groups[g]);
  });
  CheckedPairs out;
  for (const GroupCheck& group : groups) {
    const HardlinkPair& head = pairs[group.begin];
    if (group.problem) {
      out.refused.push_back(RefusedGroup{head.identity_key, head.canonical, *group.problem});
      continue;
    }
    out.already_linked += group.already_linked;
    for (const HardlinkPair& pair : group.pairs) out.pairs.push_back(pair);
  }
  return out;
}

namespace {

// The plan of the pairs; `release(i)` is called once pair i is done with.
template <class Pairs, class Release>
std::expected<plan::ActionPlan, plan::PlanError> make_hardlink_plan(Pairs& pairs,
                                                                     const std::filesystem::path& volume_root,
                                                                     const std::string& volume_id,
                                                                     std::optional<std::uint64_t> max_actions,
                                                                     const Release& release) {
  plan::ActionPlan out;
  // Reserved, so the actions never move and the views of their targets
  // stay valid.
  out.actions.reserve(max_actions ? std::min<std::uint64_t>(*max_actions, pairs.size()) : pairs.size());
  // The secondaries taken, each with whether it is a plain path, so that
  // two plain paths (what a scan records) compare byte by byte.
  struct Taken {
    std::string_view text;
    bool plain = false;
  };
  auto taken_less = [](const Taken& a, const Taken& b) {
    if (a.plain && b.plain) return kit::compare_plain_paths(a.text, b.text) < 0;
    return kit::path_less(a.text, b.text);
  };
  std::set<Taken, decltype(taken_less)> taken(taken_less);
  std::uint64_t reclaim = 0;
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    if (max_actions && out.actions.size() >= *max_actions) break;
    const HardlinkPair& pair = pairs[i];
    const bool same = kit::compare_paths(pair.canonical.native(), pair.secondary.native()) == std::strong_ordering::equal;
    const Taken secondary{pair.secondary.native(), kit::is_plain_path(pair.secondary.native())};
    if (!same && !taken.contains(secondary)) {
      reclaim = packs::add_saturating(reclaim, pair.secondary_allocated_bytes);
      out.actions.push_back(hardlink_action(i, pair));
      // The action keeps the secondary.
      taken.insert(Taken{out.actions.back().target_path->native(), secondary.plain});
    }
    release(i);
  }
  if (out.actions.empty()) {
    return std::unexpected(
        plan::PlanError::validation("hardlink-plan: no DUP pairs (need \u22652 same-identity files)"));
  }
  // Sealing reads every action's canonical text (a run at a time) and
  // fails with its error when one cannot be written.
  return plan::finish_plan(std::move(out), {.run_id = "hardlink-pack",
                                            .bundle_id = "kvr.dorrik.hardlink.v1",
                                            .volume_root = volume_root,
                                            .volume_id = volume_id,
                                            .action_type = plan::ActionType::Hardlink,
                                            .risk = plan::RiskLevel::High,
                                            .space_recoverable = reclaim});
}

}  // namespace

std::expected<plan::ActionPlan, plan::PlanError> generate_hardlink_plan(
    const std::vector<HardlinkPair>& pairs, const std::filesystem::path& volume_root,
    const std::string& volume_id, std::optional<std::uint64_t> max_actions) {
  return make_hardlink_plan(pairs, volume_root, volume_id, max_actions, [](std::size_t) {});
}

std::expected<plan::ActionPlan, plan::PlanError> generate_hardlink_plan(
    std::vector<HardlinkPair>&& pairs, const std::filesystem::path& volume_root,
    const std::string& volume_id, std::optional<std::uint64_t> max_actions) {
  std::vector<HardlinkPair> given = std::move(pairs);
  return make_hardlink_plan(given, volume_root, volume_id, max_actions,
                            [&](std::size_t i) { given[i] = HardlinkPair{}; });
}

}  // namespace packs::hardlink
