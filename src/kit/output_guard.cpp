#include "kit/output_guard.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>
#include <span>

#include <fmt/format.h>

#include "kit/beneath.h"
#include "kit/text.h"
#include "kit/unique_fd.h"

namespace kit {

namespace {

constexpr std::size_t kHeadBytes = 4096;
constexpr std::size_t kChunkBytes = 64 * 1024;

bool is_space(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }

std::string_view skip_space(std::string_view text) {
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  return text;
}

bool starts_with_ci(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
  return true;
}

// ---- JSON outputs: known by the keys they open with ----

// One member of the object a JSON output is known by: its key, when the
// value is a string of at most 256 bytes its text (as written, escapes
// kept), and where its value begins in what was read.
struct Member {
  std::string key;
  std::optional<std::string> text;
  std::size_t value_at = 0;
};

// Reads the members of a JSON text's top-level object, or of the first
// element of its top-level array, as far as `wanted` of them, byte by byte
// so that a file is read only as far as its leading members reach. Anything
// that is not such JSON stops the reading with what was found so far.
class LeadingMembers {
 public:
  explicit LeadingMembers(std::size_t wanted) : wanted_(wanted) {}

  // Takes the next bytes; false once nothing more is needed.
  bool feed(std::string_view bytes) {
    for (const char c : bytes) {
      if (state_ == State::Done) return false;
      step(c);
      ++read_;
    }
    return state_ != State::Done;
  }

  char top() const { return top_; }
  bool empty_array() const { return empty_array_; }
  const std::vector<Member>& members() const { return members_; }

 private:
  enum class State {
    Start,
    FirstElement,
    KeyOrEnd,
    KeyStart,
    Key,
    Colon,
    Value,
    Text,
    Nested,
    Scalar,
    AfterValue,
    Done
  };

  // Keys longer than this are none of ours; a longer text (a path) is read
  // past and kept as no text, up to kMaxSkippedText bytes (a few paths):
  // one longer still is none of ours either.
  static constexpr std::size_t kMaxText = 256;
  static constexpr std::size_t kMaxSkippedText = 16 * 1024;

  void step(char c) {
    switch (state_) {
      case State::Start:
        if (is_space(c)) return;
        top_ = c;
        state_ = c == '{' ? State::KeyOrEnd : c == '[' ? State::FirstElement : State::Done;
        return;
      case State::FirstElement:
        if (is_space(c)) return;
        empty_array_ = c == ']';
        state_ = c == '{' ? State::KeyOrEnd : State::Done;
        return;
      case State::KeyOrEnd:
      case State::KeyStart:
        if (is_space(c)) return;
        state_ = c == '"' ? State::Key : State::Done;
        buffer_.clear();
        escaped_ = false;
        long_text_ = false;
        return;
      case State::Key:
        if (!take_text(c)) return;
        if (long_text_) {
          state_ = State::Done;
          return;
        }
        members_.push_back({buffer_, std::nullopt});
        state_ = State::Colon;
        return;
      case State::Colon:
        if (is_space(c)) return;
        state_ = c == ':' ? State::Value : State::Done;
        return;
      case State::Value:
        if (is_space(c)) return;
        buffer_.clear();
        escaped_ = false;
        long_text_ = false;
        in_string_ = false;
        members_.back().value_at = read_;
        if (c == '"') {
          state_ = State::Text;
        } else if (c == '{' || c == '[') {
          nesting_ = 1;
          state_ = State::Nested;
        } else {
          state_ = State::Scalar;
        }
        return;
      case State::Text:
        if (!take_text(c)) return;
        if (!long_text_) members_.back().text = buffer_;
        state_ = State::AfterValue;
        return;
      case State::Nested:
        if (in_string_) {
          if (escaped_) {
            escaped_ = false;
          } else if (c == '\\') {
            escaped_ = true;
          } else if (c == '"') {
            in_string_ = false;
          }
          return;
        }
        if (c == '"') in_string_ = true;
        if (c == '{' || c == '[') ++nesting_;
        if ((c == '}' || c == ']') && --nesting_ == 0) state_ = State::AfterValue;
        return;
      case State::Scalar:
        if (c == ',' || c == '}' || is_space(c)) {
          state_ = State::AfterValue;
          step(c);
        }
        return;
      case State::AfterValue:
        if (is_space(c)) return;
        state_ = c == ',' && members_.size() < wanted_ ? State::KeyStart : State::Done;
        return;
      case State::Done:
        return;
    }
  }

