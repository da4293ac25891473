// The graph store's scan checkpoint: one header under "::meta::" and one
// entry per file under "::file::{relative path}" in the table
// scan_checkpoint, which holds at most one checkpoint.
#include <algorithm>
#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include "graph/checkpoint_json.h"
#include "graph/key_order.h"
#include "graph/store.h"
#include "kit/worker_pool.h"
#include "vorn/db.h"

namespace graph {

namespace {

constexpr std::string_view kTable = "scan_checkpoint";
constexpr std::string_view kMetaKey = "::meta::";
constexpr std::string_view kFilePrefix = "::file::";
// The most entries the load reserves room for in advance, whatever the
// stored header says.
constexpr std::uint64_t kMaxReserve = 1u << 20;

StoreResult<void> insert_text(vorn::Table& table, std::string_view key, std::string_view json) {
  auto inserted = table.insert(key, vorn::as_bytes(json));
  if (!inserted) return engine_failure(inserted.error());
  return {};
}

// Entries encoded and inserted together: the next run is encoded on the
// pool while this thread inserts the current one.
constexpr std::size_t kRunEntries = 8192;
// Entries of a run encoded by one task: a run is encoded by several side
// by side, so that its encoding is done before the insert of the run
// before it.
constexpr std::size_t kPieceEntries = 512;

// One run of entries in key order: their keys and JSON, a piece of the run
// after another, each piece's one after the other in one text, and the
// pairs over them; or the error of the first entry that cannot be encoded.
struct EncodedRun {
  struct Piece {
    std::string text;
    std::vector<std::size_t> ends;
    std::optional<StoreError> failure;

    void encode(std::span<const CheckpointEntryView> entries,
                std::span<const KeyedPlace> sorted) {
      text.clear();
      ends.clear();
      failure.reset();
      for (const KeyedPlace& keyed : sorted) {
        const std::size_t index = keyed.index;
        text.append(kFilePrefix).append(keyed.key());
        ends.push_back(text.size());
        if (auto written = write_json(text, entries[index]); !written) {
          failure = StoreError::serialization(written.error().message);
          return;
        }
        ends.push_back(text.size());
      }
    }
  };
  std::vector<Piece> pieces;
  std::vector<vorn::KeyValue> pairs;
  std::optional<StoreError> failure;

