// suggest and structure-plan: the graph of a scanned tree turned into
// proposals for its structure. suggest writes the organisation suggestions,
// the structure document under two names, three export packets and a
// receipt listing the six other files with their digests into a fresh
// suggestion directory; structure-plan writes a sealed plan of Move actions
// into the chosen style and prints the acknowledgement execute will demand.
// Neither touches a file of the scanned tree.
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include <fmt/format.h>

#include "census/census.h"
#include "packets/chronicle_packets.h"
#include "packets/structure_md.h"
#include "packets/suggest_packets.h"
#include "cli/graph_order.h"
#include "cli/text_output.h"
#include "cli/handlers.h"
#include "cli/suggest_command.h"
#include "exec/approval.h"
#include "graph/open_graph_store.h"
#include "kit/blake3.h"
#include "kit/text.h"
#include "plan/organize_generator.h"
#include "plan/plan_json.h"
#include "plan/structure_plan.h"
#include "policy/structure_style.h"

namespace cli {
namespace {

namespace fs = std::filesystem;
namespace exports = census_export;

constexpr std::string_view kToolVersion = "2.3.0";
constexpr std::string_view kSuggestUsage =
    "usage: vantrel-dorrik suggest <TARGET_ROOT> --db <GRAPH_DB> --output <OUTPUT_DIR> [--scan-mode <MODE>] "
    "[--dry-run] [--structure-template PATH]";
constexpr std::string_view kStructurePlanUsage =
    "usage: vantrel-dorrik structure-plan --db <GRAPH_DB> --destination-root <DIR> --output <PLAN.json> "
    "[--include-review] [--structure-template PATH]";
constexpr std::string_view kSuggestNoNodes =
    "No file nodes in database. Run a scan first with: vantrel-dorrik scan <target> --db <db> --output <summary>";

void err(std::string_view text) {
  std::fflush(stdout);
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

bool metadata_readable(const std::string& path) {
  struct ::stat st{};
  return ::stat(path.c_str(), &st) == 0;
}

// The path resolved by the file system, or the text as typed when that fails.
std::string canonical_or_typed(const std::string& path) {
  std::error_code ec;
  const fs::path resolved = fs::canonical(path, ec);
  return ec ? path : kit::utf8_lossy(resolved.native());
}

// The path made absolute against the working directory (not normalised), so
// that a plan never depends on the directory it is executed from.
std::string absolute_text(const std::string& path) {
  std::error_code ec;
  const fs::path absolute = fs::absolute(path, ec);
  return ec ? path : absolute.native();
}

// The root text with every "/" replaced by "-" and leading "-" removed.
std::string root_slug(std::string root) {
  for (char& c : root) {
    if (c == '/') c = '-';
  }
  const auto first = root.find_first_not_of('-');
  return first == std::string::npos ? std::string() : root.substr(first);
}

void print_notes(const std::optional<std::string>& notes) {
  if (notes) err(fmt::format("structure-style: {}\n", *notes));
}

// What both commands read from the graph database.
struct GraphNodes {
  std::vector<graph::FileNode> files;
  std::vector<graph::DirectoryNode> dirs;
};

struct ListingTexts {
  std::string_view files_failed;  // "{}" takes the store error
  std::string_view dirs_failed;
  std::string_view no_nodes;
};

std::expected<GraphNodes, std::string> read_graph(const std::string& db, const ListingTexts& texts) {
  if (!metadata_readable(db)) return std::unexpected(fmt::format("graph db does not exist: {}", db));
  auto store = graph::open_graph_store(db);
  if (!store) return std::unexpected(store.error());
  GraphNodes nodes;
  auto files = store->list_file_nodes();
  if (!files) return std::unexpected(fmt::format(fmt::runtime(texts.files_failed), files.error().message()));
  auto dirs = store->list_dir_nodes();
  if (!dirs) return std::unexpected(fmt::format(fmt::runtime(texts.dirs_failed), dirs.error().message()));
  if (files->empty()) return std::unexpected(std::string(texts.no_nodes));
  nodes.files = std::move(*files);
  nodes.dirs = std::move(*dirs);
  // A plan made again after a fresh scan of the same tree then carries the
  // same checksum and binds to the same acknowledgement.
  sort_by_path(nodes.files);
  sort_by_path(nodes.dirs);
  return nodes;
}

// One written file of the suggestion directory and its receipt entry.
struct SuggestWriter {
  fs::path dir;
  std::vector<exports::OutputFileEntry> entries;

  // Writes the text as `name`; the entry's digest is `digest` when given,
  // else that of the bytes written.
  std::expected<std::string, std::string> write(std::string_view name, std::string_view text,
                                                std::optional<std::string> digest = std::nullopt) {
    const fs::path path = dir / name;
    if (auto written = write_whole_text(path.native(), text); !written) {
      return std::unexpected(fmt::format("failed to write {}: {}", kit::utf8_lossy(path.native()), written.error()));
    }
    std::string hash = digest ? std::move(*digest) : kit::blake3_hex(text);
    entries.push_back({std::string(name), kit::utf8_lossy(path.native()), hash});
    return hash;
  }
};

std::expected<std::string, std::string> serialized(std::expected<std::string, kit::json::WriteError> text) {
  if (!text) return std::unexpected(fmt::format("serialize: {}", text.error().message));
  return std::move(*text);
}

std::string suggest_counts(const plan::organize::OrganizationPlan& plan) {
  return fmt::format("{} suggestions, {} cleanup, {} review, {} blocked, {} preserved, {} unknown",
                     plan.suggested_tree.size(), plan.cleanup_candidates.size(), plan.review_required.size(),
                     plan.blocked_sacred.size(), plan.preserve_in_place.size(), plan.unknown_items.size());
}

}  // namespace

std::expected<policy::StructureProfile, std::string> load_structure_profile_flag(const Args& args) {
  namespace style = policy::structure_style;
  const std::optional<std::string> prompt = flag_value(args, "--structure-prompt");
  const std::optional<std::string> template_path = flag_value(args, "--structure-template");
  if (template_path) {
    if (!metadata_readable(*template_path)) {
      return std::unexpected(fmt::format("structure template does not exist: {}", *template_path));
    }
    auto loaded = policy::StructureProfile::load_from_path(*template_path);
    if (!loaded) return std::unexpected(policy::to_string(loaded.error()));
    if (!prompt) return std::move(*loaded);
    auto [overlaid, notes] = style::apply_prompt_overlay(std::move(*loaded), *prompt);
    print_notes(notes);
    return std::move(overlaid);
  }
  auto resolved = style::resolve_structure_style_detailed({flag_value(args, "--structure-style"), prompt});
  if (!resolved) return std::unexpected(style::to_string(resolved.error()));
  print_notes(resolved->overlay_notes);
  return std::move(resolved->profile);
}

ScriptableResult handle_suggest(const Args& args) {
  if (args.empty()) return std::unexpected(std::string(kSuggestUsage));
  const std::string target = args.front();
  const auto db = flag_value(args, "--db");
  if (!db) return std::unexpected(std::string("--db <GRAPH_DB> is required"));
  const auto output = flag_value(args, "--output");
  if (!output) return std::unexpected(std::string("--output <OUTPUT_DIR> is required"));
  const std::string scan_mode = flag_value(args, "--scan-mode").value_or("unknown");
  const bool partial = scan_mode != "full";
  const bool dry_run = has_flag(args, "--dry-run");
  auto profile = load_structure_profile_flag(args);
  if (!profile) return std::unexpected(profile.error());
  auto nodes = read_graph(*db, {"failed to list file nodes: {}", "failed to list directory nodes: {}", kSuggestNoNodes});
  if (!nodes) return std::unexpected(nodes.error());

  const std::string root = canonical_or_typed(target);
  const census::CensusReport report = census::generate_census(nodes->files);
  const plan::organize::OrganizationPlan plan =
      plan::organize::generate_organization_plan_with_profile(nodes->files, nodes->dirs, root, *profile);
  const std::string document = census::structure_md::generate_structure_md_with_profile_source(
      report, plan, kToolVersion, scan_mode, partial, *profile, flag_value(args, "--structure-template").has_value());
  const std::string md_hash = kit::blake3_hex(document);
  const fs::path dir = fs::path(*output) / "suggest" / root_slug(root) / plan.run_id;
  const std::string dir_text = kit::utf8_lossy(dir.native());

  if (dry_run) {
    const std::string shown = document + "\n";
    std::fwrite(shown.data(), 1, shown.size(), has_flag(args, "--json") ? stderr : stdout);
    err(fmt::format("Dry-run complete. Would write to: {}\n", dir_text));
    CliOutcome outcome;
    outcome.value = envelope("suggest", true, fmt::format("dry-run; would write to {}", dir_text), plan.run_id, {},
                             {{"output_dir", dir_text}});
    return outcome;
  }

  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return std::unexpected(fmt::format("failed to create output dir {}: {}", dir_text, ec.message()));

  SuggestWriter files{dir, {}};
  auto org_text = serialized(exports::generate_org_suggestions_json(
      exports::build_org_suggestions_export(plan, root, scan_mode, partial)));
  if (!org_text) return std::unexpected(org_text.error());
  if (auto w = files.write("organization_suggestions.json", *org_text); !w) return std::unexpected(w.error());
  for (std::string_view name : {"SUGGESTED_STRUCTURE.md", "STRUCTURE.md"}) {
    if (auto w = files.write(name, document, md_hash); !w) return std::unexpected(w.error());
  }
  auto packet_text = serialized(exports::generate_structure_packet_json(
      exports::build_structure_packet_export(report, plan, root, scan_mode, partial, md_hash)));
  if (!packet_text) return std::unexpected(packet_text.error());
  auto packet_hash = files.write("suggested_structure_packet.json", *packet_text);
  if (!packet_hash) return std::unexpected(packet_hash.error());
  auto handoff_text = serialized(exports::generate_compile_handoff_json(
      exports::build_compile_handoff_export(plan, report, root, scan_mode, partial, *packet_hash)));
  if (!handoff_text) return std::unexpected(handoff_text.error());
  if (auto w = files.write("compile_handoff_packet.json", *handoff_text); !w) return std::unexpected(w.error());
  auto chronicle_text = serialized(exports::generate_chronicle_event_json(
      exports::build_chronicle_event_export(plan, report, root, scan_mode, partial, *packet_hash)));
  if (!chronicle_text) return std::unexpected(chronicle_text.error());
  if (auto w = files.write("chronicle_event_packet.json", *chronicle_text); !w) return std::unexpected(w.error());
  auto receipt_text = serialized(exports::generate_structure_receipt_json(
      exports::build_structure_receipt_export(plan.run_id, root, scan_mode, partial, std::move(files.entries))));
  if (!receipt_text) return std::unexpected(receipt_text.error());
  files.entries.clear();
  if (auto w = files.write("suggested_structure_receipt.json", *receipt_text); !w) return std::unexpected(w.error());

  const std::string counts = suggest_counts(plan);
  const std::string receipt = kit::utf8_lossy((dir / "suggested_structure_receipt.json").native());
  const std::string structure_md = kit::utf8_lossy((dir / "STRUCTURE.md").native());
  err(fmt::format("Organization plan: {}\nSuggestions written to: {}\n", counts, dir_text));
  CliOutcome outcome;
  outcome.value = envelope("suggest", true, counts, plan.run_id, {receipt},
                           {{"output_dir", dir_text}, {"receipt", receipt}, {"structure_md", structure_md}});
  return outcome;
}

ScriptableResult handle_structure_plan(const Args& args) {
  const auto db = flag_value(args, "--db");
  if (!db) return std::unexpected(std::string(kStructurePlanUsage));
  const auto destination = flag_value(args, "--destination-root");
  if (!destination) return std::unexpected(std::string("--destination-root <DIR> is required"));
  const auto output = flag_value(args, "--output");
  if (!output) return std::unexpected(std::string("--output <PLAN.json> is required"));
  const bool include_review = has_flag(args, "--include-review");
  auto profile = load_structure_profile_flag(args);
  if (!profile) return std::unexpected(profile.error());
  auto nodes = read_graph(*db, {"list file nodes: {}", "list dir nodes: {}", "No file nodes in database. Run scan first."});
  if (!nodes) return std::unexpected(nodes.error());

  const std::string destination_root = absolute_text(*destination);
  const std::string volume_root = canonical_or_typed(destination_root);
  const std::string volume_id = nodes->files.front().volume_id;
  const plan::organize::OrganizationPlan organisation =
      plan::organize::generate_organization_plan_with_profile(nodes->files, nodes->dirs, volume_root, *profile);
  plan::PathTextSet protected_paths;
  for (const graph::FileNode& node : nodes->files) {
    if (node.is_sacred) protected_paths.insert(node.path);
  }
  auto action_plan = plan::planner::generate_structure_plan_with_nodes(
      organisation, nodes->files, destination_root, volume_root, volume_id, include_review, &protected_paths, &*profile);
  if (!action_plan) {
    return std::unexpected(fmt::format("structure-plan generation failed: {}", action_plan.error().display()));
  }
  if (auto made = ensure_parent(*output); !made) return std::unexpected(made.error());
  auto text = plan::plan_to_json(*action_plan);
  if (!text) return std::unexpected(text.error());
  if (auto written = write_whole_text(*output, *text); !written) {
    return std::unexpected(fmt::format("failed to write plan {}: {}", *output, written.error()));
  }

  const std::string checksum = action_plan->checksum.substr(0, 16);
  const std::string summary = fmt::format("Structure plan: {} Move actions, checksum {}, dest={}",
                                          action_plan->summary.total_actions, checksum, *destination);
  err(summary + "\n");
  if (auto ack = exec::executor::required_acknowledgement_for_plan(*action_plan)) {
    err(fmt::format("To execute this plan: --approval-ack \"{}\"\n", *ack));
  }
  if (const auto& sampling = action_plan->review_sampling) {
    err(fmt::format("Review sampling: {} of {} review-eligible suggestions materialized as sample moves \u2014 pass "
                    "--include-review for the full set\n",
                    sampling->sampled, sampling->review_total));
  }
  CliOutcome outcome;
  outcome.value = envelope("structure-plan", true, summary, action_plan->plan_id, {}, {{"plan", *output}});
  return outcome;
}

}  // namespace cli
