#include "flow/structure.h"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <system_error>
#include <unordered_set>
#include <vector>

#include <fmt/format.h>

#include "census/census.h"
#include "kit/try.h"
#include "exports/chronicle_packets.h"
#include "exports/structure_md.h"
#include "exports/suggest_packets.h"
#include "exec/approval.h"
#include "flow/output_paths.h"
#include "flow/pack_files.h"
#include "graph/open_graph_store.h"
#include "kit/beneath.h"
#include "kit/blake3.h"
#include "kit/byte_size.h"
#include "kit/path_confine.h"
#include "kit/text.h"
#include "plan/node_order.h"
#include "packs/pack_move_plan.h"
#include "plan/organize_generator.h"
#include "plan/plan_json.h"
#include "plan/protected_nodes.h"
#include "plan/structure_plan.h"
#include "policy/resolve_bundle.h"
#include "policy/structure_style.h"

namespace flow {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kToolVersion = "2.3.0";
constexpr std::string_view kSuggestNoNodes =
    "No file nodes in database. Run a scan first with: vantrel-dorrik scan <target> --db <db> --output <summary>";

bool metadata_readable(const std::string& path) {
  struct ::stat st{};
  return ::stat(path.c_str(), &st) == 0;
}

// The path resolved by the file system, or the text as typed when nothing
// is there; a path the system cannot resolve (a link loop, ".." after a
// missing name or a file) is refused, never taken as typed.
std::expected<std::string, std::string> canonical_or_typed(const std::string& path) {
  if (auto place = kit::resolved_place(path); !place) {
    return std::unexpected(fmt::format("TARGET_ROOT {}", place.error().text));
  }
  std::error_code ec;
  const fs::path resolved = fs::canonical(path, ec);
  return ec ? path : kit::utf8_lossy(resolved.native());
}

// The root text with every "/" replaced by "-" and leading "-" removed.
std::string root_slug(std::string root) {
  for (char& c : root) {
    if (c == '/') c = '-';
  }
  const auto first = root.find_first_not_of('-');
  return first == std::string::npos ? std::string() : root.substr(first);
}

// What both workflows read from the graph database: the compact records
// of the file nodes and the directory nodes, both in path order.
struct GraphNodes {
  plan::organize::OrganizeFiles files;
  std::vector<graph::DirectoryNode> dirs;
};

struct ListingTexts {
  std::string_view files_failed;  // "{}" takes the store error
  std::string_view dirs_failed;
  std::string_view no_nodes;
};

// Reads the file nodes chunk by chunk into their compact records, handing
// each chunk first to `look` (which may change what the records take).
std::expected<GraphNodes, std::string> read_graph(const graph::GraphStore& store, const ListingTexts& texts,
                                                  const std::function<void(std::span<graph::FileNode>)>& look) {
  GraphNodes nodes;
  if (auto count = store.file_node_count()) nodes.files.reserve(*count);  // a hint: no doubling
  auto files = store.visit_file_nodes([&](std::span<graph::FileNode> chunk) {
    if (look) look(chunk);
    for (const graph::FileNode& node : chunk) nodes.files.add(node);
  });
  if (!files) return std::unexpected(fmt::format(fmt::runtime(texts.files_failed), files.error().message()));
  auto dirs = store.list_dir_nodes();
  if (!dirs) return std::unexpected(fmt::format(fmt::runtime(texts.dirs_failed), dirs.error().message()));
  if (nodes.files.empty()) return std::unexpected(std::string(texts.no_nodes));
  nodes.dirs = std::move(*dirs);
  // A plan made again after a fresh scan of the same tree then carries the
  // same checksum and binds to the same acknowledgement.
  nodes.files.sort_by_path();
  plan::sort_by_path(nodes.dirs);
  return nodes;
}

// The written files of the suggestion directory and their receipt entries,
// each written through the folder opened (and judged) once for them all.
struct SuggestWriter {
  fs::path dir;
  const kit::Beneath& folder;
  std::vector<exports::OutputFileEntry> entries;

  // Writes the text as `name`; the entry's digest is `digest` when given,
  // else that of the bytes written.
  std::expected<std::string, std::string> write(std::string_view name, std::string_view text,
                                                std::optional<std::string> digest = std::nullopt) {
    const fs::path path = dir / name;
    if (auto written = write_output_in(folder, std::string(name), text); !written) {
      return std::unexpected(fmt::format("failed to write {}: {}", kit::utf8_lossy(path.native()), written.error()));
    }
    std::string hash = digest ? std::move(*digest) : kit::blake3_hex(text);
    entries.push_back({std::string(name), kit::utf8_lossy(path.native()), hash});
    return hash;
  }

