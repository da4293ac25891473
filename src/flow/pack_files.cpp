/*
 * Reads file and folder nodes out of an existing graph database for censuses and planners, judges
 * the folders a plan would write into, and writes the resulting text or plan. Each listing opens
 * its own store and passes nodes on chunk by chunk; for planners a protection marker built from
 * the resolved bundle flags nodes on the way. The destination checks build on one another: the
 * option checks call check_destination with no plan, while the write_made_plan overload that takes
 * a destination root calls it with the finished plan before anything is written. Both writers
 * first hold the output's folder and then write through what was held. Failures travel back as
 * text, and the first one ends the work.
 */
#include "flow/pack_files.h"

#include <sys/stat.h>

#include <algorithm>

#include <fmt/format.h>

#include "exec/quarantine_roots.h"
#include "flow/output_paths.h"
#include "graph/open_graph_store.h"
#include "kit/atomic_write.h"
#include "kit/json_write.h"
#include "kit/path_confine.h"
#include "kit/text.h"
#include "kit/try.h"
#include "packs/pack_move_plan.h"
#include "plan/plan_json.h"
#include "plan/protected_nodes.h"
#include "policy/resolve_bundle.h"

namespace flow {

std::expected<std::string, std::string> visit_file_nodes(const std::string& db, const graph::FileNodeVisitor& visit) {
  VD_TRY_ASSIGN(auto store, graph::open_existing_graph_store(db));
  std::optional<std::string> volume_id;
  auto visited = store.visit_file_nodes([&](std::span<graph::FileNode> chunk) {
    // Copied before visit runs, because the chunk is handed over mutable and a visitor such as the
    // one in keep_nodes moves nodes out of it. Empty chunks are passed over, so the id comes from
    // the first node listed, whether or not a caller keeps that node.
    if (!volume_id && !chunk.empty()) volume_id = chunk.front().volume_id;
    visit(chunk);
  });
  if (!visited) return std::unexpected(fmt::format("list file nodes: {}", visited.error().message()));
  return volume_id.value_or("unknown");
}

std::expected<std::vector<graph::DirectoryNode>, std::string> read_dir_nodes(const std::string& db) {
  VD_TRY_ASSIGN(auto store, graph::open_existing_graph_store(db));
  auto dirs = store.list_dir_nodes();
  if (!dirs) return std::unexpected(fmt::format("list directory nodes: {}", dirs.error().message()));
  return std::move(*dirs);
}

namespace {

// When the nodes are marked: before `keep` sees them, or (for a `keep`
// that reads nothing the marking sets) only the nodes it kept, after it.
enum class MarkWhen { BeforeKeep, KeptOnly };

// The nodes `keep` accepts, marked under `protection` when one is given.
std::expected<KeptNodes, std::string> keep_nodes(const std::string& db,
                                                 const std::function<bool(const graph::FileNode&)>& keep,
                                                 plan::ProtectionMarker* protection,
                                                 MarkWhen when = MarkWhen::BeforeKeep) {
  KeptNodes kept;
  auto visited = visit_file_nodes(db, [&](std::span<graph::FileNode> chunk) {
    // Taken before the loop below can move the first node away, and from the whole listing: with
    // nodes a, b, c of which only c is kept, first_path is still a's path.
    if (!kept.first_path && !chunk.empty()) kept.first_path = chunk.front().path;
    if (protection && when == MarkWhen::BeforeKeep) protection->mark(chunk);
    // An index rather than an iterator, since push_back may reallocate the vector. With 10 nodes
    // kept so far and 3 more accepted from this chunk, before is 10 and the KeptOnly step marks
    // entries 10 to 12, so no node is marked twice.
    const std::size_t before = kept.nodes.size();
    for (graph::FileNode& node : chunk) {
      if (keep(node)) kept.nodes.push_back(std::move(node));
    }
    if (protection && when == MarkWhen::KeptOnly) {
      protection->mark(std::span<graph::FileNode>(kept.nodes).subspan(before));
    }
  });
  if (!visited) return std::unexpected(visited.error());
  // Known only once the listing has ended; a failed listing returned above, so a partly filled
  // result never reaches the caller.
  kept.volume_id = std::move(*visited);
  return kept;
}

}  // namespace

std::expected<KeptNodes, std::string> read_file_nodes_where(const std::string& db,
                                                            const std::function<bool(const graph::FileNode&)>& keep) {
  return keep_nodes(db, keep, nullptr);
}

std::expected<std::string, std::string> visit_plan_nodes(const std::string& db, const graph::FileNodeVisitor& visit) {
  VD_TRY_ASSIGN(auto bundle, policy::resolve_bundle({}));
  plan::ProtectionMarker protection(policy::protected_paths(bundle.sacred_paths));
  return visit_file_nodes(db, [&](std::span<graph::FileNode> chunk) {
    // Marking must come before visit, which reads the flags set here. The marker is one object for
    // the whole listing, captured by reference, which holds because the listing finishes before
    // this function returns.
    protection.mark(chunk);
    visit(chunk);
  });
}

std::expected<KeptNodes, std::string> read_plan_nodes_where(const std::string& db,
                                                            const std::function<bool(const graph::FileNode&)>& keep) {
  VD_TRY_ASSIGN(auto bundle, policy::resolve_bundle({}));
  plan::ProtectionMarker protection(policy::protected_paths(bundle.sacred_paths));
  return keep_nodes(db, keep, &protection);
}

std::expected<KeptNodes, std::string> read_plan_nodes_taken(const std::string& db,
                                                            const std::function<bool(const graph::FileNode&)>& takes) {
  VD_TRY_ASSIGN(auto bundle, policy::resolve_bundle({}));
  plan::ProtectionMarker protection(policy::protected_paths(bundle.sacred_paths));
  return keep_nodes(db, takes, &protection, MarkWhen::KeptOnly);
}

std::expected<void, std::string> write_pack_output(const std::string& path, std::string_view text,
                                                   kit::OutputKind kind) {
  kit::AtomicWriteOptions options;
  options.create_parent = true;
  // The options keep only a pointer to this claim, and the held options carry it on to the writer,
  // so the claim has to stay alive until the write has returned.
  const kit::OutputClaim claim{kind, {}};
  options.claim = &claim;
  auto held = hold_output(path, options);
  // The write uses the held name and options, not path, so it goes through the folder that was
  // opened and judged. A folder that could not be held becomes the same error type, which lets one
  // block below word both failures.
  auto written = held ? kit::atomic_write(held->name, text, held->options)
                      : std::expected<void, kit::AtomicWriteError>(std::unexpect, held.error());
  if (!written) {
    if (!written.error().refusal.empty()) return std::unexpected(written.error().refusal);
    return std::unexpected(
        fmt::format("write {}: {} (os error {})", path, written.error().system_message, written.error().error_number));
  }
  return {};
}

std::expected<void, std::string> write_plan(const std::string& path, const plan::ActionPlan& plan) {
  // Written as it is made: a plan of a million actions is never held as
  // one text beside its actions.
  kit::AtomicWriteOptions options;
  options.create_parent = true;
  const kit::OutputClaim claim{kit::OutputKind::ActionPlan, {}};
  options.claim = &claim;
  // Holds the serialiser's own message, since the producer can tell the writer only true or false.
  std::optional<std::string> failure;
  auto held = hold_output(path, options);
  auto written = held ? kit::atomic_write_chunks(
                            held->name,
                            [&](const kit::ChunkSink& sink) {
                              auto made = plan::plan_to_json_chunks(plan, sink);
                              // A refusing sink means the writer itself failed, so that message is
                              // not kept and the writer's error, with its errno, is reported
                              // instead.
                              if (!made && made.error() != kit::json::Writer::kSinkRefusedMessage) {
                                failure = made.error();
                              }
                              return made.has_value();
                            },
                            held->options)
                      : std::expected<void, kit::AtomicWriteError>(std::unexpect, held.error());
  // Looked at before written: a producer that returns false makes the write fail as well, and the
  // writer's general error would otherwise hide why the plan could not be serialised.
  if (failure) return std::unexpected(std::move(*failure));
  if (!written) {
    if (!written.error().refusal.empty()) return std::unexpected(written.error().refusal);
    return std::unexpected(fmt::format("write {}: {} (os error {})", path, written.error().system_message,
                                       written.error().error_number));
  }
  return {};
}

std::expected<plan::ActionPlan, std::string> write_made_plan(std::expected<plan::ActionPlan, plan::PlanError> made,
                                                             const std::string& output) {
  if (!made) return std::unexpected(made.error().display());
  VD_TRY(write_plan(output, *made));
  return std::move(*made);
}

std::expected<void, std::string> check_destination(policy::ProtectedPaths& protection,
                                                    std::string_view destination_root, const plan::ActionPlan* plan,
                                                    std::optional<kit::HoldKind> own) {
  if (auto refusal = policy::protected_destination_opened(protection, destination_root)) {
    return std::unexpected(*refusal);
  }
  // With own set, the root is also passed as the run's own folder, so holds of that kind do not
  // refuse it; without it an empty view is passed and no folder is excepted.
  if (auto refusal = policy::held_destination(protection, destination_root, policy::PathKind::Unknown,
                                              own ? destination_root : std::string_view(), own)) {
    return std::unexpected(*refusal);
  }
  if (!plan) return {};
  // A quarantine's own files go into its folder, which earlier quarantine
  // runs may hold.
  std::string quarantine;
  // One quarantine action is enough to name a quarantine root for the whole plan. Without one the
  // string stays empty, run_kind is nullopt, and the targets below get no exception.
  if (std::ranges::any_of(plan->actions, [](const plan::PlannedAction& a) {
        return a.action_type == plan::ActionType::Quarantine;
      })) {
    quarantine = exec::executor::quarantine_root_of(*plan).value_or(std::string(destination_root));
  }
  const std::optional<kit::HoldKind> run_kind =
      quarantine.empty() ? std::nullopt : std::optional(kit::HoldKind::Quarantine);
  for (const plan::PlannedAction& action : plan->actions) {
    // An action without a target names no place to write, so there is nothing to judge.
    if (!action.target_path || action.target_path->empty()) continue;
    // A folder the plan makes may hold a ".git" already; a file's target
    // is judged by the folders above it and its own name.
    const auto kind = action.action_type == plan::ActionType::Mkdir ? policy::PathKind::Unknown
                                                                    : policy::PathKind::File;
    if (auto refusal = policy::protected_destination(protection, action.target_path->native(), kind)) {
      return std::unexpected(*refusal);
    }
    // A hardlink's target has passed the protected gate above and skips only the held one; other
    // actions with a target face both.
    if (action.action_type == plan::ActionType::Hardlink) continue;
    if (auto refusal =
            policy::held_destination(protection, action.target_path->native(), kind, quarantine, run_kind)) {
      return std::unexpected(*refusal);
    }
  }
  return {};
}

std::expected<void, std::string> check_destination(std::string_view destination_root, const plan::ActionPlan* plan,
                                                    std::optional<kit::HoldKind> own) {
  VD_TRY_ASSIGN(auto bundle, policy::resolve_bundle({}));
  policy::ProtectedPaths protection = policy::protected_paths(bundle.sacred_paths);
  return check_destination(protection, destination_root, plan, own);
}

std::expected<void, std::string> check_not_a_file(std::string_view option, const std::string& value) {
  VD_TRY_ASSIGN(const auto place, packs::resolve_folder_option(value, option));
  struct stat st {};
  // stat follows links, so a link to a folder passes and a link to a file is refused. A failing
  // stat also passes, which lets an option name a folder that does not exist yet.
  if (::stat(place.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) {
    return std::unexpected(fmt::format("{} {} is not a folder", option, kit::escape_control(kit::utf8_lossy(value))));
  }
  return {};
}

std::expected<void, std::string> check_destination_folder(std::string_view option, const std::string& value,
                                                          policy::ProtectedPaths* protection) {
  VD_TRY(check_not_a_file(option, value));
  // The plan is null in both calls, so only the root is judged here. A caller's own protection is
  // used when given; otherwise the other overload resolves the bundle and prepares one.
  if (auto gate = protection ? check_destination(*protection, value, nullptr) : check_destination(value, nullptr);
      !gate) {
    return std::unexpected(fmt::format("{}: {}", option, gate.error()));
  }
  return {};
}

std::expected<void, std::string> check_quarantine_folder(std::string_view option, const std::string& value) {
  VD_TRY(check_not_a_file(option, value));
  if (auto gate = check_destination(value, nullptr, kit::HoldKind::Quarantine); !gate) {
    return std::unexpected(fmt::format("{}: {}", option, gate.error()));
  }
  // Comes last, so a folder that is protected or held is refused in the gate's words before its
  // contents and place are judged.
  if (auto refusal = policy::quarantine_folder_refusal(value)) {
    return std::unexpected(fmt::format("{}: {}", option, *refusal));
  }
  return {};
}

std::expected<plan::ActionPlan, std::string> write_made_plan(std::expected<plan::ActionPlan, plan::PlanError> made,
                                                             const std::string& output,
                                                             std::string_view destination_root) {
  if (!made) return std::unexpected(made.error().display());
  // The gate only borrows the plan, which must still be whole here; it is moved into the
  // two-argument overload afterwards. A refused plan leaves the output path untouched.
  VD_TRY(check_destination(destination_root, &*made));
  return write_made_plan(std::move(made), output);
}

std::expected<std::string, std::string> census_output(std::expected<std::string, std::string> text,
                                                      const std::optional<std::string>& output, kit::OutputKind kind) {
  if (!text) return std::unexpected(text.error());
  // The text is returned whether or not an output is named, but a failed write returns the error
  // in its place.
  if (output) {
    VD_TRY(write_pack_output(*output, *text, kind));
  }
  return std::move(*text);
}

}  // namespace flow
