/*
 * Renders an organisation plan and its census as one Markdown document and streams it to a sink in
 * pieces while hashing it. The sections are appended in a fixed order through MdOut, which
 * buffers, hashes and forwards the text, so a large document need not be held whole. Text from the
 * plan, census or profile goes through markdown_inline before it enters a line, because a stray
 * pipe or line break would break a table row or start a new line. The receipt must be rendered
 * last: it prints the digest of everything above it. When the plan has no folder plan but does
 * have suggestions, a folder tree is rebuilt from these and takes its place.
 */
#include "exports/structure_md.h"

#include <algorithm>
#include <charconv>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "kit/blake3.h"
#include "kit/json_write.h"
#include "kit/text.h"
#include "kit/time.h"
#include "plan/organize_json.h"
#include "plan/organize_paths.h"

namespace exports::structure_md {

using plan::organize::OrganizationPlan;
using plan::organize::StructureFolderPlan;
using plan::organize::Suggestion;
using census::CensusBucket;

namespace {

// Printable ASCII other than "\\" and "|" (most names): stays as it is.
bool plain_inline(std::string_view raw) {
  // An empty text counts as plain. Any byte from 0x7F up sends the text down the slow path, even
  // when it turns out to need no escape.
  return std::all_of(raw.begin(), raw.end(), [](char ch) {
    const auto c = static_cast<unsigned char>(ch);
    return c >= 0x20 && c < 0x7F && c != '\\' && c != '|';
  });
}

}  // namespace

// The result always stays on one line and in one table cell. A name made of "a|b", a line feed and
// "c" becomes a\|b\nc, with the line feed written as a backslash and the letter n.
std::string markdown_inline(std::string_view raw) {
  if (plain_inline(raw)) return std::string(raw);
  // The loop works on the text utf8_lossy returns and not on the raw bytes, so lengths and
  // positions below refer to this copy.
  const std::string text = kit::utf8_lossy(raw);
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    // At least 1, so the loop moves on even if the sequence length comes back as 0.
    const std::size_t length = std::max<std::size_t>(1, kit::utf8_sequence_length(text, i));
    const char32_t c = kit::utf8_decode(text, i, length);
    // The backslash is escaped as well as the pipe; otherwise a name holding a literal backslash
    // and n would look the same as an escaped line feed.
    if (c == '\\' || c == '|') {
      out.push_back('\\');
      out.push_back(static_cast<char>(c));
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      // Covers the remaining C0 controls, DEL, the C1 controls and the two Unicode line and
      // paragraph separators. Line feed, carriage return and tab are also below 0x20, so their
      // branches must come first.
      out += "\\t";
    } else if (c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0x2028 || c == 0x2029) {
      out += fmt::format("\\u{{{:04X}}}", static_cast<std::uint32_t>(c));
    } else {
      // Copies the whole sequence, so a character of several bytes is never cut.
      out.append(text, i, length);
    }
    i += length;
  }
  return out;
}

namespace {

// The document as it is rendered: appended texts are gathered into pieces
// handed to the sink, and every byte goes through the document's hasher.
class MdOut {
 public:
  // The sink is kept by reference and must outlive this object. The extra 4096 bytes let an append
  // cross the flush threshold without the buffer having to grow, unless the text is longer than
  // that.
  explicit MdOut(const MdSink& sink) : sink_(sink) { buffer_.reserve(kPiece + 4096); }
  MdOut& operator+=(std::string_view text) {
    buffer_ += text;
    // The check follows the append, so one text is never split between pieces, and a piece can be
    // longer than kPiece.
    if (buffer_.size() >= kPiece) flush();
    return *this;
  }
  // The text as markdown_inline escapes it, made only when it needs escaping.
  MdOut& md(std::string_view text) {
    if (plain_inline(text)) return *this += text;
    return *this += markdown_inline(text);
  }
  MdOut& number(std::uint64_t value) {
    // The largest 64-bit value has 20 digits, so the conversion cannot run out of room. to_chars
    // writes no terminator, hence the explicit length.
    char digits[24];
    const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
    return *this += std::string_view(digits, static_cast<std::size_t>(end - digits));
  }
  // The digest of everything appended so far; appending may go on.
  std::string digest() {
    // Buffered text has not reached the hasher yet, so without this flush the digest would miss
    // the end of the document.
    flush();
    return hasher_.finalize_hex();
  }
  // Hands the rest to the sink; false when the sink refused any piece.
  bool finish() {
    // Text still in the buffer would be lost if the document ended without this call or digest().
    flush();
    return accepted_;
  }

