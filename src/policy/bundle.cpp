/*
 * Turns the text of a TOML policy document into a BundleConfig or a PolicyError. Constant tables
 * pair each key with a function that reads its value and assigns it to one member, and a top table
 * does the same for whole sections by handing them to read_section. load_bundle reads a file,
 * checks its encoding and passes the text to parse_bundle, which parses it, decodes it through the
 * tables and then checks the invariants. The first step that fails returns its error, so a caller
 * gets a config only after every step has passed.
 */
#include "policy/bundle.h"

#include <array>
#include <cerrno>
#include <cmath>
#include <system_error>


#include "policy/toml_read.h"
#include "kit/file_read.h"
#include "kit/text.h"

namespace policy {
namespace {

using toml_read::assign;
using toml_read::DecodeError;
using toml_read::Field;
using toml_read::read_bool;
using toml_read::read_real;
using toml_read::read_text;
using toml_read::read_text_list;
using toml_read::read_u32;
using toml_read::read_u64;
using toml_read::Status;

constexpr std::string_view kEmptyPatterns =
    "Invariant 10: sacred_paths.patterns cannot be empty — would weaken safety";
// Used when the list has entries but pattern_core gives an empty result for each of them. It
// starts with the same words as kEmptyPatterns, so only the ending tells the two cases apart.
constexpr std::string_view kNoCorePatterns =
    "Invariant 10: sacred_paths.patterns cannot be empty — would weaken safety (every pattern "
    "reduces to an empty core)";
constexpr std::string_view kThreshold = "exact_duplicate_threshold must be 1.0 (binary match)";
// Reported as an Io error, because load_bundle finds it before the TOML parser sees the text.
constexpr std::string_view kNotUtf8 = "stream did not contain valid UTF-8";

// Exact-duplicate matches are binary: only 1.0, within one machine epsilon.
constexpr double kThresholdTolerance = 2.220446049250313e-16;

// The flag after the key is false just where the member is a std::optional, as with parent here;
// making a key optional means changing both together.
const std::array<Field<BundleMeta>, 6> kBundleMetaFields{{
    {"id", true, [](const toml::node& v, BundleMeta& r) { return assign(r.id, read_text(v)); }},
    {"name", true, [](const toml::node& v, BundleMeta& r) { return assign(r.name, read_text(v)); }},
    {"version", true,
     [](const toml::node& v, BundleMeta& r) { return assign(r.version, read_text(v)); }},
    {"description", true,
     [](const toml::node& v, BundleMeta& r) { return assign(r.description, read_text(v)); }},
    {"engine_compatibility", true,
     [](const toml::node& v, BundleMeta& r) {
       return assign(r.engine_compatibility, read_text(v));
     }},
    {"parent", false,
     [](const toml::node& v, BundleMeta& r) { return assign(r.parent, read_text(v)); }},
}};

// All six values are read as real numbers, but only exact_duplicate_threshold is compared with
// anything afterwards, in check_invariants.
const std::array<Field<ConfidenceConfig>, 6> kConfidenceFields{{
    {"exact_duplicate_threshold", true,
     [](const toml::node& v, ConfidenceConfig& r) {
       return assign(r.exact_duplicate_threshold, read_real(v));
     }},
    {"perceptual_duplicate_threshold", true,
     [](const toml::node& v, ConfidenceConfig& r) {
       return assign(r.perceptual_duplicate_threshold, read_real(v));
     }},
    {"semantic_duplicate_threshold", true,
     [](const toml::node& v, ConfidenceConfig& r) {
       return assign(r.semantic_duplicate_threshold, read_real(v));
     }},
    {"folder_classification_threshold", true,
     [](const toml::node& v, ConfidenceConfig& r) {
       return assign(r.folder_classification_threshold, read_real(v));
     }},
    {"action_proposal_threshold", true,
     [](const toml::node& v, ConfidenceConfig& r) {
       return assign(r.action_proposal_threshold, read_real(v));
     }},
    {"review_queue_threshold", true,
     [](const toml::node& v, ConfidenceConfig& r) {
       return assign(r.review_queue_threshold, read_real(v));
     }},
}};

const std::array<Field<ModelConfig>, 4> kModelFields{{
    {"max_calls_percent", true,
     [](const toml::node& v, ModelConfig& r) { return assign(r.max_calls_percent, read_u32(v)); }},
    {"max_calls_absolute", true,
     [](const toml::node& v, ModelConfig& r) {
       return assign(r.max_calls_absolute, read_u32(v));
     }},
    {"timeout_seconds", true,
     [](const toml::node& v, ModelConfig& r) { return assign(r.timeout_seconds, read_u32(v)); }},
    {"fallback", true,
     [](const toml::node& v, ModelConfig& r) { return assign(r.fallback, read_text(v)); }},
}};

// Of these three lists, check_invariants looks only at patterns; the two extension lists are kept
// as decoded.
const std::array<Field<SacredPathConfig>, 3> kSacredPathFields{{
    {"patterns", true,
     [](const toml::node& v, SacredPathConfig& r) {
       return assign(r.patterns, read_text_list(v));
     }},
    {"database_extensions", true,
     [](const toml::node& v, SacredPathConfig& r) {
       return assign(r.database_extensions, read_text_list(v));
     }},
    {"app_bundle_extensions", true,
     [](const toml::node& v, SacredPathConfig& r) {
       return assign(r.app_bundle_extensions, read_text_list(v));
     }},
}};

const std::array<Field<ActionConfig>, 3> kActionFields{{
    {"allow_delete", true,
     [](const toml::node& v, ActionConfig& r) { return assign(r.allow_delete, read_bool(v)); }},
    {"require_human_approval", true,
     [](const toml::node& v, ActionConfig& r) {
       return assign(r.require_human_approval, read_bool(v));
     }},
    {"default_risk_level", true,
     [](const toml::node& v, ActionConfig& r) {
       return assign(r.default_risk_level, read_text(v));
     }},
}};

// Byte sizes go through read_u64 and counts through read_u32, matching the widths of the members
// in ScanningConfig. A member that changes width needs its reader changed too.
const std::array<Field<ScanningConfig>, 6> kScanningFields{{
    {"hash_sample_threshold_bytes", true,
     [](const toml::node& v, ScanningConfig& r) {
       return assign(r.hash_sample_threshold_bytes, read_u64(v));
     }},
    {"hash_sample_head_bytes", true,
     [](const toml::node& v, ScanningConfig& r) {
       return assign(r.hash_sample_head_bytes, read_u64(v));
     }},
    {"hash_sample_tail_bytes", true,
     [](const toml::node& v, ScanningConfig& r) {
       return assign(r.hash_sample_tail_bytes, read_u64(v));
     }},
    {"max_embeddings_per_batch", true,
     [](const toml::node& v, ScanningConfig& r) {
       return assign(r.max_embeddings_per_batch, read_u32(v));
     }},
    {"max_embeddings_per_run", true,
     [](const toml::node& v, ScanningConfig& r) {
       return assign(r.max_embeddings_per_run, read_u32(v));
     }},
    {"ollama_backpressure_limit", true,
     [](const toml::node& v, ScanningConfig& r) {
       return assign(r.ollama_backpressure_limit, read_u32(v));
     }},
}};

const std::array<Field<CandidateConfig>, 3> kCandidateFields{{
    {"size_candidate_min_bytes", true,
     [](const toml::node& v, CandidateConfig& r) {
       return assign(r.size_candidate_min_bytes, read_u64(v));
     }},
    {"size_candidate_max_group", true,
     [](const toml::node& v, CandidateConfig& r) {
       return assign(r.size_candidate_max_group, read_u64(v, "usize"));
     }},
    {"max_groups_to_hash", false,
     [](const toml::node& v, CandidateConfig& r) {
       // Without the key this function has nothing to assign and the member stays empty, which is
       // distinct from a limit of 0.
       return assign(r.max_groups_to_hash, read_u64(v, "usize"));
     }},
}};

const std::array<Field<ColdStartConfig>, 3> kColdStartFields{{
    {"enable_quick_inventory", true,
     [](const toml::node& v, ColdStartConfig& r) {
       return assign(r.enable_quick_inventory, read_bool(v));
     }},
    {"quick_inventory_depth", true,
     [](const toml::node& v, ColdStartConfig& r) {
       return assign(r.quick_inventory_depth, read_u32(v));
     }},
    {"metadata_only_threshold_bytes", true,
     [](const toml::node& v, ColdStartConfig& r) {
       return assign(r.metadata_only_threshold_bytes, read_u64(v));
     }},
}};

const std::array<Field<BudgetConfig>, 5> kBudgetFields{{
    {"max_model_calls", true,
     [](const toml::node& v, BudgetConfig& r) { return assign(r.max_model_calls, read_u32(v)); }},
    {"max_embedding_calls", true,
     [](const toml::node& v, BudgetConfig& r) {
       return assign(r.max_embedding_calls, read_u32(v));
     }},
    {"max_scan_time_seconds", true,
     [](const toml::node& v, BudgetConfig& r) {
       return assign(r.max_scan_time_seconds, read_u64(v));
     }},
    {"enforce_hard_cap", true,
     [](const toml::node& v, BudgetConfig& r) { return assign(r.enforce_hard_cap, read_bool(v)); }},
    {"fallback_on_exhaustion", true,
     [](const toml::node& v, BudgetConfig& r) {
       return assign(r.fallback_on_exhaustion, read_text(v));
     }},
}};

// Reads one section into `target`, which an optional section creates.
template <class Record, std::size_t N>
Status read_section(const toml::node& value, const std::array<Field<Record>, N>& fields,
                    std::string_view name, Record& target) {
  // The span drops the length N from the type, so tables of three to six fields all go through the
  // same call. It is spelled out because template deduction does not convert an array to a span.
  return toml_read::read_record(value, std::span<const Field<Record>>(fields), name, target);
}

// The overload for optional sections. Record is deduced from both the table and the target, so a
// plain member fits only the overload above and a std::optional member fits only this one; the
// lambdas in kBundleSections need not say which they want.
template <class Record, std::size_t N>
Status read_section(const toml::node& value, const std::array<Field<Record>, N>& fields,
                    std::string_view name, std::optional<Record>& target) {
  Record record;
  // Calls the plain overload, since record is not an optional. Decoding into a local means that a
  // section failing halfway leaves target as it was, never holding a half-filled record.
  if (Status s = read_section(value, fields, name, record); !s) return s;
  target = std::move(record);
  return {};
}

// Has the same shape as the key tables, one level up: each entry's value is a whole section and
// its function decodes that section with its own table. For [candidates], the entry calls
// read_section with kCandidateFields, which creates r.candidates only once the section has
// decoded. It has to stay below the tables and read_section, because its functions name them.
const std::array<Field<BundleConfig>, 9> kBundleSections{{
    {"bundle", true,
     [](const toml::node& v, BundleConfig& r) {
       return read_section(v, kBundleMetaFields, "struct BundleMeta", r.bundle);
     }},
    {"confidence", true,
     [](const toml::node& v, BundleConfig& r) {
       return read_section(v, kConfidenceFields, "struct ConfidenceConfig", r.confidence);
     }},
    {"model", true,
     [](const toml::node& v, BundleConfig& r) {
       return read_section(v, kModelFields, "struct ModelConfig", r.model);
     }},
    {"sacred_paths", true,
     [](const toml::node& v, BundleConfig& r) {
       return read_section(v, kSacredPathFields, "struct SacredPathConfig", r.sacred_paths);
     }},
    {"actions", true,
     [](const toml::node& v, BundleConfig& r) {
       return read_section(v, kActionFields, "struct ActionConfig", r.actions);
     }},
    {"scanning", true,
     [](const toml::node& v, BundleConfig& r) {
       return read_section(v, kScanningFields, "struct ScanningConfig", r.scanning);
     }},
    {"candidates", false,
     [](const toml::node& v, BundleConfig& r) {
       return read_section(v, kCandidateFields, "struct CandidateConfig", r.candidates);
     }},
    {"cold_start", false,
     [](const toml::node& v, BundleConfig& r) {
       return read_section(v, kColdStartFields, "struct ColdStartConfig", r.cold_start);
     }},
    {"budget", false,
     [](const toml::node& v, BundleConfig& r) {
       return read_section(v, kBudgetFields, "struct BudgetConfig", r.budget);
     }},
}};

PolicyError validation(std::string_view message) {
  return PolicyError{PolicyError::Kind::Validation, "", std::string(message)};
}

// Tells whether no pattern protects anything; one pattern with a non-empty core is enough for
// false. An empty list also gives true, so check_invariants tests for that first in order to
// report the more exact message.
bool all_cores_empty(const std::vector<std::string>& patterns) {
  for (const std::string& pattern : patterns) {
    if (!pattern_core(pattern).empty()) return false;
  }
  return true;
}

// The two invariants, in this order; a bundle that breaks both reports the
// pattern invariant.
std::optional<PolicyError> check_invariants(const BundleConfig& config) {
  const std::vector<std::string>& patterns = config.sacred_paths.patterns;
  if (patterns.empty()) return validation(kEmptyPatterns);
  // A list whose every pattern protects nothing looks configured but is
  // as weak as an empty one.
  if (all_cores_empty(patterns)) return validation(kNoCorePatterns);
  double threshold = config.confidence.exact_duplicate_threshold;
  // Written as a negated "within tolerance" so that NaN is refused: every comparison with NaN is
  // false, and the negation turns that into an error, whereas a plain "greater than" test would
  // let it pass. For example, 0.999 is off by 0.001 and fails, while the next double above 1.0 is
  // off by exactly the tolerance and passes.
  if (!(std::fabs(threshold - 1.0) <= kThresholdTolerance)) return validation(kThreshold);
  return std::nullopt;
}

// Keeps the path's native bytes unchanged; they are made printable only in to_string.
PolicyError io_error(const std::filesystem::path& path, std::string message) {
  return PolicyError{PolicyError::Kind::Io, path.native(), std::move(message)};
}

}  // namespace

// The path or label may hold bytes that are not UTF-8, so it goes through utf8_lossy before it
// joins the message. Validation errors carry no location and leave the switch for the shared last
// return, which also gives the function a result on every path.
std::string to_string(const PolicyError& error) {
  switch (error.kind) {
    case PolicyError::Kind::Io:
      return "IO error reading " + kit::utf8_lossy(error.where) + ": " + error.message;
    case PolicyError::Kind::Parse:
      return "Parse error in " + kit::utf8_lossy(error.where) + ": " + error.message;
    case PolicyError::Kind::Validation:
      break;
  }
  return "Invariant violation: " + error.message;
}

// Works on text alone and touches no file, so a document held in memory gets the same checks as
// one from disk. Its failures are Parse errors labelled with source, except for broken invariants,
// which carry no label.
std::expected<BundleConfig, PolicyError> parse_bundle(std::string_view text,
                                                      std::string_view source) {
  auto parse_failure = [&](std::string message) {
    return std::unexpected(PolicyError{PolicyError::Kind::Parse, std::string(source),
                                       std::move(message)});
  };
  auto document = toml_read::parse_document(text);
  if (!document) return parse_failure(std::move(document.error()));
  BundleConfig config;
  Status decoded = toml_read::read_table(*document, std::span<const Field<BundleConfig>>(kBundleSections),
                                         config, nullptr);
  // The error is rendered against the same text that was parsed, so text must stay alive until
  // this point.
  if (!decoded) return parse_failure(toml_read::render(text, decoded.error()));
  // Runs last because it needs the decoded values. A document with both a value of the wrong type
  // and an empty pattern list therefore reports the Parse error, not the invariant.
  if (auto broken = check_invariants(config)) return std::unexpected(std::move(*broken));
  return config;
}

std::expected<BundleConfig, PolicyError> load_bundle(const std::filesystem::path& path) {
  auto text = kit::read_file(path.native());
  // The reader's errno value becomes the system's own wording, such as "No such file or directory"
  // for ENOENT.
  if (!text) return std::unexpected(io_error(path, std::generic_category().message(text.error().error_number)));
  if (!kit::is_valid_utf8(*text)) return std::unexpected(io_error(path, std::string(kNotUtf8)));
  // The path doubles as the source label, so Parse errors name the file just as Io errors do.
  return parse_bundle(*text, path.native());
}

}  // namespace policy