  // Adds one character of a quoted text; true at its closing quote.
  bool take_text(char c) {
    if (escaped_) {
      escaped_ = false;
    } else if (c == '\\') {
      escaped_ = true;
    } else if (c == '"') {
      return true;
    }
    if (buffer_.size() < kMaxText) {
      buffer_.push_back(c);
    } else if (!long_text_) {
      long_text_ = true;
      skipped_ = 0;
    } else if (++skipped_ > kMaxSkippedText) {
      state_ = State::Done;
    }
    return false;
  }

  std::size_t wanted_;
  State state_ = State::Start;
  char top_ = 0;
  bool empty_array_ = false;
  std::vector<Member> members_;
  std::string buffer_;
  bool escaped_ = false;
  bool long_text_ = false;
  std::size_t skipped_ = 0;  // bytes of a long text read past
  bool in_string_ = false;
  std::size_t nesting_ = 0;
  std::size_t read_ = 0;  // bytes taken so far
};

// A leading key of an output and, when not empty, the text its value must be.
struct Key {
  std::string_view key;
  std::string_view text = {};
};

// The keys one output opens with, in order; more may follow.
using Shape = std::span<const Key>;

// Plans: an action plan (every planner and plan-filter) and an offload
// plan open alike and part at their fourth key; route's proposals have
// keys of their own.
constexpr Key kActionPlan[] = {{"plan_id"}, {"schema_version"}, {"created_at"}, {"source_run_id"}};
constexpr Key kOffloadPlan[] = {{"plan_id"}, {"schema_version"}, {"created_at"}, {"source_tier_id"}};
constexpr Key kRoutePlan[] = {{"proposals"}, {"skipped"}};
// Journals: the first entry of an execute or route journal, and of an
// offload journal.
constexpr Key kRunJournal[] = {{"op_id"}, {"plan_id"}, {"action"}};
constexpr Key kOffloadJournal[] = {{"entry_id"}, {"plan_id"}, {"source_path"}};
constexpr Key kStats[] = {{"audio_metadata"}, {"backup_artifacts"}, {"candidate_duplicates"}};
constexpr Key kReportJson[] = {{"_meta"}, {"scan"}, {"findings"}};
// The census packet, then the censuses of the packs.
constexpr Key kCensusPacket[] = {{"schema_version", "kvr/census/v1"}, {"run_id"}};
constexpr Key kPhotosCensus[] = {{"total_files"}, {"total_allocated_bytes"}, {"skipped_library_internal"}};
constexpr Key kInboxCensus[] = {{"roots"}, {"total_files"}, {"total_allocated_bytes"}, {"by_type"}};
constexpr Key kMigrationCensus[] = {{"total_files"}, {"total_allocated_bytes"}, {"by_shelf"}};
constexpr Key kModelsCensus[] = {{"roots"}, {"total_files"}, {"total_allocated_bytes"}, {"by_tier"}};
constexpr Key kDjCensus[] = {{"total_audio_files"}, {"total_allocated_bytes"}, {"pioneer_protected_count"}};
constexpr Key kCachesCensus[] = {{"total_files"}, {"total_allocated_bytes"}, {"reclaim_allocated_bytes"}};
constexpr Key kLocalityCensus[] = {{"total_files"}, {"cloud_stub_count"}, {"sparse_count"}};
constexpr Key kCensusDelta[] = {{"schema_version", "kvr/census-delta/v1"}, {"before_label"}};
constexpr Key kStaleReport[] = {
    {"candidates"}, {"min_allocated"}, {"min_score"}, {"schema_version", "kvr/stale-report/v1"}};
constexpr Key kEnvelope[] = {{"schema_version", "kvr/federation-envelope/v1"}, {"engine", "vantrel-dorrik"}};
constexpr Key kReceiptReport[] = {{"schema_version", "vd-receipts/1"}, {"verified_at"}};
constexpr Key kTranscript[] = {{"version"}, {"source_path"}, {"tier"}};
// A route plan's first proposal: its second key, "skipped", follows every
// proposal.
constexpr Key kRouteProposal[] = {{"source"}, {"destination"}, {"classification"}};

// The records no option names (RecordKind).
constexpr Key kSigningKey[] = {
    {"private_key"}, {"public_key"}, {"key_id"}, {"created_at"}, {"algorithm", "Ed25519"}};
constexpr Key kReceiptLog[] = {{"schema_version", "vd-receipts/1"}, {"receipt_id"}, {"op_type"}};
constexpr Key kSuggestReceipt[] = {{"schema_version", "kvr/structure-receipt/v1"}, {"run_id"}};
// Written from a tree that orders its keys.
constexpr Key kOffloadReceipt[] = {{"body_checksum"}, {"details"}, {"phase"}, {"plan_checksum"}, {"plan_id"}};
constexpr std::size_t kLongestShape = 5;

// How a JSON kind is known: the keys its object opens with; for a journal,
// the keys its first entry opens with (a journal with no entry is one too).
struct JsonSignature {
  bool array_of_entries = false;
  Shape shape;
};

std::optional<JsonSignature> json_signature(OutputKind kind) {
  switch (kind) {
    case OutputKind::ActionPlan: return JsonSignature{false, kActionPlan};
    case OutputKind::RoutePlan: return JsonSignature{false, kRoutePlan};
    case OutputKind::OffloadPlan: return JsonSignature{false, kOffloadPlan};
    case OutputKind::RunJournal: return JsonSignature{true, kRunJournal};
    case OutputKind::OffloadJournal: return JsonSignature{true, kOffloadJournal};
    case OutputKind::Stats: return JsonSignature{false, kStats};
    case OutputKind::ReportJson: return JsonSignature{false, kReportJson};
    case OutputKind::CensusPacket: return JsonSignature{false, kCensusPacket};
    case OutputKind::PhotosCensus: return JsonSignature{false, kPhotosCensus};
    case OutputKind::InboxCensus: return JsonSignature{false, kInboxCensus};
    case OutputKind::MigrationCensus: return JsonSignature{false, kMigrationCensus};
    case OutputKind::ModelsCensus: return JsonSignature{false, kModelsCensus};
    case OutputKind::DjCensus: return JsonSignature{false, kDjCensus};
    case OutputKind::CachesCensus: return JsonSignature{false, kCachesCensus};
    case OutputKind::LocalityCensus: return JsonSignature{false, kLocalityCensus};
    case OutputKind::CensusDelta: return JsonSignature{false, kCensusDelta};
    case OutputKind::StaleReport: return JsonSignature{false, kStaleReport};
    case OutputKind::Envelope: return JsonSignature{false, kEnvelope};
    case OutputKind::ReceiptReport: return JsonSignature{false, kReceiptReport};
    case OutputKind::Transcript: return JsonSignature{false, kTranscript};
    case OutputKind::Database:
    case OutputKind::Summary:
    case OutputKind::ReportHtml:
    case OutputKind::StyleTemplate:
      return std::nullopt;
  }
  return std::nullopt;
}

std::size_t longest_shape(const JsonSignature& signature) { return signature.shape.size(); }

Shape record_shape(RecordKind kind) {
  switch (kind) {
    case RecordKind::SigningKey: return kSigningKey;
    case RecordKind::ReceiptLog: return kReceiptLog;
    case RecordKind::SuggestReceipt: return kSuggestReceipt;
    case RecordKind::OffloadReceipt: return kOffloadReceipt;
  }
  return {};
}

bool shape_matches(const std::vector<Member>& members, Shape shape) {
  if (members.size() < shape.size()) return false;
  for (std::size_t i = 0; i < shape.size(); ++i) {
    if (members[i].key != shape[i].key) return false;
    if (!shape[i].text.empty() && members[i].text != shape[i].text) return false;
  }
  return true;
}

bool signature_matches(const JsonSignature& signature, const LeadingMembers& read) {
  if (read.top() != (signature.array_of_entries ? '[' : '{')) return false;
  if (signature.array_of_entries && read.empty_array()) return true;
  return shape_matches(read.members(), signature.shape);
}

// ---- text outputs: known by their first bytes ----

bool is_database(std::string_view head) {
  return head.size() >= kDatabaseMagic.size() &&
         std::memcmp(head.data(), kDatabaseMagic.data(), kDatabaseMagic.size()) == 0;
}

// The summary's own first line: that of the full summary, of a bounded
// stage's status or of the migration preset's summary.
bool is_summary(std::string_view head) {
  constexpr std::string_view kHeadings[] = {"# Vantrel Dorrik \xE2\x80\x94 Volume Summary",
                                            "# Vantrel Dorrik - Bounded Status",
                                            "# Vantrel Dorrik \xE2\x80\x94 Migration Cleanup Summary"};
  return std::ranges::any_of(kHeadings, [&](std::string_view heading) {
    return head.starts_with(heading) &&
           (head.size() == heading.size() || head[heading.size()] == '\n' || head[heading.size()] == '\r');
  });
}

// Reports written before the marker came from the built-in template, which
// opens exactly so.
constexpr std::string_view kBuiltinReportOpening =
    "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"UTF-8\">\n"
    "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1.0\">\n"
    "<title>Vantrel Dorrik \xE2\x80\x94 Volume Report</title>\n";

bool is_html_report(std::string_view head) {
  if (head.starts_with(kBuiltinReportOpening)) return true;
  head = skip_space(head);
  if (starts_with_ci(head, "<!doctype")) {
    const std::size_t close = head.find('>');
    if (close == std::string_view::npos) return false;
    head = skip_space(head.substr(close + 1));
  }
  return head.starts_with(kHtmlReportMarker);
}

bool is_style_template(std::string_view head) {
  return head.starts_with(kStyleTemplateMarker) && head.substr(kStyleTemplateMarker.size()).starts_with('\n');
}

bool head_matches(OutputKind kind, std::string_view head) {
  switch (kind) {
    case OutputKind::Database:
      return is_database(head);
    case OutputKind::Summary:
      return is_summary(head);
    case OutputKind::ReportHtml:
      return is_html_report(head);
    case OutputKind::StyleTemplate:
      return is_style_template(head);
    default:
      return false;
  }
}

// Reads the open file from its start for `kind`: the leading members of a
// JSON kind (as far as they reach), else the first 4 KiB. Errno on failure.
std::expected<bool, int> file_matches(int fd, OutputKind kind) {
  const std::optional<JsonSignature> signature = json_signature(kind);
  LeadingMembers members(signature ? longest_shape(*signature) : 0);
  std::string head;
  std::string chunk(signature ? kChunkBytes : kHeadBytes, '\0');
  while (true) {
    const ssize_t n = ::read(fd, chunk.data(), chunk.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno);
    }
    if (n == 0) break;
    const std::string_view got(chunk.data(), static_cast<std::size_t>(n));
    if (signature) {
      if (!members.feed(got)) break;
      continue;
    }
    head.append(got.substr(0, kHeadBytes - head.size()));
    if (head.size() == kHeadBytes) break;
  }
  return signature ? signature_matches(*signature, members) : head_matches(kind, head);
}

}  // namespace

