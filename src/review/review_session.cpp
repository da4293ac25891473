/*
 * Walks the operator through a list of findings on text streams and stores each answer as it is
 * given. For each finding the session writes the rendered text, then asks until it gets an
 * accepted answer, the operator quits or the input ends. Answers go to the store one by one, so
 * those given before a quit or an error remain recorded. Failures of the streams or the store come
 * back as message texts and end the session at once. No file is moved here.
 */
#include "review/review_session.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <utility>

#include "kit/byte_size.h"
#include "kit/path_confine.h"

namespace review {

namespace {

// The counts are indexed by kind, so kWords must keep the enum's order, with the two duplicate
// kinds first: they are counted as groups, the others as artifacts. Two exact sets and one
// migration file give "2 exact duplicate groups, 1 migration artifact". Kinds with no findings are
// left out, and the caller does not ask for this line when the list is empty.
std::string pending_line(const std::vector<ReviewFinding>& findings) {
  std::array<std::uint64_t, 4> counts{};
  for (const ReviewFinding& f : findings) ++counts[static_cast<std::size_t>(f.kind)];
  static constexpr std::array<std::string_view, 4> kWords = {"exact duplicate", "perceptual duplicate", "migration",
                                                             "backup"};
  std::string joined;
  for (std::size_t k = 0; k < counts.size(); ++k) {
    if (counts[k] == 0) continue;
    const bool group = k < 2;
    const std::string_view noun = group ? (counts[k] == 1 ? "group" : "groups")
                                        : (counts[k] == 1 ? "artifact" : "artifacts");
    if (!joined.empty()) joined += ", ";
    joined += fmt::format("{} {} {}", counts[k], kWords[k], noun);
  }
  return fmt::format("Pending review: {}\n", joined);
}

// A path as the dialogue shows it: on one line, its control characters,
// bytes that are not UTF-8 and direction overrides escaped, so a name
// cannot print a line of its own that looks like another copy.
std::string shown(const std::filesystem::path& p) { return kit::escape_control(p.native()); }

std::string summary_of(const ReviewFinding& f) {
  if (f.kind == ReviewFindingKind::ExactDuplicate || f.kind == ReviewFindingKind::PerceptualDuplicate) {
    return fmt::format("{} files, {} recoverable", f.paths.size(), kit::format_bytes(f.recoverable_bytes));
  }
  if (f.paths.empty()) return "<missing path>";
  return shown(f.paths.front());
}

enum class Answer { Keep, Delete, Skip, Quit, Invalid };

// Surrounding blanks and ASCII case do not matter: "  Delete" followed by a carriage return is
// read as "delete". Only the whole word or its first letter is accepted, so "del" is Invalid.
Answer parse_answer(const std::string& line) {
  const std::string_view ws = " \t\r\n\v\f";
  const std::size_t first = line.find_first_not_of(ws);
  // A blank line has no first character to find, and substr with npos would throw; it becomes an
  // empty word and so Invalid, which asks again instead of choosing a default. For " k " both
  // positions are 1 and the length is 1.
  std::string word = first == std::string::npos ? "" : line.substr(first, line.find_last_not_of(ws) - first + 1);
  for (char& c : word) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (word == "k" || word == "keep") return Answer::Keep;
  if (word == "d" || word == "delete") return Answer::Delete;
  if (word == "s" || word == "skip") return Answer::Skip;
  if (word == "q" || word == "quit") return Answer::Quit;
  return Answer::Invalid;
}

// Holds references only: the store and both streams must outlive it.
class Dialogue {
 public:
  Dialogue(const graph::GraphStore& store, std::istream& in, std::ostream& out)
      : store_(store), in_(in), out_(out) {}

  std::expected<void, std::string> write(std::string_view text) {
    out_ << text;
    // A failed stream stays failed, so this check also catches an error left by an earlier write.
    if (!out_) return std::unexpected(std::string("failed to write review output: write error"));
    return {};
  }

  // Asks until an accepted answer; returns false when the walk ends here.
  std::expected<bool, std::string> ask(const ReviewFinding& f, SessionCounts& counts) {
    for (;;) {
      if (auto w = write("  [k]eep all  [d]elete/quarantine  [s]kip  [q]uit > "); !w) return std::unexpected(w.error());
      // The prompt ends without a newline, so it is flushed to be visible before the read blocks.
      out_.flush();
      if (!out_) return std::unexpected(std::string("failed to flush review output: flush error"));
      std::string line;
      // A last line without a newline still reads successfully and is parsed as an answer. The
      // read fails at the end of input only when nothing is left, which counts as quitting, not as
      // an error.
      if (!std::getline(in_, line)) {
        if (in_.bad()) return std::unexpected(std::string("failed to read review input: read error"));
        if (line.empty()) {
          counts.quit_early = true;
          return false;
        }
      }
      switch (parse_answer(line)) {
        // Quitting stores nothing for the current finding, so it stays pending.
        case Answer::Quit:
          counts.quit_early = true;
          return false;
        case Answer::Invalid:
          if (auto w = write("  Enter k, d, s, or q.\n"); !w) return std::unexpected(w.error());
          // Inside the switch this continues the enclosing loop, so the prompt is shown again for
          // the same finding.
          continue;
        case Answer::Keep:
          // The decision is stored before it is counted and confirmed, so the operator is never
          // told of an answer that the store refused. If writing the confirmation fails, the
          // decision remains stored.
          if (auto r = record_decision(store_, f, Decision::Keep, std::nullopt); !r) {
            return std::unexpected(fmt::format("failed to persist keep decision: {}", r.error().display()));
          }
          ++counts.keep;
          return written(fmt::format("  Recorded keep for {} path(s). No files moved.\n", f.paths_affected.size()));
        case Answer::Delete:
          // Asks again without storing anything, leaving Keep, Skip and Quit as the ways on.
          if (f.paths_affected.empty()) {
            if (auto w = write("  Delete is blocked for this finding because no canonical path is known.\n"); !w) {
              return std::unexpected(w.error());
            }
            continue;
          }
          if (auto r = record_decision(store_, f, Decision::Delete, std::nullopt); !r) {
            return std::unexpected(fmt::format("failed to persist delete decision: {}", r.error().display()));
          }
          ++counts.del;
          return written(fmt::format("  Recorded delete/quarantine for {} path(s). No files moved.\n",
                                     f.paths_affected.size()));
        case Answer::Skip:
          // A skip is stored as well, but the build of the queue treats it as undecided, which is
          // why the finding appears again.
          if (auto r = record_decision(store_, f, Decision::Skip, std::nullopt); !r) {
            return std::unexpected(fmt::format("failed to persist skip decision: {}", r.error().display()));
          }
          ++counts.skip;
          return written("  Deferred. This finding will appear again.\n");
      }
    }
  }