 private:
  static constexpr std::size_t kPiece = std::size_t{1} << 16;
  void flush() {
    // Keeps empty pieces from the sink, for instance when digest() directly follows finish().
    if (buffer_.empty()) return;
    // Hashing does not depend on the sink: after a refusal the digest still covers the whole
    // document.
    hasher_.update(std::string_view(buffer_));
    // One refusal is final. Later pieces are no longer offered, so the sink never receives a
    // document with a gap. The piece is a view of the buffer, which is cleared next, so a sink
    // that keeps the text must copy it.
    if (accepted_) accepted_ = sink_(buffer_);
    buffer_.clear();
  }
  const MdSink& sink_;
  std::string buffer_;
  kit::Blake3Hasher hasher_;
  bool accepted_ = true;
};

// Short name for the escape, used at every place a text enters a line.
std::string md(std::string_view text) { return markdown_inline(text); }

// Zero takes the plural too: "0 items".
std::string plural(std::uint64_t count) { return count == 1 ? "" : "s"; }

// Texts beyond the limit are dropped without any mark. Each text is escaped on its own, so the
// separators stay as they are.
std::string joined(const std::vector<std::string>& texts, std::size_t limit = SIZE_MAX) {
  std::string out;
  for (std::size_t i = 0; i < texts.size() && i < limit; ++i) {
    if (i != 0) out += ", ";
    out += md(texts[i]);
  }
  return out;
}

// "/code/active" becomes "code/active". The callers add their own slash at the end, and a path of
// slashes only becomes empty.
std::string_view without_leading_slashes(std::string_view path) {
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  return path;
}

// ---- Folder trees

void render_folder_tree(MdOut& out, const std::vector<StructureFolderPlan>& folders,
                        const std::string& prefix) {
  // Prints depth first, each folder directly above its children. The prefix holds the columns
  // already drawn for the ancestors.
  for (std::size_t i = 0; i < folders.size(); ++i) {
    const StructureFolderPlan& f = folders[i];
    const bool last = i + 1 == folders.size();
    out += fmt::format("{}{} {}/  ← {} item{} · {} bytes", prefix, last ? "└──" : "├──",
                       md(f.display_name), f.item_count, plural(f.item_count), f.byte_count);
    if (!f.classification_scope.empty()) out += " · " + joined(f.classification_scope);
    out += "\n";
    // Below a last folder the column stays blank, since no sibling follows; below any other folder
    // a vertical bar leads on to the next sibling. Both strings are four columns wide, which keeps
    // the levels aligned.
    render_folder_tree(out, f.children, prefix + (last ? "    " : "│   "));
  }
}

// Visits the folders in the same order as render_folder_tree, but as a flat list: the full path
// shows the nesting instead of an indent.
void render_folder_purposes(MdOut& out, const std::vector<StructureFolderPlan>& folders) {
  for (const StructureFolderPlan& f : folders) {
    out += fmt::format("- **{}/** — {} {} advisory item{}", md(without_leading_slashes(f.path)),
                       md(f.purpose), f.item_count, plural(f.item_count));
    if (!f.representative_paths.empty()) {
      // At most three examples, to keep the bullet short; item_count above still gives the full
      // number.
      out += "; examples: " + joined(f.representative_paths, 3);
    }
    out += "\n";
    render_folder_purposes(out, f.children);
  }
}

// A folder of the tree rebuilt from flat suggestions, for plans that carry
// suggestions but no folder plan.
struct LegacyFolderNode {
  std::string name;
  std::string path;
  std::vector<std::string> classifications;
  std::uint64_t item_count = 0;
  // Sorted by name, so the order of siblings does not depend on the order of the suggestions. Each
  // node owns its children; the pointer also lets the type contain itself, as it is still
  // incomplete here.
  std::map<std::string, std::unique_ptr<LegacyFolderNode>> children;

