#include "cli/scan_commands.h"

#include <sys/stat.h>

#include <charconv>
#include <chrono>
#include <cstdio>
#include <filesystem>

#include <fmt/format.h>

#include "cli/contract.h"
#include "cli/handlers.h"
#include "cli/stage_summary.h"
#include "cli/staged_outputs.h"
#include "graph/open_graph_store.h"
#include "kit/json_read.h"
#include "kit/json_write.h"
#include "kit/text.h"
#include "policy/resolve_bundle.h"
#include "report/html_report.h"
#include "report/generate.h"
#include "report/report_schema.h"
#include "report/schema_validation.h"
#include "report/stats_json.h"
#include "report/summary.h"

namespace cli {
namespace {

namespace fs = std::filesystem;

constexpr const char* kScanUsage =
    "./vantrel-dorrik scan <TARGET_ROOT> --output <SUMMARY_PATH> --db <GRAPH_DB> [--mode quick|metadata|full] "
    "[--preset migration] [--pipeline-stage full|scan|report|project] [--fresh] [--bundle <BUNDLE_PATH>] "
    "[--report-schema <SCHEMA_PATH>] [--stats <RUN_STATS_PATH>] [--report-json <REPORT_JSON_PATH>] "
    "[--report-html <REPORT_HTML_PATH>] [--report-template <REPORT_TEMPLATE_PATH>] [--audio-bpm-bucket-width <WIDTH>] "
    "[--model <MODEL_NAME> | --no-model] [--max-calls <N>] [--max-calls-percent <P>]\n"
    "  --model <MODEL_NAME>   required to enable model classification (no default); run `ollama list` to see "
    "installed models. Omit with --no-model to skip classification.\n"
    "  --max-calls <N>        override the bundle's absolute model-call cap for this run.\n"
    "  --max-calls-percent <P> override the bundle's percent-of-eligible model-call cap for this run (0-100).";

constexpr const char* kModelRefusal =
    "--model requires the 'model' feature to be enabled. Model classification is not part of this build; "
    "run the scan without --model (or with --no-model).";

std::string trimmed_lower(std::string_view text) {
  return kit::ascii_lower(kit::trim_unicode_whitespace(text));
}

std::expected<pipeline::StageProfile, std::string> parse_stage_profile(const Args& args) {
  std::optional<std::string> value = flag_value(args, "--pipeline-stage");
  if (!value) value = flag_value(args, "--stage-profile");
  if (!value) value = flag_value(args, "--stage");
  if (!value) return pipeline::StageProfile::Full;
  std::string v = trimmed_lower(*value);
  if (v == "full") return pipeline::StageProfile::Full;
  if (v == "scan" || v == "inventory") return pipeline::StageProfile::Scan;
  if (v == "report") return pipeline::StageProfile::Report;
  if (v == "project" || v == "projects") return pipeline::StageProfile::Project;
  return std::unexpected(fmt::format("unknown --pipeline-stage: {}. Use full, scan, report, or project", v));
}

std::expected<void, std::string> write_file(const fs::path& path, std::string_view text, const char* what) {
  std::FILE* f = std::fopen(path.c_str(), "wbx");
  if (!f && errno == EEXIST) {
    fs::remove(path);
    f = std::fopen(path.c_str(), "wbx");
  }
  bool ok = f && std::fwrite(text.data(), 1, text.size(), f) == text.size();
  int err = ok ? 0 : errno;
  if (f && std::fclose(f) != 0 && ok) {
    ok = false;
    err = errno;
  }
  if (!ok) return std::unexpected(fmt::format("failed to write {} {}: {}", what, kit::utf8_lossy(path.native()), std::strerror(err)));
  return {};
}

// The statistics document with the scan's own seven members, keys sorted.
std::expected<std::string, std::string> stats_document(const std::string& generated, const std::string& root,
                                                       std::uint64_t elapsed_ms, const std::string& summary_path,
                                                       const std::string& db_path, pipeline::StageProfile profile) {
  nlohmann::json doc;
  try {
    doc = nlohmann::json::parse(generated);
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
  if (!doc.is_object()) return std::unexpected(std::string("run statistics are not a JSON object"));
  std::string profile_text(pipeline::profile_name(profile));
  doc["target_root"] = root;
  doc["elapsed_ms"] = elapsed_ms;
  doc["summary_path"] = summary_path;
  doc["db_path"] = db_path;
  doc["stage_profile"] = profile_text;
  doc["pipeline_stage"] = profile_text;
  doc["derived_phases_complete"] = profile == pipeline::StageProfile::Full;
  return kit::json::to_pretty(doc);
}


}  // namespace

std::string path_scoped_volume_id(std::string_view path) {
  std::string slug;
  for (unsigned char c : path) {
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) slug += static_cast<char>(c);
    else if (c >= 'A' && c <= 'Z') slug += static_cast<char>(c - 'A' + 'a');
    else if (c == '_' || c == '-' || c == '/') slug += '-';
  }
  for (std::size_t at; (at = slug.find("--")) != std::string::npos;) slug.erase(at, 1);
  while (!slug.empty() && slug.front() == '-') slug.erase(0, 1);
  while (!slug.empty() && slug.back() == '-') slug.pop_back();
  return "root-" + slug;
}

std::expected<std::optional<Preset>, std::string> parse_preset(const Args& args) {
  auto value = flag_value(args, "--preset");
  if (!value) return std::nullopt;
  std::string v = trimmed_lower(*value);
  if (v.empty()) return std::unexpected(std::string("--preset requires a non-empty name"));
  if (v == "migration") return Preset::Migration;
  return std::unexpected(fmt::format("unknown --preset: {}. Supported: {}", v, "migration"));
}

std::expected<pipeline::PipelineOptions, std::string> build_scan_pipeline_opts(const policy::BundleConfig& bundle,
                                                                               std::uint32_t bpm_bucket_width,
                                                                               const std::optional<std::string>& model,
                                                                               const Args& args,
                                                                               pipeline::StageProfile profile) {
  auto preset = parse_preset(args);
  if (!preset) return std::unexpected(preset.error());
  if (model) return std::unexpected(std::string(kModelRefusal));
  pipeline::PipelineOptions o;
  o.perceptual_duplicate_threshold = bundle.confidence.perceptual_duplicate_threshold;
  if (bundle.candidates) {
    o.size_candidate_min_bytes = bundle.candidates->size_candidate_min_bytes;
    o.size_candidate_max_group = bundle.candidates->size_candidate_max_group;
    o.max_groups_to_hash = bundle.candidates->max_groups_to_hash.value_or(200);
  }
  if (*preset == Preset::Migration) {
    o.size_candidate_min_bytes = 256;
    o.size_candidate_max_group = 100;
    o.max_groups_to_hash = 400;
  }
  o.audio_bpm_bucket_width = bpm_bucket_width;
  o.stage_profile = profile;
  o.fresh = has_flag(args, "--fresh");
  return o;
}

std::string format_elapsed(std::chrono::nanoseconds elapsed) {
  double ns = static_cast<double>(elapsed.count());
  if (ns >= 1e9) return fmt::format("{:.2f}s", ns / 1e9);
  if (ns >= 1e6) return fmt::format("{:.2f}ms", ns / 1e6);
  if (ns >= 1e3) return fmt::format("{:.2f}\u00b5s", ns / 1e3);
  return fmt::format("{:.2f}ns", ns);
}

ScriptableResult handle_scan(const Args& args) {
  if (args.empty()) return std::unexpected(std::string(kScanUsage));
  const std::string& root_arg = args[0];
  struct stat st;
  if (::stat(root_arg.c_str(), &st) != 0) return std::unexpected(fmt::format("target root does not exist: {}", root_arg));
  auto output = flag_value(args, "--output");
  if (args.size() == 1 || !output) return std::unexpected(std::string("--output <SUMMARY_PATH> is required"));
  auto db = flag_value(args, "--db");
  if (!db) return std::unexpected(std::string("--db <GRAPH_DB> is required"));

  std::string mode_text = flag_value(args, "--mode").value_or("quick");
  auto stats_path = flag_value(args, "--stats");
  auto report_json_path = flag_value(args, "--report-json");
  auto report_html_path = flag_value(args, "--report-html");
  auto report_template = flag_value(args, "--report-template");
  auto profile = parse_stage_profile(args);
  if (!profile) return std::unexpected(profile.error());
  std::uint32_t bpm_width = 5;
  if (auto width = flag_u32(args, "--audio-bpm-bucket-width"); !width) {
    return std::unexpected(fmt::format("invalid --audio-bpm-bucket-width: {}", width.error()));
  } else if (*width) {
    bpm_width = **width;
  }
  auto report_schema = flag_value(args, "--report-schema");
  auto bundle = policy::resolve_bundle(args);
  if (!bundle) return std::unexpected(bundle.error());
  auto model = flag_value(args, "--model");
  for (const char* name : {"--max-calls", "--max-calls-percent"}) {
    if (auto v = flag_u32(args, name); !v) return std::unexpected(v.error());
  }
  scanner::ScanMode mode;
  if (mode_text == "quick") mode = scanner::ScanMode::Quick;
  else if (mode_text == "metadata") mode = scanner::ScanMode::Metadata;
  else if (mode_text == "full") mode = scanner::ScanMode::Full;
  else return std::unexpected(fmt::format("unknown mode: {}. Use quick, metadata, or full", mode_text));

  for (const auto& path : {std::optional(*output), std::optional(*db), stats_path, report_json_path, report_html_path}) {
    if (path) {
      if (auto made = ensure_parent(*path); !made) return std::unexpected(made.error());
    }
  }
  FinalOutputPaths finals{*output, *db, stats_path, report_json_path, report_html_path};
  StagedCliOutputPaths staged(finals);

  std::error_code ec;
  fs::path root = fs::canonical(root_arg, ec);
  if (ec) return std::unexpected(fmt::format("failed to canonicalize {}: {}", root_arg, ec.message()));
  const std::string root_text = kit::utf8_lossy(root.native());
  std::fputs(fmt::format("Scan mode: {}\n", mode_text).c_str(), stderr);

  scanner::ScanConfig config;
  config.root = root;
  config.volume_id = path_scoped_volume_id(root_text);
  config.sacred = bundle->sacred_paths;
  config.mode = mode;
  config.quick_inventory_depth = bundle->cold_start ? bundle->cold_start->quick_inventory_depth : 2;
  config.hash_sample_threshold_bytes = bundle->scanning.hash_sample_threshold_bytes;
  config.hash_sample_head_bytes = bundle->scanning.hash_sample_head_bytes;
  config.hash_sample_tail_bytes = bundle->scanning.hash_sample_tail_bytes;
  config.last_used_budget = 500;
  if (auto budget = flag_value(args, "--last-used-budget")) config.last_used_budget = parse_u64(*budget).value_or(500);
  config.probe_last_used = has_flag(args, "--probe-last-used");

  // Every scan builds a new database in its staged file, closed and removed
  // on every failure path by the staged paths' release.
  std::optional<graph::GraphStore> store;
  {
    auto opened = graph::open_graph_store(staged.database);
    if (!opened) return std::unexpected(opened.error());
    store.emplace(std::move(*opened));
  }
  struct StoreCloser {
    std::optional<graph::GraphStore>& store;
    fs::path lock;
    ~StoreCloser() {
      store.reset();
      std::error_code ignored;
      fs::remove(lock, ignored);
    }
  } closer{store, fs::path(staged.database.native() + ".dorrik.lock")};
  const auto started = std::chrono::steady_clock::now();

  auto options = build_scan_pipeline_opts(*bundle, bpm_width, model, args, *profile);
  if (!options) return std::unexpected(options.error());
  std::fputs(fmt::format("Pipeline stage: {}\n", pipeline::profile_name(*profile)).c_str(), stderr);
  std::fputs(options->fresh ? "Incremental scan: disabled (--fresh)\n"
                            : "Incremental scan: not available (each scan builds a new database)\n",
             stderr);

  scanner::ScanControls controls{install_scan_cancel_handler(), nullptr};
  struct HandlerGuard {
    ~HandlerGuard() { uninstall_scan_cancel_handler(); }
  } handler_guard;
  auto result = pipeline::build_graph_with_controls(config, *store, *options, controls);
  if (!result) {
    if (scanner::is_cancelled(controls.cancel)) {
      std::fputs("Scan cancelled (Ctrl-C). No plan was written and nothing was left behind; rerun to scan again.\n", stderr);
      return std::unexpected(std::string("scan cancelled by operator"));
    }
    return std::unexpected(fmt::format("pipeline failed: {}", result.error().text()));
  }
  const auto elapsed = std::chrono::steady_clock::now() - started;
  const auto elapsed_ms = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());

