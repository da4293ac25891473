// The link to sibling tools. wrap_federation wraps any JSON artifact in a
// federation envelope ("kvr/federation-envelope/v1") that names the run, a
// verdict, the artifacts and invariants it refers to, and carries a BLAKE3
// checksum of the body's canonical compact text (objects in ascending key
// order), so a consumer can tell whether the body was altered.
// ostrel_guard_preflight asks the sibling guard program whether work on a
// repository is allowed; it is advisory, never fails, and reports what it
// could learn in a result record.
//
// Thread rules: wrap_federation and the writers are pure apart from the
// clock; the preflight reads the environment and runs one child process on
// the calling thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kit/json_tree.h"
#include "kit/json_write.h"
#include "kit/time.h"

namespace census::federation {

inline constexpr std::string_view kEnvelopeSchema = "kvr/federation-envelope/v1";
inline constexpr std::string_view kEngine = "vantrel-dorrik";
inline constexpr std::string_view kGuardNotFound = "ostrel binary not found; skip";
inline constexpr std::uint16_t kDefaultGuardPort = 4280;
inline constexpr std::chrono::milliseconds kDefaultGuardTimeLimit{10'000};

struct FederationEnvelope {
  std::string schema_version{kEnvelopeSchema};
  std::string engine{kEngine};
  std::string run_id;
  kit::Timestamp recorded_at{};
  std::string verdict;
  std::vector<std::string> artifact_refs;
  std::vector<std::string> invariant_asserts;
  kit::json::Tree body;       // generic value: every object in ascending key order
  std::string body_checksum;  // BLAKE3 of the body's compact text, lower-case hex
};

FederationEnvelope wrap_federation(std::string run_id, std::string verdict, std::vector<std::string> artifact_refs,
                                   std::vector<std::string> invariant_asserts, kit::json::Tree body);

// The checksum wrap_federation stores for a body.
std::string body_checksum(const kit::json::Tree& body);

std::expected<std::string, kit::json::WriteError> to_pretty_json(const FederationEnvelope& envelope);

struct OstrelGuardResult {
  bool attempted = false;            // the guard was found and a run was attempted
  std::optional<bool> allowed;       // its boolean "allowed" answer, when trustworthy
  std::optional<std::string> raw;    // its standard output, first 4000 characters
  std::optional<std::string> error;  // why there is no answer, or its standard error
};

std::expected<std::string, kit::json::WriteError> to_pretty_json(const OstrelGuardResult& result);

struct GuardSearch {
  std::optional<std::string> ostrel_bin;   // OSTREL_BIN
  std::optional<std::string> search_path;  // PATH
  std::optional<std::string> home;         // HOME
};

// The search inputs from this process's environment.
GuardSearch guard_search_from_environment();

// The guard program: OSTREL_BIN when it is an absolute path to a regular
// file; else "ostrel" in an absolute PATH entry; else "~/.local/bin/ostrel";
// else "/opt/homebrew/bin/ostrel". A relative name is never resolved against
// the working directory.
std::optional<std::string> find_guard_program(const GuardSearch& search);

// Runs "{guard} guard --json --port {port} --repo {repo}" and reads its
// answer. A guard that outlives `time_limit` is killed and reported; a
// non-zero exit status is reported in `error`, and then only a "false"
// answer is kept (a failing guard cannot grant).
OstrelGuardResult ostrel_guard_preflight(std::uint16_t port, const std::string& repo,
                                         const GuardSearch& search = guard_search_from_environment(),
                                         std::chrono::milliseconds time_limit = kDefaultGuardTimeLimit);

}  // namespace census::federation