  // Called on the root with the full list of segments; each level uses up one. The item is counted
  // at every folder on its way, so for code/active the root, code and active each gain 1, and a
  // parent's count includes its subfolders.
  void add_suggestion(std::span<const std::string_view> segments, const Suggestion& s) {
    ++item_count;
    // Keeps each classification once, in the order first met, for this folder and everything below
    // it.
    if (std::find(classifications.begin(), classifications.end(), s.classification) ==
        classifications.end()) {
      classifications.push_back(s.classification);
    }
    // No segments left means this folder is the destination. The check comes after the counting,
    // so the destination counts the item as well.
    if (segments.empty()) return;
    // operator[] inserts an empty pointer for a new name, which the test below turns into a node.
    // The reference writes straight into the map.
    std::unique_ptr<LegacyFolderNode>& child = children[std::string(segments.front())];
    if (!child) {
      child = std::make_unique<LegacyFolderNode>();
      child->name = std::string(segments.front());
      // The root's path is "/". Without stripping it the first level would be "//code"; with it
      // the paths run "/code", then "/code/active".
      std::string_view base = path;
      while (!base.empty() && base.back() == '/') base.remove_suffix(1);
      child->path = fmt::format("{}/{}", base, segments.front());
    }
    child->add_suggestion(segments.subspan(1), s);
  }
};

using LegacyChildren = std::map<std::string, std::unique_ptr<LegacyFolderNode>>;

// The root only gathers the tree. The renderers are given its children, so its name and its count
// are not printed.
LegacyFolderNode build_legacy_folder_tree(const std::vector<Suggestion>& suggestions) {
  LegacyFolderNode root;
  root.name = "root";
  root.path = "/";
  for (const Suggestion& s : suggestions) {
    const std::vector<std::string_view> segments = plan::organize::folder_segments(s.suggested_location);
    // A suggestion whose location has no folder part is left out altogether and adds to no
    // folder's count.
    if (!segments.empty()) root.add_suggestion(segments, s);
  }
  return root;
}

void render_legacy_folder_tree_refs(MdOut& out, const LegacyChildren& nodes,
                                    const std::string& prefix) {
  std::size_t i = 0;
  for (const auto& [name, node] : nodes) {
    // The counter is raised before the comparison, so it equals the size exactly at the last
    // child; a map iterator offers no index to test.
    const bool last = ++i == nodes.size();
    out += fmt::format("{}{} {}/  ← {} advisory item{}", prefix, last ? "└──" : "├──",
                       md(node->name), node->item_count, plural(node->item_count));
    if (!node->classifications.empty()) out += " · " + joined(node->classifications);
    out += "\n";
    render_legacy_folder_tree_refs(out, node->children, prefix + (last ? "    " : "│   "));
  }
}

// Uses the path stored in each node, so no prefix has to be passed down the recursion.
void render_legacy_folder_purpose_refs(MdOut& out, const LegacyChildren& nodes) {
  for (const auto& [name, node] : nodes) {
    out += fmt::format(
        "- **{}/** — Advisory folder reconstructed from legacy flat suggestions. {} advisory "
        "item{}",
        md(without_leading_slashes(node->path)), node->item_count, plural(node->item_count));
    if (!node->classifications.empty()) out += " for " + joined(node->classifications);
    out += "\n";
    render_legacy_folder_purpose_refs(out, node->children);
  }
}

// ---- Sections

void render_census(MdOut& out, const census::CensusReport& census, std::uint64_t duplicate_bytes) {
  out += "## Current File Census\n\n";
  out += "| Category | Count | Size | % Total |\n";
  out += "|----------|-------|------|--------|\n";
  for (const CensusBucket& b : census.buckets) {
    // percent_total is printed as it stands, not multiplied by 100: 12.34 gives "12.3%". Sizes are
    // plain byte counts without a unit.
    out += fmt::format("| {} | {} | {} | {:.1f}% |\n", md(b.label), b.count, b.bytes,
                       b.percent_total);
  }
  out += "\nTop extensions: ";
  // Shows no more than eight extensions. With none, the line ends after its label.
  for (std::size_t i = 0; i < census.top_extensions.size() && i < 8; ++i) {
    if (i != 0) out += ", ";
    out += fmt::format(".{} (×{})", md(census.top_extensions[i].ext), census.top_extensions[i].count);
  }
  out += "\n";
  out += fmt::format("Sacred paths: {}\n", census.sacred_count);
  out += fmt::format("Review required: {}\n", census.review_required_count);
  out += fmt::format("Unknown: {}\n", census.unknown_count);
  // This number comes from the caller and not from the census, unlike the other figures in this
  // section.
  out += fmt::format("Recoverable (duplicates): {} bytes\n", duplicate_bytes);
  out += fmt::format("Freeable claim (allocated/nlink): {} bytes\n", census.freeable_bytes_claim);
  out += fmt::format("Active: {} | Stale: {}\n", census.active_count, census.stale_count);
}

void render_tree_section(MdOut& out, const OrganizationPlan& plan,
                         const LegacyFolderNode* legacy, std::uint64_t preserved) {
  out += "\n## Suggested Top-Level Tree\n\n```text\n";
  out += md(plan.target_root) + "/\n";
  // A real folder plan takes precedence over the rebuilt tree. With neither, only the root line
  // appears, plus the preserve line when something is preserved.
  if (!plan.structure_plan.empty()) {
    render_folder_tree(out, plan.structure_plan, "");
  } else if (legacy) {
    render_legacy_folder_tree_refs(out, legacy->children, "");
  }
  if (preserved > 0) {
    out += fmt::format("└── [preserve]        ← WorkingSet + SecuritySensitive ({} files)\n",
                       preserved);
  }
  out += "```\n\n";
}

// Tests the same conditions in the same order as render_tree_section, so both sections speak of
// the same folders. Change the two together.
void render_purposes_section(MdOut& out, const OrganizationPlan& plan,
                             const LegacyFolderNode* legacy, std::uint64_t preserved) {
  out += "## Why Each Folder Exists\n\n";
  if (!plan.structure_plan.empty()) {
    render_folder_purposes(out, plan.structure_plan);
  } else if (legacy) {
    render_legacy_folder_purpose_refs(out, legacy->children);
  } else {
    out += "- No advisory folder/subfolder suggestions were generated.\n";
  }
  if (preserved > 0) {
    out += "- **[preserve]** — WorkingSet (active <30d) + SecuritySensitive (blocked at policy "
           "level)\n";
  }
  out += "\n*All folders map to classification or graph signals. Every suggestion cites "
         "deterministic evidence.*\n\n";
}

void render_location_group(MdOut& out, const std::vector<Suggestion>& suggestions,
                           std::string_view word, std::string_view heading,
                           std::string_view note) {
  // A substring test that respects case: the word "Archive" matches the classification "Archive
  // Project".
  auto has_word = [&](const Suggestion& s) {
    return s.classification.find(word) != std::string::npos;
  };
  // Checked before anything is written, so a plan without a match gets no heading over an empty
  // table.
  if (std::none_of(suggestions.begin(), suggestions.end(), has_word)) return;
  out += fmt::format("## {}\n\n*{}*\n\n", heading, note);
  out += "| Path | Suggested Location |\n|------|--------------------|\n";
  for (const Suggestion& s : suggestions) {
    if (has_word(s)) out += fmt::format("| {} | {} |\n", md(s.path), md(s.suggested_location));
  }
  out += "\n";
}

// Each table is left out, heading included, when its list is empty. The media and archive groups
// filter the same suggested_tree as the first table, so their rows appear there too.
void render_groups(MdOut& out, const OrganizationPlan& plan) {
  if (!plan.suggested_tree.empty()) {
    out += "## Project Groups\n\n";
    out += "| Path | Suggested Location | Classification | Confidence |\n";
    out += "|------|--------------------|---------------|------------|\n";
    for (const Suggestion& s : plan.suggested_tree) {
      // Confidence is a fraction here and is scaled for display: 0.85 is shown as "85%".
      out += fmt::format("| {} | {} | {} | {:.0f}% |\n", md(s.path), md(s.suggested_location),
                         md(s.classification), s.confidence * 100.0);
    }
    out += "\n";
  }
  render_location_group(out, plan.suggested_tree, "Media", "Media Groups",
                        "Media clusters by type + date range, citing dominant extension + "
                        "temporal range.");
  render_location_group(out, plan.suggested_tree, "Archive", "Archive Groups",
                        "Projects inactive >90 days, citing last-modified timestamps.");
  if (!plan.cleanup_candidates.empty()) {
    out += "## Cleanup Candidates\n\n*Cache + DerivedOutput + SystemArtifact — safe to review "
           "for deletion.*\n\n";
    out += "| Path | Size | Reason | Classification |\n|------|------|--------|----------------|\n";
    for (const auto& c : plan.cleanup_candidates) {
      // The rows of this and the following tables go straight into the output buffer, with no
      // formatted string per row, which matters for long lists. md() and number() return the
      // output itself, so the next += appends after the cell.
      out += "| ";
      out.md(c.path) += " | ";
      out.number(c.bytes) += " | ";
      out.md(c.reason) += " | ";
      out.md(c.classification) += " |\n";
    }
    out += "\n";
  }
  if (!plan.review_required.empty()) {
    out += "## Review-Required Candidates\n\n*SensitiveSuspected — must be manually "
           "reviewed.*\n\n";
    out += "| Path | Size | Why Flagged |\n|------|------|-------------|\n";
    for (const auto& r : plan.review_required) {
      out += "| ";
      out.md(r.path) += " | ";
      out.number(r.bytes) += " | ";
      out.md(r.reason) += " |\n";
    }
    out += "\n";
  }
  if (!plan.blocked_sacred.empty()) {
    out += "## Sacred / No-Touch Paths\n\n*SecuritySensitive + sacred-flagged — blocked at "
           "policy level.*\n\n";
    out += "| Path | Classification | Blocked Reason |\n|------|----------------|----------------|\n";
    for (const auto& b : plan.blocked_sacred) {
      out += "| ";
      out.md(b.path) += " | ";
      out.md(b.classification) += " | ";
      out.md(b.blocked_reason) += " |\n";
    }
    out += "\n";
  }
  if (!plan.unknown_items.empty()) {
    out += "## Unknowns\n\n*Files the classifier couldn't label.*\n\n";
    out += "| Path | Size | Notes |\n|------|------|-------|\n";
    for (const auto& u : plan.unknown_items) {
      out += "| ";
      out.md(u.path) += " | ";
      out.number(u.bytes) += " | ";
      out.md(u.notes) += " |\n";
    }
    out += "\n";
  }
}

// The first match in evidence order wins and any further model atoms are ignored. The pointer
// leads into the suggestion's own evidence, so it is valid only while that stays unchanged.
const graph::EvidenceAtom* first_model_atom(const Suggestion& s) {
  for (const graph::EvidenceAtom& atom : s.evidence) {
    if (atom.source == graph::DecisionSource::Model) return &atom;
  }
  return nullptr;
}

void render_model_section(MdOut& out, const OrganizationPlan& plan) {
  out += "## Model-Assisted Suggestions\n\n";
  // Rows are gathered first, because only after the loop is it known whether the table or the hint
  // belongs under the heading.
  std::string rows;
  for (const Suggestion& s : plan.suggested_tree) {
    if (const graph::EvidenceAtom* atom = first_model_atom(s)) {
      rows += fmt::format("| {} | {} | {:.2f} | no | no |\n", md(s.path), md(atom->value),
                          atom->weight);
    }
  }
  if (rows.empty()) {
    out += "Model classification not enabled. Run with `--model <name>` for AI-assisted "
           "organization suggestions.\n\n";
    return;
  }
  out += "| Path | Model Label | Confidence | Abstained | Unsafe |\n";
  out += "|------|-------------|------------|-----------|--------|\n";
  out += rows;
  out += "\n";
}

// Fixed text that depends on nothing in the plan, so the list is the same in every document.
void render_checklist(MdOut& out) {
  out += "## Human Approval Checklist\n\n";
  for (std::string_view item : {
           "Census reviewed — confirms scan scope and counts",
           "Structure tree reviewed — suggested layout acceptable",
           "Cleanup candidates reviewed — each item inspected",
           "Review-required items inspected — SensitiveSuspected + Unknown",
           "Sacred paths confirmed — no suggestion touches protected paths",
           "Unknown items investigated — manual classification attempt",
           "Model suggestions reviewed — advisory output verified",
           "Approved: ___",
           "Rejected: ___",
           "Modified: ___",
           "Operator signature: ___",
           "Date: ___",
       }) {
    out += fmt::format("- [ ] {}\n", item);
  }
  out += "\n";
}

void render_caveats(MdOut& out, const OrganizationPlan& plan, std::string_view scan_mode,
                    bool partial) {
  out += "## Caveats\n\n";
  if (partial) {
    // The partial-scan note comes first, ahead of the plan's own caveats. The three fixed lines at
    // the end are always written, so the section is never empty.
    out += fmt::format("- Scan mode: {} — partial scan, run `--mode full` for complete analysis\n",
                       md(scan_mode));
  }
  for (const std::string& caveat : plan.caveats) out += "- " + md(caveat) + "\n";
  out += "- Model suggestions are advisory only — do not authorize action\n";
  out += "- All suggestions require human review before any file operation\n";
  out += "- Sacred paths are never suggested for movement or deletion\n\n";
}

// A census that could not be written is hashed as "{}", so the receipt line always holds a digest.
std::string digest_or_empty_object(std::expected<std::string, kit::json::WriteError> json) {
  return kit::blake3_hex(json ? *json : std::string("{}"));
}

// The digest of the plan's compact JSON, handed to the hasher piece by
// piece (a large plan's JSON is never held whole); that of "{}" when the
// plan cannot be written.
std::string plan_json_digest(const OrganizationPlan& plan) {
  kit::Blake3Hasher hasher;
  // The callback returns true for each piece, since hashing has no reason to stop the writer.
  kit::json::Writer out(kit::json::Style::Compact, [&](std::string_view piece) {
    hasher.update(piece);
    return true;
  });
  plan::organize::write_organization_plan(out, plan);
  // Checked only after writing, when pieces may already have been hashed. That partial state is
  // dropped and a fixed digest returned, so a failure never gives the hash of half a plan.
  if (!out.take()) return kit::blake3_hex(std::string_view("{}"));
  return hasher.finalize_hex();
}

void render_receipt(MdOut& out, const census::CensusReport& census, const OrganizationPlan& plan,
                    std::string_view created_at, std::optional<std::string_view> plan_digest) {
  // Taken before the first receipt line is appended, because a text cannot contain its own digest.
  // content_hash therefore covers the document up to, but not including, the receipt heading.
  const std::string content_hash = out.digest();
  // Binds the content digest to the schema and the run id, joined without separators. The
  // unescaped run id is used here, while the line printed below shows the escaped one.
  const std::string packet_hash =
      kit::blake3_hex(fmt::format("{}{}{}", kStructureMdSchema, plan.run_id, content_hash));
  kit::json::Writer census_json(kit::json::Style::Compact);
  write_census(census_json, census);
  const std::string census_hash = digest_or_empty_object(census_json.take());
  // A digest passed in spares writing the whole plan a second time. It is used without comparison,
  // so the caller must have computed it from the same plan in the way plan_json_digest does.
  const std::string plan_hash = plan_digest ? std::string(*plan_digest) : plan_json_digest(plan);
  out += "## Receipt\n\n";
  out += fmt::format("- schema_version: {}\n", kStructureMdSchema);
  out += fmt::format("- run_id: {}\n", md(plan.run_id));
  out += fmt::format("- created_at: {}\n", created_at);
  out += fmt::format("- target_root: {}\n", md(plan.target_root));
  out += "- source_files: file_type_census.json, organization_suggestions.json\n";
  out += fmt::format("- census_json_hash: {}\n", census_hash);
  out += fmt::format("- plan_json_hash: {}\n", plan_hash);
  out += fmt::format("- content_hash: {}\n", content_hash);
  out += fmt::format("- packet_hash: {}\n", packet_hash);
}

// The profile with its free texts made safe for the lines they land in.
policy::StructureProfile escaped_profile(const policy::StructureProfile& profile) {
  // Works on a copy, as the caller's profile is const. Escaping has to happen before rendering:
  // done on the finished Markdown it would also change the pipes and line breaks that belong to
  // the layout.
  policy::StructureProfile out = profile;
  out.id = md(profile.id);
  out.title = md(profile.title);
  for (policy::ProfileFolder& folder : out.folders) {
    folder.path = md(folder.path);
    folder.purpose = md(folder.purpose);
  }
  return out;
}

}  // namespace

