/*
 * Keeps the help of the program's commands as constant records and renders them as plain text or
 * as a Markdown manual. Option and positional arrays come first; each row of one command table
 * points at the arrays that belong to it and adds usage, summary, exit codes, writes and an
 * example. Lookups by command word and option name hand out pointers into these records. The
 * terminal text folds its prose to a fixed width, while the manual leaves prose unfolded and
 * guards its option tables against bars. Nothing here changes after compilation, so the functions
 * can be called in any order.
 */
#include "cli/command_help.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>

namespace cli {
namespace {

using O = OptionHelp;

// Shared by the commands that tell success from failure and no more. A command with further codes,
// such as 2 for a failed scan or 4 for a partial run, must spell out its own text in its row,
// because this one would hide them.
constexpr std::string_view kPlainExit = "0 success; 1 failure (the failure line on standard error names the reason).";
// Stands in the writes member of commands that leave no file behind. The renderer puts a label in
// front, so the reader sees "Writes: Nothing; it prints its result."; keep it a phrase that reads
// well after that label.
constexpr std::string_view kNoFiles = "Nothing; it prints its result.";

// The fixed texts that refuse an empty value where callers match the
// command's own words (OptionHelp::empty_refusal).
constexpr std::string_view kNoApprover = "approved_by is required";  // the approval's own refusal
// Used by the --preset records of both scan and once, so the two commands refuse an empty preset
// in the same words.
constexpr std::string_view kNoPreset = "--preset requires a non-empty name";
// The gap between the colon and the full stop is where the refused value would stand, and here
// that value is empty. The text names --pipeline-stage also when the user typed --stage or
// --stage-profile, since all three records carry it.
constexpr std::string_view kNoPipelineStage = "unknown --pipeline-stage: . Use full, scan, report, or project";

// Options shared by the structure commands.
#define VD_STRUCTURE_OPTIONS                                                                                   \
  O{"--structure-style", "media-archive|flat-type|greek-gods",                                                 \
    "built-in structure style to plan into (empty: the default)", "media-archive"},                            \
      O{"--structure-template", "<PATH>", "a structure-template TOML (wins over --structure-style)", "",       \
        ValueKind::kPath},                                                                                     \
      O{"--structure-prompt", "\"…\"", "a request in words that adjusts the chosen style", ""}

// Most rows are positional and give name, value, meaning, default text and kind in that order. A
// row that also needs an empty refusal or an alias uses designated initializers, so members it
// leaves out keep their defaults; C++ wants the designators in declaration order and does not
// allow both styles within one pair of braces. --stage-profile and --stage need full records of
// their own because find_option compares names and does not look at same_as. An empty value
// string, as for --fresh, marks a switch that takes no value.
constexpr O kScan[] = {
    {"--output", "<SUMMARY_PATH>", "the Markdown summary to write", "required", ValueKind::kPath},
    {"--db", "<GRAPH_DB>", "the graph database to build (a new one each scan)", "required", ValueKind::kPath},
    {"--mode", "quick|metadata|full",
     "how far to look: quick walks only the first three levels below TARGET_ROOT and hashes only files of "
     "matching size, to confirm them as duplicates; metadata walks every folder and hashes the same candidates; "
     "full hashes every file and finds every duplicate group and cluster",
     "quick", ValueKind::kChoice},
    {"--stats", "<RUN_STATS_PATH>", "write the run's statistics as JSON", "", ValueKind::kPath},
    {"--report-json", "<REPORT_JSON_PATH>", "write the schema-checked JSON report", "", ValueKind::kPath},
    {"--report-html", "<REPORT_HTML_PATH>", "write the HTML report", "", ValueKind::kPath},
    {"--fresh", "", "say the scan starts fresh (every scan builds a new database)", "off"},
    {.name = "--pipeline-stage",
     .value = "full|scan|report|project",
     .meaning = "which stages of the pipeline run",
     .default_text = "full",
     .kind = ValueKind::kName,
     .empty_refusal = kNoPipelineStage},
    {.name = "--stage-profile",
     .value = "<STAGE>",
     .meaning = "another name for --pipeline-stage",
     .kind = ValueKind::kName,
     .empty_refusal = kNoPipelineStage,
     .same_as = "--pipeline-stage"},
    {.name = "--stage",
     .value = "<STAGE>",
     .meaning = "another name for --pipeline-stage",
     .kind = ValueKind::kName,
     .empty_refusal = kNoPipelineStage,
     .same_as = "--pipeline-stage"},
    {.name = "--preset",
     .value = "migration",
     .meaning = "a preset of settings for migration leftovers",
     .kind = ValueKind::kName,
     .empty_refusal = kNoPreset},
    {"--bundle", "<BUNDLE_PATH>", "the policy bundle (protection rules)", "the built-in bundle", ValueKind::kPath},
    {"--report-schema", "<SCHEMA_PATH>", "the JSON schema the report is checked against", "the built-in schema",
     ValueKind::kPath},
    {"--report-template", "<REPORT_TEMPLATE_PATH>", "the HTML template of the report", "the built-in template",
     ValueKind::kPath},
    {.name = "--audio-bpm-bucket-width",
     .value = "<WIDTH>",
     .meaning = "width of the tempo buckets of audio clusters",
     .default_text = "5",
     .kind = ValueKind::kPositive32,
     .empty_refusal = "audio_bpm_bucket_width must be > 0"},
    // Refused with its own text whatever its value, the empty one too.
    {"--model", "<MODEL_NAME>", "model classification; not part of this build and refused", ""},
    {"--no-model", "", "skip model classification", "on"},
    {"--max-calls", "<N>", "accepted and checked to be a number, then unused (no model runs)", "", ValueKind::kWhole32},
    {"--max-calls-percent", "<P>", "accepted and checked to be a number, then unused (no model runs)", "",
     ValueKind::kWhole32},
    {"--last-used-budget", "<N>", "how many files to probe for their last use", "500", ValueKind::kWhole},
    {"--probe-last-used", "", "probe when files were last used", "off"},
    {"--json", "", "print one JSON envelope on standard output instead of the summary", "off"},
};

// VD_STRUCTURE_OPTIONS expands to three records, --structure-style, --structure-template and
// --structure-prompt, so this array has eight entries, not six. --output is a folder here, unlike
// the single file scan writes, and therefore has the kind kFolderPath. The style record has no
// kind, and its meaning says that an empty style selects the default.
constexpr O kSuggest[] = {
    {"--db", "<GRAPH_DB>", "the graph database a scan wrote", "required", ValueKind::kPath},
    {"--output", "<OUTPUT_DIR>", "folder under which the suggestions are written", "required", ValueKind::kFolderPath},
    {"--scan-mode", "quick|metadata|full", "the mode of the scan, recorded in the outputs", "unknown",
     ValueKind::kChoice},
    {"--dry-run", "", "print the suggestions and write nothing", "off"},
    VD_STRUCTURE_OPTIONS,
    {"--json", "", "print one JSON envelope on standard output", "off"},
};

// Shares the structure options with suggest and once through the macro, so a change to a style
// name there reaches the three commands together. --output names one plan file, hence kPath, while
// --destination-root is a folder, hence kFolderPath.
constexpr O kStructurePlan[] = {
    {"--db", "<GRAPH_DB>", "the graph database a scan wrote", "required", ValueKind::kPath},
    {"--destination-root", "<DIR>", "the folder the files are moved into", "required", ValueKind::kFolderPath},
    {"--output", "<PLAN.json>", "the sealed plan to write", "required", ValueKind::kPath},
    {"--include-review", "", "plan every suggestion that needs review, not only a sample of them (review sampling)",
     "off"},
    VD_STRUCTURE_OPTIONS,
    {"--json", "", "print one JSON envelope on standard output", "off"},
};

// The scan, planning and execution options meet in this one list. Some defaults differ from the
// separate commands: --destination-root falls back to ROOT itself, where structure-plan requires
// it, and --approved-by falls back to $USER, where execute requires it. An approver given as an
// empty value is still refused in the words execute uses. --execute works only together with
// --approval-ack, which the record says in its meaning because both are shown as optional.
constexpr O kOnce[] = {
    {"--mode", "quick|metadata|full",
     "the scan mode (see scan); only full runs every stage, quick and metadata the project stages alone", "quick",
     ValueKind::kChoice},
    {.name = "--preset",
     .value = "migration",
     .meaning = "a preset of scan settings",
     .kind = ValueKind::kName,
     .empty_refusal = kNoPreset},
    {"--destination-root", "<DIR>", "the folder the files are moved into", "ROOT", ValueKind::kFolderPath},
    VD_STRUCTURE_OPTIONS,
    {"--execute", "", "apply the plan (needs --approval-ack)", "off"},
    {"--approval-ack", "\"…\"", "the acknowledgement the dry run printed", ""},
    {.name = "--approved-by",
     .value = "<WHO>",
     .meaning = "the operator approving --execute (not recorded)",
     .default_text = "$USER, else operator",
     .kind = ValueKind::kName,
     .empty_refusal = kNoApprover},
    {"--include-review", "", "plan every suggestion that needs review", "off"},
};

// --plan is marked required although the plan may come as the first argument: kPlanPositional
// names --plan as the option it stands for, so either form meets the requirement. The same pairing
// holds for execute.
constexpr O kSimulate[] = {
    {"--plan", "<PLAN.json>", "the plan to check (or give it as the first argument)", "required", ValueKind::kPath},
    {"--bundle", "<bundle.toml>", "the policy bundle", "the built-in bundle", ValueKind::kPath},
};

// The approval needs two separate words from the user, who approves and the acknowledgement
// printed for this very plan. --approved-by carries kNoApprover so that an empty name is refused
// with the approval's own sentence and not a general one. --journal has no positional form here,
// unlike in rollback, because the one positional of execute is the plan.
constexpr O kExecute[] = {
    {"--plan", "<PLAN.json>", "the sealed plan to apply (or give it as the first argument)", "required",
     ValueKind::kPath},
    {"--journal", "<JOURNAL_PATH>", "the journal to write", "required", ValueKind::kPath},
    {.name = "--approved-by",
     .value = "<OPERATOR>",
     .meaning = "who approves the run; must not be empty; not recorded",
     .default_text = "required",
     .kind = ValueKind::kName,
     .empty_refusal = kNoApprover},
    {"--approval-ack", "\"…\"", "the acknowledgement printed for this plan", "required"},
    {"--bundle", "<bundle.toml>", "the policy bundle", "the built-in bundle", ValueKind::kPath},
    {"--json", "", "print one JSON envelope on standard output", "off"},
};

// The journal may be given as the first argument through kJournalPositional, which names --journal
// as its option.
constexpr O kRollback[] = {
    {"--journal", "<JOURNAL_PATH>", "the journal of the run to undo (or give it as the first argument)", "required",
     ValueKind::kPath},
    {"--bundle", "<bundle.toml>", "the policy bundle", "the built-in bundle", ValueKind::kPath},
};

// Unlike rollback, purge has no positional form, so the journal must be named with --journal.
// --approval-ack asks for one fixed sentence and not for a text bound to a plan. The meaning of
// --ttl-days tells the user that the number is checked and then has no effect; --ttl-override is
// the switch that lets files go before a waiting time has run out.
constexpr O kPurge[] = {
    {"--journal", "<JOURNAL_PATH>", "the journal of a quarantine run", "required", ValueKind::kPath},
    {"--approved-by", "<OPERATOR>", "who approves the deletion; not recorded", "required", ValueKind::kName},
    {"--approval-ack", "\"…\"", "the fixed permanent-delete sentence (the command prints it when missing)", "required"},
    {"--dry-run", "", "show what would be deleted and delete nothing", "off"},
    {"--ttl-override", "", "delete the quarantined files although no waiting time has run out", "off"},
    {"--ttl-days", "<N>",
     "checked to be a whole number (any other value is refused), then unused: the waiting time is the journal's "
     "(none from the command line)",
     ""},
    {"--bundle", "<bundle.toml>", "the policy bundle", "the built-in bundle", ValueKind::kPath},
};

// The meaning of --quarantine spells out which folders are accepted, because a folder that holds
// other files is refused by the command. The same rule is referred to in the summary of
// caches-plan, so the two texts have to agree when one changes.
constexpr O kPlan[] = {
    {"--db", "<DB>", "the graph database with review decisions", "required", ValueKind::kPath},
    {"--quarantine", "<DIR>", "the folder the deleted-by-review files are moved into: a folder of its own (new, "
     "empty, or one the program holds for earlier runs; not your home or ~/.config/vantrel-dorrik)", "required",
     ValueKind::kFolderPath},
    {"--output", "<PLAN_JSON>", "the sealed Quarantine plan to write", "required", ValueKind::kPath},
};

// Needs the database of a full scan, and says so, because the other modes do not look for every
// duplicate group. The database may also be the first argument, through kDbPositional.
constexpr O kReview[] = {
    {"--db", "<GRAPH_DB>", "the graph database a full scan wrote (or give it as the first argument)", "required",
     ValueKind::kPath},
    {"--bundle", "<bundle.toml>", "the policy bundle", "the built-in bundle", ValueKind::kPath},
};

// Mirrors what handle_census reads: it refuses a call without --db or --output and passes the word
// unknown when --scan-mode is absent. A new default or a new option must be changed in both
// places, since nothing ties the record to the handler's literals.
constexpr O kCensus[] = {
    {"--db", "<GRAPH_DB>", "the graph database a scan wrote", "required", ValueKind::kPath},
    {"--output", "<OUTPUT_DIR>", "folder under which the census packet is written", "required", ValueKind::kFolderPath},
    {"--scan-mode", "quick|metadata|full", "the mode of the scan, recorded in the packet", "unknown",
     ValueKind::kChoice},
};

// Matches handle_census_delta, which refuses a missing --before or --after and prints the
// comparison to standard output when --output is absent. The empty default text of --output keeps
// the help from showing a default in brackets; its meaning already says what happens without it.
constexpr O kCensusDelta[] = {
    {"--before", "<A.json>", "the earlier census", "required", ValueKind::kPath},
    {"--after", "<B.json>", "the later census", "required", ValueKind::kPath},
    {"--output", "<D.json>", "write the comparison here instead of standard output", "", ValueKind::kPath},
};

// Used by two rows of kHelps, styles and list-styles, so an option added here appears under both
// command words.
constexpr O kStyles[] = {
    {"--json", "", "print the list as JSON", "off"},
};

// An empty --model or --endpoint has a meaning of its own, to ask no model, so these two records
// carry no kind and no empty refusal. The default of --model is a chain: the first environment
// variable, then the second, then the named model. --timeout-secs has a kind because it must be a
// whole number.
constexpr O kStyleDraft[] = {
    {"--prompt", "\"…\"", "what the structure should look like, in words", "required"},
    {"--style", "media-archive|flat-type|greek-gods", "the built-in style to start from (empty: the default)",
     "media-archive"},
    {"--out", "<profile.toml>", "write the template here instead of standard output", "", ValueKind::kPath},
    {"--model", "gemma4:e4b|gemma4:e2b|gemma4:12b", "the local model to ask (empty: ask none)",
     "$STRUCTURE_STYLE_MODEL, $OLLAMA_MODEL, else gemma4:e4b"},
    {"--endpoint", "<URL>", "the local model server (empty: ask none)", "http://127.0.0.1:11434"},
    {"--timeout-secs", "<N>", "how long to wait for the model server, in seconds", "45", ValueKind::kWhole},
};

// Two names point at others through same_as: --structure-style at --style, and --prompt at
// --structure-prompt. In style-draft --prompt is the main name and not an alias, so the word
// cannot be treated alike across commands. An alias record leaves its default text empty, and the
// help then shows just its meaning, "another name for --style", without a second copy of the
// default.
constexpr O kStyleExport[] = {
    {"--out", "<PATH>", "the structure-template TOML to write", "required", ValueKind::kPath},
    {"--style", "media-archive|flat-type|greek-gods", "the built-in style to export (empty: the default)",
     "media-archive"},
    {.name = "--structure-style", .value = "<STYLE>", .meaning = "another name for --style", .same_as = "--style"},
    {"--structure-prompt", "\"…\"", "a request in words that adjusts the style", ""},
    {.name = "--prompt",
     .value = "\"…\"",
     .meaning = "another name for --structure-prompt",
     .same_as = "--structure-prompt"},
    {"--structure-template", "<PATH>", "start from this template instead of a built-in style", "", ValueKind::kPath},
};

// The three repeatable records are positional, so the {} before Occurs::kRepeatable must stay: it
// fills the place between the kind and the occurrence with a default value. The limits come in two
// kinds, kWhole for counts and bytes and kReal for the stale score, which is a fraction.
// --volume-root only matters with --root-only and otherwise comes from the parent plan.
constexpr O kPlanFilter[] = {
    {"--plan", "<PARENT.json>", "the sealed plan to cut from", "required", ValueKind::kPath},
    {"--output", "<CHILD.json>", "the child plan to write", "required", ValueKind::kPath},
    {"--action-id", "<ID>", "keep this action (repeatable)", "", ValueKind::kName, {}, Occurs::kRepeatable},
    {"--path-prefix", "<P>", "keep actions whose source starts with P (repeatable)", "", ValueKind::kPath, {},
     Occurs::kRepeatable},
    {"--category", "<C>", "keep actions of this category (repeatable)", "", ValueKind::kName, {},
     Occurs::kRepeatable},
    {"--min-allocated-bytes", "<N>", "keep actions at least this large", "", ValueKind::kWhole},
    {"--min-stale-score", "<S>", "keep actions at least this stale", "", ValueKind::kReal},
    {"--max-actions", "<N>", "keep at most N actions", "", ValueKind::kWhole},
    {"--max-source-bytes", "<N>", "keep actions up to N source bytes in total", "", ValueKind::kWhole},
    {"--root-only", "", "keep only actions on the volume root", "off"},
    {"--volume-root", "<DIR>", "the volume root for --root-only", "the parent's", ValueKind::kFolder},
};

// The default score of 0.45 is higher than the 0.35 of caches-plan, so with both defaults the
// report can leave out a file of score 0.40 that caches-plan would still accept. The defaults are
// texts for the reader; changing one here does not change what the command does.
constexpr O kStaleReport[] = {
    {"--db", "<GRAPH_DB>", "the graph database a scan wrote", "required", ValueKind::kPath},
    {"--output", "<JSON>", "write the report here instead of standard output", "", ValueKind::kPath},
    {"--min-score", "<S>", "lowest stale score reported", "0.45", ValueKind::kReal},
    {"--min-allocated", "<N>", "smallest allocated size reported, in bytes", "0", ValueKind::kWhole},
    {"--limit", "<N>", "at most N candidates, largest first", "50", ValueKind::kWhole},
};

// Shared by five commands: locality-census, dj-census, caches-census, photos-census and
// migration-census. An option that suits only one of them needs a list of its own, as inbox-census
// and models-census have, or the help of the other four would promise it too.
constexpr O kDbOutput[] = {
    {"--db", "<GRAPH_DB>", "the graph database a scan wrote", "required", ValueKind::kPath},
    {"--output", "<JSON>", "write the census here instead of standard output", "", ValueKind::kPath},
};

// The two records of kDbOutput with --roots added. kFolders marks a comma-separated list, and the
// default shows the form a user would type, two folders with a comma and no space. inbox-plan
// states the same default, so census and plan look at the same folders when neither is given one.
constexpr O kRootsCensus[] = {
    {"--db", "<GRAPH_DB>", "the graph database a scan wrote", "required", ValueKind::kPath},
    {"--output", "<JSON>", "write the census here instead of standard output", "", ValueKind::kPath},
    {"--roots", "<PATH,PATH>", "the folders counted", "~/Downloads,~/Desktop", ValueKind::kFolders},
};

// --roots describes its default in words and braces because it covers several model folders. The
// braces are safe in the output, since the renderers pass this text to fmt as an argument and not
// as the format string. --pin may be given several times, once for each model.
constexpr O kModelsCensus[] = {
    {"--db", "<GRAPH_DB>", "the graph database a scan wrote", "required", ValueKind::kPath},
    {"--output", "<JSON>", "write the census here instead of standard output", "", ValueKind::kPath},
    {"--roots", "<PATH,PATH>", "the model folders", "~/.ollama/models and ~/Models/{gguf,mlx,sdxl}",
     ValueKind::kFolders},
    {"--pin", "<PATH>", "keep this model where it is (repeatable)", "", ValueKind::kPath, {}, Occurs::kRepeatable},
};

// Shared by dj-plan and photos-plan, which both move files into a destination folder. The default
// "no cap" means that a plan without --max-actions holds as many actions as the command finds.
constexpr O kMovePlan[] = {
    {"--db", "<GRAPH_DB>", "the graph database a scan wrote", "required", ValueKind::kPath},
    {"--destination-root", "<DIR>", "the folder the files are moved into", "required", ValueKind::kFolderPath},
    {"--output", "<PLAN.json>", "the sealed Move plan to write", "required", ValueKind::kPath},
    {"--max-actions", "<N>", "at most N actions", "no cap", ValueKind::kWhole},
};

// Holds the records of kMovePlan plus --volume-root, whose default is taken from the scanned root
// and not from the destination. It is a separate array because dj-plan and photos-plan do not take
// that option.
constexpr O kMigrationPlan[] = {
    {"--db", "<GRAPH_DB>", "the graph database a scan wrote", "required", ValueKind::kPath},
    {"--destination-root", "<DIR>", "the folder the shelves are made in", "required", ValueKind::kFolderPath},
    {"--output", "<PLAN.json>", "the sealed Move plan to write", "required", ValueKind::kPath},
    {"--max-actions", "<N>", "at most N actions", "no cap", ValueKind::kWhole},
    {"--volume-root", "<DIR>", "the volume the plan may touch", "the scanned root's volume", ValueKind::kFolder},
};

// Holds the records of kMovePlan plus --roots, with the same default folders as inbox-census, so
// that the census previews what the plan would take.
constexpr O kInboxPlan[] = {
    {"--db", "<GRAPH_DB>", "the graph database a scan wrote", "required", ValueKind::kPath},
    {"--destination-root", "<DIR>", "the folder the files are moved into", "required", ValueKind::kFolderPath},
    {"--output", "<PLAN.json>", "the sealed Move plan to write", "required", ValueKind::kPath},
    {"--roots", "<PATH,PATH>", "the intake folders", "~/Downloads,~/Desktop", ValueKind::kFolders},
    {"--max-actions", "<N>", "at most N actions", "no cap", ValueKind::kWhole},
};

// Cold models and duplicate copies stay out of the plan unless their switch is given, so the
// shortest command makes the smallest plan. There is no --max-actions here, unlike in the other
// Move planners; --pin and --roots are worded as in models-census so that both commands select
// alike.
constexpr O kModelsPlan[] = {
    {"--db", "<GRAPH_DB>", "the graph database a scan wrote", "required", ValueKind::kPath},
    {"--destination-root", "<DIR>", "the folder the shelves are made in", "required", ValueKind::kFolderPath},
    {"--output", "<PLAN.json>", "the sealed Move plan to write", "required", ValueKind::kPath},
    {"--include-cold", "", "also move models not used lately", "off"},
    {"--include-dup", "", "also move duplicate copies of a model", "off"},
    {"--roots", "<PATH,PATH>", "the model folders", "~/.ollama/models and ~/Models/{gguf,mlx,sdxl}",
     ValueKind::kFolders},
    {"--pin", "<PATH>", "keep this model where it is (repeatable)", "", ValueKind::kPath, {}, Occurs::kRepeatable},
};

// The destination is called --quarantine-root and not --destination-root, because the plan puts
// files aside and does not sort them. The two thresholds are lower bounds: with the defaults a
// cache file needs a stale score of 0.35, and any allocated size from 0 up is accepted.
constexpr O kCachesPlan[] = {
    {"--db", "<GRAPH_DB>", "the graph database a scan wrote", "required", ValueKind::kPath},
    {"--quarantine-root", "<DIR>", "the folder stale caches are moved into", "required", ValueKind::kFolderPath},
    {"--output", "<PLAN.json>", "the sealed Quarantine plan to write", "required", ValueKind::kPath},
    {"--volume-root", "<DIR>", "the volume the plan may touch", "the scanned root's volume", ValueKind::kFolder},
    {"--min-stale-score", "<S>", "lowest stale score planned", "0.35", ValueKind::kReal},
    {"--min-allocated", "<N>", "smallest allocated size planned, in bytes", "0", ValueKind::kWhole},
    {"--max-actions", "<N>", "at most N actions", "no cap", ValueKind::kWhole},
};

// No destination folder is asked for, because copies are replaced by links where they already are.
// The database has to come from a full scan, which is the mode that hashes every file. --models
// extends the plan to copies of one model identity, and its meaning promises a comparison byte for
// byte.
constexpr O kHardlinkPlan[] = {
    {"--db", "<GRAPH_DB>", "the graph database a full scan wrote", "required", ValueKind::kPath},
    {"--output", "<PLAN.json>", "the sealed Hardlink plan to write", "required", ValueKind::kPath},
    {"--models", "", "link copies of one model identity (checked byte for byte)", "off"},
    {"--max-actions", "<N>", "at most N actions", "no cap", ValueKind::kWhole},
};

// One of --sources and --sources-file is needed, and neither is marked required; each names the
// other in its default text, which is how the reader learns of the choice. Since that text is not
// the word required, the help shows it as "(default: this or --sources-file)". --sources has its
// own refusal for an empty value so that an empty list and a list of blanks are answered alike.
constexpr O kOffloadPlan[] = {
    {"--dest-root", "<DIR>", "the folder on the other tier", "required", ValueKind::kFolderPath},
    {"--output", "<PLAN.json>", "the offload plan to write", "required", ValueKind::kPath},
    {.name = "--sources",
     .value = "<PATH[,PATH...]>",
     .meaning = "the files to move",
     .default_text = "this or --sources-file",
     .kind = ValueKind::kPath,
     .empty_refusal = "offload-plan: config error: offload plan: no source files"},  // as " , " is
    {"--sources-file", "<JSON>", "a JSON list of the files to move", "this or --sources", ValueKind::kPath},
    {"--source-tier", "<ID>", "name of the tier the files are on", "tier0-local", ValueKind::kName},
    {"--dest-tier", "<ID>", "name of the tier they go to", "tier2-dest", ValueKind::kName},
    {"--relative-to", "<DIR>", "keep paths relative to this folder under --dest-root", "", ValueKind::kFolderPath},
};

// --dest-mount is optional and adds a check that the destination lies on the expected mount; the
// plan alone is enough to run the others. No option names an output, as the result is printed as
// JSON.
constexpr O kOffloadSimulate[] = {
    {"--plan", "<PLAN.json>", "the offload plan", "required", ValueKind::kPath},
    {"--dest-mount", "<DIR>", "the mount the destination must be on", "", ValueKind::kFolder},
    {"--bundle", "<bundle.toml>", "the policy bundle", "the built-in bundle", ValueKind::kPath},
};

// The acknowledgement asked for here is the one offload-plan printed for copying. Eviction has
// another one, so the two phases are approved separately and one text cannot stand for the other.
constexpr O kOffloadCopy[] = {
    {"--plan", "<PLAN.json>", "the offload plan", "required", ValueKind::kPath},
    {"--journal", "<JOURNAL.json>", "the offload journal to write", "required", ValueKind::kPath},
    {"--approved-by", "<WHO>", "the operator", "required", ValueKind::kName},
    {"--approval-ack", "<ACK>", "the copy acknowledgement offload-plan printed", "required"},
    {"--bundle", "<bundle.toml>", "the policy bundle", "the built-in bundle", ValueKind::kPath},
};

// --plan is optional because verification works from the journal. With it the command can also
// print the acknowledgement offload-evict asks for, so a user who means to evict next should give
// it.
constexpr O kOffloadVerify[] = {
    {"--journal", "<JOURNAL.json>", "the offload journal", "required", ValueKind::kPath},
    {"--plan", "<PLAN.json>", "the offload plan", "", ValueKind::kPath},
};

// Asks for more than the copy phase does, because this step removes the local files: besides its
// own acknowledgement the user repeats the count that offload-verify reported. That ties the
// eviction to a verification that was really read.
constexpr O kOffloadEvict[] = {
    {"--plan", "<PLAN.json>", "the offload plan", "required", ValueKind::kPath},
    {"--journal", "<JOURNAL.json>", "the offload journal", "required", ValueKind::kPath},
    {"--approved-by", "<WHO>", "the operator", "required", ValueKind::kName},
    {"--approval-ack", "<ACK>", "the evict acknowledgement", "required"},
    {"--verified-count", "<N>", "the count offload-verify reported", "required", ValueKind::kWhole},
    {"--bundle", "<bundle.toml>", "the policy bundle", "the built-in bundle", ValueKind::kPath},
};

// The journal is all a rollback needs, so the plan and the approval options of the other offload
// phases are absent.
constexpr O kOffloadRollback[] = {
    {"--journal", "<JOURNAL.json>", "the offload journal", "required", ValueKind::kPath},
};

// --ssh-limit also sets the time after which a whole ssh or rsync call is stopped: four times the
// limit plus one second for each 256 KiB of the file. With the default of 30 and a file of 1 MiB
// that is 120 plus 4, so 124 seconds. Its range from 1 to 86400 stands in the meaning, since the
// kind kWhole says no more than that it is a whole number. --evict is a switch here and not a
// phase with an acknowledgement of its own, as it is in the offload commands above.
constexpr O kOffloadRsync[] = {
    {"--local", "<FILE>", "the file to send", "required", ValueKind::kFile},
    {"--remote-rel", "<REL>", "its path under the remote root", "required", ValueKind::kPath},
    {"--host", "<HOST>", "the ssh host", "dorrik-tier", ValueKind::kName},
    {"--remote-root", "<DIR>", "the folder on the host", "/mnt/t9/inbox/from-mac-dorrik/models-weights",
     ValueKind::kPath},
    {"--evict", "", "remove the local file once the copy's content digest matched", "off"},
    {"--receipt", "<DIR>", "write the phase receipts under this folder", "", ValueKind::kFolderPath},
    {"--ssh-limit", "<SECONDS>",
     "ssh's connection and silence limit (ConnectTimeout, ServerAliveInterval); each ssh or rsync is also stopped "
     "after four times it plus one second per 256 KiB of the file; from 1 to 86400",
     "30", ValueKind::kWhole},
    {"--bundle", "<bundle.toml>", "the policy bundle whose protected paths are refused", "the built-in bundle",
     ValueKind::kPath},
};

// --port has a kind of its own, kPort, because its range ends at 65535 and a plain whole number
// would say too little. Both records are optional, so the command runs without any option.
constexpr O kPreflight[] = {
    {"--port", "<PORT>", "the guard's local port, from 1 to 65535", "4280", ValueKind::kPort},
    {"--repo", "<DIR>", "the repository the guard is asked about", "", ValueKind::kPath},
};

// Without --run-id each call makes a new identifier, so wrapping the same body twice gives two
// different runs. Pass the option when several envelopes are to belong to one run.
constexpr O kWrap[] = {
    {"--body", "<ARTIFACT.json>", "the JSON file to wrap", "required", ValueKind::kPath},
    {"--output", "<ENV.json>", "the envelope to write", "required", ValueKind::kPath},
    {"--run-id", "<ID>", "the run identifier", "a new one", ValueKind::kName},
    {"--verdict", "<STR>", "the verdict recorded", "ok", ValueKind::kName},
};

// The default text of --output ends in "only" because the envelope in the run folder is written in
// either case; the option adds a copy and does not move the file. The run folder may also be the
// first argument, through kRunDirPositional.
constexpr O kHandoff[] = {
    {"--run-dir", "<DIR>", "the run folder (or give it as the first argument)", "required", ValueKind::kFolder},
    {"--output", "<handoff.json>", "write a copy here too", "RUN_DIR/compile_handoff_packet.json only",
     ValueKind::kPath},
};

// One list serves two forms of the command, the dry run that proposes and the run that applies.
// The options of the second form say "(with --execute)" in their meaning and are not marked
// required, because a dry run must be accepted without them. --plan-out writes the plan and --plan
// reads it back, so the two names must not be confused. When --destination-root was given to the
// dry run, the same folder has to be given again with --execute.
constexpr O kRoute[] = {
    {"--destination-root", "<DIR>", "where routed files go (with --execute: the one the dry run was given)",
     "TARGET_ROOT/Vantrel Routed", ValueKind::kFolderPath},
    {"--plan-out", "<PLAN_FILE>", "write the proposals as a route plan", "", ValueKind::kPath},
    {"--execute", "", "apply a reviewed route plan", "off"},
    {"--plan", "<PLAN_FILE>", "the route plan to apply (with --execute)", "", ValueKind::kPath},
    {"--journal", "<JOURNAL_PATH>", "the journal to write (with --execute)", "", ValueKind::kPath},
    {.name = "--approved-by",
     .value = "<OPERATOR>",
     .meaning = "the operator (with --execute)",
     .kind = ValueKind::kName,
     .empty_refusal = kNoApprover},
    {"--approval-ack", "\"…\"", "the plan-bound acknowledgement (with --execute)", ""},
    {"--json", "", "print JSON", "off"},
};

// --timeout-ms is the length of one round and not of the whole watch, which goes on until stopped
// unless --once is given. A timeout is an ordinary end of a round without --once and an error with
// it. The default of 60000 milliseconds is one minute.
constexpr O kWatch[] = {
    {"--once", "", "watch one round, print its queue and stop (a round that times out is then an error)", "off"},
    {"--timeout-ms", "<N>", "the length of one round, in milliseconds", "60000", ValueKind::kWhole},
    {"--json", "", "print the queue as JSON", "off"},
};

// The key is required and not looked up, so the user decides which signer the log has to match.
// --out adds a file and does not replace the printed report, hence "here too".
constexpr O kVerifyReceipts[] = {
    {"--receipt-file", "<PATH>", "the receipt log", "required", ValueKind::kPath},
    {"--pubkey", "<HEX>", "the public key the receipts must verify under", "required", ValueKind::kName},
    {"--out", "<REPORT_PATH>", "write the report here too", "", ValueKind::kPath},
};

// Holds the single --file record that transcript-sidecar-path takes; the commands that need a
// second path have arrays of their own below.
constexpr O kFileOnly[] = {
    {"--file", "<PATH>", "the media file", "required", ValueKind::kPath},
};

// --out is required although the sidecar has a usual place beside the media file, because the
// command writes to both: to --out in any case, and beside the media when no other file is in the
// way.
constexpr O kTranscriptRun[] = {
    {"--file", "<PATH>", "the media file", "required", ValueKind::kPath},
    {"--out", "<PATH>", "the transcript sidecar to write", "required", ValueKind::kPath},
};

// --max is kPositive where other limits are kWhole, so 0 hits cannot be asked for. --query holds
// words of free text, carries no kind and is shown in quotes, since the shell would otherwise
// split it.
constexpr O kTranscriptSearch[] = {
    {"--root", "<DIR>", "the folder searched for transcript sidecars", "required", ValueKind::kFolder},
    {"--query", "\"…\"", "the words to find", "required"},
    {"--max", "<N>", "at most N hits (a positive integer)", "50", ValueKind::kPositive},
};

// --proxy-root is a kFolderPath and --file a kPath. The command prints a place and makes nothing
// there, so neither record speaks of writing.
constexpr O kProxyPath[] = {
    {"--file", "<PATH>", "the media file", "required", ValueKind::kPath},
    {"--proxy-root", "<DIR>", "the folder of editing proxies", "required", ValueKind::kFolderPath},
};

// The bin's name has its own refusal for an empty value, which replaces the general sentence.
// --clip is repeatable and needs at least one use; the phrase is its default text, since a
// repeatable option that must occur has no other mark in these records.
constexpr O kBinXml[] = {
    {.name = "--name",
     .value = "<BIN_NAME>",
     .meaning = "the bin's name",
     .default_text = "required",
     .kind = ValueKind::kName,
     .empty_refusal = "--name must be non-empty"},
    {"--clip", "<PATH>", "a clip to put in the bin (repeatable)", "at least one", ValueKind::kPath, {},
     Occurs::kRepeatable},
};

using P = PositionalHelp;

// The third member names the option an argument can stand for. It is empty here because
// TARGET_ROOT has no option form and must be given as an argument. Shared by scan, suggest,
// census, route and watch, so the wording has to fit commands that only read as well as route,
// which can move files.
constexpr P kTargetRoot[] = {{"TARGET_ROOT", "the folder the command looks at", ""}};
// Separate from kTargetRoot because the usage line of once calls its argument ROOT, and the names
// in the help should match the usage.
constexpr P kOnceRoot[] = {{"ROOT", "the folder the run scans and plans", ""}};
// Shared by simulate and execute. "simulate out/plan.json" and "simulate --plan out/plan.json"
// mean the same, as the third member says.
constexpr P kPlanPositional[] = {{"PLAN.json", "the plan (instead of --plan)", "--plan"}};
// Used by rollback only; purge takes its journal by option alone.
constexpr P kJournalPositional[] = {{"JOURNAL_PATH", "the journal (instead of --journal)", "--journal"}};
// Used by review, whose database can stand as the bare first argument; the other commands that
// read a database want --db.
constexpr P kDbPositional[] = {{"GRAPH_DB", "the graph database (instead of --db)", "--db"}};
// Used by compile-handoff, where the bare folder stands for --run-dir.
constexpr P kRunDirPositional[] = {{"RUN_DIR", "the run folder (instead of --run-dir)", "--run-dir"}};

#undef VD_STRUCTURE_OPTIONS

// A second name for kPlainExit that only the row of plan uses. Editing kPlainExit changes plan
// along with the rest; giving this constant a text of its own changes plan alone.
constexpr std::string_view kPlanCommandExit = kPlainExit;

// Each row gives word, usage, summary, options, exit codes, writes, example and, where the command
// has them, positionals. Options and positionals are views of the arrays above, so an array must
// be declared first and keep static storage. Neighbouring string literals are joined without a
// space, so each piece of a sentence needs its own blank at the break. Row order is the order of
// the manual, and on a repeated word the lookup returns the first row. A second command name, such
// as list-styles, needs a whole row.
constexpr CommandHelp kHelps[] = {
    {"scan",
     "usage: vantrel-dorrik scan <TARGET_ROOT> --output <SUMMARY_PATH> --db <GRAPH_DB> [--mode quick|metadata|full] "
     "[--stats <RUN_STATS_PATH>] [--report-json <REPORT_JSON_PATH>] [--report-html <REPORT_HTML_PATH>] [--fresh] "
     "[--pipeline-stage full|scan|report|project] [--preset migration] [--bundle <BUNDLE_PATH>] [--json]",
     "Walks TARGET_ROOT and records every file in a new graph database: its hashes, duplicates, clusters and "
     "protection status. Nothing in TARGET_ROOT changes. The quick mode (the default) stops three levels down "
     "and hashes only size-matched candidates; use --mode full for every file and every duplicate group. Scans of "
     "one --db take turns. Folders and files that cannot be "
     "read are named on standard error as the walk meets them; symbolic links are not followed and are counted "
     "apart from them. A group's recoverable bytes are what moving its copies away frees: 0 for a copy another "
     "hard link keeps, the allocated bytes of a sparse copy; a temporal cluster claims none. The files a run holds "
     "(a quarantine's files until rollback or purge takes them, an offload's copies not yet evicted; what the "
     "folder's .vantrel-dorrik-hold names) and a .vantrel-quarantine folder are left out, and each folder they "
     "lie in is named with their count and bytes on standard error and in the summary (\"left out: 412 files, "
     "1.2 GB in Old stuff, held for the quarantine of journal J\"); a file named as the program names its "
     "temporary files is left out only by that name (a scan's staging, a plan's lock), on the word of a run's "
     "journal (a copy on its way, a file it set aside as it moved it to another file system, which vantrel-dorrik "
     "rollback J puts back) or while it was written to in the last 10 minutes, and each such file is named with "
     "its count, bytes and path; any other is yours and scanned; a TARGET_ROOT in a quarantine where a run "
     "holds files is refused. Ctrl-C stops the scan and leaves nothing behind.",
     kScan, "0 ok; 1 usage (a missing option, or an unknown or malformed option value); 2 the scan failed or was "
     "cancelled.",
     "The graph database (--db) and the summary (--output); with their options the statistics, the JSON report "
     "and the HTML report. All are written aside and put in place together when the scan succeeds; a scan killed "
     "while it puts them in place leaves a record beside the database (.<DB name>.cli-scan-promotion) from which "
     "the next scan, or the next command that opens the database, finishes putting them in place first.",
     "vantrel-dorrik scan ~/inbox --mode full --db out/graph.vorn --output out/summary.md --report-html "
     "out/report.html", kTargetRoot},
    {"suggest",
     "usage: vantrel-dorrik suggest <TARGET_ROOT> --db <GRAPH_DB> --output <OUTPUT_DIR> [--scan-mode <MODE>] "
     "[--dry-run] [--structure-style media-archive|flat-type|greek-gods] [--structure-template PATH] "
     "[--structure-prompt \"…\"] [--json]",
     "Reads a scanned graph and writes advisory organisation suggestions and a suggested structure. It changes no "
     "file of TARGET_ROOT.",
     kSuggest, "0 ok; 1 usage, or another failure (the failure line on standard error names the reason); 2 the graph "
     "database is missing or holds no files.",
     "Seven files in OUTPUT_DIR/suggest/<root>/<run id>/: the suggestions, SUGGESTED_STRUCTURE.md, STRUCTURE.md, "
     "three export packets and suggested_structure_receipt.json. Nothing with --dry-run.",
     "vantrel-dorrik suggest ~/inbox --db out/graph.vorn --output out", kTargetRoot},
    {"structure-plan",
     "usage: vantrel-dorrik structure-plan --db <GRAPH_DB> --destination-root <DIR> --output <PLAN.json> "
     "[--include-review] [--structure-style media-archive|flat-type|greek-gods] [--structure-template PATH] "
     "[--structure-prompt \"…\"] [--json]",
     "Turns a scanned graph into a sealed plan of Move actions into a structure style and prints the "
     "acknowledgement bound to the plan's checksum, which execute requires. Where many suggestions need review "
     "only a sample of them is planned (review sampling, which counts the sample moves the plan holds); "
     "--include-review plans them all. Files whose names differ only in case get targets that differ in more "
     "than case. A destination root in or below a protected folder (a sacred path, an application bundle, a Git "
     "working tree) or a folder where a run holds files (a quarantine, an offload tier), or a planned target "
     "there, is refused, naming the folder.",
     kStructurePlan, "0 ok; 1 usage, or another failure (the failure line on standard error names the reason); 2 the graph "
     "database is missing or holds no files.", "The plan (--output).",
     "vantrel-dorrik structure-plan --db out/graph.vorn --destination-root ~/inbox --output out/plan.json"},
    {"simulate", "usage: vantrel-dorrik simulate --plan <PLAN.json> [--bundle <bundle.toml>]",
     "Checks every action of a plan against the files as they are now and against the protection rules, and "
     "prints the result as JSON. A file to quarantine is compared with the content it was decided on and with its "
     "kept copy as execute compares it: one edited since the review, or whose kept copy changed or is gone, is "
     "reported (execute leaves it in place and carries out the other actions); so is each name of a file whose "
     "names the plan would move some to another file system and others within one, or split by a hard link, and "
     "a file another process holds open for writing now (\"... is open for writing by process N (name) now\": "
     "execute leaves it in place; seen in /proc, no writer is disturbed). A "
     "plan that records no content its files were decided on (made by an earlier build) is refused: make it "
     "again. So is a quarantine plan whose quarantine's mark (.vantrel-dorrik-hold) execute could not change, its "
     "lock or the mark a FIFO, a link, a folder or anything the program never wrote (\"...; the quarantine run "
     "would not start\"). Nothing changes.",
     kSimulate, "0 every action would succeed; 1 usage; 3 the plan is refused or an action would fail; 4 partial.",
     kNoFiles, "vantrel-dorrik simulate --plan out/plan.json", kPlanPositional},
    {"execute",
     "usage: vantrel-dorrik execute --plan <PLAN.json> --journal <JOURNAL_PATH> --approved-by <OPERATOR> "
     "--approval-ack \"<plan-bound ack printed by plan/structure-plan>\" [--json]",
     "Applies a sealed plan: every action is journalled, never overwrites a file and is receipted. A file to "
     "quarantine that no longer holds the content it was decided on (edited since the review), or whose kept copy "
     "changed or is gone, stays in place and its action fails; the others go ahead. So does a file that is no "
     "longer a regular file (a link put in its place), one written to between its hash and its move (a log that "
     "grows a line at a time: \"... changed after it was hashed ...\") or while it is copied to another file "
     "system, one another process holds open for writing when it would be moved (within one file system too), "
     "removed after its copy or replaced by a link (or opens for writing as it goes: it is put back under its "
     "name), one that would lose its name (moved to another file system, replaced by a link) or whose kept file "
     "would stay, on which no read lease can be had (another user's file, a file system without leases) while "
     "/proc does not show every process (a PID namespace of its own, hidepid, another user's processes: \"... "
     "cannot be kept from writers: ...\"), one "
     "whose kept file (of a hard link) is written to or opened for writing before the duplicate is gone (the "
     "duplicate is put back under its name; in the instant its name goes, what it held is written back beside "
     "it, as NAME.restored-TAG, and named), "
     "one whose name, looked at once more right before it moves however long the run paused, names another file "
     "than the one checked (or a file to quarantine that is by now one file with its kept copy: a hard-link run "
     "linked it meanwhile), "
     "and one whose copy cannot hold an extended attribute or access list it has, or be given its owner and "
     "group. A plan that records no content "
     "its files were decided on (made by an earlier build) is refused: make it again. A copy to another file system "
     "keeps the file's holes, and the names of one file it moves there stay one file (the first is copied, the "
     "others linked to that copy); a file with a name the plan does not move is not moved to another file system "
     "(its action fails: it would become another file). The names of one file go one way or none goes: a plan "
     "that moves some of them to another file system and others within one fails each of them, naming the others, "
     "and a hard link is not put in place of a file with a name the plan does not replace (its action fails: the "
     "names would be split). A hard link found made already (by an earlier run of the plan) is counted as "
     "already done, not as done by this run, and a rollback of this run leaves it. Each failed action is named "
     "with its reason on standard error (the first 20, then how many more: the journal names them all). A "
     "quarantine run joins its folder's mark (.vantrel-dorrik-hold) before the first file goes there and names each "
     "file once it is there and recorded (a file whose move failed never): on the word of the sealed journal they "
     "are then the program's, left out of every later scan and plan until purge or rollback takes them, as each "
     "is from its move on (a run killed or stopped before its mark named a file holds what its journal records it "
     "moved), while it is the very file moved there (one written anew at its name, or written to, is yours). A mark "
     "that cannot be changed (its lock .vantrel-dorrik-hold.lock a FIFO, a link or a folder, or held by another "
     "process past 15 seconds, the wait said with the process) stops the run, naming the mark, the lock and what "
     "to do: before anything moves, leaving no journal, or once files moved, with them recorded to roll back. A "
     "quarantine run that moves nothing into its quarantine (refused or stopped before its first move, for want "
     "of file handles say, or each of its actions failed) leaves its mark, and the folders it made go with the "
     "mark's last run, as any run's do, whichever ends last. A quarantine is a folder of its own: one that holds a file that is not the program's (or a file the plan puts "
     "aside), your home or ~/.config/vantrel-dorrik is refused; it may be one earlier quarantine runs hold, or a "
     "folder in it, and runs may share it at once (one making the folder while another's end removes it makes it "
     "again); nothing is moved into a folder where another kind of run holds files. A journal is never replaced: "
     "anything already at JOURNAL, JOURNAL.sig or JOURNAL.state (a file of yours, a link, a FIFO) is refused, "
     "naming it, before anything is written or moved (choose a new journal path). Needs the signing key made "
     "once by generate-signing-key and the acknowledgement printed for this plan.",
     kExecute, "0 every action succeeded; 1 usage; 3 the plan was refused; 4 partial (roll back with the journal).",
     "The journal, its seal JOURNAL.sig (and JOURNAL.state while running), its lock file JOURNAL.lock and its "
     "receipts beside it (out/journal.json: out/journal.receipts.jsonl), and the moved files at the places the "
     "plan names; a quarantine run's mark in its folder.",
     "vantrel-dorrik execute --plan out/plan.json --journal out/journal.json --approved-by alice --approval-ack "
     "\"<the text structure-plan printed>\"", kPlanPositional},
    {"rollback", "usage: vantrel-dorrik rollback <JOURNAL_PATH> (or vantrel-dorrik rollback --journal <JOURNAL_PATH>)",
     "Puts every file an executed plan moved back where it was, checking each by its hash, and removes the folders "
     "the run created. A file that cannot come back (its quarantined copy purged; a file in its way, even one of "
     "the same bytes, which is never overwritten nor taken for the moved file; one changed since it was moved, "
     "left where it lies) is named and keeps its state; the others are restored. A "
     "quarantined copy that is not where the journal says is named with where it was looked for (its folder, or "
     "the quarantine itself when it was moved away); it is called purged only when the journal records its purge "
     "(the record of a purge that stopped after it deleted the copy is completed then); one a purge cut short left "
     "aside, whole, is put back. A moved file another process holds open for writing stays where it is, named, "
     "until a later rollback. A file copied back (across "
     "file systems, or a hard link's duplicate made a file of its own again) keeps its mode, times, extended "
     "attributes and access lists, and its holes; one whose place cannot hold them stays where it is. Names of one "
     "file come back as one file (a name whose place is taken keeps the others of its file where they are with "
     "it). A rollback that fails after it put files back says how many are back; run it again to complete their "
     "record in the journal (it counts them as already back), or to finish a copy a killed rollback was putting "
     "back. A file another run linked to since it was moved, or a name of another file put in its place (a "
     "hard-link run's), stays where it is, named, until that run is rolled back; so does a name a hard-link run "
     "linked, or a name of a file moved across file systems, that another run moved since (a quarantine, a plan "
     "that moves files): roll that run back first, then this one again. A file whose move a run cut short had "
     "begun and that is at neither place now is named (\"taken since: ...\", counted as skipped): another run or "
     "program took it from either place (whether the move was made the journal cannot tell); roll that run back "
     "first, then this one again. Nothing a rollback reads names the other run: its journal is the one that run "
     "was given. A file another run moved to another file "
     "system and whose rollback copied it home (a new file of the same content, times and names) is taken for the "
     "file the run moved. A folder the run made that holds what it did not put there is left and named (\"left: "
     "...\"), and goes with the rollback that takes the last of that away; one that holds only files the run moved "
     "there and could not put back is named as such (a file whose name is taken with both paths and what to do), "
     "and goes with this rollback run again. A hard link's duplicate is made a "
     "file of its own wherever the kept file lies by then, and the names of one file it replaced become one file "
     "again. The files that went back leave the quarantine's mark (.vantrel-dorrik-hold), and so do the files "
     "left where they are that are another file by now (made anew at their names, or written to: yours); a run "
     "with none left there leaves it, and the mark goes with its last run, whoever made the folder, and with it the "
     "folders the runs made there, the quarantine too when a run made it. A mark that cannot be changed (its lock "
     "a FIFO, a link or a folder, or held by another process past 15 seconds) refuses the rollback before "
     "anything moves, naming the mark, the lock and what to do; one that cannot be changed once the files are "
     "back fails the rollback, saying so. The journal and "
     "the files beside it are read as they are before anything moves: a link, a FIFO or a file larger than it can "
     "be for its run is refused, naming it; what an append cut short left after the receipt log's last whole line "
     "(up to 2 MB) is set aside as {log}.torn-N and said in one line, and the rollback goes on.",
     kRollback,
     "0 every file went back; 1 failure (the failure line on standard error names the reason); 4 partial: some "
     "files could not be put back (the failure line names them).", "The journal's record of the rollback and its receipts; the files go back in place.",
     "vantrel-dorrik rollback out/journal.json", kJournalPositional},
    {"purge",
     "usage: vantrel-dorrik purge --journal <JOURNAL_PATH> --approved-by <OPERATOR> --approval-ack \"<the "
     "permanent-delete sentence>\" [--dry-run] [--ttl-override]",
     "Deletes for good the files a quarantine run moved aside. A run from the command line records no waiting time, "
     "so without --ttl-override nothing is eligible and nothing is deleted. Needs the fixed permanent-delete "
     "sentence; --dry-run shows what would go, after checking the journal (its seal, its receipts, each file bound "
     "to a run of this machine), the quarantine's mark and each file as it would be right before its deletion as "
     "the purge does, and fails, or names each file the purge would keep, where the purge would. A run cut short "
     "(its journal records files it began to move and never recorded done with a complete receipt) is refused, "
     "naming its journal: roll it back. Each file is hashed again right before its deletion: one that no longer "
     "holds what was quarantined, the content it was decided on (one put "
     "aside by a plan of an earlier build, which recorded none, goes only as an exact copy of its kept copy) or its "
     "kept copy's content, whose kept copy changed or is gone (or is written to, replaced or opened for writing "
     "before the file is gone: it is put back under its name; written to in the instant its name goes, what it "
     "held is written back under its name, or beside it when that name is taken, and named, and kept in "
     "quarantine there for rollback to bring back), or that another "
     "process holds open for writing, "
     "or which, or whose kept copy, is a file the purge can take no read lease on (another user's, or on a file "
     "system without leases) while not every process can be looked at in /proc (a PID namespace of its own, "
     "hidepid, another user's processes: nothing then keeps a writer off it), or that could not be written back "
     "whole under the file-size limit (raised first to its hard limit) should its kept copy change as it goes, "
     "stays in quarantine and is named (rollback restores it while it holds what was quarantined, and names where a "
     "changed one lies); the others are deleted. A file a purge cut short left aside (under a temporary name "
     "beside its place, whole) is deleted and recorded as any other, never called purged before. A quarantined copy that is not where the journal says (or a "
     "quarantine moved away) is named, and nothing is deleted for it; a file a rollback cut short put back at its "
     "place, holding what was quarantined, before it recorded so is told as put back (\"put back: ...\", naming "
     "both paths and the rollback that completes its record), not in quarantine, and nothing of it is deleted. "
     "Every deletion is recorded in the journal "
     "before it is made; a purge that fails after deleting names each file it could not record, and the next purge "
     "(or rollback) records it. The bytes freed are those each deleted file held: 0 for a file another hard link "
     "still keeps. The files deleted leave the quarantine's mark (.vantrel-dorrik-hold); a run with none left "
     "there leaves it, and the mark goes with its last run, and with it the folders the runs made there that are "
     "empty. A mark that cannot be changed (its lock a FIFO, a link or a folder, or held by another process past "
     "15 seconds) refuses the purge before anything is deleted, naming the mark, the lock and what to do. The "
     "journal and the files beside it are read as they "
     "are before anything is deleted: a link, a FIFO or a file larger than it can be for its run is refused, "
     "naming it, by the dry run too; what an append cut short left after the receipt log's last whole line (up "
     "to 2 MB) is set aside as {log}.torn-N before the first deletion and said in one line (the dry run says it "
     "would be).",
     kPurge,
     "0 every submitted file was deleted; 1 failure (the failure line names the reason, and each file deleted "
     "before it that is not yet recorded); 4 partial: some files were kept in quarantine or not found where the "
     "journal says (the failure line names each; the others were deleted).",
     "Receipts of the deletion and the journal's record of it; the quarantined files are deleted.",
     "vantrel-dorrik purge --journal out/journal.json --approved-by alice --ttl-override --dry-run --approval-ack "
     "\"I understand "
     "this permanently deletes quarantined files and cannot be undone\""},
    {"plan", "usage: vantrel-dorrik plan --db <DB> --quarantine <DIR> --output <PLAN_JSON>",
     "Writes a sealed Quarantine plan from the Delete decisions recorded by review and prints its acknowledgement. "
     "Of a look-alike group it puts aside only the images whose stored perceptual hash lies within the group's "
     "threshold of the copy kept. A file answered keep in any review stays in place, whatever another review's "
     "answer says (\"kept: {path} stays in place (review {id}): answered keep in review {id}\"). Each action "
     "records the content its file was decided on: the digest the scan stored or, where it stored none (a quick "
     "or metadata scan), the file hashed as the plan is made while it has the size and modification time the scan "
     "recorded (one line says how many); a file changed since stays in place, named. Its recoverable bytes count "
     "0 for a file another hard link keeps and the allocated bytes of a sparse one. The quarantine is a folder of "
     "its own: one that holds a file that is not the program's (named), your home, ~/.config/vantrel-dorrik, or a "
     "folder in or below one where another run holds files is refused.",
     kPlan, kPlanCommandExit, "The plan (--output).",
     "vantrel-dorrik plan --db out/graph.vorn --quarantine ~/quarantine --output out/quarantine-plan.json"},
    {"review", "usage: vantrel-dorrik review --db <GRAPH_DB> (or vantrel-dorrik review <GRAPH_DB>)",
     "Shows each duplicate group of a full scan and asks which copy to keep; the decisions are recorded in the "
     "graph for plan. A look-alike (perceptual) group is joined by chains of similar images: it offers only the "
     "images within the group's threshold of the copy kept, and shows the others as related, kept in place. Ctrl-C "
     "or end of input stops it; the decisions made so far are kept.",
     kReview, kPlainExit, "The decisions, in the graph database.", "vantrel-dorrik review --db out/graph.vorn",
     kDbPositional},
    {"census", "usage: vantrel-dorrik census <TARGET_ROOT> --db <GRAPH_DB> --output <OUTPUT_DIR> [--scan-mode <MODE>]",
     "Writes the file-type census packet of a scanned graph.", kCensus, kPlainExit,
     "OUTPUT_DIR/census/<root>/<run id>/file_type_census.json.",
     "vantrel-dorrik census ~/inbox --db out/graph.vorn --output out", kTargetRoot},
    {"census-delta", "usage: vantrel-dorrik census-delta --before A.json --after B.json [--output D.json]",
     "Compares two censuses by their totals.", kCensusDelta, kPlainExit, "The comparison (--output), else nothing.",
     "vantrel-dorrik census-delta --before old.json --after new.json"},
    {"styles", "usage: vantrel-dorrik styles [--json]", "Lists the built-in structure styles.", kStyles, kPlainExit,
     kNoFiles, "vantrel-dorrik styles"},
    {"list-styles", "usage: vantrel-dorrik list-styles [--json]", "Another name for styles.", kStyles, kPlainExit,
     kNoFiles, "vantrel-dorrik list-styles --json"},
    {"style-draft",
     "usage: vantrel-dorrik style-draft --prompt \"…\" [--style media-archive|flat-type|greek-gods] [--out "
     "profile.toml] [--model gemma4:e4b|gemma4:e2b|gemma4:12b] [--endpoint URL] [--timeout-secs N]",
     "Drafts a structure template from words through a local model server; when none answers it falls back to a "
     "keyword overlay of the base style.",
     kStyleDraft, kPlainExit, "The template (--out), else nothing.",
     "vantrel-dorrik style-draft --prompt \"projects by year\" --out profile.toml"},
    {"style-export",
     "usage: vantrel-dorrik style-export --out PATH [--style media-archive|flat-type|greek-gods] "
     "[--structure-prompt \"…\"] [--structure-template PATH]",
     "Resolves a style (a template wins over a built-in style; a prompt adjusts it) and writes it as a "
     "structure-template TOML.",
     kStyleExport, kPlainExit, "The template (--out).", "vantrel-dorrik style-export --out flat.toml --style flat-type"},
    {"plan-filter",
     "usage: vantrel-dorrik plan-filter --plan <PARENT.json> --output <CHILD.json> [--action-id ID]... "
     "[--path-prefix P]... [--category C]... [--min-allocated-bytes N] [--min-stale-score S] [--max-actions N] "
     "[--max-source-bytes N] [--root-only] [--volume-root <DIR>]",
     "Cuts a smaller sealed plan out of a sealed plan and prints what the child plan moves and the "
     "acknowledgement bound to it, as every planner does.",
     kPlanFilter, kPlainExit, "The child plan (--output).",
     "vantrel-dorrik plan-filter --plan out/plan.json --output out/first10.json --max-actions 10"},
    {"once",
     "usage: vantrel-dorrik once <ROOT> [--mode quick|metadata|full] [--preset migration] [--destination-root <DIR>] "
     "[--structure-style media-archive|flat-type|greek-gods] [--structure-prompt \"…\"] [--structure-template PATH] "
     "[--execute] [--approval-ack \"<plan-bound ack printed by this run>\"] [--approved-by <WHO>] "
     "[--include-review]",
     "Runs scan, suggest, structure-plan and simulate in a fresh run folder and prints the acknowledgement; with "
     "--execute and that acknowledgement it applies the plan. Only --mode full runs every stage of the scan: in the "
     "quick mode (the default) and the metadata mode it runs only the project stages (project folders and "
     "migration leftovers): no duplicates are confirmed, no clusters are found and no audio tags are read.",
     kOnce, "0 ok; 1 failure; 4 partial execution (roll back with the run's journal.json).",
     "A run folder under ~/.governance/receipts/vantrel-dorrik-execute/ with the graph, summary, suggestions, "
     "plan.json and run_meta.json (and journal.json with --execute). It is kept until you remove it (rm -r), "
     "which you should not do while you may still roll its run back.",
     "vantrel-dorrik once ~/inbox --mode full", kOnceRoot},
    {"stale-report",
     "usage: vantrel-dorrik stale-report --db <GRAPH_DB> [--output <JSON>] [--min-score S] [--min-allocated N] "
     "[--limit N]",
     "Lists the files least likely to be wanted, largest first.", kStaleReport, kPlainExit,
     "The report (--output), else nothing.", "vantrel-dorrik stale-report --db out/graph.vorn --limit 20"},
    {"locality-census", "usage: vantrel-dorrik locality-census --db <GRAPH_DB> [--output JSON]",
     "Counts cloud placeholders and sparse files and the space they could free.", kDbOutput, kPlainExit,
     "The census (--output), else nothing.", "vantrel-dorrik locality-census --db out/graph.vorn"},
    {"dj-census", "usage: vantrel-dorrik dj-census --db <GRAPH_DB> [--output JSON]",
     "Counts DJ audio files and the DJ device exports that stay protected.", kDbOutput, kPlainExit,
     "The census (--output), else nothing.", "vantrel-dorrik dj-census --db out/graph.vorn"},
    {"dj-plan",
     "usage: vantrel-dorrik dj-plan --db <GRAPH_DB> --destination-root <DIR> --output <PLAN.json> [--max-actions N]",
     "Writes a sealed Move plan of loose DJ audio into a library; files of a DJ device export are never planned."
     " A destination in or below a protected folder (a sacred path, an application bundle, a Git working tree) or "
     "a folder where a run holds files (a quarantine, an offload tier) is refused, naming the folder.",
     kMovePlan, kPlainExit, "The plan (--output).",
     "vantrel-dorrik dj-plan --db out/graph.vorn --destination-root ~/Music/Library --output out/dj.json"},
    {"inbox-census", "usage: vantrel-dorrik inbox-census --db <GRAPH_DB> [--output <JSON>] [--roots PATH,PATH]",
     "Counts the loose intake files by type.", kRootsCensus, kPlainExit, "The census (--output), else nothing.",
     "vantrel-dorrik inbox-census --db out/graph.vorn --roots ~/Downloads"},
    {"inbox-plan",
     "usage: vantrel-dorrik inbox-plan --db <GRAPH_DB> --destination-root <DIR> --output <PLAN.json> "
     "[--roots PATH,PATH] [--max-actions N]",
     "Writes a sealed Move plan of loose intake files. A destination in or below a protected folder (a sacred path, "
     "an application bundle, a Git working tree) or a folder where a run holds files (a quarantine, an offload "
     "tier) is refused, naming the folder.",
     kInboxPlan, kPlainExit, "The plan (--output).",
     "vantrel-dorrik inbox-plan --db out/graph.vorn --destination-root ~/Sorted --output out/inbox.json"},
    {"models-census", "usage: vantrel-dorrik models-census --db <GRAPH_DB> [--output <JSON>] [--roots PATH,PATH]",
     "Counts model files by tier (noise prefixes from VD_MODELS_NOISE_PREFIXES).", kModelsCensus, kPlainExit,
     "The census (--output), else nothing.", "vantrel-dorrik models-census --db out/graph.vorn"},
    {"models-plan",
     "usage: vantrel-dorrik models-plan --db <GRAPH_DB> --destination-root <DIR> --output <PLAN.json> "
     "[--include-cold] [--include-dup]",
     "Writes a sealed Move plan of model files onto shelves. A destination in or below a protected folder (a sacred "
     "path, an application bundle, a Git working tree) or a folder where a run holds files (a quarantine, an "
     "offload tier) is refused, naming the folder.",
     kModelsPlan, kPlainExit, "The plan (--output).",
     "vantrel-dorrik models-plan --db out/graph.vorn --destination-root ~/Models/shelf --output out/models.json"},
    {"caches-census", "usage: vantrel-dorrik caches-census --db <GRAPH_DB> [--output <JSON>]",
     "Counts cache files and what removing the stale ones would free.", kDbOutput, kPlainExit,
     "The census (--output), else nothing.", "vantrel-dorrik caches-census --db out/graph.vorn"},
    {"caches-plan",
     "usage: vantrel-dorrik caches-plan --db <GRAPH_DB> --quarantine-root <DIR> --output <PLAN.json> "
     "[--volume-root <DIR>] [--min-stale-score S] [--min-allocated N] [--max-actions N]",
     "Writes a sealed Quarantine plan of stale caches. Each action records the content its file is put aside as "
     "(the digest the scan stored, or the file hashed as the plan is made while it is as the scan found it); a file "
     "changed since stays in place, named. The quarantine root is a folder of its own, as plan's --quarantine is.",
     kCachesPlan, kPlainExit, "The plan (--output).",
     "vantrel-dorrik caches-plan --db out/graph.vorn --quarantine-root ~/quarantine --output out/caches.json"},
    {"photos-census", "usage: vantrel-dorrik photos-census --db <GRAPH_DB> [--output JSON]",
     "Counts photos, raw images and videos by kind.", kDbOutput, kPlainExit, "The census (--output), else nothing.",
     "vantrel-dorrik photos-census --db out/graph.vorn"},
    {"photos-plan",
     "usage: vantrel-dorrik photos-plan --db <GRAPH_DB> --destination-root <DIR> --output <PLAN.json> "
     "[--max-actions N]",
     "Writes a sealed Move plan of photos, raw images and videos. A destination in or below a protected folder (a "
     "sacred path, an application bundle, a Git working tree) or a folder where a run holds files (a quarantine, "
     "an offload tier) is refused, naming the folder.",
     kMovePlan, kPlainExit, "The plan (--output).",
     "vantrel-dorrik photos-plan --db out/graph.vorn --destination-root ~/Pictures/Sorted --output out/photos.json"},
    {"migration-census", "usage: vantrel-dorrik migration-census --db <GRAPH_DB> [--output JSON]",
     "Counts migration and backup leftovers by shelf.", kDbOutput, kPlainExit, "The census (--output), else nothing.",
     "vantrel-dorrik migration-census --db out/graph.vorn"},
    {"migration-plan",
     "usage: vantrel-dorrik migration-plan --db <GRAPH_DB> --destination-root <DIR> --output <PLAN.json> "
     "[--max-actions N] [--volume-root DIR]",
     "Writes a sealed Move plan of migration and backup leftovers onto shelves. A destination in or below a "
     "protected folder (a sacred path, an application bundle, a Git working tree) or a folder where a run holds "
     "files (a quarantine, an offload tier) is refused, naming the folder.",
     kMigrationPlan, kPlainExit,
     "The plan (--output).",
     "vantrel-dorrik migration-plan --db out/graph.vorn --destination-root ~/Shelves --output out/migration.json"},
    {"hardlink-plan",
     "usage: vantrel-dorrik hardlink-plan --db <GRAPH_DB> --output <PLAN.json> [--models] [--max-actions N]",
     "Writes a sealed plan that replaces identical copies by hard links; groups of differing owner, group, mode, "
     "extended attributes or access lists, file system or changed content are left alone and named (execute "
     "checks the attributes again before it links). The names of one file are kept or replaced together: the file "
     "of the most names is the one kept, and a group in which another file has names outside the scanned files is "
     "left alone (execute refuses a duplicate with a name the plan does not replace). Once executed, the copies "
     "are one file under several names: editing it under one name changes it under all of them.",
     kHardlinkPlan, kPlainExit, "The plan (--output).",
     "vantrel-dorrik hardlink-plan --db out/graph.vorn --output out/links.json"},
    {"offload-plan",
     "usage: vantrel-dorrik offload-plan --dest-root <DIR> --output <PLAN.json> --sources PATH[,PATH...] | "
     "--sources-file <JSON> [--source-tier ID] [--dest-tier ID] [--relative-to DIR]",
     "Plans moving files to another storage tier and prints the copy acknowledgement. A protected source or "
     "destination (a sacred path, an application bundle, a Git working tree) is refused, naming it; so is a "
     "destination in or below a folder where a run holds files (a quarantine, or another folder than the tier "
     "other offloads hold copies on), as \"held folder refused: ...\", naming the folder and the run. A tier may "
     "hold your own files: only the "
     "run's copies are held there. Every path is taken as the system takes it (links followed, \"link/..\" the "
     "folder above the link's target); one it cannot resolve (a link that loops, \"..\" after a link to nothing "
     "or to a file) is refused, naming the part that fails. A file with names the plan does not name is planned "
     "and named in a note: offload-evict would leave it and its copy in place. Each file's length and modification "
     "time are recorded: offload-copy copies a file only as it was planned.",
     kOffloadPlan, kPlainExit,
     "The offload plan (--output).",
     "vantrel-dorrik offload-plan --dest-root /mnt/tier --output out/offload.json --sources ~/big.iso"},
    {"offload-simulate",
     "usage: vantrel-dorrik offload-simulate --plan <PLAN.json> [--dest-mount DIR] [--bundle <bundle.toml>]",
     "Checks an offload plan and prints the result as JSON, the room the copies take on the tier included, and "
     "names each file with names the plan does not name (NamesLeftBehind): offload-evict would leave it and its "
     "copy in place. A destination root whose mark (.vantrel-dorrik-hold) offload-copy could not change, its lock "
     "or the mark a FIFO, a link, a folder or anything the program never wrote, is named (MarkRefused), as the "
     "copy refuses it. Nothing changes.",
     kOffloadSimulate, kPlainExit,
     kNoFiles, "vantrel-dorrik offload-simulate --plan out/offload.json"},
    {"offload-copy",
     "usage: vantrel-dorrik offload-copy --plan <PLAN.json> --journal <JOURNAL.json> --approved-by <WHO> "
     "--approval-ack <ACK> [--bundle <bundle.toml>]",
     "Copies the planned files to the other tier; a copy never overwrites, nor takes a file already at a "
     "destination for its copy (a file of yours there, even of the same bytes, stops the copy, naming it: "
     "\"destination exists and is not a copy this run made\", as offload-simulate's DestCollision says; only a copy "
     "an earlier run of the same journal made is taken again), and keeps its file's mode, times, "
     "extended attributes and access lists (a warning names the file and attribute the tier refuses) and its "
     "holes; the names of one file stay one file there. A protected source or destination, or a tier without "
     "the room the copies take, is refused before anything is copied, and so is a destination in or below a folder "
     "where a run holds files (but a tier another offload holds copies on): \"held folder refused: ...\". A file "
     "changed since it was planned, one a process holds open for writing (or, where no read lease can be had, that "
     "cannot be kept from writers: /proc does not show every process), one written to as it is copied and one "
     "whose copy cannot be given its owner and group is refused alone, recorded failed and named with the ways on; "
     "the others are copied and the command fails. The run "
     "joins the destination root's mark (.vantrel-dorrik-hold) before the first copy is made, records each copy "
     "in its journal by what it is (device, inode, size and modification time) before the copy takes its name, "
     "and the mark names each copy once it is in place and recorded (a copy refused, on a file of yours at its "
     "place say, never): on the word of the sealed journal the copies are the program's from the first one placed "
     "(an offload-copy killed at any step, or run again over its earlier copies, leaves every copy it placed held), "
     "left out of every scan, plan and route, until offload-evict has removed their sources or offload-rollback "
     "put them back; the tier's other files stay yours. A mark that cannot be changed (its lock a FIFO, a link or a folder, or held by another process past "
     "15 seconds) stops the copy, naming the mark, the lock and what to do. A new journal replaces nothing: "
     "anything already at JOURNAL.sig or JOURNAL.state beside a journal path not yet used is refused, naming it, "
     "before anything is copied.",
     kOffloadCopy, kPlainExit,
     "The copies, the mark of the destination root, the offload journal and a receipt.",
     "vantrel-dorrik offload-copy --plan out/offload.json --journal out/offload-journal.json --approved-by alice "
     "--approval-ack \"<the text offload-plan printed>\""},
    {"offload-verify", "usage: vantrel-dorrik offload-verify --journal <JOURNAL.json> [--plan PLAN]",
     "Re-hashes each copy against its source and prints the result as JSON; an entry that failed after its copy "
     "was made (a mismatch, a refused eviction) is checked again, and a mismatch names the entry by its source. "
     "Once every copy verifies it prints what "
     "offload-evict asks for (with --plan, its acknowledgement too), and names each verified entry offload-evict "
     "will leave in place (a file with names the plan does not name) with the ways on; entries with no copy yet "
     "are named and the command fails. A mismatch says which of the two changed since the copy was made and what "
     "to do next (offload-rollback ends the run for that file).", kOffloadVerify, kPlainExit,
     "A receipt.", "vantrel-dorrik offload-verify --journal out/offload-journal.json"},
    {"offload-evict",
     "usage: vantrel-dorrik offload-evict --plan <PLAN.json> --journal <JOURNAL.json> --approved-by <WHO> "
     "--approval-ack <ACK> --verified-count N [--bundle <bundle.toml>]",
     "Removes the local files whose copies verify (each entry not verified yet is named); both copies are "
     "re-hashed first, and a file whose copy lacks an extended attribute or access list it has, holds an access "
     "list it does not have, or no longer has its mode, owner or group, is "
     "not removed; nor is a file with a name the plan does not name (removing the others would split its names "
     "and free nothing), nor one whose copy is written to, replaced or opened for writing before the file is gone "
     "(it is put back under its name; in the instant its name goes, what it held is written back under its name, "
     "or beside it when that name is taken, and named). A file with names the plan does not name, and one in use "
     "(held open for writing, or, where no read lease can be had, not to be kept from writers as /proc does not "
     "show every process; or too large to be written back whole under the file-size limit) is left in place "
     "with its copy and the others are evicted; any other refusal found before the first removal stops with every "
     "file in place. Every entry refused is named, with what to do next (a plan naming every name, or "
     "offload-rollback); the failure says \"partial\" only once a file of the plan is gone. --verified-count names "
     "every entry of the journal. Once every source is removed the copies are the operator's files: the "
     "run's mark on the destination root goes. A mark that cannot be changed (its lock a FIFO, a link or a "
     "folder, or held by another process past 15 seconds) refuses the phase before anything is removed.",
     kOffloadEvict, kPlainExit,
     "The journal's record and a receipt; the local files are removed.",
     "vantrel-dorrik offload-evict --plan out/offload.json --journal out/offload-journal.json --approved-by alice "
     "--approval-ack \"<evict ack>\" --verified-count 1"},
    {"offload-rollback", "usage: vantrel-dorrik offload-rollback --journal <JOURNAL.json>",
     "Undoes an offload that was not evicted yet and prints the result as JSON. A file copied back keeps the "
     "mode, times, extended attributes and access lists of its copy, and its holes; names of one file come back "
     "as one file. The temporary copies a killed offload-copy left on the tier are removed, and so are the complete "
     "copies it put in place before its journal recorded them (the very files it staged, while their sources hold "
     "what they hold; one it cannot so show to be a spare copy of the run's stays on the tier as your file); a "
     "source a killed offload-evict left aside is put back. A source gone from its place that "
     "no eviction of the run removed (another run moved it since, or another program removed it) is left so and "
     "named: nothing is written in its place, and its copy on the tier is yours. Every entry of the journal is "
     "counted: restored, already in place (an entry evict refused among them), irreversible, never copied, rolled "
     "back before, refused, left. A file still in place that changed since it was copied (a file still written "
     "to) is left as it is and the run ends for it: it is named, counted in place, and its copy stays on the tier "
     "as your file. Once no file waits for a later "
     "phase, the run's mark on the destination root goes. A mark that cannot be changed (its lock a FIFO, a link "
     "or a folder, or held by another process past 15 seconds) refuses the rollback before anything moves.",
     kOffloadRollback,
     "0 success; 1 failure (the failure line on standard error names the reason), also when a file could not be "
     "restored because it was already evicted, or was left because another run moved it away (the JSON says what "
     "was restored).",
     "The journal's record.", "vantrel-dorrik offload-rollback --journal out/offload-journal.json"},
    {"offload-rsync",
     "usage: vantrel-dorrik offload-rsync --local <FILE> --remote-rel <REL> [--host dorrik-tier] "
     "[--remote-root /mnt/t9/inbox/from-mac-dorrik/models-weights] [--evict] [--receipt DIR] [--ssh-limit SECONDS] "
     "[--bundle <bundle.toml>]",
     "Sends one file to a host over rsync and ssh, checks its content digest there and, with --evict, removes the "
     "local file once the digests match and the copy is shown to be another file (another folder, and another "
     "device and inode by the remote's stat). A file in or below a protected folder (a sacred path, an application "
     "bundle, a Git working tree) is refused before anything is copied. A host that does not answer ends the run "
     "with an error naming it. Tokens a killed run left beside the file (.vdo-apart-*.tmp of this program's own "
     "form) are removed.",
     kOffloadRsync, kPlainExit,
     "The remote copy; with --receipt, rsync-<n>-<phase>.json receipts under DIR (a DIR that already holds them is "
     "refused before anything is copied).",
     "vantrel-dorrik offload-rsync --local ~/big.iso --remote-rel isos/big.iso"},
    {"ostrel-preflight", "usage: vantrel-dorrik ostrel-preflight [--port PORT] [--repo DIR]",
     "Asks the local guard for its advisory answer and prints it as JSON.", kPreflight,
     "0 allowed or no answer; 1 the guard denied, or usage (the command line is refused).", kNoFiles, "vantrel-dorrik ostrel-preflight --repo ."},
    {"federation-wrap",
     "usage: vantrel-dorrik federation-wrap --body ARTIFACT.json --output ENV.json [--run-id ID] [--verdict STR]",
     "Wraps a JSON artifact in a federation envelope.", kWrap, kPlainExit, "The envelope (--output).",
     "vantrel-dorrik federation-wrap --body out/stats.json --output out/stats-envelope.json"},
    {"compile-handoff", "usage: vantrel-dorrik compile-handoff --run-dir <DIR> [--output handoff.json]",
     "Writes the hand-off envelope of a run folder.", kHandoff, kPlainExit,
     "RUN_DIR/compile_handoff_packet.json, and the --output copy; a file at either place that is not such an "
     "envelope is never overwritten.",
     "vantrel-dorrik compile-handoff --run-dir ~/.governance/receipts/vantrel-dorrik-execute/<run>",
     kRunDirPositional},
    {"route",
     "usage: vantrel-dorrik route <TARGET_ROOT> [--destination-root <DIR>] [--plan-out <PLAN_FILE>] [--json] | "
     "vantrel-dorrik route <TARGET_ROOT> --execute --plan <PLAN_FILE> [--destination-root <DIR>] --journal "
     "<JOURNAL_PATH> --approved-by <OPERATOR> --approval-ack \"<plan-bound ack>\" [--json]",
     "Proposes a destination folder for every regular file below TARGET_ROOT, in every subfolder (a dry run), by "
     "its extension and name; with --plan-out it writes the plan and prints its acknowledgement, and with --execute "
     "it applies that reviewed plan, naming each file it could not move and why on standard error, as execute does. "
     "TARGET_ROOT and --destination-root are the folders the paths lead to as the system takes them (links "
     "followed, \"link/..\" the folder above the link's target); a path the system cannot resolve (a link that "
     "loops, \"..\" after a link to nothing or to a file) is refused, naming the part that fails. Left where they "
     "are: what lies in or below a "
     "protected folder (a sacred path, "
     "an application bundle, a Git working tree), what is already under the destination root, and the program's "
     "own files (its signing key, databases, journals, plans and run folders, and the files a run holds: a "
     "quarantine's, an offload's copies). A destination in or below a protected folder, or a folder where a run "
     "holds files, is refused, naming the folder; so is a TARGET_ROOT in a quarantine where a run holds files.",
     kRoute,
     "0 ok; 1 failure (the failure line on standard error names the reason); 4 partial execution (roll back "
     "with the journal).",
     "The route plan (--plan-out); with --execute the journal and the moved files.",
     "vantrel-dorrik route ~/Downloads --plan-out out/route.json", kTargetRoot},
    {"watch", "usage: vantrel-dorrik watch <TARGET_ROOT> [--once] [--timeout-ms <N>] [--json]",
     "Watches a folder and prints the queue of new files each round delivers; it moves nothing. The program's own "
     "files (its signing key, databases, journals and what lies beside them, plans, run folders, the lock, "
     "staged and temporary files of a scan or a run, a scan's summary, statistics and reports, and the files a "
     "run holds in a quarantine or on an offload tier) are never queued; a TARGET_ROOT in a quarantine where a run "
     "holds files is refused. Without --once it watches until stopped.",
     kWatch, kPlainExit, kNoFiles, "vantrel-dorrik watch ~/Downloads --once --timeout-ms 30000",
     kTargetRoot},
    {"generate-signing-key", "usage: vantrel-dorrik generate-signing-key",
     "Makes the key that signs execution receipts and journal seals. Needed once per machine before execute.", {},
     kPlainExit,
     "~/.config/vantrel-dorrik/signing_key.json, or the file VD_SIGNING_KEY_FILE names; an existing key file is "
     "never overwritten, and a key folder that leads into a protected folder (~/.ssh, ~/.gnupg, a Git working "
     "tree) is refused (the command then fails).",
     "vantrel-dorrik generate-signing-key"},
    {"verify-receipts",
     "usage: vantrel-dorrik verify-receipts --receipt-file <PATH> --pubkey <HEX> [--out <REPORT_PATH>]",
     "Checks a receipt log against a public key and reports it. The log is read piece by piece, whatever its "
     "size; a link, a FIFO or anything but a regular file at the path is refused at once. What an append cut "
     "short left after its last whole line (up to 2 MB, no whole receipt) is named on standard error and not "
     "counted, as purge and rollback count it before they set it aside; a longer tail is damage.",
     kVerifyReceipts, kPlainExit,
     "The report (--out), else nothing.",
     "vantrel-dorrik verify-receipts --receipt-file out/receipts.jsonl --pubkey <HEX>"},
    {"transcript-status", "usage: vantrel-dorrik transcript-status",
     "Tells whether a local transcription program is found and runnable.", {}, "0 the status was printed; 1 usage (the command line is refused).", kNoFiles,
     "vantrel-dorrik transcript-status"},
    {"transcript-sidecar-path", "usage: vantrel-dorrik transcript-sidecar-path --file <PATH>",
     "Prints where the transcript sidecar of a media file belongs.", kFileOnly, kPlainExit, kNoFiles,
     "vantrel-dorrik transcript-sidecar-path --file talk.mp4"},
    {"transcript-run", "usage: vantrel-dorrik transcript-run --file <PATH> --out <PATH>",
     "Transcribes a media file with the local transcription program into a sidecar.", kTranscriptRun, kPlainExit,
     "The sidecar (--out), and the same beside the media unless another file is there (that file is left alone and "
     "named).",
     "vantrel-dorrik transcript-run --file talk.mp4 --out talk.transcript.json"},
    {"transcript-search", "usage: vantrel-dorrik transcript-search --root <DIR> --query \"…\" [--max N]",
     "Searches the transcript sidecars under a folder and prints the hits as JSON.", kTranscriptSearch, kPlainExit,
     kNoFiles, "vantrel-dorrik transcript-search --root ~/Videos --query \"budget\""},
    {"edit-proxy-path", "usage: vantrel-dorrik edit-proxy-path --file <PATH> --proxy-root <DIR>",
     "Prints where the editing proxy of a media file belongs.", kProxyPath, kPlainExit, kNoFiles,
     "vantrel-dorrik edit-proxy-path --file clip.mov --proxy-root ~/Proxies"},
    {"edit-bin-xml", "usage: vantrel-dorrik edit-bin-xml --name <BIN_NAME> --clip <PATH> [--clip <PATH>]...",
     "Prints an editing bin holding the clips as XML.", kBinXml, kPlainExit, kNoFiles,
     "vantrel-dorrik edit-bin-xml --name Interviews --clip a.mov --clip b.mov"},
};

// Matches the two spellings exactly: "--help=scan" or "-help" is not a help flag. The bare word
// help is left to help_asked, because it counts in one position only.
bool is_help_flag(std::string_view word) { return word == "--help" || word == "-h"; }

// The text folded at spaces into lines of at most `width` characters (a
// longer word stands alone), each line after `indent`.
std::string wrapped(std::string_view text, std::string_view indent, std::size_t width = 78) {
  // out collects finished lines, while line holds the one being filled, without its indent.
  // Keeping the indent out of line lets an empty line mean that no word is waiting.
  std::string out, line;
  // Captures by reference, so each call moves the waiting line to out and leaves line empty for
  // the next word.
  auto flush = [&] {
    // Without this return, a text that is empty or holds only spaces would give a line made of
    // nothing but the indent.
    if (line.empty()) return;
    out += indent;
    out += line;
    out += '\n';
    line.clear();
  };
  // Each pass cuts at least one character from the front of text, so the loop ends. text is a view
  // taken by value, and shortening it does not touch the caller's record.
  while (!text.empty()) {
    // For the last word find returns npos, and substr(0, npos) then yields all that is left, so
    // the last word needs no separate branch.
    const std::size_t space = text.find(' ');
    const std::string_view word = text.substr(0, space);
    // The npos case must be kept apart: npos + 1 wraps round to 0, nothing would be removed and
    // the loop would run for ever on the last word. Otherwise the word and the one space after it
    // are removed.
    text.remove_prefix(space == std::string_view::npos ? text.size() : space + 1);
    // Two spaces in a row, or one at the start, give an empty word; skipping it reduces each run
    // of spaces to a single one.
    if (word.empty()) continue;
    // The 1 is the space that would join the word to the line, and the indent counts towards the
    // width. With no indent, "Exit codes: " followed by kPlainExit reaches exactly 78 at "names
    // the", which still fits; "reason)." would make it 87, so it starts the next line. The sizes
    // are bytes, so a character of several bytes uses up more of the width than it shows.
    if (!line.empty() && indent.size() + line.size() + 1 + word.size() > width) flush();
    // Tested again after the flush, because a line just begun must not start with a space. A word
    // longer than the width is put on its empty line whole and is never cut.
    if (!line.empty()) line += ' ';
    line += word;
  }
  // The last line has not met a word that pushed it out, so it is still waiting here. Each line
  // written ends in a newline, which the callers rely on when they append the next part directly.
  flush();
  return out;
}

// An empty value means a switch, and its name stands alone: "--fresh" against "--db <GRAPH_DB>".
// Both the terminal help and the manual use this form; the bars within a value are left as they
// are, and the manual escapes them itself.
std::string option_head(const OptionHelp& option) {
  return option.value.empty() ? std::string(option.name) : fmt::format("{} {}", option.name, option.value);
}

// Builds the second part of an option's terminal help. The manual does not use it, as its tables
// have a column of their own for the default.
std::string option_tail(const OptionHelp& option) {
  // No default text means there is nothing to add, and so the line does not end in an empty
  // "(default: )".
  if (option.default_text.empty()) return std::string(option.meaning);
  // Only the exact word required is treated as a mark. Any other text, such as "this or
  // --sources", is shown after "default:". So --db ends in "(required)" and the scan's --mode in
  // "(default: quick)". A record that says required in other words would be shown as having a
  // default.
  if (option.default_text == "required") return fmt::format("{} (required)", option.meaning);
  return fmt::format("{} (default: {})", option.meaning, option.default_text);
}

}  // namespace

// Finds a record by its exact name, leading dashes included, within one command, since the same
// name can mean different things in two commands. An alias is returned as its own record; a caller
// that wants the main option has to follow same_as from there. For help taken from kHelps the
// pointer refers to constant data and stays valid for the whole run.
const OptionHelp* find_option(const CommandHelp& help, std::string_view name) {
  for (const OptionHelp& option : help.options) {
    if (option.name == name) return &option;
  }
  // An unknown name is an ordinary answer and not an error, so the caller must test the pointer
  // before using it.
  return nullptr;
}

// The word is compared as a whole and with its case, so "Scan" or "sca" finds nothing and yields a
// null pointer. A plain walk over the table is enough for its few dozen rows, and the table can
// stay in reading order without being sorted.
const CommandHelp* find_command_help(std::string_view word) {
  for (const CommandHelp& help : kHelps) {
    if (help.word == word) return &help;
  }
  return nullptr;
}

// Hands out a view of the table and copies nothing. The rows are constant and live as long as the
// program, so the span may be kept.
std::span<const CommandHelp> command_helps() { return kHelps; }

// Renders one command for the terminal: usage, summary, arguments, options, exit codes, writes and
// example, in that order. Arguments and options are left out with their headings when the command
// has none, as for generate-signing-key. The prose is folded, whereas usage and example stay on
// the lines they have.
std::string command_help_text(const CommandHelp& help) {
  // The usage text already begins with the word usage, so no label is added. Braces in a summary,
  // such as "{path}", are printed as they stand because the summary is an argument to fmt and not
  // the format string.
  std::string text = fmt::format("{}\n\n{}", help.usage, wrapped(help.summary, ""));
  if (!help.positionals.empty()) {
    // The preceding part already ends in a newline, so the leading one here makes the blank line
    // before the heading. The options heading and the exit codes do the same.
    text += "\nArguments:\n";
    for (const PositionalHelp& positional : help.positionals) {
      // The six spaces of indent count towards the width of 78, which leaves 72 for the meaning.
      // The text returned by wrapped ends in a newline, so the next argument starts on a fresh
      // line.
      text += fmt::format("  {}\n{}", positional.name, wrapped(positional.meaning, "      "));
    }
  }
  if (!help.options.empty()) {
    text += "\nOptions:\n";
    for (const OptionHelp& option : help.options) {
      // The head stands on a line of its own and is not folded, so a long list of choices stays in
      // one piece. The meaning follows below it, deeper indented, with its default or the required
      // mark folded in as part of the sentence.
      text += fmt::format("  {}\n{}", option_head(option), wrapped(option_tail(option), "      "));
    }
  }
  // The label is joined to the text before folding, so that it takes its share of the first line's
  // width. The writes text follows without a blank line between them.
  text += "\n" + wrapped(fmt::format("Exit codes: {}", help.exit_codes), "");
  text += wrapped(fmt::format("Writes: {}", help.writes), "");
  // The example is not folded, because a line break within it would split the command when it is
  // copied into a shell.
  text += fmt::format("Example:\n  {}\n", help.example);
  return text;
}

// Tells whether the words after a command ask for its help. The command record is taken but not
// read, so the answer is the same for every command. It has to be asked before the words are
// parsed as options, because a help flag also counts where a value is expected.
bool help_asked(const CommandHelp&, const std::vector<std::string>& args) {
  // The bare word help counts only in the first place: "scan help" asks for help, but in
  // "transcript-search --query help" it is an ordinary value. The test for emptiness must come
  // first, since front() on an empty vector is undefined.
  if (!args.empty() && args.front() == "help") return true;
  // A flag counts at any position, even after an option that wants a value: "--output --help" asks
  // for help and does not name a file. With no words at all any_of returns false.
  return std::any_of(args.begin(), args.end(), [](const std::string& arg) { return is_help_flag(arg); });
}

// Builds the whole manual from the same records as the terminal help: a fixed introduction, a list
// of links, then a section for each command. A change to a record therefore reaches both, while
// the rules told in the introduction are plain text here and have to be edited by hand when the
// parsing of options changes.
std::string manual_text() {
  // This is a plain string and never a format string, so "{word}" in it is printed as it stands.
  // Making it the first argument of fmt::format would turn those braces into a placeholder.
  std::string text =
      "# vantrel-dorrik(1)\n\n"
      "This manual is generated from the program's own help records; `vantrel-dorrik <command> --help` prints "
      "the same text for one command.\n\n"
      "`vantrel-dorrik <command> [arguments] [options]`. Options are `--name value` pairs and switches, in any "
      "order; the arguments of the commands that take them (listed under Arguments) stand anywhere but after an "
      "option that takes a value. A word the command does not take (an option it does not know, a value an "
      "option does not accept, a word spelt like an option with one dash or a typographic dash, or a word past "
      "its arguments) is refused before anything is read or written, with exit status 1, the usage and the "
      "nearest option when one is close: it may be a mistyped switch that was to hold the act back. So is an "
      "option last on the line without its value (\"--mode needs a value, got none\") and an option given twice, "
      "a switch too, or beside its other name (\"--quarantine is given twice (--quarantine qA, then --quarantine "
      "qB): give it once\"); only an option marked repeatable takes several values. An empty "
      "path, folder, name or choice is refused before anything too, naming the option (`--output \"\"`: "
      "\"--output must not be empty\"), or in the command's own words where it has them (`--preset \" \"`: "
      "\"--preset requires a non-empty name\"), and so is a folder that is a file; an empty style is the default "
      "style, a list of folders that names none counts none, and a choice is taken as written (`full`, "
      "not `FULL`). An option "
      "that takes a value never takes a word spelt like an option (a dash followed by a letter or another dash, "
      "or a typographic dash: ‐ ‑ ‒ – — ― − ﹘ ﹣ －): `--journal --dry-run` is refused naming both words; numbers "
      "such as `-1` stay values. `--help` or `-h` anywhere among a command's words, even where a value goes, and "
      "`help` right after the command word print its usage and do nothing else, and so does `vantrel-dorrik help "
      "<command>`. A word that is not a command is refused with the line \"Unknown command: {word}\" and then the "
      "nearest command word.\n\n"
      "Nothing in a scanned folder changes until `execute` applies a sealed plan with the acknowledgement printed "
      "for that plan; `generate-signing-key` must have been run once on the machine before the first `execute`. "
      "See README.md for the main road.\n\n"
      "## Commands\n\n";
  // A separate pass, because the list of links has to stand complete before the first section. The
  // link target is the bare command word; the words are lower case with hyphens, which is also the
  // anchor common Markdown renderers derive from such a heading.
  for (const CommandHelp& help : kHelps) text += fmt::format("- [`{}`](#{})\n", help.word, help.word);
  // Walks the table in the same order as the list above, so the links and the sections run in
  // step.
  for (const CommandHelp& help : kHelps) {
    // The usage goes into a text block, where its angle brackets and bars are shown as typed. The
    // summary is one long line, since Markdown folds paragraphs itself and wrapped is not needed
    // here.
    text += fmt::format("\n## {}\n\n```text\n{}\n```\n\n{}\n", help.word, help.usage, help.summary);
    // A table with a header and no rows would look broken, so the whole table is left out for a
    // command without arguments. The options below are handled alike.
    if (!help.positionals.empty()) {
      text += "\n| argument | meaning |\n|---|---|\n";
      for (const PositionalHelp& positional : help.positionals) {
        // Name and meaning are put in unchanged, so neither may hold a bar, which would begin
        // another cell. The positional records above have none.
        text += fmt::format("| `{}` | {} |\n", positional.name, positional.meaning);
      }
    }
    if (!help.options.empty()) {
      text += "\n| option | meaning | default |\n|---|---|---|\n";
      for (const OptionHelp& option : help.options) {
        // A copy is needed because the record is a read-only view and the loop below changes
        // characters in place.
        std::string meaning(option.meaning);
        // A bar would end the table cell in the middle of the sentence, so it is swapped for a
        // slash; one character replaces another and the length stays the same. This is for the
        // manual only, the terminal help prints the meaning unaltered.
        for (char& c : meaning) {
          if (c == '|') c = '/';
        }
        std::string head = option_head(option);
        // The head keeps its bars, which separate the choices the user can type, and so needs
        // escaping where the meaning is merely altered. The text grows by a character for each
        // bar, hence the second string.
        std::string escaped;
        for (char c : head) {
          // Table rows are split at bars even within backticks, and a backslash before the bar
          // prevents it: "--mode quick|metadata|full" becomes "--mode quick\|metadata\|full" and
          // is shown with plain bars.
          if (c == '|') escaped += "\\";
          escaped += c;
        }
        // An option without a default gets an empty cell, so the row keeps its three columns. The
        // word required goes in as it is, with no brackets, under the heading default. Bars are
        // not handled here, so a default text must not contain one; the records above keep to
        // that.
        std::string default_text = option.default_text.empty() ? "" : std::string(option.default_text);
        // The backticks keep angle brackets such as <GRAPH_DB> from being read as HTML tags, which
        // would make the value vanish from the page.
        text += fmt::format("| `{}` | {} | {} |\n", escaped, meaning, default_text);
      }
    }
    // Closes the section with the same three texts that command_help_text prints last. The example
    // stands in a shell block, so its quotes and backslashes are kept as typed, and the final
    // newline separates it from the blank line that opens the next section.
    text += fmt::format("\n**Exit codes:** {}\n\n**Writes:** {}\n\n**Example:**\n\n```sh\n{}\n```\n", help.exit_codes,
                        help.writes, help.example);
  }
  return text;
}

}  // namespace cli