  // Writes the structure document that `render` hands out piece by piece
  // (giving its digest, or nothing once the sink refused) as
  // "SUGGESTED_STRUCTURE.md" and "STRUCTURE.md" from one rendering, never
  // holding it whole. The first file is in place before the second; a
  // failure leaves the file that failed (and any after it) untouched.
  std::expected<std::string, std::string> write_structure_md(
      const std::function<std::optional<std::string>(const exports::structure_md::MdSink&)>& render) {
    const fs::path first_path = dir / "SUGGESTED_STRUCTURE.md";
    const fs::path second_path = dir / "STRUCTURE.md";
    std::optional<std::string> digest;
    bool second_refused = false;
    std::optional<std::string> first_error;
    auto second = write_output_chunks_in(folder, "STRUCTURE.md", [&](const kit::ChunkSink& second_sink) {
      auto first = write_output_chunks_in(folder, "SUGGESTED_STRUCTURE.md", [&](const kit::ChunkSink& first_sink) {
        digest = render([&](std::string_view piece) {
          if (!first_sink(piece)) return false;
          if (second_sink(piece)) return true;
          second_refused = true;
          return false;
        });
        return digest.has_value();
      });
      if (!first && !second_refused) first_error = first.error();
      return first.has_value();
    });
    if (first_error) {
      return std::unexpected(fmt::format("failed to write {}: {}", kit::utf8_lossy(first_path.native()), *first_error));
    }
    if (!second) {
      return std::unexpected(fmt::format("failed to write {}: {}", kit::utf8_lossy(second_path.native()), second.error()));
    }
    entries.push_back({"SUGGESTED_STRUCTURE.md", kit::utf8_lossy(first_path.native()), *digest});
    entries.push_back({"STRUCTURE.md", kit::utf8_lossy(second_path.native()), *digest});
    return *digest;
  }
};

// Writes the suggestions as "organization_suggestions.json" and the
// structure packet as "suggested_structure_packet.json" together, the plan
// they share written once (exports::write_suggestion_packets), each handed
// to its file and digest piece by piece. The first file is in place before
// the second; a failure leaves the file that failed (and any after it)
// untouched. Gives the structure packet's digest.
std::expected<std::string, std::string> write_suggestion_packets(SuggestWriter& files,
                                                                 const exports::OrgSuggestionsExport& org,
                                                                 const exports::StructurePacketExport& structure) {
  const std::string_view first_name = "organization_suggestions.json";
  const std::string_view second_name = "suggested_structure_packet.json";
  const fs::path first_path = files.dir / first_name;
  const fs::path second_path = files.dir / second_name;
  kit::Blake3Hasher first_hasher;
  kit::Blake3Hasher second_hasher;
  std::optional<std::string> failure;
  std::optional<std::string> first_error;
  bool first_done = false;
  auto second = write_output_chunks_in(files.folder, std::string(second_name), [&](const kit::ChunkSink& second_sink) {
    bool second_refused = false;
    auto first = write_output_chunks_in(files.folder, std::string(first_name), [&](const kit::ChunkSink& first_sink) {
      bool first_refused = false;
      auto written = exports::write_suggestion_packets(
          org,
          [&](std::string_view piece) {
            first_hasher.update(piece);
            if (first_sink(piece)) return true;
            first_refused = true;
            return false;
          },
          structure,
          [&](std::string_view piece) {
            second_hasher.update(piece);
            if (second_sink(piece)) return true;
            second_refused = true;
            return false;
          });
      if (!written && written.error().message != kit::json::Writer::kSinkRefusedMessage) {
        failure = written.error().message;
      }
      // The suggestions are whole when only the structure packet's file
      // refused a piece.
      return written.has_value() || (second_refused && !first_refused && !failure);
    });
    if (!first) first_error = first.error();
    first_done = first.has_value();
    return first_done && !second_refused;
  });
  if (failure) return std::unexpected(fmt::format("serialize: {}", *failure));
  if (!first_done) {
    return std::unexpected(
        fmt::format("failed to write {}: {}", kit::utf8_lossy(first_path.native()), first_error.value_or("")));
  }
  if (!second) {
    return std::unexpected(fmt::format("failed to write {}: {}", kit::utf8_lossy(second_path.native()), second.error()));
  }
  std::string hash = second_hasher.finalize_hex();
  files.entries.push_back({std::string(first_name), kit::utf8_lossy(first_path.native()), first_hasher.finalize_hex()});
  files.entries.push_back({std::string(second_name), kit::utf8_lossy(second_path.native()), hash});
  return hash;
}

std::expected<std::string, std::string> serialized(std::expected<std::string, kit::json::WriteError> text) {
  if (!text) return std::unexpected(fmt::format("serialize: {}", text.error().message));
  return std::move(*text);
}

std::string suggest_counts(const plan::organize::OrganizationPlan& plan) {
  return fmt::format("{} suggestions, {} cleanup, {} review, {} blocked, {} preserved, {} unknown",
                     plan.suggested_tree.size(), plan.cleanup_candidates.size(), plan.review_required.size(),
                     plan.blocked_sacred.size(), plan.preserve_in_place.size(), plan.unknown_items.size());
}

// Why a structure plan holds no action, from the scanned files once the
// protected ones are marked.
std::string nothing_to_move(std::span<const plan::organize::OrganizeFile> files) {
  const auto protected_files = static_cast<std::uint64_t>(
      std::count_if(files.begin(), files.end(), [](const auto& file) { return file.is_sacred; }));
  if (protected_files == files.size()) {
    return fmt::format(
        "every one of the {} scanned file(s) is protected (a Git working tree, an application bundle or another "
        "protected path) and protected files never move",
        files.size());
  }
  return fmt::format(
      "of the {} scanned file(s), {} are protected and the other {} are already where the style puts them or have "
      "no folder in it",
      files.size(), protected_files, files.size() - protected_files);
}

}  // namespace