std::string_view output_kind_word(OutputKind kind) {
  switch (kind) {
    case OutputKind::Database: return "database";
    case OutputKind::ActionPlan: return "action plan";
    case OutputKind::RoutePlan: return "route plan";
    case OutputKind::OffloadPlan: return "offload plan";
    case OutputKind::RunJournal: return "run journal";
    case OutputKind::OffloadJournal: return "offload journal";
    case OutputKind::Summary: return "summary";
    case OutputKind::Stats: return "statistics file";
    case OutputKind::ReportJson: return "JSON report";
    case OutputKind::ReportHtml: return "HTML report";
    case OutputKind::CensusPacket: return "census packet";
    case OutputKind::PhotosCensus: return "photos census";
    case OutputKind::InboxCensus: return "inbox census";
    case OutputKind::MigrationCensus: return "migration census";
    case OutputKind::ModelsCensus: return "models census";
    case OutputKind::DjCensus: return "DJ census";
    case OutputKind::CachesCensus: return "caches census";
    case OutputKind::LocalityCensus: return "locality census";
    case OutputKind::CensusDelta: return "census comparison";
    case OutputKind::StaleReport: return "stale-file report";
    case OutputKind::Envelope: return "envelope";
    case OutputKind::StyleTemplate: return "structure template";
    case OutputKind::ReceiptReport: return "receipt report";
    case OutputKind::Transcript: return "transcript";
  }
  return "output";
}

