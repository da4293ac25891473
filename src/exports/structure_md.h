// The structure document of a `suggest` run ("SUGGESTED_STRUCTURE.md", also
// written as "STRUCTURE.md"): the chosen structure style, the file census,
// the advisory folder tree with each folder's purpose, every group of
// suggestions and candidates of the organisation plan, a human approval
// checklist, the caveats, and a receipt whose BLAKE3 hashes bind the
// document to the census and the plan.
//
// Every text taken from scanned names, the plan or the operator is escaped
// where it lands in a line (markdown_inline), so a file name cannot start a
// line of its own, forge a heading or receipt line, or split a table cell.
//
// Pure rendering: reads only its arguments, never fails; any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "census/census.h"
#include "plan/organize.h"
#include "policy/structure_profile.h"

namespace exports::structure_md {

inline constexpr std::string_view kStructureMdSchema = "kvr/suggested-structure-md/v1";

// Receives the next piece of the document; false refuses it (and every
// later one).
using MdSink = std::function<bool(std::string_view)>;

// The document handed to `sink` piece by piece as it is rendered, so a
// large plan's document is never held whole. `duplicate_bytes` is what the
// graph's exact-duplicate groups could give back (every copy but the one
// kept), shown as the recoverable figure; the census's own estimate is
// not shown. Gives the BLAKE3 digest (hex)
// of the whole document, or nothing when the sink refused a piece.
// `partial` and `user_template` as below. `plan_digest`, when given, is
// the BLAKE3 digest (hex) of the plan's compact JSON that the receipt names
// (a caller that has it already spares writing the plan again); without
// it the plan is written to take it.
std::optional<std::string> write_structure_md_with_profile_source(
    const census::CensusReport& census, std::uint64_t duplicate_bytes, const plan::organize::OrganizationPlan& plan, std::string_view tool_version,
    std::string_view scan_mode, bool partial, const policy::StructureProfile& profile, bool user_template,
    const MdSink& sink, std::optional<std::string_view> plan_digest = std::nullopt);

// The document text. `partial` adds the partial-scan caveat with
// `scan_mode`; `user_template` adds the untrusted-template warning.
std::string generate_structure_md_with_profile_source(const census::CensusReport& census,
                                                      std::uint64_t duplicate_bytes,
                                                      const plan::organize::OrganizationPlan& plan,
                                                      std::string_view tool_version,
                                                      std::string_view scan_mode, bool partial,
                                                      const policy::StructureProfile& profile,
                                                      bool user_template);

// The text made safe for one Markdown line or table cell: the backslash and
// "|" get a backslash before them; line feed, carriage return and tab become
// \n, \r and \t; other control characters (C0, DEL, C1) and the line and
// paragraph separators U+2028 and U+2029 become \u{XXXX}; invalid UTF-8
// reads as U+FFFD. Other texts are unchanged.
std::string markdown_inline(std::string_view text);

}  // namespace exports::structure_md
