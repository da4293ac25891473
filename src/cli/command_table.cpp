/*
 * Maps each command word typed on the command line to the row that says how to run it and how its
 * failure is reported. The rows sit in one constant array built at compile time, so nothing has to
 * be set up before a lookup and nothing changes afterwards. Both functions read that same array:
 * one finds a single row by its word, the other hands out the whole array for walking. In each row
 * exactly one of the two handler slots is filled: the last one for a kScriptable row, the one
 * before it for every other rule, so the rule must be consulted before a handler is called.
 */
#include "cli/command_table.h"

namespace cli {

namespace {

// One line per command word: word, the word its failure line names, the
// failure rule, then the handler (plain and simulate rules) or the
// scriptable handler. A new command's handler is declared in handlers.h
// and defined in src/cli/<group>_commands.cpp, e.g. handle_plan in
// plan_commands.cpp. list-styles shares the handler and the failure line of
// styles. transcript-status has no failing path.
constexpr Command kCommands[] = {
    {"scan", "scan", FailureRule::kScriptable, nullptr, handle_scan},
    {"plan", "plan", FailureRule::kPlain, handle_plan, nullptr},
    {"once", "once", FailureRule::kOnce, handle_once, nullptr},
    {"watch", "watch", FailureRule::kPlain, handle_watch, nullptr},
    {"route", "route", FailureRule::kOnce, handle_route, nullptr},
    {"purge", "purge", FailureRule::kPartial, handle_purge, nullptr},
    {"review", "review", FailureRule::kPlain, handle_review, nullptr},
    {"census", "census", FailureRule::kPlain, handle_census, nullptr},
    {"styles", "styles", FailureRule::kPlain, handle_styles, nullptr},
    {"list-styles", "styles", FailureRule::kPlain, handle_styles, nullptr},
    {"execute", "execute", FailureRule::kScriptable, nullptr, handle_execute},
    {"dj-plan", "dj-plan", FailureRule::kPlain, handle_dj_plan, nullptr},
    {"suggest", "suggest", FailureRule::kScriptable, nullptr, handle_suggest},
    {"simulate", "simulate", FailureRule::kSimulate, handle_simulate, nullptr},
    {"rollback", "rollback", FailureRule::kOnce, handle_rollback, nullptr},
    {"dj-census", "dj-census", FailureRule::kPlain, handle_dj_census, nullptr},
    {"inbox-plan", "inbox-plan", FailureRule::kPlain, handle_inbox_plan, nullptr},
    {"plan-filter", "plan-filter", FailureRule::kPlain, handle_plan_filter, nullptr},
    {"models-plan", "models-plan", FailureRule::kPlain, handle_models_plan, nullptr},
    {"caches-plan", "caches-plan", FailureRule::kPlain, handle_caches_plan, nullptr},
    {"photos-plan", "photos-plan", FailureRule::kPlain, handle_photos_plan, nullptr},
    {"style-draft", "style-draft", FailureRule::kPlain, handle_style_draft, nullptr},
    {"stale-report", "stale-report", FailureRule::kPlain, handle_stale_report, nullptr},
    {"inbox-census", "inbox-census", FailureRule::kPlain, handle_inbox_census, nullptr},
    {"offload-plan", "offload-plan", FailureRule::kPlain, handle_offload_plan, nullptr},
    {"offload-copy", "offload-copy", FailureRule::kPlain, handle_offload_copy, nullptr},
    {"census-delta", "census-delta", FailureRule::kPlain, handle_census_delta, nullptr},
    {"style-export", "style-export", FailureRule::kPlain, handle_style_export, nullptr},
    {"edit-bin-xml", "edit-bin-xml", FailureRule::kPlain, handle_edit_bin_xml, nullptr},
    {"models-census", "models-census", FailureRule::kPlain, handle_models_census, nullptr},
    {"caches-census", "caches-census", FailureRule::kPlain, handle_caches_census, nullptr},
    {"offload-evict", "offload-evict", FailureRule::kPlain, handle_offload_evict, nullptr},
    {"offload-rsync", "offload-rsync", FailureRule::kPlain, handle_offload_rsync, nullptr},
    {"hardlink-plan", "hardlink-plan", FailureRule::kPlain, handle_hardlink_plan, nullptr},
    {"photos-census", "photos-census", FailureRule::kPlain, handle_photos_census, nullptr},
    {"structure-plan", "structure-plan", FailureRule::kScriptable, nullptr, handle_structure_plan},
    {"offload-verify", "offload-verify", FailureRule::kPlain, handle_offload_verify, nullptr},
    {"migration-plan", "migration-plan", FailureRule::kPlain, handle_migration_plan, nullptr},
    {"transcript-run", "transcript-run", FailureRule::kPlain, handle_transcript_run, nullptr},
    {"locality-census", "locality-census", FailureRule::kPlain, handle_locality_census, nullptr},
    {"ostrel-preflight", "ostrel-preflight", FailureRule::kPlain, handle_ostrel_preflight, nullptr},
    {"federation-wrap", "federation-wrap", FailureRule::kPlain, handle_federation_wrap, nullptr},
    {"compile-handoff", "compile-handoff", FailureRule::kPlain, handle_compile_handoff_cmd, nullptr},
    {"verify-receipts", "verify-receipts", FailureRule::kPlain, handle_verify_receipts, nullptr},
    {"edit-proxy-path", "edit-proxy-path", FailureRule::kPlain, handle_edit_proxy_path, nullptr},
    {"offload-simulate", "offload-simulate", FailureRule::kPlain, handle_offload_simulate, nullptr},
    {"offload-rollback", "offload-rollback", FailureRule::kPlain, handle_offload_rollback, nullptr},
    {"migration-census", "migration-census", FailureRule::kPlain, handle_migration_census, nullptr},
    {"transcript-status", "transcript-status", FailureRule::kPlain, handle_transcript_status, nullptr},
    {"transcript-search", "transcript-search", FailureRule::kPlain, handle_transcript_search, nullptr},
    {"generate-signing-key", "generate-signing-key", FailureRule::kPlain, handle_generate_signing_key, nullptr},
    {"transcript-sidecar-path", "transcript-sidecar-path", FailureRule::kPlain, handle_transcript_sidecar_path, nullptr},
};

}  // namespace

// The pointer returned refers to the row inside the table, so it stays valid for the whole run and
// must not be freed. The word is compared whole and with case: "plan" finds its own row and not
// "plan-filter", while "Plan" or "pla" finds none.
const Command* find_command(std::string_view word) {
  // Bound by reference because the address of the element is returned; a copy here would leave the
  // caller with a pointer to a local that is gone. The scan goes from the top, so if a word were
  // entered twice, the later row could not be reached.
  for (const Command& command : kCommands) {
    // Only the first column is matched, not the word for the failure line: "list-styles" yields
    // its own row, whose second column reads "styles", and "styles" yields the row above it.
    if (command.word == word) return &command;
  }
  // An unknown word, the empty one included, ends here, so the result has to be tested for null
  // before it is used.
  return nullptr;
}

// A view of the array and not a copy: its length follows the number of rows, its order is theirs,
// and it stays valid for the whole run. An alias such as "list-styles" appears as an entry of its
// own.
std::span<const Command> command_table() { return kCommands; }

}  // namespace cli