JsonOpening json_opening(std::string_view head) {
  JsonOpening opening;
  LeadingMembers read(kLongestShape);
  read.feed(head);
  if (read.top() == '[' && read.empty_array()) {
    opening.empty_array = true;
    return opening;
  }
  for (const OutputKind kind : kOutputKinds) {
    const std::optional<JsonSignature> signature = json_signature(kind);
    if (signature && signature_matches(*signature, read)) {
      opening.output = kind;
      return opening;
    }
  }
  if (read.top() != '{') return opening;
  for (const RecordKind kind : {RecordKind::SigningKey, RecordKind::ReceiptLog, RecordKind::SuggestReceipt,
                                RecordKind::OffloadReceipt}) {
    if (shape_matches(read.members(), record_shape(kind))) {
      opening.record = kind;
      return opening;
    }
  }
  // A route plan whose proposals reach past the head: its first proposal.
  const std::vector<Member>& members = read.members();
  if (!members.empty() && members.front().key == kRoutePlan[0].key) {
    LeadingMembers first(std::size(kRouteProposal));
    first.feed(head.substr(std::min(members.front().value_at, head.size())));
    if (first.top() == '[' && !first.empty_array() && shape_matches(first.members(), kRouteProposal)) {
      opening.output = OutputKind::RoutePlan;
    }
  }
  return opening;
}