  void encode(std::span<const CheckpointEntryView> entries,
              std::span<const KeyedPlace> sorted) {
    pairs.clear();
    failure.reset();
    pieces.resize((sorted.size() + kPieceEntries - 1) / kPieceEntries);
    kit::parallel_for(std::size_t{0}, pieces.size(), [&](std::size_t p) {
      const std::size_t first = p * kPieceEntries;
      pieces[p].encode(entries, sorted.subspan(first, std::min(kPieceEntries, sorted.size() - first)));
    });
    for (Piece& piece : pieces) {
      if (piece.failure) {
        failure = std::move(piece.failure);
        pairs.clear();
        return;
      }
      // The piece's text no longer grows: the pairs may view it.
      const std::string_view all(piece.text);
      std::size_t at = 0;
      for (std::size_t k = 0; k < piece.ends.size(); k += 2) {
        pairs.push_back({vorn::as_bytes(all.substr(at, piece.ends[k] - at)),
                         vorn::as_bytes(all.substr(piece.ends[k], piece.ends[k + 1] - piece.ends[k]))});
        at = piece.ends[k + 1];
      }
    }
  }
};

// Runs inserted between two commits, when the write may commit as it goes.
constexpr std::size_t kRunsPerCommit = 8;

// Gives the table the next runs go into: the transaction so far committed
// and a new one begun. Empty: the whole checkpoint is one transaction.
using RenewTable = std::function<StoreResult<vorn::Table*>()>;

StoreResult<void> write_checkpoint(vorn::Table* table_in, std::string_view root,
                                   std::span<const CheckpointEntryView> entries, const CancelCheck& cancel,
                                   const std::function<void(std::uint64_t)>& progress, const RenewTable& renew) {
  vorn::Table* table = table_in;
  const auto cancelled = [&] { return cancel && cancel(); };
  // The entries' order is found on the pool while this thread empties the
  // table. In key order, so that the leaves fill up; entries with one path
  // keep their order, so the later still wins.
  const auto order = std::make_unique_for_overwrite<KeyedPlace[]>(entries.size());
  const std::span<KeyedPlace> sorted(order.get(), entries.size());
  kit::WorkerTaskGroup ordering;
  ordering.run([&] {
    sort_by_key(sorted, [&](std::size_t i) { return std::string_view(entries[i].relative_path); });
  });
  struct Join {
    kit::WorkerTaskGroup& tasks;
    ~Join() { tasks.wait(); }
  } join_ordering{ordering};

  for (;;) {
    auto popped = table->pop_first();
    if (!popped) return engine_failure(popped.error());
    if (!popped->has_value()) break;
  }
  std::string json;
  CheckpointMeta meta{std::string(root), kit::now_utc(), entries.size()};
  if (auto written = write_json(json, meta); !written) {
    return std::unexpected(StoreError::serialization(written.error().message));
  }
  if (auto put = insert_text(*table, kMetaKey, json); !put) return put;
  ordering.wait();
  if (cancelled()) return std::unexpected(StoreError::cancelled());

  // Two runs in turn: one inserted here while the pool encodes the next.
  std::array<EncodedRun, 2> runs;
  auto run_of = [&](std::size_t first) {
    return std::span<const KeyedPlace>(sorted).subspan(first, std::min(kRunEntries, sorted.size() - first));
  };
  kit::WorkerTaskGroup encoding;
  struct JoinEncoding {
    kit::WorkerTaskGroup& tasks;
    ~JoinEncoding() { tasks.wait(); }
  } join_encoding{encoding};
  if (!sorted.empty()) runs[0].encode(entries, run_of(0));
  for (std::size_t first = 0, k = 0; first < sorted.size(); first += kRunEntries, ++k) {
    EncodedRun& current = runs[k % 2];
    const std::size_t next = first + kRunEntries;
    if (next < sorted.size()) {
      encoding.run([&, next, k] { runs[(k + 1) % 2].encode(entries, run_of(next)); });
    }
    if (current.failure) return std::unexpected(std::move(*current.failure));
    if (cancelled()) return std::unexpected(StoreError::cancelled());
    auto inserted = table->insert_run(current.pairs);
    if (!inserted) return engine_failure(inserted.error());
    if (progress) progress(first + current.pairs.size());
    encoding.wait();
    if (renew && (k + 1) % kRunsPerCommit == 0 && next < sorted.size()) {
      auto renewed = renew();
      if (!renewed) return std::unexpected(renewed.error());
      table = *renewed;
    }
  }
  return {};
}

}  // namespace

StoreResult<void> GraphStore::save_scan_checkpoint(std::string_view root,
                                                   std::span<const CheckpointEntry> entries) const {
  return save_scan_checkpoint(root, entries, BatchSync::EveryChunk);
}

StoreResult<void> GraphStore::save_scan_checkpoint(std::string_view root, std::span<const CheckpointEntry> entries,
                                                   BatchSync sync, const CancelCheck& cancel) const {
  std::vector<CheckpointEntryView> views;
  views.reserve(entries.size());
  for (const CheckpointEntry& entry : entries) views.push_back(view_of(entry));
  return save_scan_checkpoint_views(root, views, sync, cancel);
}

StoreResult<void> GraphStore::save_scan_checkpoint_views(std::string_view root, std::span<const CheckpointEntryView> entries,
                                                         BatchSync sync, const CancelCheck& cancel,
                                                         const std::function<void(std::uint64_t)>& progress) const {
  const bool deferred = sync == BatchSync::Deferred;
  std::optional<vorn::WriteTransaction> write;
  std::optional<vorn::Table> table;
  // A write begun, and the checkpoint's table opened in it.
  auto begin = [&]() -> StoreResult<vorn::Table*> {
    auto begun = db_->begin_write();
    if (!begun) return engine_failure(begun.error());
    write.emplace(std::move(*begun));
    if (deferred) write->set_durability(vorn::CommitDurability::NoSync);
    auto opened = write->open_table(kTable);
    if (!opened) return engine_failure(opened.error());
    table.emplace(std::move(*opened));
    return &*table;
  };
  if (auto begun = begin(); !begun) return std::unexpected(begun.error());
  // A deferred write is to a database thrown away when a write does not
  // finish (a scan's staged one): it commits every few runs, so that a
  // million entries are never all held as one transaction's pages, and a
  // deferred save that fails past its first part leaves part of it.
  // Otherwise the checkpoint is one transaction, replaced whole or not at
  // all.
  RenewTable renew;
  if (deferred) {
    renew = [&]() -> StoreResult<vorn::Table*> {
      table.reset();
      auto committed = write->commit();
      if (!committed) return engine_failure(committed.error());
      write.reset();
      return begin();
    };
  }
  // Written in a region of the pool of this thread's own: while it waits
  // for what the pool makes ahead, it takes up nothing else.
  auto written = kit::on_worker_pool([&] { return write_checkpoint(&*table, root, entries, cancel, progress, renew); });
  if (!written) return written;
  table.reset();
  if (cancel && cancel()) return std::unexpected(StoreError::cancelled());
  auto committed = write->commit();
  if (!committed) return engine_failure(committed.error());
  return {};
}

StoreResult<std::optional<std::vector<CheckpointEntry>>> GraphStore::load_scan_checkpoint(
    std::string_view root) const {
  auto read = db_->begin_read();
  if (!read) return engine_failure(read.error());
  auto table = read->open_table(kTable);
  if (!table) return engine_failure(table.error());
  auto stored_meta = table->get(kMetaKey);
  if (!stored_meta) return engine_failure(stored_meta.error());
  if (!stored_meta->has_value()) return std::nullopt;
  auto meta = read_checkpoint_meta(vorn::as_text((*stored_meta)->value()));
  if (!meta) return std::unexpected(StoreError::serialization(meta.error().to_string()));
  if (meta->root != root) return std::nullopt;

  std::vector<CheckpointEntry> entries;
  entries.reserve(std::min(meta->file_count, kMaxReserve));
  auto range = table->range();
  if (!range) return engine_failure(range.error());
  while (auto item = range->next()) {
    if (!*item) return engine_failure(item->error());
    std::string_view key = vorn::as_text((*item)->first.value());
    if (key == kMetaKey || !key.starts_with(kFilePrefix)) continue;
    auto entry = read_checkpoint_entry(vorn::as_text((*item)->second.value()));
    if (!entry) return std::unexpected(StoreError::serialization(entry.error().to_string()));
    entry->relative_path = std::string(key.substr(kFilePrefix.size()));
    entries.push_back(std::move(*entry));
  }
  return entries;
}

}  // namespace graph