  std::string summary_text;
  if (*profile == pipeline::StageProfile::Full) {
    auto summary = summary::generate_summary(*result, *store, false);
    if (!summary) return std::unexpected(summary.error().to_string());
    summary_text = std::move(*summary);
  } else {
    summary_text = generate_bounded_stage_summary(*result, *profile);
  }
  if (parse_preset(args).value_or(std::nullopt) == Preset::Migration) {
    summary_text = render_migration_preset_summary(summary_text, tally_migration_duplicates(*store));
  }
  if (!has_flag(args, "--json")) std::fputs((summary_text + "\n").c_str(), stdout);
  if (auto w = write_file(staged.summary, summary_text, "summary"); !w) return std::unexpected(w.error());

  if (stats_path) {
    auto generated = summary::generate_stats_json(*result);
    if (!generated) return std::unexpected(generated.error().to_string());
    auto doc = stats_document(*generated, root_text, elapsed_ms, *output, *db, *profile);
    if (!doc) return std::unexpected(doc.error());
    if (auto w = write_file(*staged.stats, *doc, "stats"); !w) return std::unexpected(w.error());
  }

  if (report_json_path || report_html_path) {
    auto report = report::generate_report_json_with_elapsed(*result, *store, root, elapsed_ms);
    if (!report) return std::unexpected(fmt::format("failed to generate report json: {}", report.error().to_string()));
    auto valid = report_schema ? report::validate_report_json_against_schema(*report, *report_schema)
                               : report::validate_report_json_against_schema_str(*report, report::builtin_report_schema());
    if (!valid) return std::unexpected(fmt::format("report schema validation failed: {}", valid.error().to_string()));
    if (report_json_path) {
      if (auto w = write_file(*staged.report_json, *report, "report json"); !w) return std::unexpected(w.error());
    }
    if (report_html_path) {
      auto html = report_template ? report::render_report_html(*report, *report_template)
                                  : report::render_report_html_str(*report, report::builtin_report_template());
      if (!html) return std::unexpected(fmt::format("failed to render report html: {}", html.error().to_string()));
      if (auto w = write_file(*staged.report_html, *html, "report html"); !w) return std::unexpected(w.error());
    }
  }

  std::uint64_t persisted = result->stats.file_count;
  closer.store.reset();
  if (auto promoted = staged.promote(finals); !promoted) return std::unexpected(promoted.error());
  std::fputs(fmt::format("Scanned {} files in {}\n", persisted, format_elapsed(elapsed)).c_str(), stderr);

  CliOutcome outcome;
  outcome.value = envelope("scan", true, summary_text, std::nullopt, {}, {{"summary", *output}, {"db", *db}});
  outcome.code = 0;
  return outcome;
}

}  // namespace cli
