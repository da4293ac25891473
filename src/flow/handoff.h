// The packet commands' work below the front end: wrapping a JSON artifact file
// in a federation envelope file (federation-wrap), the hand-off envelope of
// a run directory (compile-handoff), which gathers the run's census (its
// census.json, or one computed from the run's graph database) and names its
// structure packet, and the guard question of ostrel-preflight. The writing
// functions read their inputs, build the envelope and write it through the
// durable writer; the front end only parses and prints.
//
// Thread rules: one call per thread; compile_handoff opens the graph store
// for its duration.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "census/federation.h"

namespace flow {

inline constexpr std::string_view kHandoffSchema = "kvr/compile-handoff/v1";
inline constexpr std::string_view kHandoffSource = "vantrel-dorrik compile-handoff";
inline constexpr std::string_view kHandoffFileName = "compile_handoff_packet.json";

struct WrapFileRequest {
  std::string body_path;    // the JSON artifact, as typed
  std::string output_path;  // the envelope file
  std::string run_id;
  std::string verdict = "ok";
};

// Reads the body strictly (duplicate keys and invalid UTF-8 refused, numbers
// exact), wraps it with the invariants "inv7_receipt", "inv8_sacred" and
// "plan_checksum" and the body path as the one artifact, and writes the
// envelope (only an earlier envelope is replaced). Errors: "read body
// {path}: {}", "parse body {path}: {}", the output guard's refusal, or the
// writer's text.
std::expected<census::federation::FederationEnvelope, std::string> wrap_file(const WrapFileRequest& request);

struct HandoffRequest {
  std::string run_dir;
  std::optional<std::string> output_path;  // default RUN_DIR/compile_handoff_packet.json
  std::string run_id;
};

struct HandoffResult {
  std::string output_path;
  census::federation::FederationEnvelope envelope;
  // With an output path other than the default: the default path when the
  // copy was written there too, else why it was not (a file there that is
  // not an envelope is never replaced).
  std::optional<std::string> default_copy;
  std::optional<std::string> default_copy_error;
};

// The graph database of a run directory: RUN_DIR/graph.vorn when present,
// else the first entry ending in ".vorn" in listing order.
std::optional<std::string> run_graph_db(const std::string& run_dir);

// Builds the hand-off body, wraps it with the verdict "handoff" and the
// invariants "advisory_only" and "no_move_authority", and writes the envelope
// to the output path and, when that is another path, the same envelope to
// the default path as well (see HandoffResult); at either path only an
// earlier envelope is replaced. Errors: "run-dir {dir} cannot be resolved:
// ..." (kit::resolved_place), "run-dir needs census.json or *.vorn: {}", the store's open or listing text, the output guard's refusal, or the
// writer's text.
std::expected<HandoffResult, std::string> compile_handoff(const HandoffRequest& request);

// ostrel-preflight: asks the guard about `repo`, or about the working
// directory when none is given ("." when that cannot be read).
census::federation::OstrelGuardResult guard_preflight(
    std::uint16_t port, const std::optional<std::string>& repo,
    const census::federation::GuardSearch& search = census::federation::guard_search_from_environment());

}  // namespace flow
