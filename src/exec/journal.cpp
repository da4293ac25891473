/*
 * Turns journal entries into JSON text and back, puts that text on disk by whole-file replacement,
 * and tells from an entry's recorded device, inode, size and times which file on disk is its
 * run's. One field list serves both reading and writing, so the two directions cannot drift apart.
 * A write renders the entries to text first and then hands the text to the atomic writer, whose
 * failures become the journal's own messages. A read tries the elements in parallel and falls back
 * to one pass over the whole text, which supplies the error. Nothing is kept between calls.
 */
#include "exec/journal.h"

#include "exec/journal_store.h"

#include <sys/stat.h>

#include <array>
#include <atomic>
#include <cerrno>

#include <fmt/format.h>

#include "exec/fs_ops.h"
#include "kit/atomic_write.h"
#include "kit/file_read.h"
#include "kit/json_fields.h"
#include "kit/json_pull.h"
#include "kit/json_read.h"
#include "kit/json_write.h"
#include "kit/parallel.h"
#include "kit/path_text.h"
#include "kit/text.h"
#include "kit/try.h"
#include "kit/uuid.h"

namespace exec::executor {

namespace {

namespace json = kit::json;
using plan::ActionType;

// Indexed by the enumerator's number in journal_status_name, so the order must be that of
// JournalStatus: Failed is 3 and names element 3, "Failed". A status added to the enum needs its
// name here at the same position. The field codec uses the same table, so these strings are also
// what stands in journals already on disk.
constexpr std::array<std::string_view, 6> kStatusNames = {"Pending",  "InProgress", "Complete",
                                                          "Failed",   "RolledBack", "AlreadyDone"};

// The members of an entry, in the order they are written.
struct EntryFields : json::FieldCodec<EntryFields> {
  static constexpr std::string_view name(std::type_identity<JournalEntry>) { return "JournalEntry"; }
  // R is deduced as the entry type in use, which lets read_value fill an entry and write_value
  // print one through this single list. A member left out here would be lost without an error when
  // a journal is written and read back.
  template <typename F, json::OneOf<JournalEntry> R>
  static void fields(F& f, R& e) {
    f.required("op_id", e.op_id);
    f.required("plan_id", e.plan_id);
    f.required("action", e.action);
    f.path("source", e.source);
    f.nullable_path("target", e.target);
    f.nullable("inverse_action", e.inverse_action);
    f.nullable_path("inverse_source", e.inverse_source);
    f.nullable_path("inverse_target", e.inverse_target);
    f.required("preconditions", e.preconditions);
    f.required("status", e.status);
    f.required("confidence", e.confidence);
    f.nullable("evidence_ref", e.evidence_ref);
    f.required("rationale", e.rationale);
    f.nullable("started_at", e.started_at);
    f.nullable("completed_at", e.completed_at);
    f.nullable("error", e.error);
    f.nullable("content_hash", e.content_hash);
    f.nullable("quarantined_at", e.quarantined_at);
    f.nullable("ttl_days", e.ttl_days);
    f.nullable("purge_eligible_at", e.purge_eligible_at);
    f.nullable("purged_at", e.purged_at);
    // From here on a member may be missing from an entry's text altogether, which is how journals
    // written before it was recorded still read. A new optional member belongs in this form for
    // the same reason.
    f.omitted("replaced_mode", e.replaced_mode);
    f.omitted("replaced_accessed_at", e.replaced_accessed_at);
    f.omitted("replaced_modified_at", e.replaced_modified_at);
    f.omitted("source_device", e.source_device);
    f.omitted("source_inode", e.source_inode);
    f.omitted("purge_started_at", e.purge_started_at);
    f.omitted("source_links", e.source_links);
    f.omitted("moved_device", e.moved_device);
    f.omitted("moved_inode", e.moved_inode);
    f.omitted("replaced_device", e.replaced_device);
    f.omitted("replaced_inode", e.replaced_inode);
    f.omitted("moved_size", e.moved_size);
    f.omitted("moved_modified_at", e.moved_modified_at);
    f.omitted("found_device", e.found_device);
    f.omitted("found_inode", e.found_inode);
    f.omitted("found_size", e.found_size);
    f.omitted("found_modified_at", e.found_modified_at);
    f.omitted("replaced_size", e.replaced_size);
  }
  // The argument only selects the table by its type; its value is not looked at.
  static std::span<const std::string_view> names(ActionType) { return plan::kActionTypeNames; }
  static std::span<const std::string_view> names(JournalStatus) { return kStatusNames; }
};

json::Status read_entry(const json::Value& v, JournalEntry& e) { return json::read_value<EntryFields>(v, e); }

// Whether a journal already at the path may be replaced. The first write of a run uses kRefuse,
// later writes kReplace.
enum class Existing { kReplace, kRefuse };

// The journal writer's message for a failed atomic write.
std::string write_error_text(const kit::AtomicWriteError& e) {
  // A refusal is the writer's own reason rather than a system error, so it is reported before the
  // step is looked at.
  if (!e.refusal.empty()) return fmt::format("write journal: {}", e.refusal);
  const std::string& why = e.system_message;
  switch (e.step) {
    case kit::AtomicStep::CreateDir: return fmt::format("create journal dir: {}", why);
    case kit::AtomicStep::ExistingDestination: return fmt::format("journal {} already exists", e.destination);
    case kit::AtomicStep::CreateTemp: return fmt::format("create journal temp {}: {}", e.temp_path, why);
    case kit::AtomicStep::WriteTemp: return fmt::format("write journal temp {}: {}", e.temp_path, why);
    case kit::AtomicStep::SyncTemp: return fmt::format("sync journal temp {}: {}", e.temp_path, why);
    // The folder is flushed after the rename, so with this message the new text may already stand
    // at the destination; a caller cannot take it to mean that the old journal is still there.
    case kit::AtomicStep::Rename:
    case kit::AtomicStep::SyncDir: return fmt::format("rename journal temp {} -> {}: {}", e.temp_path, e.destination, why);
  }
  return why;
}

std::expected<void, std::string> replace_file(const std::string& path, std::string_view content, Existing existing) {
  kit::AtomicWriteOptions options;
  options.default_name = "journal.json";
  options.refuse_existing = existing == Existing::kRefuse;
  // The plain file form replaces the journal at the path as it is now
  // (looked at here), and nothing put there after.
  if (struct stat st {}; existing == Existing::kReplace && ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
    options.replaces = kit::LookedFile::of(st);
  }
  if (auto written = kit::atomic_write(path, content, options); !written) {
    return std::unexpected(write_error_text(written.error()));
  }
  return {};
}

std::expected<void, std::string> render_and_replace(const std::string& path, const std::vector<JournalEntry>& entries,
                                                    Existing existing) {
  // The whole text is made before the disk is touched, so entries that cannot be serialized leave
  // the existing journal as it was.
  auto text = journal_to_json(entries);
  if (!text) return std::unexpected(fmt::format("serialize journal: {}", text.error()));
  return replace_file(path, *text, existing);
}

}  // namespace

void write_journal_entry(json::Writer& w, const JournalEntry& e) { json::write_value<EntryFields>(w, e); }

std::expected<JournalEntry, std::string> journal_entry_from_value(const json::Value& value) {
  JournalEntry e;
  if (auto s = read_entry(value, e); !s) return std::unexpected(s.error().to_string());
  return e;
}

std::string_view journal_status_name(JournalStatus status) { return kStatusNames[static_cast<std::size_t>(status)]; }

// Device and inode are the least that names a file. Size and time are added both or not at all: an
// entry with a moved_size of 10 but no moved_modified_at gives device and inode alone.
std::optional<kit::PlacedFile> placed_by(const JournalEntry& e) {
  if (!e.moved_device || !e.moved_inode) return std::nullopt;
  kit::PlacedFile file{*e.moved_device, *e.moved_inode, std::nullopt, std::nullopt};
  // The conversion can itself give nothing, and such a time counts as not recorded.
  const auto modified = e.moved_modified_at ? kit::to_unix_nanos(*e.moved_modified_at) : std::nullopt;
  if (e.moved_size && modified) {
    file.size = e.moved_size;
    file.modified = modified;
  }
  return file;
}

// Unlike placed_by there is no partial answer: one missing value of the four, or a time that does
// not convert, gives none.
std::optional<kit::PlacedFile> found_by(const JournalEntry& e) {
  const auto modified = e.found_modified_at ? kit::to_unix_nanos(*e.found_modified_at) : std::nullopt;
  if (!e.found_device || !e.found_inode || !e.found_size || !modified) return std::nullopt;
  return kit::PlacedFile{*e.found_device, *e.found_inode, *e.found_size, *modified};
}

// Sets all four values from one status, so they describe the same file at the same moment. It
// changes the entry in memory only; the caller has to get it into the journal.
void record_placed(JournalEntry& e, const struct stat& st) {
  e.moved_device = static_cast<std::uint64_t>(st.st_dev);
  e.moved_inode = static_cast<std::uint64_t>(st.st_ino);
  e.moved_size = static_cast<std::uint64_t>(st.st_size);
  e.moved_modified_at = kit::from_timespec(st.st_mtim);
}

// Gathers the files the entry vouches for, at most two, and lets kit::file_or_copy_at compare the
// name against them and the recorded content hash.
std::optional<kit::PlacedFile> runs_own_at(const JournalEntry& e, int dir_fd, const std::string& name) {
  std::vector<kit::PlacedFile> files;
  if (e.action == ActionType::Hardlink) {
    // The duplicate as it was, and a name of the kept file its name became.
    if (e.replaced_device && e.replaced_inode) {
      const auto modified = e.replaced_modified_at ? kit::to_unix_nanos(*e.replaced_modified_at) : std::nullopt;
      kit::PlacedFile replaced{*e.replaced_device, *e.replaced_inode, std::nullopt, std::nullopt};
      if (e.replaced_size && modified) {
        replaced.size = e.replaced_size;
        replaced.modified = modified;
      }
      files.push_back(replaced);
    }
    if (e.source_device && e.source_inode) {
      // An entry records no size or time for the kept file, so it is known by device and inode
      // alone.
      files.push_back(kit::PlacedFile{*e.source_device, *e.source_inode, std::nullopt, std::nullopt});
    }
  } else {
    if (auto found = found_by(e)) files.push_back(*found);
    if (auto placed = placed_by(e)) files.push_back(*placed);
  }
  // An entry that recorded no file can claim none, so the folder is not even looked at.
  if (files.empty()) return std::nullopt;
  return kit::file_or_copy_at(dir_fd, name, files, e.content_hash.value_or(""), kit::CopiesCount::kAnywhere);
}

// Meant for the kinds whose text is the message alone. The path, hashes, op_id and purge time stay
// at their defaults, so a kind that display() builds from those needs them set by the caller.
RollbackError RollbackError::with_message(RollbackErrorKind kind, std::string message) {
  RollbackError e;
  e.kind = kind;
  e.message = std::move(message);
  return e;
}

std::string RollbackError::display() const {
  using K = RollbackErrorKind;
  switch (kind) {
    case K::Io: return fmt::format("io: {}", message);
    case K::Journal: return fmt::format("journal: {}", message);
    // The lossy form is for reading only; a path with bytes that are not UTF-8 cannot be recovered
    // from this text.
    case K::RestoreCollision: return fmt::format("restore collision at source: {}", kit::utf8_lossy(path));
    case K::HashMismatch:
      return fmt::format("hash mismatch for {}: expected {}, got {}", kit::utf8_lossy(path), expected, found);
    case K::Receipt: return fmt::format("receipt: {}", message);
    case K::NotRestored: return fmt::format("partial/rollback-needed: {}", message);
    case K::RollbackWindowExpired:
      return fmt::format(
          "rollback refused: op_id {} quarantine target was purged at {} \xE2\x80\x94 rollback window expired", op_id,
          kit::format_time(purged_at, "%Y-%m-%d %H:%M:%S%.f UTC"));
  }
  return message;
}

std::expected<std::string, std::string> journal_to_json(const std::vector<JournalEntry>& entries) {
  json::Writer w(json::Style::Pretty);
  w.begin_array();
  for (const auto& e : entries) write_journal_entry(w, e);
  w.end_array();
  // The calls above return no error, so a failure while writing any entry first shows here.
  auto text = w.take();
  if (!text) return std::unexpected(text.error().message);
  text->push_back('\n');
  return std::move(*text);
}

namespace {

// The entries of a journal text read side by side: its elements found by
// following strings and brackets, then each parsed and read on its own by
// the same parser and record reader (a long journal is read on every core).
// What reads here reads the same from the whole text; anything that does
// not gives nothing, and the whole text is read again for its report.
std::optional<std::vector<JournalEntry>> entries_side_by_side(std::string_view text) {
  json::PullReader in(text);
  // These are views into `text`, not copies, so they hold only while the caller's text does.
  std::vector<std::string_view> texts;
  if (in.peek() != json::PullKind::Array || !in.element_texts(texts) || !in.finish()) return std::nullopt;
  // Sized up front so that each worker fills only its own slots: no lock is needed and the entries
  // keep the journal's order whichever range ends first.
  std::vector<JournalEntry> entries(texts.size());
  std::atomic<bool> read{true};
  kit::parallel_ranges(texts.size(), 1024, [&](std::size_t begin, std::size_t end) {
    json::ParseOptions options;
    options.reject_duplicate_keys = true;
    // The flag only cuts work short once some element has failed, and carries no other data
    // between threads, so relaxed order is enough.
    for (std::size_t k = begin; k < end && read.load(std::memory_order_relaxed); ++k) {
      auto value = json::parse(texts[k], options);
      if (!value || !read_entry(*value, entries[k])) read.store(false, std::memory_order_relaxed);
    }
  });
  // After a failure some slots are filled and others still default, so the whole vector is
  // dropped.
  if (!read.load()) return std::nullopt;
  return entries;
}

}  // namespace

std::expected<std::vector<JournalEntry>, std::string> journal_from_json(std::string_view text) {
  if (auto entries = entries_side_by_side(text)) return std::move(*entries);
  json::ParseOptions options;
  options.reject_duplicate_keys = true;
  auto root = json::parse(text, options);
  if (!root) return std::unexpected(root.error().to_string());
  if (root->kind != json::Kind::Array) return std::unexpected(json::invalid_type(*root, "a sequence").to_string());
  std::vector<JournalEntry> entries;
  entries.reserve(root->items.size());
  for (const auto& item : root->items) {
    JournalEntry e;
    // The first bad entry ends the read; a journal is never returned in part.
    if (auto s = read_entry(item, e); !s) return std::unexpected(s.error().to_string());
    entries.push_back(std::move(e));
  }
  return entries;
}

std::expected<void, std::string> write_journal(const std::string& path, const std::vector<JournalEntry>& entries) {
  return render_and_replace(path, entries, Existing::kReplace);
}

std::expected<void, std::string> write_journal_text(const std::string& path, std::string_view text) {
  return replace_file(path, text, Existing::kReplace);
}

std::expected<void, std::string> create_journal(const std::string& path, const std::vector<JournalEntry>& entries) {
  return render_and_replace(path, entries, Existing::kRefuse);
}

std::expected<void, std::string> write_journal_text_in(const JournalFolder& folder, std::string_view text,
                                                       const kit::LookedFile* replaces, kit::LookedFile* placed) {
  if (auto written = write_beside(folder, folder.name, text, "journal.json", replaces, placed); !written) {
    return std::unexpected(write_error_text(written.error()));
  }
  return {};
}

std::expected<std::vector<JournalEntry>, RollbackError> read_journal(const std::string& path) {
  // Read as the store reads a journal, checking nothing a signer would.
  VD_TRY_ASSIGN(auto store, JournalStore::open(path, nullptr, false));
  // The store is local and about to go, so its entries are moved out rather than copied.
  return std::move(store.entries());
}

}  // namespace exec::executor