bool looks_like_output(OutputKind kind, std::string_view head) {
  if (const std::optional<JsonSignature> signature = json_signature(kind)) {
    LeadingMembers members(longest_shape(*signature));
    members.feed(head);
    return signature_matches(*signature, members);
  }
  return head_matches(kind, head);
}

std::string OutputRefusal::display() const {
  if (foreign)
    return fmt::format("refusing to replace {}: {}; remove it or choose another path", utf8_lossy(path), reason);
  return fmt::format("refusing to write {}: {}", utf8_lossy(path), reason);
}

bool names_standard_output(std::string_view path) {
  return path == "-" || path == "/dev/stdout" || path == "/dev/fd/1" || path == "/proc/self/fd/1";
}

bool streamable_output(OutputKind kind) {
  switch (kind) {
    case OutputKind::Database:
    case OutputKind::RunJournal:
    case OutputKind::OffloadJournal:
    case OutputKind::Summary:
    case OutputKind::Stats:
    case OutputKind::ReportJson:
    case OutputKind::ReportHtml:
      return false;
    default:
      return true;
  }
}

bool takes_output_in_place(const struct stat& st) {
  if (S_ISFIFO(st.st_mode)) return true;
  if (!S_ISCHR(st.st_mode)) return false;
  const unsigned major_number = major(st.st_rdev);
  const unsigned minor_number = minor(st.st_rdev);
  if (major_number == 1 && minor_number == 3) return true;  // /dev/null
  // Terminals: virtual consoles and serial lines, /dev/tty and the console,
  // and pseudo-terminals.
  if (major_number == 4 || major_number == 5 || (major_number >= 136 && major_number <= 143)) return true;
  for (const int fd : {STDOUT_FILENO, STDERR_FILENO}) {
    struct stat std_st {};
    if (::fstat(fd, &std_st) == 0 && S_ISCHR(std_st.st_mode) && std_st.st_rdev == st.st_rdev) return true;
  }
  return false;
}

