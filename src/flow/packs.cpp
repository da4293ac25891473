#include "flow/packs.h"

#include <cmath>
#include <span>
#include <system_error>

#include <fmt/format.h>

#include "exec/approval.h"
#include "kit/path_text.h"
#include "kit/time.h"
#include "kit/try.h"
#include "packs/pack_move_plan.h"
#include "policy/protected_paths.h"
#include "policy/resolve_bundle.h"

namespace flow {

namespace {

// The planner's destination root as the packs resolve it: one in or below
// a folder where a run holds files is refused before anything is read,
// whatever the plan would hold (the whole gate runs again on the plan made,
// check_destination).
std::expected<std::filesystem::path, std::string> checked_destination_root(const std::string& text) {
  VD_TRY_ASSIGN(auto destination, packs::canonical_destination_root(text));
  policy::ProtectedPaths protection = policy::protected_paths();
  if (auto refusal = policy::held_destination(protection, destination.native())) return std::unexpected(*refusal);
  return destination;
}

// The model folders a command looks in: those named, each the folder it
// leads to as the system takes it, else the usual places.
std::expected<std::vector<std::filesystem::path>, std::string> model_roots(
    const std::optional<std::vector<std::filesystem::path>>& named) {
  if (!named) return packs::models::default_model_roots();
  std::vector<std::filesystem::path> roots;
  for (const std::filesystem::path& root : *named) {
    VD_TRY_ASSIGN(auto resolved, packs::resolve_folder_option(root.native(), "--roots"));
    roots.push_back(std::move(resolved));
  }
  return roots;
}

}  // namespace

std::expected<InboxCensusOutcome, std::string> run_inbox_census(const InboxCensusRequest& request) {
  VD_TRY_ASSIGN(auto roots, packs::inbox::resolved_roots(request.roots));
  VD_TRY_ASSIGN(auto nodes, read_file_nodes_where(request.db, [&](const graph::FileNode& node) {
                  return packs::inbox::inbox_takes(node, roots);
                }));
  packs::inbox::InboxCensus census = packs::inbox::inbox_census_from_nodes(nodes.nodes, roots, kit::now_utc());
  auto json = packs::inbox::census_to_json(census, true);
  return census_outcome(std::move(census), std::move(json), request.output, kit::OutputKind::InboxCensus);
}

std::expected<plan::ActionPlan, std::string> run_inbox_plan(const InboxPlanRequest& request) {
  VD_TRY_ASSIGN(auto destination, checked_destination_root(request.destination_root));
  VD_TRY_ASSIGN(auto roots, packs::inbox::resolved_roots(request.roots));
  VD_TRY_ASSIGN(auto nodes, read_plan_nodes_where(request.db, [&](const graph::FileNode& node) {
                  return packs::inbox::inbox_takes(node, roots);
                }));
  const packs::inbox::InboxCensus census = packs::inbox::inbox_census_from_nodes(nodes.nodes, roots, kit::now_utc());
  auto made = packs::inbox::generate_inbox_structure_plan(census, destination, std::nullopt, nodes.volume_id,
                                                          request.max_actions);
  return write_made_plan(std::move(made), request.output, destination.native());
}

std::expected<PhotosCensusOutcome, std::string> run_photos_census(const PhotosCensusRequest& request) {
  packs::photos::PhotosCensus census;
  const kit::Timestamp now = kit::now_utc();
  VD_TRY(visit_file_nodes(
      request.db, [&](std::span<graph::FileNode> chunk) { packs::photos::add_to_photos_census(census, chunk, now); }));
  auto json = packs::photos::census_to_json(census, true);
  return census_outcome(std::move(census), std::move(json), request.output, kit::OutputKind::PhotosCensus);
}

std::expected<plan::ActionPlan, std::string> run_photos_plan(const PhotosPlanRequest& request) {
  VD_TRY_ASSIGN(auto destination, checked_destination_root(request.destination_root));
  packs::photos::PhotosCensus census;
  const kit::Timestamp now = kit::now_utc();
  VD_TRY_ASSIGN(auto volume_id, visit_plan_nodes(request.db, [&](std::span<graph::FileNode> chunk) {
                  packs::photos::add_to_photos_census(census, chunk, now);
                }));
  auto made =
      packs::photos::generate_photos_structure_plan(census, destination, std::nullopt, volume_id, request.max_actions);
  return write_made_plan(std::move(made), request.output, destination.native());
}

std::expected<DjCensusOutcome, std::string> run_dj_census(const DjCensusRequest& request) {
  VD_TRY_ASSIGN(auto nodes, read_file_nodes_where(request.db, packs::dj::dj_takes));
  packs::dj::DjCensus census = packs::dj::dj_census_from_nodes(nodes.nodes, kit::now_utc());
  auto json = packs::dj::census_to_json(census, true);
  return census_outcome(std::move(census), std::move(json), request.output, kit::OutputKind::DjCensus);
}

std::expected<plan::ActionPlan, std::string> run_dj_plan(const DjPlanRequest& request) {
  VD_TRY_ASSIGN(auto destination, checked_destination_root(request.destination_root));
  VD_TRY_ASSIGN(auto nodes, read_plan_nodes_where(request.db, packs::dj::dj_takes));
  const packs::dj::DjCensus census = packs::dj::dj_census_from_nodes(nodes.nodes, kit::now_utc());
  auto made =
      packs::dj::generate_dj_structure_plan(census, destination, std::nullopt, nodes.volume_id, request.max_actions);
  return write_made_plan(std::move(made), request.output, destination.native());
}

std::expected<MigrationCensusOutcome, std::string> run_migration_census(const MigrationCensusRequest& request) {
  VD_TRY_ASSIGN(auto nodes, read_file_nodes_where(request.db, packs::migration::migration_takes));
  packs::migration::MigrationCensus census = packs::migration::migration_census_from_nodes(nodes.nodes, kit::now_utc());
  auto json = packs::migration::census_to_json(census, true);
  return census_outcome(std::move(census), std::move(json), request.output, kit::OutputKind::MigrationCensus);
}

std::expected<plan::ActionPlan, std::string> run_migration_plan(const MigrationPlanRequest& request) {
  VD_TRY_ASSIGN(auto destination, checked_destination_root(request.destination_root));
  std::optional<std::filesystem::path> volume_root;
  if (request.volume_root) {
    // The folder it leads to: execution refuses whatever lies outside it.
    VD_TRY_ASSIGN(volume_root, packs::resolve_folder_option(*request.volume_root, "--volume-root"));
  }
  VD_TRY_ASSIGN(auto nodes, read_plan_nodes_where(request.db, packs::migration::migration_takes));
  const packs::migration::MigrationCensus census =
      packs::migration::migration_census_from_nodes(nodes.nodes, kit::now_utc());
  auto made = packs::migration::generate_migration_structure_plan(census, destination, volume_root, nodes.volume_id,
                                                                  request.max_actions);
  return write_made_plan(std::move(made), request.output, destination.native());
}

namespace {

// The caches census of the database at `db` and what its listing gave: a
// node lying in or below something protected (a Git working tree, an
// application bundle, a sacred path) is marked sacred, so the census counts
// it apart from what it may reclaim, as the plan leaves it alone. The
// project markers come from the whole listing and the folders project
// detection found.
struct CachesRead {
  packs::caches::CachesCensus census;
  std::optional<std::filesystem::path> first_path;
  std::string volume_id;
};

std::expected<CachesRead, std::string> read_caches_census(const std::string& db) {
  packs::caches::ProjectMarkers markers;
  // What caches_takes and the markers read (the path, the relative path and
  // the assessment) marking leaves as it is.
  VD_TRY_ASSIGN(auto nodes, read_plan_nodes_taken(db, [&](const graph::FileNode& node) {
                  markers.add(node);
                  return packs::caches::caches_takes(node);
                }));
  VD_TRY_ASSIGN(auto dirs, read_dir_nodes(db));
  for (const graph::DirectoryNode& dir : dirs) {
    if (dir.assessment && dir.assessment->classification == graph::Classification::ActiveProject) {
      markers.add_project_folder(dir.path.native());
    }
  }
  return CachesRead{packs::caches::caches_census_from_nodes(nodes.nodes, markers, kit::now_utc()),
                    std::move(nodes.first_path), std::move(nodes.volume_id)};
}

}  // namespace

std::expected<CachesCensusOutcome, std::string> run_caches_census(const CachesCensusRequest& request) {
  VD_TRY_ASSIGN(auto read, read_caches_census(request.db));
  auto json = packs::caches::census_to_json(read.census, true);
  return census_outcome(std::move(read.census), std::move(json), request.output, kit::OutputKind::CachesCensus);
}

std::expected<plan::ActionPlan, std::string> run_caches_plan(const CachesPlanRequest& request) {
  if (!std::isfinite(request.min_stale_score)) {
    return std::unexpected(fmt::format("--min-stale-score must be a finite number, got {}", request.min_stale_score));
  }
  if (request.quarantine_root.empty()) return std::unexpected(std::string("--quarantine-root must not be empty"));
  VD_TRY(check_quarantine_folder("--quarantine-root", request.quarantine_root));
  // A volume root named by the operator confines the plan, resolved as the
  // scan records paths; one derived from the first node is only recorded.
  std::optional<std::filesystem::path> confined_to;
  if (request.volume_root) {
    VD_TRY_ASSIGN(confined_to, packs::resolve_folder_option(*request.volume_root, "--volume-root"));
  }
  VD_TRY_ASSIGN(auto read, read_caches_census(request.db));
  std::filesystem::path volume_root = "/";
  if (confined_to) {
    volume_root = *confined_to;
  } else if (read.first_path) {
    volume_root = packs::caches::derived_volume_root(*read.first_path);
  }
  // Targets are fixed now, in the folder the path leads to: a relative root
  // would resolve against whatever folder execute later runs in.
  VD_TRY_ASSIGN(const std::filesystem::path quarantine_root,
                packs::resolve_folder_option(request.quarantine_root, "--quarantine-root"));
  auto made = packs::caches::generate_caches_quarantine_plan(
      read.census, quarantine_root, volume_root, read.volume_id, request.min_allocated, request.max_actions,
      request.min_stale_score,
      confined_to ? packs::caches::VolumeRootUse::Confines : packs::caches::VolumeRootUse::RecordedOnly);
  if (made) {
    if (auto gate = check_destination(quarantine_root.native(), &*made, kit::HoldKind::Quarantine); !gate) {
      return std::unexpected(fmt::format("--quarantine-root: {}", gate.error()));
    }
  }
  return write_made_plan(std::move(made), request.output);
}

std::expected<ModelsCensusOutcome, std::string> run_models_census(const ModelsCensusRequest& request) {
  VD_TRY_ASSIGN(const std::vector<std::filesystem::path> roots, model_roots(request.roots));
  const std::vector<std::string> noise = packs::models::noise_prefixes_from_env();
  VD_TRY_ASSIGN(auto nodes, read_file_nodes_where(request.db, packs::models::model_node_filter(roots, noise)));
  packs::models::ModelsCensus census =
      packs::models::models_census_from_nodes(nodes.nodes, roots, kit::now_utc(), request.pins, noise);
  auto json = packs::models::census_to_json(census, true);
  return census_outcome(std::move(census), std::move(json), request.output, kit::OutputKind::ModelsCensus);
}

std::expected<plan::ActionPlan, std::string> run_models_plan(const ModelsPlanRequest& request) {
  VD_TRY_ASSIGN(const std::vector<std::filesystem::path> roots, model_roots(request.roots));
  const std::vector<std::string> noise = packs::models::noise_prefixes_from_env();
  VD_TRY_ASSIGN(auto nodes, read_plan_nodes_where(request.db, packs::models::model_node_filter(roots, noise)));
  const packs::models::ModelsCensus census =
      packs::models::models_census_from_nodes(nodes.nodes, roots, kit::now_utc(), request.pins, noise);
  VD_TRY_ASSIGN(auto destination, checked_destination_root(request.destination_root));
  // No fixed volume root: the plan confines its moves to the deepest folder
  // holding the destination root and every planned source.
  auto made = packs::models::generate_models_structure_plan(census, destination, std::nullopt, nodes.volume_id,
                                                            request.include_cold, request.include_dup);
  return write_made_plan(std::move(made), request.output, destination.native());
}

namespace {

// The checked pairs of the graph at `db` and the path and volume id of its
// first node (none and "unknown" without nodes).
struct ReadPairs {
  packs::hardlink::CheckedPairs checked;
  std::optional<std::filesystem::path> first_path;
  std::string volume_id;
};

std::expected<ReadPairs, std::string> read_hardlink_pairs(const HardlinkPlanRequest& request) {
  ReadPairs out;
  if (request.models) {
    // Only the nodes a pairing can use are kept from the listing.
    const std::vector<std::string> noise = packs::models::noise_prefixes_from_env();
    auto nodes = read_plan_nodes_where(request.db,
                                       packs::models::model_node_filter(packs::models::default_model_roots(), noise));
    if (!nodes) return std::unexpected(nodes.error());
    out.checked = packs::hardlink::check_hardlink_pairs(
        packs::hardlink::hardlink_pairs_from_models(
            packs::models::models_census_from_nodes(nodes->nodes, packs::models::default_model_roots(), kit::now_utc(),
                                                    {}, noise),
            nodes->nodes),
        packs::hardlink::ContentCheck::CanonicalCopy);
    out.first_path = std::move(nodes->first_path);
    out.volume_id = std::move(nodes->volume_id);
    return out;
  }
  // By content, only each hashed file's hash, path and allocated size are
  // kept. Only a file that shares its hash is asked whether something
  // protects it (as a planner's listing marks it), and one that is
  // protected is left out of its group as if never listed.
  VD_TRY_ASSIGN(auto bundle, policy::resolve_bundle({}));
  policy::ProtectedPaths protection = policy::protected_paths(bundle.sacred_paths);
  packs::hardlink::ContentGroups groups;
  auto volume_id = visit_file_nodes(request.db, [&](std::span<graph::FileNode> chunk) {
    if (!out.first_path && !chunk.empty()) out.first_path = chunk.front().path;
    for (const graph::FileNode& node : chunk) groups.add(node);
  });
  if (!volume_id) return std::unexpected(volume_id.error());
  out.volume_id = std::move(*volume_id);
  // The groups are checked a batch at a time as they are made (the check
  // looks at a batch's groups side by side), so only the pairs that pass
  // and one batch are kept.
  constexpr std::size_t kCheckBatch = 8192;
  std::vector<packs::hardlink::HardlinkPair> batch;
  auto check_batch = [&] {
    packs::hardlink::CheckedPairs one = packs::hardlink::check_hardlink_pairs(batch);
    for (packs::hardlink::HardlinkPair& pair : one.pairs) out.checked.pairs.push_back(std::move(pair));
    for (packs::hardlink::RefusedGroup& refused : one.refused) out.checked.refused.push_back(std::move(refused));
    out.checked.already_linked += one.already_linked;
    batch.clear();
  };
  groups.visit_groups(
      [&](std::vector<packs::hardlink::HardlinkPair> group) {
        for (packs::hardlink::HardlinkPair& pair : group) batch.push_back(std::move(pair));
        if (batch.size() >= kCheckBatch) check_batch();
      },
      [&](std::string_view path) { return policy::is_protected_path(protection, path, policy::PathKind::File); });
  check_batch();
  return out;
}

}  // namespace

std::expected<HardlinkPlanOutcome, std::string> run_hardlink_plan(const HardlinkPlanRequest& request) {
  VD_TRY_ASSIGN(auto read, read_hardlink_pairs(request));
  packs::hardlink::CheckedPairs& checked = read.checked;

  HardlinkPlanOutcome outcome;
  outcome.refused = std::move(checked.refused);
  outcome.already_linked = checked.already_linked;
  const std::string volume_id = read.volume_id;
  std::filesystem::path volume_root = "/";
  if (read.first_path) {
    auto parent = kit::path_parent(read.first_path->native());
    if (parent && !parent->empty()) volume_root = *parent;
  }
  auto made =
      packs::hardlink::generate_hardlink_plan(std::move(checked.pairs), volume_root, volume_id, request.max_actions);
  if (!made) {
    outcome.error = fmt::format("hardlink-plan: {}", made.error().display());
    return outcome;
  }
  if (auto written = write_plan(request.output, *made); !written) {
    outcome.error = written.error();
    return outcome;
  }
  if (auto ack = exec::executor::required_acknowledgement_for_plan(*made)) outcome.acknowledgement = *ack;
  outcome.plan = std::move(*made);
  return outcome;
}

}  // namespace flow
