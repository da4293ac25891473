// What the pack commands share around the packs' censuses and planners:
// reading the file nodes of an existing graph database and writing a plan or
// census file through the durable writer. Called from a command's main
// thread.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "graph/records.h"
#include "graph/store.h"
#include "kit/hold_mark.h"
#include "kit/output_guard.h"
#include "kit/try.h"
#include "plan/action_plan.h"
#include "policy/protected_paths.h"

namespace flow {

// The file nodes of the database at `db` handed chunk by chunk to `visit`
// (graph::GraphStore::visit_file_nodes), in listing order, never all held at
// once. A path where nothing exists is refused with "graph db does not
// exist: {db}" and never created; an open failure is the opener's text; a
// listing failure is "list file nodes: {}". The store is released before
// returning. Returns the volume id of the first node, "unknown" when there
// is none (what plan_volume_id gives for the whole list).
std::expected<std::string, std::string> visit_file_nodes(const std::string& db, const graph::FileNodeVisitor& visit);

// The directory nodes of the database at `db` (the folders project
// detection found). Failures as visit_file_nodes, a listing failure as
// "list directory nodes: {}".
std::expected<std::vector<graph::DirectoryNode>, std::string> read_dir_nodes(const std::string& db);

// The nodes of the database at `db` that `keep` accepts, in listing order,
// read chunk by chunk so that only those are ever held, and the path and
// volume id of the first node of all (none and "unknown" when there is
// none). Failures as visit_file_nodes.
struct KeptNodes {
  std::vector<graph::FileNode> nodes;
  std::optional<std::filesystem::path> first_path;
  std::string volume_id = "unknown";
};
std::expected<KeptNodes, std::string> read_file_nodes_where(const std::string& db,
                                                            const std::function<bool(const graph::FileNode&)>& keep);

// visit_file_nodes for a planner: in each chunk every node lying in or below
// something protected (a sacred path, an application bundle, a Git tree) is
// marked sacred before `visit` sees it, so the planner leaves it alone.
std::expected<std::string, std::string> visit_plan_nodes(const std::string& db, const graph::FileNodeVisitor& visit);

// read_file_nodes_where for a planner: each node is marked as
// visit_plan_nodes marks it before `keep` sees it.
std::expected<KeptNodes, std::string> read_plan_nodes_where(const std::string& db,
                                                            const std::function<bool(const graph::FileNode&)>& keep);
// The same nodes for a `takes` that reads nothing the marking sets (the
// sacred flag and its provenance): only the nodes it takes are marked, after
// it, so the folders of the nodes left are never judged.
std::expected<KeptNodes, std::string> read_plan_nodes_taken(const std::string& db,
                                                            const std::function<bool(const graph::FileNode&)>& takes);

// Writes the text to `path` atomically, creating missing parent folders,
// once the path passes the output guard for `kind`; the guard's refusal or
// "write {path}: {system error}" on failure.
std::expected<void, std::string> write_pack_output(const std::string& path, std::string_view text,
                                                   kit::OutputKind kind);

// A census's JSON text (or the serialiser's message), written as above to
// `output` when one is named; the writer's message when that fails.
std::expected<std::string, std::string> census_output(std::expected<std::string, std::string> text,
                                                      const std::optional<std::string>& output, kit::OutputKind kind);

// Serialises the plan as its pretty file text and writes it as above.
std::expected<void, std::string> write_plan(const std::string& path, const plan::ActionPlan& plan);

// The protected-destination gate (policy::protected_destination) and the
// held one beside it (policy::held_destination) of every planner that takes
// a destination root, with the built-in bundle's protection: the root (also
// judged as opened, its deepest folder that exists:
// policy::protected_destination_opened; `own`: it is the run's own folder of
// that kind, a quarantine, which earlier quarantine runs may hold), then,
// given a plan, every target it names (a quarantine plan's targets may lie
// in its own quarantine, exec::executor::quarantine_root_of). A plan its
// own simulation would block is never written. Error: the gate's refusal,
// naming the destination and the folder that protects or holds it.
std::expected<void, std::string> check_destination(std::string_view destination_root,
                                                    const plan::ActionPlan* plan = nullptr,
                                                    std::optional<kit::HoldKind> own = std::nullopt);
// The same with protection the caller prepared.
std::expected<void, std::string> check_destination(policy::ProtectedPaths& protection,
                                                    std::string_view destination_root, const plan::ActionPlan* plan,
                                                    std::optional<kit::HoldKind> own = std::nullopt);

// "{option} {value} is not a folder" when something other than a folder
// (a link followed) stands at `value`; nothing when it is a folder or absent.
// What packs::resolve_folder_option refuses is refused first in its words
// (a path the system cannot resolve: "{option} {value} cannot be resolved:
// ...").
std::expected<void, std::string> check_not_a_file(std::string_view option, const std::string& value);

// A folder option naming where a command writes or plans writes (a
// quarantine, an offload tier, a receipt folder), checked before anything
// is read or written: check_not_a_file's refusals, else "{option}: "
// and the gate's refusal (check_destination, the built-in bundle's
// protection, or `protection` when given) when it is, or leads into,
// something protected.
std::expected<void, std::string> check_destination_folder(std::string_view option, const std::string& value,
                                                          policy::ProtectedPaths* protection = nullptr);
// The same for a quarantine folder option (plan --quarantine, caches-plan
// --quarantine-root): the gates with the folder as the run's own
// quarantine, then "{option}: " and policy::quarantine_folder_refusal's text
// for a folder that holds files that are not the program's, is the home
// folder or lies in the program's configuration folder.
std::expected<void, std::string> check_quarantine_folder(std::string_view option, const std::string& value);

// A plan command's last step: the planner's failure as its display text
// (the command line names the command before it); else the plan written as
// write_plan does and handed back for the summary.
std::expected<plan::ActionPlan, std::string> write_made_plan(std::expected<plan::ActionPlan, plan::PlanError> made,
                                                             const std::string& output);
// The same for a planner with a destination root: the made plan passes
// check_destination before it is written.
std::expected<plan::ActionPlan, std::string> write_made_plan(std::expected<plan::ActionPlan, plan::PlanError> made,
                                                             const std::string& output,
                                                             std::string_view destination_root);

// What a census command gives back: the census, and its pretty JSON text,
// printed when no output was asked for.
template <class Census>
struct PackCensusOutcome {
  Census census;
  std::string json;
};

// A census command's last step: the census's text (or the serialiser's
// message) written to `output` when one is named, as census_output does.
template <class Census>
std::expected<PackCensusOutcome<Census>, std::string> census_outcome(Census census,
                                                                     std::expected<std::string, std::string> text,
                                                                     const std::optional<std::string>& output,
                                                                     kit::OutputKind kind) {
  VD_TRY_ASSIGN(auto json, census_output(std::move(text), output, kind));
  return PackCensusOutcome<Census>{std::move(census), std::move(json)};
}

}  // namespace flow
