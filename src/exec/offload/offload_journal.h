// The offload journal: one record per plan entry, in plan order, carrying
// each file's progress through copy, verify, evict and rollback. The file is
// a pretty JSON array ending with a line feed, written whole through the durable writer (temporary
// file, flush, rename, flush of the folder), so a reader or a restarted
// process finds either the old or the new journal.
//
// The phases keep it as the executor keeps its journals (OffloadJournal, the
// journal store of exec/journal_store.h): sealed with this machine's receipt
// key and bound to its plan (id and checksum), changes appended in batches
// to its state log and folded in when a phase ends, under the journal's
// lock. read_journal and write_journal are the plain file form.
//
// Plain values; reentrant functions.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "exec/journal_store.h"
#include "exec/offload/offload_error.h"
#include "exec/offload/offload_plan.h"
#include "kit/hold_mark.h"
#include "kit/time.h"

namespace exec::offload {

inline constexpr std::string_view kDefaultJournalName = "offload_journal.json";

struct OffloadJournalEntry {
  std::string entry_id;
  std::string plan_id;
  std::string source_path;
  std::string dest_path;
  OffloadStatus status;
  std::optional<std::string> source_blake3;
  std::optional<std::string> dest_blake3;
  std::optional<kit::Timestamp> started_at;
  std::optional<kit::Timestamp> completed_at;
  std::optional<std::string> error;
  // The entry_id of the plan's earlier record whose source was another name
  // of this record's file when the copy ran: its copy was linked to that
  // record's copy, so the names stay one file on the tier, and the rollback
  // links a source it puts back to that record's when the copies still are
  // one file. Absent for a file met once and in journals written before.
  std::optional<std::string> linked_to;
  // The device and inode of the copy the copy phase staged for this record,
  // recorded with its content (dest_blake3) before the copy takes its name:
  // a file at the destination that is that very file and holds that content
  // is the run's own copy, even where a killed run never recorded it as
  // Copied (offload-rollback removes such a one). Absent in journals written
  // before, and for a copy linked to another record's.
  std::optional<std::uint64_t> copy_device;
  std::optional<std::uint64_t> copy_inode;
  // Set, and flushed, for every record evict is about to evict before it
  // removes the first source; dropped again from those it leaves in place
  // when it stops. A source gone from its place is one an eviction removed
  // (cut short before it recorded it) only while this is set: any other is
  // one another run moved since (a plan that moves files, a quarantine) or
  // another program removed, which offload-rollback leaves where it is and
  // names, and evict refuses. Absent in journals written before.
  std::optional<kit::Timestamp> evict_started_at;
  // The size and modification time of that copy, taken with its device and
  // inode: with them, the very copy, told apart from a new file given the
  // same inode once the copy was deleted, and from the copy written to
  // since (kit/hold_mark.h). A later name's copy, a link of the first
  // name's, records the same. Absent in journals written before.
  std::optional<std::uint64_t> copy_size;
  std::optional<kit::Timestamp> copy_modified_at;

  // Copies id, paths, status and digests from the entry; no times, no error.
  static OffloadJournalEntry from_entry(const std::string& plan_id, const OffloadEntry& entry);
};

// Whether the record's copy is on the tier waiting for a later phase:
// copied, verified, or failed after its copy was made (a mismatch, a
// refused or failed eviction), until evict or offload-rollback ends it. The
// tier's mark holds such copies.
bool copy_waits(const OffloadJournalEntry& r);
// Whether the record's copy is on its way onto the tier: recorded by what it
// is, with its content, as the copy phase puts it at its destination (a
// staged copy about to take its name, a later name's link about to be made,
// or a copy an earlier run of the journal made, met again as the run starts
// over), while the record is still Planned. The very file recorded, at the
// destination, is the run's copy from then on, whether or not a run killed
// there recorded it Copied; offload-rollback removes it, or lets go of it
// (the content forgotten) when it cannot.
bool copy_arriving(const OffloadJournalEntry& r);
// Whether the tier's mark holds the record's copy, the very file recorded:
// it waits for a later phase (copy_waits) or is on its way in
// (copy_arriving).
bool copy_held(const OffloadJournalEntry& r);
// The copy `record` records the run made (copy_*; device and inode alone in
// journals of an earlier build); none when it records none.
std::optional<kit::PlacedFile> copy_placed(const OffloadJournalEntry& record);
// Records the file whose status is `st` as the record's copy (copy_*).
void record_copy(OffloadJournalEntry& record, const struct stat& st);
// Takes the copy `from` records (device, inode, size and modification
// time) as the one `record` records.
void take_copy(OffloadJournalEntry& record, const OffloadJournalEntry& from);
// Forgets the record's copy (a staged copy that never took its name).
void forget_copy(OffloadJournalEntry& record);

void write_journal_record(kit::json::Writer& w, const OffloadJournalEntry& record);
std::expected<OffloadJournalEntry, std::string> journal_record_from_value(const kit::json::Value& value);
std::expected<std::string, std::string> journal_to_json(const std::vector<OffloadJournalEntry>& records);
std::expected<std::vector<OffloadJournalEntry>, std::string> journal_from_json(std::string_view text);

// The records as they stand, a pending state log applied in memory; the seal
// is not checked (the phases check it). Io with the system's or the reader's
// message.
std::expected<std::vector<OffloadJournalEntry>, OffloadError> read_journal(const std::string& path);
// Replaces the journal file durably; the parent folder is not created (a
// missing one fails with Io). `exclusive` refuses an existing file.
std::expected<void, OffloadError> write_journal(const std::string& path,
                                                const std::vector<OffloadJournalEntry>& records,
                                                bool exclusive = false);
// The same with the text journal_to_json made of the records.
std::expected<void, OffloadError> write_journal_text(const std::string& path, std::string_view text, bool exclusive);

// The same into the journal's folder through its descriptor
// (executor::write_beside: over `replaces` alone, else only where no
// journal is; `placed` given the journal written): "write journal {path}:
// {why}".
std::expected<void, OffloadError> write_journal_text_in(const executor::JournalFolder& folder, std::string_view text,
                                                        const kit::LookedFile* replaces,
                                                        kit::LookedFile* placed = nullptr);

// Reads a whole file; the system's message on failure.
std::expected<std::string, std::string> read_text_file(const std::string& path);

}  // namespace exec::offload

namespace exec::executor {

template <>
struct JournalCodec<offload::OffloadJournalEntry> {
  using Entry = offload::OffloadJournalEntry;
  static const std::string& id(const Entry& e) { return e.entry_id; }
  static void write(kit::json::Writer& w, const Entry& e) { offload::write_journal_record(w, e); }
  static std::expected<Entry, std::string> read(const kit::json::Value& v) { return offload::journal_record_from_value(v); }
  static std::expected<std::string, std::string> to_json(const std::vector<Entry>& e) { return offload::journal_to_json(e); }
  static std::expected<std::vector<Entry>, std::string> from_json(std::string_view t) {
    return offload::journal_from_json(t);
  }
  static std::expected<void, std::string> write_text(const JournalFolder& at, std::string_view text,
                                                     const kit::LookedFile* replaces, kit::LookedFile* placed) {
    auto written = offload::write_journal_text_in(at, text, replaces, placed);
    if (!written) return std::unexpected(written.error().display());
    return {};
  }
};

extern template class BasicJournalStore<offload::OffloadJournalEntry>;

}  // namespace exec::executor

namespace exec::offload {

using OffloadJournal = executor::BasicJournalStore<OffloadJournalEntry>;

}  // namespace exec::offload
