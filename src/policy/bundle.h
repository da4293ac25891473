// The policy bundle: one TOML document that names itself, lists the paths
// that must never be touched, and carries thresholds and limits for the
// scan. Loading is all or nothing: a bundle that fails to read, to decode or
// to pass its invariants yields no record, only a PolicyError.
//
// Decoding is strict by type and lenient by key: unknown sections and keys
// are skipped, every known value must have its exact type, and nothing is
// filled in (absent optional sections and keys stay absent).
//
// Thread rules: the loaders keep no state; a loaded BundleConfig is never
// modified and may be read from any number of threads.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "policy/sacred_path.h"

namespace policy {

// [bundle]
struct BundleMeta {
  std::string id;
  std::string name;
  std::string version;
  std::string description;
  std::string engine_compatibility;  // carried, never compared
  std::optional<std::string> parent;  // carried only
};

// [confidence]; exact_duplicate_threshold must be 1.0.
struct ConfidenceConfig {
  double exact_duplicate_threshold = 0;
  double perceptual_duplicate_threshold = 0;
  double semantic_duplicate_threshold = 0;
  double folder_classification_threshold = 0;
  double action_proposal_threshold = 0;
  double review_queue_threshold = 0;
};

// [model]
struct ModelConfig {
  std::uint32_t max_calls_percent = 0;
  std::uint32_t max_calls_absolute = 0;
  std::uint32_t timeout_seconds = 0;
  std::string fallback;
};

// [actions]; default_risk_level is free text.
struct ActionConfig {
  bool allow_delete = false;
  bool require_human_approval = false;
  std::string default_risk_level;
};

// [scanning]
struct ScanningConfig {
  std::uint64_t hash_sample_threshold_bytes = 0;
  std::uint64_t hash_sample_head_bytes = 0;
  std::uint64_t hash_sample_tail_bytes = 0;
  std::uint32_t max_embeddings_per_batch = 0;
  std::uint32_t max_embeddings_per_run = 0;
  std::uint32_t ollama_backpressure_limit = 0;
};

// [candidates], optional: duplicate candidates found by equal size.
struct CandidateConfig {
  std::uint64_t size_candidate_min_bytes = 0;
  std::uint64_t size_candidate_max_group = 0;
  std::optional<std::uint64_t> max_groups_to_hash;
};

// [cold_start], optional.
struct ColdStartConfig {
  bool enable_quick_inventory = false;
  std::uint32_t quick_inventory_depth = 0;
  std::uint64_t metadata_only_threshold_bytes = 0;
};

// [budget], optional; carried only.
struct BudgetConfig {
  std::uint32_t max_model_calls = 0;
  std::uint32_t max_embedding_calls = 0;
  std::uint64_t max_scan_time_seconds = 0;
  bool enforce_hard_cap = false;
  std::string fallback_on_exhaustion;
};

// One loaded policy bundle, its sections in document-format order.
struct BundleConfig {
  BundleMeta bundle;
  ConfidenceConfig confidence;
  ModelConfig model;
  SacredPathConfig sacred_paths;
  ActionConfig actions;
  ScanningConfig scanning;
  std::optional<CandidateConfig> candidates;
  std::optional<ColdStartConfig> cold_start;
  std::optional<BudgetConfig> budget;
};

// Why a bundle did not load.
struct PolicyError {
  enum class Kind { Io, Parse, Validation };
  Kind kind = Kind::Validation;
  // Io: the file's path as passed; Parse: the source label; Validation: empty.
  std::string where;
  // Io: the read failure; Parse: the TOML reader's complete text;
  // Validation: the broken invariant.
  std::string message;
};

// "IO error reading {}: {}", "Parse error in {}: {}" or
// "Invariant violation: {}", paths shown as lossy UTF-8.
std::string to_string(const PolicyError& error);

// The source label under which the compiled-in base bundle is parsed.
inline constexpr std::string_view kEmbeddedBundleLabel = "<embedded bundle>";

// Decodes and checks a bundle document; `source` names it in Parse errors.
std::expected<BundleConfig, PolicyError> parse_bundle(std::string_view text,
                                                      std::string_view source);

// Reads a bundle file (it must be UTF-8) and parses it under its own path.
std::expected<BundleConfig, PolicyError> load_bundle(const std::filesystem::path& path);

}  // namespace policy