// The file nodes of the graph's exact-duplicate groups other than the copy
// each keeps: what removing the copies would give back.
std::expected<std::unordered_set<std::string>, std::string> duplicate_copies(const graph::GraphStore& store) {
  auto clusters = store.list_cluster_views();
  if (!clusters) return std::unexpected(fmt::format("failed to list clusters: {}", clusters.error().message()));
  std::unordered_set<std::string> copies;
  for (std::size_t i = 0; i < clusters->size(); ++i) {
    const graph::ClusterNode& cluster = clusters->clusters()[i];
    if (cluster.cluster_type != graph::ClusterType::ExactDuplicate || !cluster.canonical) continue;
    for (std::string_view id : clusters->members(i)) {
      if (id != *cluster.canonical) copies.emplace(id);
    }
  }
  return copies;
}

// Adds to `total` what moving away and purging the copies among `chunk`
// frees: a protected copy never moves, another frees its blocks unless
// another hard link keeps them.
void add_freed_copies(std::span<const graph::FileNode> chunk, const std::unordered_set<std::string>& copies,
                      std::uint64_t& total) {
  for (const graph::FileNode& node : chunk) {
    if (node.is_sacred || !copies.contains(node.id)) continue;
    const std::uint64_t freed = kit::bytes_freed_by_moving_away(node.path.native(), node.size, node.allocated_size);
    total = freed > UINT64_MAX - total ? UINT64_MAX : total + freed;
  }
}

std::expected<ResolvedProfile, std::string> resolve_structure_profile(const StructureChoice& choice) {
  namespace style = policy::structure_style;
  if (choice.template_path) {
    if (!metadata_readable(*choice.template_path)) {
      return std::unexpected(fmt::format("structure template does not exist: {}", *choice.template_path));
    }
    auto loaded = policy::StructureProfile::load_from_path(*choice.template_path);
    if (!loaded) return std::unexpected(policy::to_string(loaded.error()));
    if (!choice.prompt) return ResolvedProfile{std::move(*loaded), std::nullopt};
    auto [overlaid, notes] = style::apply_prompt_overlay(std::move(*loaded), *choice.prompt);
    return ResolvedProfile{std::move(overlaid), std::move(notes)};
  }
  auto resolved = style::resolve_structure_style_detailed({choice.style, choice.prompt});
  if (!resolved) return std::unexpected(style::to_string(resolved.error()));
  return ResolvedProfile{std::move(resolved->profile), std::move(resolved->overlay_notes)};
}

