// The pack commands' steps: each census command opens an existing graph
// database, keeps the file nodes its pack takes, builds the census and
// writes its JSON where the operator asked; each plan command builds the
// pack's sealed plan from the same nodes (protected ones marked sacred) and
// writes it through the durable writer. The packs (src/packs) hold the
// censuses and planners; the front end parses and prints.
//
// Thread rules: one call per thread; each opens the graph database for its
// duration and writes at most one file.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "flow/pack_files.h"
#include "packs/caches_pack.h"
#include "packs/dj_pack.h"
#include "packs/hardlink_pack.h"
#include "packs/inbox_pack.h"
#include "packs/migration_pack.h"
#include "packs/models_pack.h"
#include "packs/photos_pack.h"
#include "plan/action_plan.h"

namespace flow {

// ---- inbox-census and inbox-plan ----

struct InboxCensusRequest {
  std::string db;
  std::optional<std::string> output;                        // standard output when absent
  std::optional<std::vector<std::filesystem::path>> roots;  // default_inbox_roots when absent
};

// The census and its pretty JSON text, printed when no output was asked for.
using InboxCensusOutcome = PackCensusOutcome<packs::inbox::InboxCensus>;

// Roots are made absolute and resolved through existing symbolic links, as
// the scan records paths, before the census sees them.
std::expected<InboxCensusOutcome, std::string> run_inbox_census(const InboxCensusRequest& request);

struct InboxPlanRequest {
  std::string db;
  std::string destination_root;
  std::string output;
  std::optional<std::vector<std::filesystem::path>> roots;
  std::optional<std::uint64_t> max_actions;
};

std::expected<plan::ActionPlan, std::string> run_inbox_plan(const InboxPlanRequest& request);

// ---- photos-census and photos-plan ----

struct PhotosCensusRequest {
  std::string db;
  std::optional<std::string> output;  // standard output when absent
};

// The census and its pretty JSON text, printed when no output was asked for.
using PhotosCensusOutcome = PackCensusOutcome<packs::photos::PhotosCensus>;

std::expected<PhotosCensusOutcome, std::string> run_photos_census(const PhotosCensusRequest& request);

struct PhotosPlanRequest {
  std::string db;
  std::string destination_root;
  std::string output;
  std::optional<std::uint64_t> max_actions;
};

// Builds, seals and writes the plan; the plan is returned for the summary.
std::expected<plan::ActionPlan, std::string> run_photos_plan(const PhotosPlanRequest& request);

// ---- dj-census and dj-plan ----

struct DjCensusRequest {
  std::string db;
  std::optional<std::string> output;  // standard output when absent
};

// The census and its pretty JSON text, printed when no output was asked for.
using DjCensusOutcome = PackCensusOutcome<packs::dj::DjCensus>;

// Lists the file nodes of an existing database, builds the census and writes
// it to the output when one is given. Errors are the command's failure texts.
std::expected<DjCensusOutcome, std::string> run_dj_census(const DjCensusRequest& request);

struct DjPlanRequest {
  std::string db;
  std::string destination_root;
  std::string output;
  std::optional<std::uint64_t> max_actions;
};

// Builds, seals and writes the plan; the plan is returned for the summary.
std::expected<plan::ActionPlan, std::string> run_dj_plan(const DjPlanRequest& request);

// ---- migration-census and migration-plan ----

struct MigrationCensusRequest {
  std::string db;
  std::optional<std::string> output;  // standard output when absent
};

// The census and its pretty JSON text, printed when no output was asked for.
using MigrationCensusOutcome = PackCensusOutcome<packs::migration::MigrationCensus>;

// Lists the file nodes of an existing database, builds the census and writes
// it to the output when one is given. Errors are the command's failure texts.
std::expected<MigrationCensusOutcome, std::string> run_migration_census(const MigrationCensusRequest& request);

struct MigrationPlanRequest {
  std::string db;
  std::string destination_root;
  std::string output;
  std::optional<std::string> volume_root;  // derived from the destination root when absent
  std::optional<std::uint64_t> max_actions;
};

// Builds, seals and writes the plan; the plan is returned for the summary.
std::expected<plan::ActionPlan, std::string> run_migration_plan(const MigrationPlanRequest& request);

// ---- caches-census and caches-plan ----

struct CachesCensusRequest {
  std::string db;
  std::optional<std::string> output;  // standard output when absent
};

// The census and its pretty JSON text, printed when no output was asked for.
using CachesCensusOutcome = PackCensusOutcome<packs::caches::CachesCensus>;

// Checks that the database exists, lists its file nodes, builds the census
// (a file in or below something protected counted apart, as protected) and
// writes it to the output when one is given. Errors are the command's
// failure texts.
std::expected<CachesCensusOutcome, std::string> run_caches_census(const CachesCensusRequest& request);

struct CachesPlanRequest {
  std::string db;
  std::string quarantine_root;
  std::string output;
  // Confines the plan: no file outside it is planned. When absent, one is
  // derived from the first node and only recorded in the plan.
  std::optional<std::string> volume_root;
  double min_stale_score = packs::caches::kDefaultMinStaleScore;
  std::uint64_t min_allocated = 0;
  std::optional<std::uint64_t> max_actions;
};

// Builds, seals and writes the plan; the plan is returned for the summary.
std::expected<plan::ActionPlan, std::string> run_caches_plan(const CachesPlanRequest& request);

// ---- models-census and models-plan ----

struct ModelsCensusRequest {
  std::string db;
  std::optional<std::string> output;                        // standard output when absent
  std::optional<std::vector<std::filesystem::path>> roots;  // the default roots when absent
  packs::models::PinSet pins;
};

// The census and its pretty JSON text, printed when no output was asked for.
using ModelsCensusOutcome = PackCensusOutcome<packs::models::ModelsCensus>;

// Checks that the database exists, lists its file nodes, builds the census
// and writes it to the output when one is given. Errors are the command's
// failure texts.
std::expected<ModelsCensusOutcome, std::string> run_models_census(const ModelsCensusRequest& request);

struct ModelsPlanRequest {
  std::string db;
  std::string destination_root;
  std::string output;
  std::optional<std::vector<std::filesystem::path>> roots;  // the default roots when absent
  packs::models::PinSet pins;
  bool include_cold = false;
  bool include_dup = false;
};

// Builds the census, plans, writes the plan and returns it for the summary.
std::expected<plan::ActionPlan, std::string> run_models_plan(const ModelsPlanRequest& request);

// ---- hardlink-plan ----

struct HardlinkPlanRequest {
  std::string db;
  std::string output;
  std::optional<std::uint64_t> max_actions;
  bool models = false;  // pair by model identity (default model roots) instead of content hash
};

struct HardlinkPlanOutcome {
  std::vector<packs::hardlink::RefusedGroup> refused;  // reported even when no plan was made
  std::uint64_t already_linked = 0;
  std::optional<plan::ActionPlan> plan;
  std::optional<std::string> acknowledgement;
  std::optional<std::string> error;  // the failure text when no plan was made
};

// Reads the graph, builds and checks the pairs, plans and writes the plan.
// A failure before the check is returned as the error; after it, the outcome
// carries the refused groups together with the error text, so the caller can
// show why nothing was planned.
std::expected<HardlinkPlanOutcome, std::string> run_hardlink_plan(const HardlinkPlanRequest& request);

}  // namespace flow
