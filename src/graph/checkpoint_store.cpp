// The graph store's scan checkpoint: one header under "::meta::" and one
// entry per file under "::file::{relative path}" in the table
// scan_checkpoint, which holds at most one checkpoint.
#include <algorithm>

#include "graph/checkpoint_json.h"
#include "graph/fill_order.h"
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

template <typename Record>
StoreResult<void> insert_record(vorn::Table& table, std::string_view key, const Record& record,
                                std::string& json) {
  json.clear();
  auto written = write_json(json, record);
  if (!written) return std::unexpected(StoreError::serialization(written.error().message));
  auto inserted = table.insert(key, vorn::as_bytes(json));
  if (!inserted) return engine_failure(inserted.error());
  return {};
}

StoreResult<void> write_checkpoint(vorn::Table& table, std::string_view root,
                                   std::span<const CheckpointEntry> entries) {
  for (;;) {
    auto popped = table.pop_first();
    if (!popped) return engine_failure(popped.error());
    if (!popped->has_value()) break;
  }
  std::string json;
  CheckpointMeta meta{std::string(root), kit::now_utc(), entries.size()};
  if (auto put = insert_record(table, kMetaKey, meta, json); !put) return put;
  // In key order, so that the leaves fill up (see fill_order.h); entries
  // with one path keep their order, so the later still wins.
  std::vector<std::size_t> sorted(entries.size());
  for (std::size_t i = 0; i < sorted.size(); ++i) sorted[i] = i;
  std::stable_sort(sorted.begin(), sorted.end(), [&](std::size_t a, std::size_t b) {
    return entries[a].relative_path < entries[b].relative_path;
  });
  std::vector<std::string_view> paths;
  paths.reserve(sorted.size());
  for (std::size_t i : sorted) paths.push_back(entries[i].relative_path);
  std::string key;
  for (std::size_t at : fill_order(std::span<const std::string_view>(paths))) {
    const CheckpointEntry& entry = entries[sorted[at]];
    key.assign(kFilePrefix);
    key.append(entry.relative_path);
    if (auto put = insert_record(table, key, entry, json); !put) return put;
  }
  return {};
}

}  // namespace

StoreResult<void> GraphStore::save_scan_checkpoint(std::string_view root,
                                                   std::span<const CheckpointEntry> entries) const {
  auto write = db_->begin_write();
  if (!write) return engine_failure(write.error());
  {
    auto table = write->open_table(kTable);
    if (!table) return engine_failure(table.error());
    if (auto written = write_checkpoint(*table, root, entries); !written) return written;
  }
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