std::expected<SuggestOutcome, std::string> suggest(const SuggestRequest& request) {
  VD_TRY_ASSIGN(const std::string root, canonical_or_typed(request.target_root));
  const bool partial = request.scan_mode != "full";
  // The census is taken from the listing as it passes; ties fall in path
  // order, as over the nodes sorted by path.
  census::CensusBuilder census(kit::now_utc(), census::CensusBuilder::Ties::ByPath);
  // The document's recoverable figure is the graph's, as the scan counted
  // it; the census keeps its own estimate.
  std::uint64_t duplicate_bytes = 0;
  bool grouped = false;  // the graph holds exact duplicate groups: a full scan made it
  GraphNodes nodes;
  {
    VD_TRY_ASSIGN(auto store, graph::open_existing_graph_store(request.db_path));
    VD_TRY_ASSIGN(const auto copies, duplicate_copies(store));
    grouped = !copies.empty();
    VD_TRY_ASSIGN(nodes, read_graph(store,
                                    {"failed to list file nodes: {}", "failed to list directory nodes: {}",
                                     kSuggestNoNodes},
                                    [&](std::span<graph::FileNode> chunk) {
                                      census.add(chunk);
                                      if (copies.empty()) return;
                                      add_freed_copies(chunk, copies, duplicate_bytes);
                                    }));
  }

  const std::string& scan_mode = request.scan_mode;
  census::CensusReport report = std::move(census).finish();
  if (!partial || grouped) census::set_recoverable_estimate(report, duplicate_bytes);
  plan::organize::OrganizationPlan plan =
      plan::organize::generate_organization_plan_with_profile(nodes.files.files(), nodes.dirs, root, request.profile);
  nodes = GraphNodes{};  // the records are not read again
  SuggestOutcome outcome;
  outcome.run_id = plan.run_id;
  const fs::path dir = fs::path(request.output_dir) / "suggest" / root_slug(root) / plan.run_id;
  outcome.dir = kit::utf8_lossy(dir.native());
  outcome.counts = suggest_counts(plan);
  if (request.dry_run) {
    outcome.document = exports::structure_md::generate_structure_md_with_profile_source(
        report, duplicate_bytes, plan, kToolVersion, scan_mode, partial, request.profile, request.profile_from_template);
    return outcome;
  }

  // The run folder is made as every output's folder is (judged, through
  // no link put on the way); each file is then written through its folder.
  auto made = open_output_folder(dir.native());
  if (!made) return std::unexpected(fmt::format("failed to create output dir {}: {}", outcome.dir, made.error()));

  SuggestWriter files{dir, *made, {}};
  // Both packets' content digests from one compact writing of the plan
  // (the suggestions' is the one the structure document's receipt names).
  exports::PacketDigests digests = exports::packet_content_digests(report, plan);
  const std::string plan_digest = digests.suggestions;
  // The structure document goes first (the structure packet names its
  // digest) and is let go once written.
  auto md_hash = files.write_structure_md([&](const exports::structure_md::MdSink& sink) {
    return exports::structure_md::write_structure_md_with_profile_source(
        report, duplicate_bytes, plan, kToolVersion, scan_mode, partial, request.profile, request.profile_from_template, sink,
        plan_digest);
  });
  if (!md_hash) return std::unexpected(md_hash.error());
  // The two packets carry the same plan: it moves into the suggestions'
  // (a large tree's plan is not held twice), the structure packet is made
  // around the run's id, and the plan's pretty text is made once for both
  // documents as they are written.
  std::expected<std::string, std::string> packet_hash;
  {
    const std::string run_id = plan.run_id;
    exports::OrgSuggestionsExport org = exports::build_org_suggestions_export(std::move(plan), root, scan_mode,
                                                                              partial, std::move(digests.suggestions));
    plan::organize::OrganizationPlan run_only;
    run_only.run_id = run_id;
    const exports::StructurePacketExport packet =
        exports::build_structure_packet_export(report, std::move(run_only), root, scan_mode, partial, *md_hash,
                                               std::move(digests.structure));
    packet_hash = write_suggestion_packets(files, org, packet);
    plan = std::move(org.plan);
  }
  if (!packet_hash) return std::unexpected(packet_hash.error());
  // The receipt lists the suggestions first, then the structure documents.
  std::rotate(files.entries.begin(), files.entries.end() - 2, files.entries.end() - 1);
  VD_TRY_ASSIGN(auto handoff_text,
                serialized(exports::generate_compile_handoff_json(
                    exports::build_compile_handoff_export(plan, report, root, scan_mode, partial, *packet_hash))));
  VD_TRY(files.write("compile_handoff_packet.json", handoff_text));
  VD_TRY_ASSIGN(auto chronicle_text,
                serialized(exports::generate_chronicle_event_json(
                    exports::build_chronicle_event_export(plan, report, root, scan_mode, partial, *packet_hash))));
  VD_TRY(files.write("chronicle_event_packet.json", chronicle_text));
  VD_TRY_ASSIGN(auto receipt_text,
                serialized(exports::generate_structure_receipt_json(exports::build_structure_receipt_export(
                    plan.run_id, root, scan_mode, partial, std::move(files.entries)))));
  files.entries.clear();
  VD_TRY(files.write("suggested_structure_receipt.json", receipt_text));

  outcome.receipt_path = kit::utf8_lossy((dir / "suggested_structure_receipt.json").native());
  outcome.structure_md_path = kit::utf8_lossy((dir / "STRUCTURE.md").native());
  return outcome;
}

