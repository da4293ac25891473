/*
 * Decides what a journal record says about its copy on the tier, and turns records into the
 * journal's JSON and back. Reading and writing both run through the one Codec field list, so the
 * two directions stay in step. The journal store reaches the JSON functions and the write through
 * the folder by way of JournalCodec, while read_journal and write_journal serve callers that have
 * only a path. Failures inside the JSON steps are plain strings, and the path and folder functions
 * wrap them as Io errors.
 */
#include "exec/offload/offload_journal.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "exec/journal_store_impl.h"
#include "exec/offload/offload_fields.h"
#include "kit/atomic_write.h"
#include "kit/file_read.h"
#include "kit/json_read.h"
#include "kit/json_write.h"

namespace exec::offload {

namespace json = kit::json;
using record_fields::Codec;

// The status and digests come from the plan's entry as they stand. When a run starts over, the
// copy phase then lays a kept copy's identity, digest and link over this fresh record.
OffloadJournalEntry OffloadJournalEntry::from_entry(const std::string& plan_id, const OffloadEntry& entry) {
  OffloadJournalEntry r;
  r.entry_id = entry.entry_id;
  r.plan_id = plan_id;
  r.source_path = entry.source_path;
  r.dest_path = entry.dest_path;
  r.status = entry.status;
  r.source_blake3 = entry.source_blake3;
  r.dest_blake3 = entry.dest_blake3;
  return r;
}

// For a Failed record the digest is what tells the cases apart: a hash mismatch keeps dest_blake3
// and still waits, while a copy dropped before it took its name has had it cleared and does not.
bool copy_waits(const OffloadJournalEntry& r) {
  return r.status.kind == StatusKind::Copied || r.status.kind == StatusKind::Verified ||
         (r.status.kind == StatusKind::Failed && r.dest_blake3);
}

// All three values are required, so rollback can let go of a copy by clearing dest_blake3 alone,
// leaving device and inode recorded.
bool copy_arriving(const OffloadJournalEntry& r) {
  return r.status.kind == StatusKind::Planned && r.copy_device && r.copy_inode && r.dest_blake3;
}

bool copy_held(const OffloadJournalEntry& r) { return copy_waits(r) || copy_arriving(r); }

std::optional<kit::PlacedFile> copy_placed(const OffloadJournalEntry& r) {
  if (!r.copy_device || !r.copy_inode) return std::nullopt;
  kit::PlacedFile file{*r.copy_device, *r.copy_inode, std::nullopt, std::nullopt};
  const auto modified = r.copy_modified_at ? kit::to_unix_nanos(*r.copy_modified_at) : std::nullopt;
  // Size and time are given together or not at all. If either is absent, or the time does not
  // convert, the file is known by device and inode alone.
  if (r.copy_size && modified) {
    file.size = r.copy_size;
    file.modified = modified;
  }
  return file;
}

// Leaves dest_blake3 alone: the caller must set the digest as well, or copy_arriving stays false
// for a Planned record.
void record_copy(OffloadJournalEntry& r, const struct stat& st) {
  r.copy_device = static_cast<std::uint64_t>(st.st_dev);
  r.copy_inode = static_cast<std::uint64_t>(st.st_ino);
  r.copy_size = static_cast<std::uint64_t>(st.st_size);
  r.copy_modified_at = kit::from_timespec(st.st_mtim);
}

// Overwrites all four values, even with absent ones, so no mix of two copies can remain. The
// digest and linked_to are the caller's to carry over.
void take_copy(OffloadJournalEntry& r, const OffloadJournalEntry& from) {
  r.copy_device = from.copy_device;
  r.copy_inode = from.copy_inode;
  r.copy_size = from.copy_size;
  r.copy_modified_at = from.copy_modified_at;
}

// The digest survives this call. The copy phase clears it alongside, since a Failed record that
// still had one would count as waiting.
void forget_copy(OffloadJournalEntry& r) {
  r.copy_device.reset();
  r.copy_inode.reset();
  r.copy_size.reset();
  r.copy_modified_at.reset();
}

std::expected<OffloadJournalEntry, std::string> journal_record_from_value(const json::Value& value) {
  OffloadJournalEntry r;
  if (auto s = json::read_value<Codec>(value, r); !s) return std::unexpected(s.error().to_string());
  return r;
}

void write_journal_record(json::Writer& w, const OffloadJournalEntry& r) { json::write_value<Codec>(w, r); }

std::expected<std::string, std::string> journal_to_json(const std::vector<OffloadJournalEntry>& records) {
  json::Writer w(json::Style::Pretty);
  json::write_value<Codec>(w, records);
  auto text = w.take();
  if (!text) return std::unexpected(text.error().message);
  text->push_back('\n');  // as an editor saves it: opening and saving it changes nothing
  return std::move(*text);
}

std::expected<std::vector<OffloadJournalEntry>, std::string> journal_from_json(std::string_view text) {
  json::ParseOptions options;
  // A member named twice fails the parse, so a record cannot carry two values for one field.
  options.reject_duplicate_keys = true;
  auto root = json::parse(text, options);
  if (!root) return std::unexpected(root.error().to_string());
  std::vector<OffloadJournalEntry> records;
  if (auto s = json::read_value<Codec>(*root, records); !s) return std::unexpected(s.error().to_string());
  return records;
}

std::expected<std::string, std::string> read_text_file(const std::string& path) {
  auto bytes = kit::read_file(path);
  if (!bytes) return std::unexpected(std::string(std::strerror(bytes.error().error_number)));
  return std::move(*bytes);
}

std::expected<std::vector<OffloadJournalEntry>, OffloadError> read_journal(const std::string& path) {
  auto store = OffloadJournal::open(path, nullptr, false);
  // Every store failure becomes Io here, whereas the phases use store_error to tell a refused
  // journal from an unreadable one.
  if (!store) return std::unexpected(offload_error(OffloadErrorKind::Io, store.error().display()));
  return std::move(store->entries());
}

std::expected<void, OffloadError> write_journal(const std::string& path,
                                                const std::vector<OffloadJournalEntry>& records, bool exclusive) {
  // The whole text is made before the file is touched, so a record that cannot be written as JSON
  // leaves the existing journal as it was.
  auto text = journal_to_json(records);
  if (!text) return std::unexpected(offload_error(OffloadErrorKind::Io, text.error()));
  return write_journal_text(path, *text, exclusive);
}

std::expected<void, OffloadError> write_journal_text(const std::string& path, std::string_view text, bool exclusive) {
  kit::AtomicWriteOptions options;
  options.default_name = kDefaultJournalName;
  options.create_parent = false;
  options.refuse_existing = exclusive;
  // The plain file form replaces the journal at the path as it is now
  // (looked at here), and nothing put there after.
  if (struct stat st {}; !exclusive && ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
    // Reached only for a regular file at the name itself. lstat does not follow a link, so for a
    // link, a folder or a missing file `replaces` stays unset.
    options.replaces = kit::LookedFile::of(st);
  }
  if (auto written = kit::atomic_write(path, text, options); !written) {
    const kit::AtomicWriteError& e = written.error();
    return std::unexpected(offload_error(OffloadErrorKind::Io, fmt::format("write journal {}: {}", path,
                                                                           e.refusal.empty() ? e.system_message
                                                                                             : e.refusal)));
  }
  return {};
}

// Writes under folder.name but names folder.journal in the error. JournalCodec passes the failure
// on through display, so the store sees "io error: write journal ...".
std::expected<void, OffloadError> write_journal_text_in(const executor::JournalFolder& folder, std::string_view text,
                                                        const kit::LookedFile* replaces, kit::LookedFile* placed) {
  if (auto written = executor::write_beside(folder, folder.name, text, kDefaultJournalName, replaces, placed);
      !written) {
    const kit::AtomicWriteError& e = written.error();
    return std::unexpected(offload_error(OffloadErrorKind::Io,
                                         fmt::format("write journal {}: {}", folder.journal,
                                                     e.refusal.empty() ? e.system_message : e.refusal)));
  }
  return {};
}

}  // namespace exec::offload

namespace exec::executor {

// Pairs with the extern template declaration in the header: other files that include it rely on
// this one instantiation, and would fail to link without it.
template class BasicJournalStore<offload::OffloadJournalEntry>;

}  // namespace exec::executor
