// The check every output path passes before the program writes there: an
// output never replaces a folder, never replaces one of the files the
// command reads (its database, its plan, its census...), and never replaces
// a file that is not positively an earlier output of the same kind. Each
// kind is known by what only it has: the database's header magic, the
// exact leading keys (and schema texts) of a JSON output, the heading of
// the summary, or a marker line the program writes at the top of its HTML
// reports and structure templates. Kinds are narrow: an action plan, a
// route plan and an offload plan are three kinds, and each census command
// writes a kind of its own, none of them the census packet. A file that
// shows none of these is a user's file (or another output), whatever it
// resembles. An empty file, and a journal that holds no entry ("[]"), hold
// nothing to lose: any output may replace the first, either journal the
// second.
//
// An output never replaces a symbolic link or anything but a regular file.
// A link to a regular file is refused with its name (name the file itself);
// an output the program may stream (every kind but the database, the two
// journals and the scan's outputs, which are files by nature) is written in
// place, without a rename, into a pipe or a terminal, /dev/null, or the
// device standard output is on, whether named directly or through a link.
// "-" and "/dev/stdout" name standard output itself. A path the system
// cannot resolve (kit::resolved_place: a link that loops on the way, or a
// link to nothing, through which no folder is made) is refused, naming the
// part that fails.
//
// The kit's writer runs the check when its options carry a claim; commands
// also run it on every output path before they start, so nothing is done
// for an output that would be refused at the end.
//
// Thread rules: stateless; any thread may call it.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kit/renames.h"

