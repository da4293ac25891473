// The check every output path passes before the program writes there: an
// output never replaces a folder, never replaces one of the files the
// command reads (its database, its plan, its census...), and never replaces
// a file that is not an earlier output of the same kind. What kind an
// existing file is, is read from its first 4 KiB: the database's header
// magic, the keys a plan or a journal opens with, the HTML or Markdown
// heading the program writes. An empty file holds nothing to lose and may
// be replaced by any output.
//
// The kit's writer runs the check when its options carry a claim; commands
// also run it on every output path before they start, so nothing is done
// for an output that would be refused at the end.
//
// Thread rules: stateless; any thread may call it.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace kit {

enum class OutputKind {
  Database,    // the graph database
  Plan,        // a plan of actions (every planner, plan-filter, offload and route plans)
  Journal,     // a run's journal
  Summary,     // a scan's Markdown summary
  Stats,       // a scan's run statistics (JSON)
  ReportJson,  // a scan's volume report (JSON)
  ReportHtml,  // a scan's HTML report
  Census,      // a census, a census delta or a stale-file report (JSON)
  Packet,      // an export packet, envelope or handoff (JSON)
  Document,    // any other text the program writes: style profiles, transcripts, bins, receipt checks
};

// The first bytes of every graph database file (the engine's header magic).
inline constexpr std::array<std::uint8_t, 9> kDatabaseMagic = {'v', 'o', 'r', 'n', 0x1A, 0x0A, 0xA9, 0x0D, 0x0A};

// "database", "plan", "journal", "summary", "statistics", "report JSON",
// "HTML report", "census", "packet", "output".
std::string_view output_kind_word(OutputKind kind);

// Whether `head` (the first bytes of a file, up to 4 KiB) is the start of an
// output of this kind.
bool looks_like_output(OutputKind kind, std::string_view head);

struct OutputClaim {
  OutputKind kind = OutputKind::Document;
  // Paths the command reads or writes besides this output: the output must
  // not be the same file as any of them (compared by device and inode, so
  // links and other spellings are caught). Missing paths are ignored.
  std::vector<std::string> others;
};

struct OutputRefusal {
  std::string path;
  std::string reason;
  // "refusing to write {path}: {reason}"
  std::string display() const;
};

// Nothing when `path` is absent, an empty file, or a file that looks like
// an earlier output of the claim's kind and is none of `others` (and, for a
// Document, a folder: the write itself then fails, as no file can be
// renamed over a folder, with the command's own message). Reasons:
// "it is a folder", "it is the same file as {other}", "it is an existing
// file that is not a {kind} (only an earlier {kind} is replaced)", "it is a
// symbolic link that leads nowhere", "it is not a regular file",
// "cannot read it: {reason}".
std::expected<void, OutputRefusal> check_output(const std::string& path, const OutputClaim& claim);

}  // namespace kit