 private:
  // True tells the caller to go on to the next finding; a failed write ends the session instead.
  std::expected<bool, std::string> written(std::string_view text) {
    if (auto w = write(text); !w) return std::unexpected(w.error());
    return true;
  }

  const graph::GraphStore& store_;
  std::istream& in_;
  std::ostream& out_;
};

}  // namespace


std::string render_finding(const ReviewFinding& f, std::size_t position, std::size_t total) {
  std::string text = fmt::format("\n[{}/{}] {} \u2014 {}\n", position, total, display_name(f.kind), summary_of(f));
  const auto is_protected = [&f](const std::filesystem::path& p) {
    return std::find(f.protected_paths.begin(), f.protected_paths.end(), p) != f.protected_paths.end();
  };
  if (f.canonical_path) {
    text += fmt::format("  Canonical: {}{}\n", shown(*f.canonical_path),
                        is_protected(*f.canonical_path) ? " (protected)" : "");
  }
  // Single files have no canonical path and take the other branch, as do sets without a known
  // canonical copy; there the plain list of all paths is shown.
  if (f.canonical_path && !f.paths_affected.empty()) {
    text += "  Copies:\n";
    for (const auto& p : f.paths_affected) text += fmt::format("    - {}\n", shown(p));
    bool listed = false;
    for (const auto& p : f.protected_paths) {
      // Already shown on the Canonical line, with its protected mark.
      if (p == *f.canonical_path) continue;
      // exchange returns the old value, so the heading is printed once, before the first entry
      // that is really listed. If the canonical copy is the only protected one, no heading
      // appears.
      if (!std::exchange(listed, true)) text += "  Protected, kept in place:\n";
      text += fmt::format("    - {}\n", shown(p));
    }
    if (!f.related_paths.empty()) {
      text += "  Related, not look-alikes of the canonical copy, kept in place:\n";
      for (const auto& p : f.related_paths) text += fmt::format("    - {}\n", shown(p));
    }
  } else {
    text += "  Paths:\n";
    for (const auto& p : f.paths) text += fmt::format("    - {}\n", shown(p));
  }
  text += fmt::format("  Question: {}\n", f.question);
  if (f.contains_sacred) text += "  Warning: sacred/protected content is present. Execution remains gated.\n";
  return text;
}

std::expected<SessionCounts, std::string> run_review_session(const graph::GraphStore& store,
                                                             const std::vector<ReviewFinding>& findings,
                                                             std::istream& in, std::ostream& out,
                                                             std::ostream& err) {
  SessionCounts counts;
  Dialogue dialogue(store, in, out);
  if (findings.empty()) {
    if (auto w = dialogue.write("No unresolved findings to review.\n"); !w) return std::unexpected(w.error());
  } else {
    if (auto w = dialogue.write("=== Vantrel Dorrik Review ===\n" + pending_line(findings)); !w) {
      return std::unexpected(w.error());
    }
    bool walking = true;
    for (std::size_t i = 0; i < findings.size() && walking; ++i) {
      // Positions are shown from 1, so the first of three findings reads [1/3].
      if (auto w = dialogue.write(render_finding(findings[i], i + 1, findings.size())); !w) {
        return std::unexpected(w.error());
      }
      auto asked = dialogue.ask(findings[i], counts);
      if (!asked) return std::unexpected(asked.error());
      walking = *asked;
      // Only answered findings count, so processed equals keep plus delete plus skip. Three
      // findings answered k, s and q give keep=1 skip=1 processed=2 and quit_early=true.
      if (walking) ++counts.processed;
    }
    // Left out after an early quit, as the walk did not reach its end.
    if (walking) {
      auto w = dialogue.write(
          fmt::format("Review complete. keep={} delete={} skip={}\n", counts.keep, counts.del, counts.skip));
      if (!w) return std::unexpected(w.error());
    }
  }
  out.flush();
  // The closing counts go to the error stream, apart from the dialogue. They are also written
  // after an early quit and for an empty list, but not when the session ends with an error.
  err << fmt::format("Review decisions: keep={} delete={} skip={} processed={} quit_early={}\n", counts.keep,
                     counts.del, counts.skip, counts.processed, counts.quit_early ? "true" : "false");
  err.flush();
  return counts;
}

}  // namespace review