namespace kit {

enum class OutputKind {
  Database,         // the graph database
  ActionPlan,       // a sealed plan of actions (every planner and plan-filter)
  RoutePlan,        // route's proposals (route --plan-out)
  OffloadPlan,      // an offload plan (offload-plan)
  RunJournal,       // the journal of a run of a plan (execute, route --execute; rollback reads both)
  OffloadJournal,   // an offload journal (offload-copy)
  Summary,          // a scan's Markdown summary
  Stats,            // a scan's run statistics (JSON)
  ReportJson,       // a scan's volume report (JSON)
  ReportHtml,       // a scan's HTML report
  CensusPacket,     // census's file-type census packet (file_type_census.json)
  PhotosCensus,     // photos-census
  InboxCensus,      // inbox-census
  MigrationCensus,  // migration-census
  ModelsCensus,     // models-census
  DjCensus,         // dj-census
  CachesCensus,     // caches-census
  LocalityCensus,   // locality-census
  CensusDelta,      // census-delta's comparison of two censuses
  StaleReport,      // stale-report's list of stale files
  Envelope,         // a federation envelope (federation-wrap, compile-handoff)
  StyleTemplate,    // a structure template written by style-export or style-draft
  ReceiptReport,    // verify-receipts' report
  Transcript,       // a transcript sidecar
};

// Every kind, in the order above.
inline constexpr OutputKind kOutputKinds[] = {
    OutputKind::Database,       OutputKind::ActionPlan,     OutputKind::RoutePlan,       OutputKind::OffloadPlan,
    OutputKind::RunJournal,     OutputKind::OffloadJournal, OutputKind::Summary,         OutputKind::Stats,
    OutputKind::ReportJson,     OutputKind::ReportHtml,     OutputKind::CensusPacket,    OutputKind::PhotosCensus,
    OutputKind::InboxCensus,    OutputKind::MigrationCensus, OutputKind::ModelsCensus,   OutputKind::DjCensus,
    OutputKind::CachesCensus,   OutputKind::LocalityCensus, OutputKind::CensusDelta,     OutputKind::StaleReport,
    OutputKind::Envelope,       OutputKind::StyleTemplate,  OutputKind::ReceiptReport,   OutputKind::Transcript,
};

// The first bytes of every graph database file (the engine's header magic).
inline constexpr std::array<std::uint8_t, 9> kDatabaseMagic = {'v', 'o', 'r', 'n', 0x1A, 0x0A, 0xA9, 0x0D, 0x0A};

// The comment the HTML report carries right after its doctype (or first,
// when its template has none): what tells a report from any other page.
inline constexpr std::string_view kHtmlReportMarker = "<!-- vantrel-dorrik HTML report -->";

// The first line of every structure template the program writes to a file.
inline constexpr std::string_view kStyleTemplateMarker =
    "# vantrel-dorrik structure template (a later style-export or style-draft to this path replaces it)";

// "database", "action plan", "route plan", "offload plan", "run journal",
// "offload journal", "summary", "statistics file", "JSON report", "HTML
// report", "census packet", "photos census", "inbox census", "migration
// census", "models census", "DJ census", "caches census", "locality census",
// "census comparison", "stale-file report", "envelope", "structure
// template", "receipt report", "transcript".
std::string_view output_kind_word(OutputKind kind);

// Whether `head` (the first bytes of a file) is the start of an output of
// this kind. A JSON kind whose leading keys lie past the head is not
// recognised here; check_output reads as far as the file needs.
bool looks_like_output(OutputKind kind, std::string_view head);

// The program's own files that no option names, known as the outputs are,
// by the keys their JSON opens with.
enum class RecordKind {
  SigningKey,      // the signing key file (generate-signing-key)
  ReceiptLog,      // a run's receipt log, "{journal stem}.receipts.jsonl" (its first line)
  SuggestReceipt,  // a suggestion run's receipt, "suggested_structure_receipt.json"
  OffloadReceipt,  // an offload phase's receipt, "{journal}.{phase}.receipt.json"
};

// What `head`, the first bytes of a file, shows it to be among the JSON the
// program writes: a JSON output kind (the first in kOutputKinds order whose
// leading keys it opens with), a record kind, or an array without entries
// ("[]": a journal before its first entry, and many a file of anybody's).
// One reading of the leading keys serves every kind; a route plan whose
// second key lies past the head is known by its first proposal's keys.
struct JsonOpening {
  std::optional<OutputKind> output;
  std::optional<RecordKind> record;
  bool empty_array = false;
};
JsonOpening json_opening(std::string_view head);

// Whether `path` is spelled as the process's standard output: "-",
// "/dev/stdout", "/dev/fd/1" or "/proc/self/fd/1". The writer then prints to
// it in place, whatever it is redirected to.
bool names_standard_output(std::string_view path);

// Whether an output of this kind may be printed, or written in place into a
// pipe or a device: every kind but the database, the two journals (read
// back by rollback, rewritten at every step) and the scan's outputs (which
// take their names together when the scan succeeds).
bool streamable_output(OutputKind kind);

// Whether the entry `st` describes (links followed) takes a streamed output
// in place: a pipe (FIFO), a terminal, /dev/null, or the device standard
// output or standard error is on.
bool takes_output_in_place(const struct stat& st);

struct OutputClaim {
  OutputKind kind = OutputKind::ActionPlan;
  // Paths the command reads or writes besides this output: the output must
  // not be the same file as any of them (compared by device and inode, so
  // links and other spellings are caught). Missing paths are ignored.
  std::vector<std::string> others;
};

struct OutputRefusal {
  std::string path;
  std::string reason;
  // The file is there and is not an earlier output of the claimed kind
  // (`reason` then reads "it is not an earlier {kind}").
  bool foreign = false;
  // "refusing to replace {path}: it is not an earlier {kind}; remove it or
  // choose another path" for a foreign file, else
  // "refusing to write {path}: {reason}".
  std::string display() const;
};

// What the guard let through at an output path: the regular file it judged
// there (an empty file, or an earlier output of the claim's kind), as its
// status was when the guard read it (LookedFile::of, taken from the very
// descriptor it read): the one file the output may replace. None when
// nothing was there, or what is there is written in place or into (a
// folder of transcripts, standard output, a pipe, a terminal).
using JudgedOutput = std::optional<LookedFile>;

// Lets through `path` when it is absent, an empty file, or a file that is
// an earlier output of the claim's kind and is none of `others` (and, for a
// Transcript, a folder: the transcript then goes inside it under its own
// name, which is checked in turn); for a streamable kind also when it names
// standard output, or is (or links to) what takes an output in place.
// Reasons: "it is a folder", "it is the same file as {other}", "it is not
// an earlier {kind}" (foreign), "it is a symbolic link to {target}; name the
// file itself", "it is a symbolic link that leads nowhere", "it is a
// symbolic link to {target}, which is not a regular file", "it is not a
// regular file", "a {kind} is written to a file only; name a file", "cannot
// read it: {reason}", "it changed while it was read".
std::expected<JudgedOutput, OutputRefusal> check_output(const std::string& path, const OutputClaim& claim);
// The same for the entry `name` of the folder open as `dir_fd`, reached
// through it (a writer that holds the output's folder); `path` is the
// output as named, for the refusals and the comparison with `others` by
// name.
std::expected<JudgedOutput, OutputRefusal> check_output_at(int dir_fd, const std::string& name,
                                                           const std::string& path, const OutputClaim& claim);

// Whether `path` (inside `dir_fd`, or AT_FDCWD) is positively an earlier
// output of `kind`: a regular file (not a link), not empty, that
// check_output recognises. What a file on disk asks the program to remove
// or replace (a promotion record) is done only to such files. With
// `judged`, the file judged so (as check_output gives it).
bool holds_output(const std::string& path, OutputKind kind, int dir_fd = AT_FDCWD, LookedFile* judged = nullptr);

// What may be renamed over: nothing when `path` (inside `dir_fd`, or
// AT_FDCWD) is absent or a regular file. Reasons: "it is a folder", "it is
// a symbolic link to {target}; name the file itself", "it is a symbolic link
// that leads nowhere", "it is not a regular file", "cannot read it:
// {reason}". The refusal names `shown` when given, else `path`.
std::expected<void, OutputRefusal> check_replaceable(const std::string& path, int dir_fd = AT_FDCWD,
                                                     const std::string& shown = {});

}  // namespace kit
