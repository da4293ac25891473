// The graph store's scan checkpoint: one header under "::meta::" and one
// entry per file under "::file::{relative path}" in the table
// scan_checkpoint, which holds at most one checkpoint.
#include <algorithm>
#include <optional>
#include <utility>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/parallel_sort.h>
#include <tbb/task_group.h>

#include "graph/checkpoint_json.h"
#include "graph/store.h"
#include "vorn/db.h"

namespace graph {

namespace {

constexpr std::string_view kTable = "scan_checkpoint";
constexpr std::string_view kMetaKey = "::meta::";
constexpr std::string_view kFilePrefix = "::file::";
// The most entries the load reserves room for in advance, whatever the
// stored header says.
constexpr std::uint64_t kMaxReserve = 1u << 20;

// Entries encoded per task, into one buffer per task.
constexpr std::size_t kEncodeGrain = 1024;

StoreResult<void> insert_text(vorn::Table& table, std::string_view key, std::string_view json) {
  auto inserted = table.insert(key, vorn::as_bytes(json));
  if (!inserted) return engine_failure(inserted.error());
  return {};
}

// The JSON of every entry, made on the worker pool: entry i's text, or the
// error that refuses it.
class EncodedEntries {
 public:
  explicit EncodedEntries(std::span<const CheckpointEntry> entries)
      : blocks_((entries.size() + kEncodeGrain - 1) / kEncodeGrain), ends_(entries.size()) {
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, blocks_.size(), 1), [&](const auto& range) {
      for (std::size_t block = range.begin(); block != range.end(); ++block) {
        Block& out = blocks_[block];
        const std::size_t first = block * kEncodeGrain;
        const std::size_t last = std::min(first + kEncodeGrain, entries.size());
        out.text.reserve((last - first) * 192);
        for (std::size_t i = first; i < last; ++i) {
          auto written = write_json(out.text, entries[i]);
          if (!written) out.errors.emplace_back(i, std::move(written.error().message));
          ends_[i] = out.text.size();
        }
      }
    });
  }

  // Entry i's JSON, or its error.
  StoreResult<std::string_view> operator[](std::size_t i) const {
    const Block& block = blocks_[i / kEncodeGrain];
    for (const auto& [at, error] : block.errors) {
      if (at == i) return std::unexpected(StoreError::serialization(error));
    }
    const std::size_t begin = i % kEncodeGrain == 0 ? 0 : ends_[i - 1];
    return std::string_view(block.text).substr(begin, ends_[i] - begin);
  }

 private:
  struct Block {
    std::string text;
    std::vector<std::pair<std::size_t, std::string>> errors;
  };
  std::vector<Block> blocks_;
  std::vector<std::size_t> ends_;
};

StoreResult<void> write_checkpoint(vorn::Table& table, std::string_view root,
                                   std::span<const CheckpointEntry> entries, const CancelCheck& cancel) {
  const auto cancelled = [&] { return cancel && cancel(); };
  // The entries' JSON is made on the pool while this thread empties the
  // table and orders the keys.
  std::optional<EncodedEntries> encoded;
  tbb::task_group encoding;
  encoding.run([&] { encoded.emplace(entries); });
  struct Join {
    tbb::task_group& tasks;
    ~Join() { tasks.wait(); }
  } join{encoding};

  for (;;) {
    auto popped = table.pop_first();
    if (!popped) return engine_failure(popped.error());
    if (!popped->has_value()) break;
  }
  std::string json;
  CheckpointMeta meta{std::string(root), kit::now_utc(), entries.size()};
  if (auto written = write_json(json, meta); !written) {
    return std::unexpected(StoreError::serialization(written.error().message));
  }
  if (auto put = insert_text(table, kMetaKey, json); !put) return put;
  // In key order, so that the leaves fill up; entries with one path keep
  // their order, so the later still wins.
  std::vector<std::pair<std::string_view, std::size_t>> sorted;
  sorted.reserve(entries.size());
  for (std::size_t i = 0; i < entries.size(); ++i) sorted.emplace_back(entries[i].relative_path, i);
  if (cancelled()) return std::unexpected(StoreError::cancelled());
  tbb::parallel_sort(sorted.begin(), sorted.end());
  encoding.wait();
  if (cancelled()) return std::unexpected(StoreError::cancelled());
  // Every key first, into one buffer, then the pairs over it as one run.
  std::size_t key_bytes = 0;
  for (const auto& entry : sorted) key_bytes += kFilePrefix.size() + entry.first.size();
  std::string keys;
  keys.reserve(key_bytes);
  for (const auto& entry : sorted) keys.append(kFilePrefix).append(entry.first);
  std::vector<vorn::KeyValue> pairs(sorted.size());
  std::size_t at = 0;
  for (std::size_t k = 0; k < sorted.size(); ++k) {
    auto text = (*encoded)[sorted[k].second];
    if (!text) return std::unexpected(std::move(text.error()));
    const std::size_t length = kFilePrefix.size() + sorted[k].first.size();
    pairs[k] = {vorn::as_bytes(std::string_view(keys).substr(at, length)), vorn::as_bytes(*text)};
    at += length;
  }
  auto inserted = table.insert_run(pairs);
  if (!inserted) return engine_failure(inserted.error());
  return {};
}

}  // namespace

StoreResult<void> GraphStore::save_scan_checkpoint(std::string_view root,
                                                   std::span<const CheckpointEntry> entries) const {
  return save_scan_checkpoint(root, entries, BatchSync::EveryChunk);
}

StoreResult<void> GraphStore::save_scan_checkpoint(std::string_view root, std::span<const CheckpointEntry> entries,
                                                   BatchSync sync, const CancelCheck& cancel) const {
  auto write = db_->begin_write();
  if (!write) return engine_failure(write.error());
  if (sync == BatchSync::Deferred) write->set_durability(vorn::CommitDurability::NoSync);
  {
    auto table = write->open_table(kTable);
    if (!table) return engine_failure(table.error());
    if (auto written = write_checkpoint(*table, root, entries, cancel); !written) return written;
  }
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