std::optional<std::string> write_structure_md_with_profile_source(
    const census::CensusReport& census, std::uint64_t duplicate_bytes, const OrganizationPlan& plan, std::string_view tool_version,
    std::string_view scan_mode, bool partial, const policy::StructureProfile& profile, bool user_template,
    const MdSink& sink, std::optional<std::string_view> plan_digest) {
  MdOut out(sink);
  // Formatted once and used in both the header and the receipt, so the two show the same text. It
  // is the plan's time, not the time of rendering.
  const std::string created_at =
      kit::format_rfc3339(plan.created_at, kit::Fraction::Auto, kit::Offset::PlusZero);
  out += fmt::format("# SUGGESTED_STRUCTURE — {}\n", md(plan.target_root));
  out += fmt::format(
      "**Generated:** {} | **Tool:** vantrel-dorrik v{} | **Scan:** {} | **Mode:** {} | "
      "**Partial:** {}\n\n",
      created_at, md(tool_version), md(plan.run_id), md(scan_mode), partial ? "yes" : "no");
  // Placed ahead of the profile's tree, so the reader meets the warning before any folder path
  // from the template.
  if (user_template) {
    out += "> **WARNING: untrusted template** — this SUGGESTED_STRUCTURE was rendered from a "
           "user-supplied structure-template file. Review every folder path before approving "
           "any move.\n\n";
  }
  out += escaped_profile(profile).render_tree_markdown(md(plan.target_root));
  render_census(out, census, duplicate_bytes);

  std::unique_ptr<LegacyFolderNode> legacy;
  // Stays null when a folder plan exists or there is nothing to rebuild from; the section
  // functions test for that.
  if (plan.structure_plan.empty() && !plan.suggested_tree.empty()) {
    legacy = std::make_unique<LegacyFolderNode>(build_legacy_folder_tree(plan.suggested_tree));
  }
  // Computed once and handed to both folder sections, so the preserve entry appears in both or in
  // neither.
  const std::uint64_t preserved = plan.preserve_in_place.size() + plan.blocked_sacred.size();
  render_tree_section(out, plan, legacy.get(), preserved);
  render_purposes_section(out, plan, legacy.get(), preserved);
  render_groups(out, plan);
  render_model_section(out, plan);
  render_checklist(out);
  render_caveats(out, plan, scan_mode, partial);
  render_receipt(out, census, plan, created_at, plan_digest);
  // A refusing sink does not stop the rendering; the refusal is noticed only here, and the sink
  // may already have received earlier pieces.
  if (!out.finish()) return std::nullopt;
  // Covers the receipt too, so it differs from the content_hash printed inside the document: this
  // one is the digest of the complete text.
  return out.digest();
}

std::string generate_structure_md_with_profile_source(const census::CensusReport& census,
                                                      std::uint64_t duplicate_bytes,
                                                      const OrganizationPlan& plan,
                                                      std::string_view tool_version,
                                                      std::string_view scan_mode, bool partial,
                                                      const policy::StructureProfile& profile,
                                                      bool user_template) {
  std::string text;
  // The result can be ignored: this sink accepts every piece, so the call never returns none, and
  // the digest is not needed here.
  write_structure_md_with_profile_source(census, duplicate_bytes, plan, tool_version, scan_mode, partial, profile, user_template,
                                         [&](std::string_view piece) {
                                           text += piece;
                                           return true;
                                         });
  return text;
}

}  // namespace exports::structure_md
