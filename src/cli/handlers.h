// The command handlers. Each takes the arguments after its command word and
// prints its own results. A plain handler returns nothing or an error text,
// which the dispatcher prints after the command's failure prefix; a
// scriptable handler (scan, suggest, structure-plan, execute) returns a
// CliOutcome or an error text for dispatch_scriptable.
//
// Every command's handler is declared here; a command group defines its
// handlers in src/cli/<group>_commands.cpp, and the command table
// (command_table.cpp) names each one.
#pragma once

#include "cli/arguments.h"
#include "cli/contract.h"
#include "cli/options.h"

#include <expected>
#include <string>
#include <string_view>

namespace cli {

using CommandResult = std::expected<void, std::string>;
using CommandHandler = CommandResult (*)(const Args& args);
using ScriptableHandler = ScriptableResult (*)(const Args& args);

// Scriptable commands.
ScriptableResult handle_scan(const Args& args);
ScriptableResult handle_suggest(const Args& args);
ScriptableResult handle_structure_plan(const Args& args);
ScriptableResult handle_execute(const Args& args);

// simulate: its failure status comes from classify.
CommandResult handle_simulate(const Args& args);

// Plain commands.
CommandResult handle_plan(const Args& args);
CommandResult handle_once(const Args& args);
CommandResult handle_purge(const Args& args);
CommandResult handle_review(const Args& args);
CommandResult handle_census(const Args& args);
CommandResult handle_census_delta(const Args& args);
CommandResult handle_styles(const Args& args);  // also list-styles
CommandResult handle_style_draft(const Args& args);
CommandResult handle_style_export(const Args& args);
CommandResult handle_rollback(const Args& args);
CommandResult handle_plan_filter(const Args& args);
CommandResult handle_stale_report(const Args& args);
CommandResult handle_locality_census(const Args& args);
CommandResult handle_dj_census(const Args& args);
CommandResult handle_dj_plan(const Args& args);
CommandResult handle_inbox_census(const Args& args);
CommandResult handle_inbox_plan(const Args& args);
CommandResult handle_models_census(const Args& args);
CommandResult handle_models_plan(const Args& args);
CommandResult handle_caches_census(const Args& args);
CommandResult handle_caches_plan(const Args& args);
CommandResult handle_photos_census(const Args& args);
CommandResult handle_photos_plan(const Args& args);
CommandResult handle_migration_census(const Args& args);
CommandResult handle_migration_plan(const Args& args);
CommandResult handle_hardlink_plan(const Args& args);
CommandResult handle_offload_plan(const Args& args);
CommandResult handle_offload_simulate(const Args& args);
CommandResult handle_offload_copy(const Args& args);
CommandResult handle_offload_verify(const Args& args);
CommandResult handle_offload_evict(const Args& args);
CommandResult handle_offload_rollback(const Args& args);
CommandResult handle_offload_rsync(const Args& args);
CommandResult handle_ostrel_preflight(const Args& args);
CommandResult handle_federation_wrap(const Args& args);
CommandResult handle_compile_handoff_cmd(const Args& args);
CommandResult handle_verify_receipts(const Args& args);
CommandResult handle_transcript_status(const Args& args);  // cannot fail
CommandResult handle_transcript_sidecar_path(const Args& args);
CommandResult handle_transcript_run(const Args& args);
CommandResult handle_transcript_search(const Args& args);
CommandResult handle_edit_proxy_path(const Args& args);
CommandResult handle_edit_bin_xml(const Args& args);
CommandResult handle_watch(const Args& args);
CommandResult handle_route(const Args& args);
CommandResult handle_generate_signing_key(const Args& args);

}  // namespace cli