namespace {

// What a symbolic link at `path` says, for a refusal.
std::string link_text(const std::string& path, int dir_fd) {
  std::string target(4096, '\0');
  const ssize_t n = ::readlinkat(dir_fd, path.c_str(), target.data(), target.size());
  if (n < 0) return "?";
  target.resize(static_cast<std::size_t>(n));
  return utf8_lossy(target);
}

std::string link_to_file_reason(const std::string& path, int dir_fd) {
  return fmt::format("it is a symbolic link to {}; name the file itself", link_text(path, dir_fd));
}

}  // namespace

std::expected<void, OutputRefusal> check_replaceable(const std::string& path, int dir_fd, const std::string& shown) {
  auto refuse = [&](std::string reason) {
    return std::unexpected(OutputRefusal{shown.empty() ? path : shown, std::move(reason)});
  };
  struct stat st {};
  if (::fstatat(dir_fd, path.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return {};
    return refuse(fmt::format("cannot read it: {}", std::strerror(errno)));
  }
  if (S_ISREG(st.st_mode)) return {};
  if (S_ISDIR(st.st_mode)) return refuse("it is a folder");
  if (!S_ISLNK(st.st_mode)) return refuse("it is not a regular file");
  struct stat target {};
  if (::fstatat(dir_fd, path.c_str(), &target, 0) != 0) return refuse("it is a symbolic link that leads nowhere");
  return refuse(link_to_file_reason(path, dir_fd));
}

std::expected<JudgedOutput, OutputRefusal> check_output(const std::string& path, const OutputClaim& claim) {
  return check_output_at(AT_FDCWD, path, path, claim);
}

std::expected<JudgedOutput, OutputRefusal> check_output_at(int dir_fd, const std::string& name,
                                                           const std::string& path, const OutputClaim& claim) {
  auto refuse = [&](std::string reason) { return std::unexpected(OutputRefusal{path, std::move(reason)}); };
  const bool streamable = streamable_output(claim.kind);
  if (names_standard_output(path)) {
    if (streamable) return JudgedOutput{};
    return refuse(fmt::format("a {} is written to a file only; name a file", output_kind_word(claim.kind)));
  }
  // The same name given twice, for files that may not exist yet.
  std::error_code ec;
  const std::filesystem::path spelled = std::filesystem::weakly_canonical(path, ec);
  for (const std::string& other : claim.others) {
    std::error_code other_ec;
    if (!ec && !other.empty() && std::filesystem::weakly_canonical(other, other_ec) == spelled && !other_ec) {
      return refuse(fmt::format("it is the same file as {}", utf8_lossy(other)));
    }
  }
  struct stat link_st {};
  if (::fstatat(dir_fd, name.c_str(), &link_st, AT_SYMLINK_NOFOLLOW) != 0) {
    const int err = errno;
    // A path the system cannot resolve (a link that loops on the way, or
    // one to nothing, through which no folder is made) is named with the
    // part that fails.
    if (err == ENOTDIR) return JudgedOutput{};
    if (dir_fd == AT_FDCWD) {
      if (auto place = resolved_place(name, false); !place) {
        const std::string& text = place.error().text;
        constexpr std::string_view kSaid = " cannot be resolved: ";
        const std::size_t at = text.find(kSaid);
        return refuse(fmt::format("it cannot be resolved: {}",
                                  at == std::string::npos ? text : text.substr(at + kSaid.size())));
      }
    }
    if (err == ENOENT) return JudgedOutput{};
    return refuse(fmt::format("cannot read it: {}", std::strerror(err)));
  }
  struct stat st {};
  if (::fstatat(dir_fd, name.c_str(), &st, 0) != 0) {
    if (S_ISLNK(link_st.st_mode)) return refuse("it is a symbolic link that leads nowhere");
    return refuse(fmt::format("cannot read it: {}", std::strerror(errno)));
  }
  if (S_ISDIR(st.st_mode)) {
    // A transcript named by its folder goes inside it.
    if (claim.kind == OutputKind::Transcript) return JudgedOutput{};
    return refuse("it is a folder");
  }
  // A pipe or a terminal is written in place; a link is never replaced.
  const bool link = S_ISLNK(link_st.st_mode);
  if (!S_ISREG(st.st_mode)) {
    if (streamable && takes_output_in_place(st)) return JudgedOutput{};
    if (link) return refuse(fmt::format("it is a symbolic link to {}, which is not a regular file", link_text(name, dir_fd)));
    return refuse("it is not a regular file");
  }
  if (link) return refuse(link_to_file_reason(name, dir_fd));
  for (const std::string& other : claim.others) {
    struct stat other_st {};
    if (other.empty() || ::stat(other.c_str(), &other_st) != 0) continue;
    if (other_st.st_dev == st.st_dev && other_st.st_ino == st.st_ino) {
      return refuse(fmt::format("it is the same file as {}", utf8_lossy(other)));
    }
  }
  // The file judged is the one read, as it was when it was opened: the
  // output replaces that file alone (an empty file too), and not once it
  // was written to.
  const UniqueFd fd(::openat(dir_fd, name.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY));
  if (!fd) {
    // An empty file holds nothing to read: as it was looked at.
    if ((errno == EACCES || errno == EPERM) && st.st_size == 0) return LookedFile::of(st);
    return refuse(fmt::format("cannot read it: {}", std::strerror(errno)));
  }
  struct stat read_st {};
  if (::fstat(fd.get(), &read_st) != 0) return refuse(fmt::format("cannot read it: {}", std::strerror(errno)));
  if (!S_ISREG(read_st.st_mode) || read_st.st_dev != st.st_dev || read_st.st_ino != st.st_ino) {
    return refuse("it changed while it was read");
  }
  const LookedFile judged = LookedFile::of(read_st);
  if (read_st.st_size == 0) return judged;
  const std::expected<bool, int> same_kind = file_matches(fd.get(), claim.kind);
  if (!same_kind) return refuse(fmt::format("cannot read it: {}", std::strerror(same_kind.error())));
  if (!*same_kind) {
    return std::unexpected(
        OutputRefusal{path, fmt::format("it is not an earlier {}", output_kind_word(claim.kind)), true});
  }
  return judged;
}

bool holds_output(const std::string& path, OutputKind kind, int dir_fd, LookedFile* judged) {
  struct stat st {};
  if (::fstatat(dir_fd, path.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode) || st.st_size == 0) {
    return false;
  }
  const auto checked = check_output_at(dir_fd, path, path, OutputClaim{kind, {}});
  if (!checked || !*checked || (*checked)->size.value_or(0) == 0) return false;
  if (judged) *judged = **checked;
  return true;
}

}  // namespace kit