std::expected<StructurePlanOutcome, std::string> structure_plan(const StructurePlanRequest& request) {
  // Nothing in or below a protected path is planned, whatever the scan
  // recorded: a Git tree or an application bundle, above the scanned root too.
  VD_TRY_ASSIGN(auto bundle, policy::resolve_bundle({}));
  policy::ProtectedPaths protection = policy::protected_paths(bundle.sacred_paths);
  GraphNodes nodes;
  {
    VD_TRY_ASSIGN(auto store, graph::open_existing_graph_store(request.db_path));
    VD_TRY_ASSIGN(nodes, read_graph(store,
                                    {"list file nodes: {}", "list dir nodes: {}",
                                     "No file nodes in database. Run scan first."},
                                    {}));
  }
  // Marked in path order: the files of a folder follow one another and
  // share its verdict.
  plan::mark_protected_files(nodes.files.mutable_files(), protection);
  plan::mark_protected_nodes(nodes.dirs, protection);

  // Targets and the confinement root both come from the folder the path
  // leads to as the system takes it (packs::resolve_folder_option: "link/.."
  // is the folder above the link's target, a path the system cannot resolve
  // is refused): a destination typed through a symbolic link would
  // otherwise give targets that lie outside the plan's own root, and
  // execution would refuse them.
  VD_TRY_ASSIGN(const auto resolved, packs::resolve_folder_option(request.destination_root, "--destination-root"));
  const std::string volume_root = resolved.native();
  const std::string& destination_root = volume_root;
  VD_TRY(check_destination(protection, destination_root, nullptr));
  // Execution confines every move, its source too, to the destination
  // root: one that does not hold the scanned files could only give a plan
  // that is refused when it runs.
  for (const plan::organize::OrganizeFile& node : nodes.files.files()) {
    if (kit::path_is_inside(node.path, volume_root)) continue;
    return std::unexpected(fmt::format(
        "--destination-root {} does not hold the scanned files ({} lies outside it): the destination root must "
        "hold the scanned files (give the scanned folder or a folder above it)",
        kit::escape_control(request.destination_root), kit::escape_control(node.path)));
  }
  const std::string volume_id = *nodes.files.files().front().volume_id;
  // Only the suggestions and the protected items are read from it.
  const plan::organize::OrganizationPlan organisation = plan::organize::generate_organization_suggestions(
      nodes.files.files(), nodes.dirs, volume_root, request.profile);
  plan::PathTextSet protected_paths;
  for (const plan::organize::OrganizeFile& node : nodes.files.files()) {
    if (node.is_sacred) protected_paths.insert(std::string(node.path));
  }
  auto action_plan = plan::planner::generate_structure_plan_with_nodes(
      organisation, nodes.files.files(), destination_root, volume_root, volume_id, request.include_review,
      &protected_paths, &request.profile);
  if (!action_plan) {
    return std::unexpected(fmt::format("structure-plan generation failed: {}", action_plan.error().display()));
  }
  VD_TRY(check_destination(protection, destination_root, &*action_plan));
  VD_TRY(ensure_parent(request.output_path));
  VD_TRY_ASSIGN(auto text, plan::plan_to_json(*action_plan));
  const kit::OutputClaim claim{kit::OutputKind::ActionPlan, {request.db_path}};
  if (auto written = write_output(request.output_path, text, false, &claim); !written) {
    return std::unexpected(fmt::format("failed to write plan {}: {}", request.output_path, written.error()));
  }
  StructurePlanOutcome outcome{std::move(*action_plan), std::nullopt, std::nullopt};
  if (auto ack = exec::executor::required_acknowledgement_for_plan(outcome.plan)) outcome.acknowledgement = std::move(*ack);
  if (outcome.plan.actions.empty()) outcome.nothing_to_move = nothing_to_move(nodes.files.files());
  return outcome;
}

}  // namespace flow
