// The offload commands as typed requests: each function takes what the
// operator gave on the command line, reads the plan and the policy bundle,
// checks the acknowledgement, loads this machine's receipt key (which seals
// the journal: copy, verify, evict and rollback need it), runs one offload
// operation and writes its phase receipt, and returns what the command
// prints. Error texts are the
// commands' own (the front end prefixes "{command} failed: ").
//
// Reentrant; each call works on the files its request names.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "exec/offload/offload_phases.h"
#include "exec/offload/offload_plan.h"
#include "exec/offload/offload_simulation.h"

namespace exec::offload {

struct PlanRequest {
  std::string output;
  std::string dest_root;
  std::string source_tier{"tier0-local"};
  std::string dest_tier{"tier2-dest"};
  std::optional<std::string> relative_to;
  std::optional<std::string> sources_file;  // wins over `sources`
  std::optional<std::string> sources;       // comma-separated paths
};

// Sources, destination root and relative-to folder are made absolute, so a
// plan means the same files wherever the later phases run.
std::expected<OffloadPlan, std::string> run_offload_plan(const PlanRequest& request);

struct SimulateRequest {
  std::string plan_path;
  std::optional<std::string> dest_mount;
  std::optional<std::string> bundle;  // none: the base bundle
};

struct SimulateReport {
  OffloadSimulationResult result;
  std::string json;  // pretty, no final line break
};

std::expected<SimulateReport, std::string> run_offload_simulate(const SimulateRequest& request);

struct CopyRequest {
  std::string plan_path;
  std::string journal_path;
  std::string approved_by;
  std::string approval_ack;
  std::optional<std::string> bundle;
};

struct PhaseReceiptOutcome {
  std::string path;
  std::optional<std::string> warning;  // set when the receipt could not be written
};

struct CopyReport {
  OffloadCopyResult result;
  PhaseReceiptOutcome receipt;
};

std::expected<CopyReport, std::string> run_offload_copy(const CopyRequest& request);

struct VerifyRequest {
  std::string journal_path;
  std::optional<std::string> plan_path;  // set: a verify receipt is written
};

struct VerifyReport {
  OffloadVerifyResult result;
  std::string json;  // pretty, no final line break
  std::optional<PhaseReceiptOutcome> receipt;
};

std::expected<VerifyReport, std::string> run_offload_verify(const VerifyRequest& request);

struct EvictRequest {
  std::string plan_path;
  std::string journal_path;
  std::string approved_by;
  std::string approval_ack;
  std::uint64_t verified_count = 0;
  std::optional<std::string> bundle;
};

struct EvictReport {
  std::uint64_t evicted = 0;
  bool already_evicted = false;  // an earlier run evicted every file
  PhaseReceiptOutcome receipt;
};

std::expected<EvictReport, std::string> run_offload_evict(const EvictRequest& request);

struct RollbackReport {
  OffloadRollbackResult result;
  std::string json;  // pretty, no final line break
};

std::expected<RollbackReport, std::string> run_offload_rollback(const std::string& journal_path);

}  // namespace exec::offload
