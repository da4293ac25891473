#include "graph/store.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <unordered_map>
#include <unordered_set>
#include <thread>
#include <utility>

#include <fmt/format.h>
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/parallel_sort.h>

#include "graph/compact_file_node.h"
#include "graph/json_text.h"
#include "graph/key_order.h"
#include "kit/json_fields.h"
#include "graph/record_json.h"
#include "kit/huge_pages.h"
#include "kit/text.h"
#include "kit/worker_pool.h"
#include "vorn/db.h"

namespace graph {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kFileNodes = "file_nodes";
constexpr std::string_view kDirNodes = "dir_nodes";
constexpr std::string_view kClusters = "clusters";
constexpr std::string_view kEdges = "edges";
constexpr std::string_view kHashIndex = "hash_index";
constexpr std::string_view kVolumes = "volumes";
constexpr std::string_view kUserDecisions = "user_decisions";
constexpr std::string_view kScanCheckpoint = "scan_checkpoint";

// Created by every open, in this order.
constexpr std::array<std::string_view, 8> kAllTables = {
    kFileNodes, kDirNodes, kClusters, kEdges, kHashIndex, kVolumes, kUserDecisions, kScanCheckpoint};
// Emptied by clear_all, in this order.
constexpr std::array<std::string_view, 6> kGraphTables = {kFileNodes, kDirNodes,  kClusters,
                                                          kEdges,     kHashIndex, kUserDecisions};

std::unexpected<StoreError> serialization_failure(std::string text) {
  return std::unexpected(StoreError::serialization(std::move(text)));
}

// Reads one stored value into `out`, a fresh record.
template <typename Record>
StoreResult<void> decode_into(std::string_view value, Record& out) {
  kit::json::PullReader in(value);
  if (read_json(in, out) && in.finish()) return {};
  return serialization_failure(in.error().to_string());
}

StoreResult<void> decode_into(std::string_view value, FileNode& out) {
  auto read = read_file_node_into(value, out);
  if (!read) return serialization_failure(read.error().to_string());
  return {};
}

// Stored values copied out of a snapshot, in blocks that never move, so
// that a listing learns how many records it holds before it decodes them.
class ValueArena {
 public:
  void add(std::string_view value) {
    if (blocks_.empty() || blocks_.back().capacity() - blocks_.back().size() < value.size()) {
      std::string& fresh = blocks_.emplace_back();
      fresh.reserve(std::max(kBlockSize, value.size()));
      kit::advise_huge_pages(fresh.data(), fresh.capacity());
    }
    std::string& block = blocks_.back();
    std::size_t at = block.size();
    block.append(value);
    values_.emplace_back(block.data() + at, value.size());
  }
  const std::vector<std::string_view>& values() const { return values_; }

 private:
  static constexpr std::size_t kBlockSize = std::size_t{16} << 20;

  std::vector<std::string> blocks_;
  std::vector<std::string_view> values_;
};

// Copies every value of a table into `arena`, in key order. A failure to
// begin the walk is returned; one during it ends the walk and is kept in
// `walk_error`, so that the values before it can still be decoded first (a
// value that does not decode is then reported first, as it would be when
// each value is decoded as it is read).
StoreResult<void> copy_values(const vorn::Database& db, std::string_view name, ValueArena& arena,
                              std::optional<StoreError>& walk_error) {
  auto read = db.begin_read();
  if (!read) return engine_failure(read.error());
  auto table = read->open_table(name);
  if (!table) return engine_failure(table.error());
  auto range = table->range();
  if (!range) return engine_failure(range.error());
  while (auto entry = range->next()) {
    if (!*entry) {
      walk_error = engine_failure(entry->error()).error();
      break;
    }
    arena.add(vorn::as_text((*entry)->second.value()));
  }
  return {};
}

// Every value of a table, decoded, in key order. The values are copied out
// first and then decoded into a vector of the right size.
template <typename Record>
StoreResult<std::vector<Record>> list_table(const vorn::Database& db, std::string_view name) {
  ValueArena arena;
  std::optional<StoreError> walk_error;
  if (auto copied = copy_values(db, name, arena, walk_error); !copied) return std::unexpected(copied.error());
  std::vector<Record> records;
  records.reserve(arena.values().size());
  kit::advise_huge_pages(records.data(), records.capacity() * sizeof(Record));
  for (std::string_view value : arena.values()) {
    // Decoded where it stays: a record is about a kilobyte.
    auto decoded = decode_into(value, records.emplace_back());
    if (!decoded) return std::unexpected(std::move(decoded.error()));
  }
  if (walk_error) return std::unexpected(std::move(*walk_error));
  return records;
}

StoreResult<std::uint64_t> count_table(const vorn::Database& db, std::string_view name) {
  auto read = db.begin_read();
  if (!read) return engine_failure(read.error());
  auto table = read->open_table(name);
  if (!table) return engine_failure(table.error());
  auto count = table->len();
  if (!count) return engine_failure(count.error());
  return *count;
}

// Removes every record; true when there was one to remove.
StoreResult<bool> empty_table(vorn::Table& table) {
  for (bool removed = false;; removed = true) {
    auto popped = table.pop_first();
    if (!popped) return engine_failure(popped.error());
    if (!popped->has_value()) return removed;
  }
}

StoreResult<void> insert(vorn::Table& table, std::string_view key, std::string_view value) {
  auto inserted = table.insert(key, vorn::as_bytes(value));
  if (!inserted) return engine_failure(inserted.error());
  return {};
}

// Pairs in key order go to the engine as one run, written a leaf at a time.
StoreResult<void> insert_run(vorn::Table& table, std::span<const vorn::KeyValue> pairs) {
  auto inserted = table.insert_run(pairs);
  if (!inserted) return engine_failure(inserted.error());
  return {};
}

// The key of each record kind in its table.
std::string_view record_key(const FileNode& node) { return node.id; }
std::string_view record_key(const DirectoryNode& node) { return node.id; }
std::string_view record_key(const ClusterNode& cluster) { return cluster.id; }
std::string record_key(const Edge& edge) { return edge_key(edge); }
std::string_view record_key(const UserDecision& decision) { return decision.review_id; }

template <typename Record>
using KeyOf = decltype(record_key(std::declval<const Record&>()));

// The records of a batch with their keys, in the order they are written:
// as given, or stably sorted by key. Each key is made once, on the pool.
template <typename Record>
std::vector<std::pair<KeyOf<Record>, const Record*>> keyed_in_batch_order(std::span<const Record> records,
                                                                          BatchOrder order) {
  std::vector<std::pair<KeyOf<Record>, const Record*>> keyed(records.size());
  kit::parallel_for(tbb::blocked_range<std::size_t>(0, records.size(), 1024),
                    [&](const tbb::blocked_range<std::size_t>& range) {
                      for (std::size_t i = range.begin(); i != range.end(); ++i) {
                        keyed[i] = {record_key(records[i]), &records[i]};
                      }
                    });
  if (order == BatchOrder::Key) {
    // Records lie in input order in memory, so the address breaks ties as
    // a stable sort would.
    kit::parallel_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) {
      return a.first < b.first || (a.first == b.first && a.second < b.second);
    });
  }
  return keyed;
}

// The records of a batch in the order they are written.
template <typename Record>
std::vector<const Record*> in_batch_order(std::span<const Record> records, BatchOrder order) {
  std::vector<const Record*> ordered;
  ordered.reserve(records.size());
  for (const auto& entry : keyed_in_batch_order(records, order)) ordered.push_back(entry.second);
  return ordered;
}

// The compact JSON of each record of a chunk, made on worker threads before
// the chunk's transaction begins (about a kilobyte per file node). A chunk
// with a record that cannot be written fails with the first such record's
// error, in chunk order, and nothing of it is stored. Buffers are reused
// from chunk to chunk; one instance per batch, used by one thread.
class ChunkJson {
 public:
  template <typename Record>
  StoreResult<void> encode(std::span<const Record* const> chunk) {
    if (json_.size() < chunk.size()) json_.resize(chunk.size());
    errors_.assign(chunk.size(), std::nullopt);
    kit::parallel_for(tbb::blocked_range<std::size_t>(0, chunk.size(), kGrain),
                      [&](const tbb::blocked_range<std::size_t>& range) {
                        for (std::size_t i = range.begin(); i != range.end(); ++i) {
                          json_[i].clear();
                          auto written = write_json(json_[i], *chunk[i]);
                          if (!written) errors_[i] = std::move(written.error().message);
                        }
                      });
    for (auto& error : errors_) {
      if (error) return serialization_failure(*error);
    }
    return {};
  }
  std::string_view operator[](std::size_t i) const { return json_[i]; }

 private:
  static constexpr std::size_t kGrain = 256;
  std::vector<std::string> json_;
  std::vector<std::optional<std::string>> errors_;
};

// The durability of a chunk's commit: the last chunk of a batch is
// synchronised unless the batch defers it.
vorn::CommitDurability chunk_durability(BatchSync sync, bool last, vorn::CommitDurability durable) {
  switch (sync) {
    case BatchSync::EveryChunk: return durable;
    case BatchSync::LastOnly: return last ? vorn::CommitDurability::FullSync : vorn::CommitDurability::NoSync;
    case BatchSync::Deferred: return vorn::CommitDurability::NoSync;
  }
  return durable;
}

}  // namespace

// Keys are made and sorted once; then each chunk is encoded by one task of
// the pool, in the order it inserts its records, `write(out, record)`
// appending a record's JSON as write_json does. A chunk with a record that
// cannot be written reports the first such record in batch order, as the
// chunk would have been checked before its transaction began.
template <typename Record, typename Write>
EncodedBatch encode_records_with(std::string_view table, std::span<const Record> records, BatchOrder order,
                                 const Write& write) {
  using Key = KeyOf<Record>;
  EncodedBatch batch;
  batch.table_ = table;
  batch.total_ = records.size();
  if (records.empty()) return batch;

  const std::vector<std::pair<Key, const Record*>> keyed = keyed_in_batch_order(records, order);

  const std::size_t chunk_count = (records.size() + kRecordChunk - 1) / kRecordChunk;
  batch.chunks_.resize(chunk_count);
  std::vector<std::optional<std::string>> errors(chunk_count);
  kit::parallel_for(tbb::blocked_range<std::size_t>(0, chunk_count, 1), [&](const tbb::blocked_range<std::size_t>& range) {
    for (std::size_t c = range.begin(); c != range.end(); ++c) {
      const std::size_t first = c * kRecordChunk;
      const std::span<const std::pair<Key, const Record*>> part =
          std::span(keyed).subspan(first, std::min(kRecordChunk, keyed.size() - first));
      EncodedBatch::Chunk& out = batch.chunks_[c];
      out.ends.reserve(2 * part.size());
      bool failed = false;
      for (const auto& [key, record] : part) {
        out.text.append(key);
        out.ends.push_back(out.text.size());
        if (!write(out.text, *record)) {
          failed = true;
          break;
        }
        out.ends.push_back(out.text.size());
      }
      if (!failed) {
        // A batch may wait a while before it is written: a text that grew
        // by doubling gives its spare room back (a copy), one sized ahead
        // keeps its little slack.
        if (out.text.capacity() - out.text.size() > out.text.size() / 8) out.text.shrink_to_fit();
        continue;
      }
      std::string scratch;
      for (const auto& entry : part) {
        scratch.clear();
        if (auto written = write(scratch, *entry.second); !written) {
          errors[c] = std::move(written.error().message);
          break;
        }
      }
      if (!errors[c]) errors[c] = "a record of the batch could not be written";  // the chunk is never half written
    }
  });
  for (std::size_t c = 0; c < chunk_count; ++c) {
    if (!errors[c]) continue;
    batch.chunks_.resize(c);
    batch.failure_ = StoreError::serialization(std::move(*errors[c]));
    break;
  }
  return batch;
}

template <typename Record>
EncodedBatch encode_records(std::string_view table, std::span<const Record> records, BatchOrder order) {
  return encode_records_with(table, records, order, [](std::string& out, const Record& record) {
    return write_json(out, record);
  });
}

EncodedBatch encode_batch(std::span<const DirectoryNode> nodes, BatchOrder order) {
  return encode_records(kDirNodes, nodes, order);
}

EncodedBatch encode_batch(std::span<const ClusterNode> clusters, BatchOrder order) {
  return encode_records(kClusters, clusters, order);
}

namespace {

// Member lists longer than this are written in parts, side by side.
constexpr std::size_t kMembersInParts = 4096;
// Members per part of a long list, and parts written between two joins:
// a wave's texts (a few megabytes) are all a long list holds beside it.
constexpr std::size_t kMembersPerPart = 4096;
constexpr std::size_t kPartsPerWave = 32;
// Room for a cluster's other fields beside its member list (most take a
// few hundred bytes).
constexpr std::size_t kClusterBytesBesideMembers = 4096;

// Appends the JSON list of `count` members, member k being `member(k)`, to
// `out`, byte for byte as json::append_string_list does: the parts of each
// wave are written on the pool, then joined in order. False when a member
// is not valid UTF-8. A cluster of a whole tree's files has a million
// members, which one thread would take seconds to write.
bool append_members_in_parts(std::string& out, std::size_t count,
                             const std::function<std::string_view(std::size_t)>& member) {
  std::vector<std::string> parts(kPartsPerWave);
  std::vector<char> valid(kPartsPerWave, 1);
  bool all_valid = true;
  out.push_back('[');
  for (std::size_t first = 0; first < count; first += kMembersPerPart * kPartsPerWave) {
    const std::size_t in_wave = std::min(kPartsPerWave, (count - first + kMembersPerPart - 1) / kMembersPerPart);
    kit::parallel_for(tbb::blocked_range<std::size_t>(0, in_wave, 1), [&](const tbb::blocked_range<std::size_t>& range) {
      for (std::size_t p = range.begin(); p != range.end(); ++p) {
        std::string& text = parts[p];
        text.clear();
        bool ok = true;
        const std::size_t begin = first + p * kMembersPerPart;
        const std::size_t end = std::min(count, begin + kMembersPerPart);
        for (std::size_t k = begin; k < end; ++k) {
          if (k != 0) text.push_back(',');
          ok &= json::append_string(text, member(k));
        }
        valid[p] = ok;
      }
    });
    if (first == 0) {
      // The rest of the list is sized after its first wave's members.
      std::size_t bytes = 0;
      for (std::size_t p = 0; p < in_wave; ++p) bytes += parts[p].size();
      const std::size_t written = std::min(count, kMembersPerPart * kPartsPerWave);
      const std::size_t per_member = (bytes + written - 1) / written;
      out.reserve(out.size() + per_member * count + 2 + kClusterBytesBesideMembers);
    }
    for (std::size_t p = 0; p < in_wave; ++p) {
      out.append(parts[p]);
      all_valid &= valid[p] != 0;
    }
  }
  out.push_back(']');
  return all_valid;
}

}  // namespace

EncodedBatch encode_batch(std::span<const ClusterNode> clusters, const ClusterMembers& members, BatchOrder order) {
  return encode_records_with(kClusters, clusters, order, [&](std::string& out, const ClusterNode& cluster) {
    const auto i = static_cast<std::size_t>(&cluster - clusters.data());
    const std::size_t count = members.count(i);
    const auto member = [&](std::size_t k) { return members.member(i, k); };
    if (count > kMembersInParts) {
      return write_json_with_members(
          out, cluster, [&](std::string& text) { return append_members_in_parts(text, count, member); });
    }
    return write_json(out, cluster, count, member);
  });
}

EncodedBatch encode_batch(std::span<const Edge> edges, BatchOrder order) {
  return encode_records(kEdges, edges, order);
}

namespace {

// Compares the texts `a` and `b` make when their pieces are joined, as the
// joined texts would compare, without joining them.
template <std::size_t N>
int compare_joined(const std::array<std::string_view, N>& a, const std::array<std::string_view, N>& b) {
  std::size_t ai = 0, bi = 0;    // the piece
  std::size_t ao = 0, bo = 0;    // the offset in it
  for (;;) {
    while (ai < N && ao == a[ai].size()) ++ai, ao = 0;
    while (bi < N && bo == b[bi].size()) ++bi, bo = 0;
    if (ai == N || bi == N) return (ai == N ? 0 : 1) - (bi == N ? 0 : 1);
    const std::size_t n = std::min(a[ai].size() - ao, b[bi].size() - bo);
    if (int c = a[ai].substr(ao, n).compare(b[bi].substr(bo, n)); c != 0) return c;
    ao += n;
    bo += n;
  }
}

}  // namespace

struct EncodedBatch::MadeOnWrite {
  EdgeSource source;
  std::vector<std::size_t> ordered;  // the edges' indices in write order

  std::size_t chunks() const { return (ordered.size() + kRecordChunk - 1) / kRecordChunk; }

  // Encodes chunk `c` into `out` (emptied first), its edges made on the
  // pool; the first edge that cannot be encoded gives the error.
  std::optional<std::string> encode(std::size_t c, Chunk& out) const {
    const std::size_t first = c * kRecordChunk;
    const std::span<const std::size_t> part =
        std::span(ordered).subspan(first, std::min(kRecordChunk, ordered.size() - first));
    std::vector<Chunk> pieces((part.size() + kPieceEdges - 1) / kPieceEdges);
    std::vector<std::optional<std::string>> errors(pieces.size());
    kit::parallel_for(tbb::blocked_range<std::size_t>(0, pieces.size(), 1), [&](const tbb::blocked_range<std::size_t>& range) {
      Edge edge;
      for (std::size_t p = range.begin(); p != range.end(); ++p) {
        Chunk& piece = pieces[p];
        const std::size_t end = std::min(part.size(), (p + 1) * kPieceEdges);
        for (std::size_t k = p * kPieceEdges; k < end; ++k) {
          edge = Edge{};
          edge.edge_type = source.type;
          source.make(part[k], edge);
          piece.text.append(edge_key(edge));
          piece.ends.push_back(piece.text.size());
          if (auto written = write_json(piece.text, edge); !written) {
            errors[p] = std::move(written.error().message);
            break;
          }
          piece.ends.push_back(piece.text.size());
        }
      }
    });
    for (auto& error : errors) {
      if (error) return std::move(error);
    }
    out.text.clear();
    out.ends.clear();
    out.ends.reserve(2 * part.size());
    for (const Chunk& piece : pieces) {
      const std::size_t base = out.text.size();
      out.text.append(piece.text);
      for (std::size_t end : piece.ends) out.ends.push_back(base + end);
    }
    return std::nullopt;
  }

  static constexpr std::size_t kPieceEdges = 128;
};

EncodedBatch encode_batch(EdgeSource edges, BatchOrder order) {
  EncodedBatch batch;
  batch.table_ = kEdges;
  batch.total_ = edges.count;
  if (edges.count == 0) return batch;

  // The key of an edge is "{source}:{target}:{type}", in the order of which
  // the edges are written, ties kept in input order as a stable sort keeps
  // them.
  auto made = std::make_shared<EncodedBatch::MadeOnWrite>();
  std::vector<std::size_t>& ordered = made->ordered;
  ordered.resize(edges.count);
  for (std::size_t i = 0; i < ordered.size(); ++i) ordered[i] = i;
  if (order == BatchOrder::Key) {
    // Each edge's ends are asked once, on the pool, not at every comparison.
    std::vector<std::pair<std::string_view, std::string_view>> ends(edges.count);
    kit::parallel_for(tbb::blocked_range<std::size_t>(0, ends.size(), 4096), [&](const tbb::blocked_range<std::size_t>& range) {
      for (std::size_t i = range.begin(); i != range.end(); ++i) ends[i] = {edges.source(i), edges.target(i)};
    });
    const std::string_view type = snake_case_name(edges.type);
    kit::parallel_sort(ordered.begin(), ordered.end(), [&](std::size_t x, std::size_t y) {
      const auto& [xs, xt] = ends[x];
      const auto& [ys, yt] = ends[y];
      // Ends of one length (ids mostly are) compare as the keys do without
      // joining the pieces.
      int c = 0;
      if (xs.size() != ys.size()) {
        c = compare_joined<5>({xs, ":", xt, ":", type}, {ys, ":", yt, ":", type});
      } else if (xs != ys) {
        c = xs.compare(ys);
      } else {
        c = xt.size() == yt.size() ? xt.compare(yt) : compare_joined<3>({xt, ":", type}, {yt, ":", type});
      }
      return c < 0 || (c == 0 && x < y);
    });
  }
  made->source = std::move(edges);
  // The first chunks are encoded now, as a batch encoded whole is (a small
  // batch entirely): writing them gives the pool time to encode the next.
  const std::size_t ahead = std::min(made->chunks(), made->source.chunks_encoded_ahead);
  batch.chunks_.resize(ahead);
  std::vector<std::optional<std::string>> errors(ahead);
  std::atomic<bool> stopped = false;
  kit::parallel_for(tbb::blocked_range<std::size_t>(0, ahead, 1), [&](const tbb::blocked_range<std::size_t>& range) {
    for (std::size_t c = range.begin(); c != range.end(); ++c) {
      if (stopped.load(std::memory_order_relaxed) || (made->source.stop && made->source.stop())) {
        stopped.store(true, std::memory_order_relaxed);
        return;
      }
      errors[c] = made->encode(c, batch.chunks_[c]);
      batch.chunks_[c].text.shrink_to_fit();
    }
  });
  made->source.stop = nullptr;
  if (stopped.load()) {
    batch.chunks_.clear();
    batch.failure_ = StoreError::cancelled();
    return batch;
  }
  for (std::size_t c = 0; c < ahead; ++c) {
    if (!errors[c]) continue;
    batch.chunks_.resize(c);
    batch.failure_ = StoreError::serialization(std::move(*errors[c]));
    return batch;
  }
  if (ahead < made->chunks()) batch.made_on_write_ = std::move(made);
  return batch;
}

namespace {

// The ids under one content hash, each once, in the order first added.
// Short lists are searched in place; a long one (all the empty files of a
// tree share one hash) keeps a set beside it.
class IdList {
 public:
  void add(std::string_view id) {
    if (contains(id)) return;
    ids_.push_back(id);
    if (!set_.empty()) {
      set_.insert(id);
    } else if (ids_.size() > kSearchInPlace) {
      set_.insert(ids_.begin(), ids_.end());
    }
  }
  const std::vector<std::string_view>& ids() const { return ids_; }

 private:
  static constexpr std::size_t kSearchInPlace = 16;

  bool contains(std::string_view id) const {
    if (!set_.empty()) return set_.contains(id);
    return std::find(ids_.begin(), ids_.end(), id) != ids_.end();
  }

  std::vector<std::string_view> ids_;
  std::unordered_set<std::string_view> set_;
};

// Merges one hash's ids from this chunk into its stored list and writes the
// list back: the stored ids first, then the new ones.
StoreResult<void> merge_hash_entry(vorn::Table& hash_index, std::string_view hash,
                                   const IdList& added, std::string& json) {
  auto stored = hash_index.get(hash);
  if (!stored) return engine_failure(stored.error());
  std::vector<std::string> stored_ids;
  if (stored->has_value()) {
    kit::json::PullReader in(vorn::as_text((*stored)->value()));
    if (!kit::json::pull_basic(in, stored_ids) || !in.finish()) {
      return serialization_failure(in.error().to_string());
    }
  }
  const std::vector<std::string_view>* ids = &added.ids();
  IdList merged;
  if (!stored_ids.empty()) {
    for (const std::string& id : stored_ids) merged.add(id);
    for (std::string_view id : added.ids()) merged.add(id);
    ids = &merged.ids();
  }
  json.clear();
  json::append_string_list(json, *ids);
  return insert(hash_index, hash, json);
}

// The ids a batch adds under each content hash, and the hashes in the
// order first met.
struct HashAdditions {
  std::unordered_map<std::string_view, IdList> added;
  std::vector<std::string_view> hashes;

  void add(const FileNode& node) { add(node.blake3_hash, node.id); }
  void add(std::optional<std::string_view> hash, std::string_view id) {
    if (!hash) return;
    auto [entry, fresh] = added.try_emplace(*hash);
    if (fresh) hashes.push_back(*hash);
    entry->second.add(id);
  }
};

// Merges the additions into the hash index: in the order first met, or,
// `sorted`, in key order so that the index's leaves fill up.
StoreResult<void> merge_hash_additions(vorn::Table& hash_index, HashAdditions& additions, std::string& json,
                                       bool sorted) {
  std::vector<std::string_view> hashes = additions.hashes;
  if (sorted) std::sort(hashes.begin(), hashes.end());
  for (std::string_view hash : hashes) {
    if (auto merged = merge_hash_entry(hash_index, hash, additions.added[hash], json); !merged) return merged;
  }
  return {};
}

// One chunk of the file-node batch made ready for its transaction on the
// worker pool: the nodes' JSON, in the order they go into the table.
struct PreparedChunk {
  ChunkJson json;
  StoreResult<void> ready;
  std::vector<const FileNode*> nodes;  // the chunk's nodes, in write order
  std::vector<FileNode> made;          // those made for it from a source

  void prepare(std::span<const FileNode* const> chunk) {
    made.clear();
    nodes.assign(chunk.begin(), chunk.end());
    ready = json.encode(std::span<const FileNode* const>(nodes));
  }

  // Makes the nodes `indices` name from `source` (on the pool) and encodes
  // them; they are made over the nodes of the chunk before in this slot.
  void prepare(const FileNodeSource& source, std::span<const std::size_t> indices) {
    made.resize(indices.size());
    kit::parallel_for(tbb::blocked_range<std::size_t>(0, indices.size(), 256),
                      [&](const tbb::blocked_range<std::size_t>& range) {
                        for (std::size_t i = range.begin(); i != range.end(); ++i) source.make(indices[i], made[i]);
                      });
    nodes.resize(made.size());
    for (std::size_t i = 0; i < made.size(); ++i) nodes[i] = &made[i];
    ready = json.encode(std::span<const FileNode* const>(nodes));
  }
};

// Runs tasks on the worker pool beside the calling thread and waits for
// them however the caller leaves. A thread that writes while the pool
// makes what it writes next does so in a region of the pool of its own
// (kit::on_worker_pool), so that while it waits for those tasks it takes
// up nothing else.
using Ahead = kit::WorkerTaskGroup;

// Runs tasks on the worker pool apart from the writer that runs them, and
// waits for them however the caller leaves: run before the writer enters
// its region (above), they are never taken up by the writer while it waits
// for its next chunk there, so long work kept here, such as a sort of a
// million hashes, never holds the writing up; only a worker or the thread
// that waits for them here joins them. Nothing else runs them when no
// worker is free (a process on one processor has none): whoever needs
// their result calls wait(), outside the writer's region, which runs what
// no worker has taken up, rather than poll for it.
class AheadApart {
 public:
  AheadApart() = default;
  AheadApart(const AheadApart&) = delete;
  AheadApart& operator=(const AheadApart&) = delete;
  ~AheadApart() { wait(); }
  template <typename Task>
  void run(Task task) {
    ++queued_;
    tasks_.run([this, task = std::move(task)] {
      begun_.fetch_add(1, std::memory_order_release);
      task();
    });
  }
  // Whether a thread has taken up every task run here so far; until then
  // only wait() is sure to see them done.
  bool all_begun() const { return begun_.load(std::memory_order_acquire) == queued_; }
  void wait() {
    if (queued_ != 0) tasks_.wait();
  }

 private:
  kit::WorkerTaskGroup tasks_;
  std::size_t queued_ = 0;  // on the calling thread only
  std::atomic<std::size_t> begun_ = 0;
};

// One chunk of the file-node batch inserted in `write`: the nodes and the
// merged hash index. With `pending`, the chunk's hashes are left for one
// merge at the end of the batch instead.
StoreResult<void> put_file_node_chunk(vorn::WriteTransaction& write, std::span<const FileNode* const> chunk,
                                      const PreparedChunk& prepared, std::string& json, bool pending) {
  auto nodes = write.open_table(kFileNodes);
  if (!nodes) return engine_failure(nodes.error());
  std::vector<vorn::KeyValue> pairs(chunk.size());
  for (std::size_t i = 0; i < chunk.size(); ++i) pairs[i] = {vorn::as_bytes(chunk[i]->id), vorn::as_bytes(prepared.json[i])};
  if (auto put = insert_run(*nodes, pairs); !put) return put;
  if (!pending) {
    auto hash_index = write.open_table(kHashIndex);
    if (!hash_index) return engine_failure(hash_index.error());
    HashAdditions additions;
    for (const FileNode* node : chunk) additions.add(*node);
    if (auto merged = merge_hash_additions(*hash_index, additions, json, false); !merged) return merged;
  }
  return {};
}

// The hash-index entries of a whole batch as they are stored when the index
// holds none of them yet: every content hash once, in key order, with the
// JSON list of its nodes' ids in batch order, each id once. The order is
// worked out on the worker pool while the chunks are written; the lists
// are made only as they are written, a part at a time, so that a million
// of them never exist at once.
struct FreshHashEntries {
  // Every hashed node's content hash and place in write order, sorted: the
  // nodes of one hash lie together, in write order.
  std::vector<std::pair<std::string_view, std::size_t>> refs;

  // `hash_of(i)` of the batch's `count` nodes, in write order. Once `stop`
  // answers true, the order is left unfinished: the batch is being given up.
  template <typename HashOf>
  void build(std::size_t count, const HashOf& hash_of, const std::function<bool()>& stop) {
    refs.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
      if (std::optional<std::string_view> hash = hash_of(i)) refs.emplace_back(*hash, i);
    }
    if (stop()) return;
    kit::parallel_sort(refs.begin(), refs.end());
  }

  // Hands `put` the entries from refs[at] on, as pairs of a hash and its
  // list, until at least `hashes` hashes or the end: returns where the next
  // part starts. `lists` and `pairs` hold the part (reused).
  template <typename IdOf>
  std::size_t part(std::size_t at, std::size_t hashes, const IdOf& id_of, std::string& lists,
                   std::vector<vorn::KeyValue>& pairs) const {
    lists.clear();
    pairs.clear();
    std::vector<std::size_t> ends;
    std::vector<std::string_view> ids;
    IdList long_list;
    for (std::size_t made = 0; at < refs.size() && made < hashes; ++made) {
      std::size_t end = at + 1;
      while (end < refs.size() && refs[end].first == refs[at].first) ++end;
      std::span<const std::string_view> listed;
      if (end - at == 1) {
        ids.assign(1, id_of(refs[at].second));
        listed = ids;
      } else {
        long_list = IdList();
        for (std::size_t i = at; i < end; ++i) long_list.add(id_of(refs[i].second));
        listed = long_list.ids();
      }
      json::append_string_list(lists, listed);
      ends.push_back(lists.size());
      pairs.push_back({vorn::as_bytes(refs[at].first), {}});
      at = end;
    }
    // The lists are viewed once their text has stopped moving.
    for (std::size_t i = 0, begin = 0; i < pairs.size(); begin = ends[i++]) {
      pairs[i].value = vorn::as_bytes(std::string_view(lists).substr(begin, ends[i] - begin));
    }
    return at;
  }
};

// Hashes written to a fresh index in one transaction of a deferred batch:
// a part's pages, not the whole index's, are held until its commit.
constexpr std::size_t kFreshHashPart = 8'192;

// The batch's hash additions merged at the given durability: into an empty
// index straight from `fresh` (`id_of(i)` the id of the batch's node i),
// else each merged with its stored list, in one transaction. With
// `in_parts` (a deferred batch, whose commits are never synchronised), an
// empty index is filled by several transactions of kFreshHashPart hashes.
// `add_all` adds every node of the batch, in write order.
StoreResult<void> merge_pending_hashes(const vorn::Database& db, const std::function<void(HashAdditions&)>& add_all,
                                       const FreshHashEntries& fresh,
                                       const std::function<std::string_view(std::size_t)>& id_of, std::string& json,
                                       vorn::CommitDurability durability, bool in_parts, const CancelCheck& cancel) {
  // Listed on the pool in a region of the pool of this thread's own (see
  // Ahead).
  return kit::on_worker_pool([&]() -> StoreResult<void> {
    // A fresh index's parts: each listed on the pool while the one before it
    // is inserted (listing reads every node's id and hash where the scan
    // left them, which costs the writer more than inserting them does).
    struct Part {
      std::string lists;
      std::vector<vorn::KeyValue> pairs;
      std::size_t end = 0;  // where the part after it starts in fresh.refs
    };
    std::array<Part, 2> parts;
    const std::size_t per_part = in_parts ? kFreshHashPart : fresh.refs.size();
    const auto list_part = [&](std::size_t from, Part& part) {
      part.end = fresh.part(from, per_part, id_of, part.lists, part.pairs);
    };
    bool index_empty = false;
    std::size_t at = 0;
    // (`listing` is declared after what its tasks use, so that every return
    // waits for them first.)
    Ahead listing;
    for (std::size_t k = 0; k == 0 || at < fresh.refs.size(); ++k) {
      if (k > 0 && cancel && cancel()) return std::unexpected(StoreError::cancelled());
      auto write = db.begin_write();
      if (!write) return engine_failure(write.error());
      write->set_durability(durability);
      {
        auto hash_index = write->open_table(kHashIndex);
        if (!hash_index) return engine_failure(hash_index.error());
        if (k == 0) {
          auto stored = hash_index->len();
          if (!stored) return engine_failure(stored.error());
          index_empty = *stored == 0;
          if (index_empty) list_part(0, parts[0]);
        }
        if (index_empty) {
          const Part& current = parts[k % 2];
          if (current.end < fresh.refs.size()) {
            listing.run([&, from = current.end, &next = parts[(k + 1) % 2]] { list_part(from, next); });
          }
          if (auto put = insert_run(*hash_index, current.pairs); !put) return put;
          at = current.end;
        } else {
          HashAdditions pending;
          add_all(pending);
          if (auto merged = merge_hash_additions(*hash_index, pending, json, true); !merged) return merged;
          at = fresh.refs.size();
        }
      }
      auto committed = write->commit();
      if (!committed) return engine_failure(committed.error());
      listing.wait();
    }
    return {};
  });
}

// The loop every batch is written by: chunk k of `chunks`, in order, is
// made ready by `ready(k)` and inserted by `put(k, write)` into the open
// transaction, which answers the number of records the chunk held. The
// transaction commits at `durability(k)` of the chunk it ends with. A
// deferred batch commits every few chunks (how.chunks_per_commit): its
// commits synchronise nothing, and each costs the writer the write of the
// pages it touched at the edge of the table and of the engine's own lists;
// any other batch commits each chunk. A transaction open when the batch is
// cancelled, or meets a chunk that cannot be made ready, is committed
// first, so that every chunk before it is kept, as when each chunk commits;
// a chunk that fails to go in is lost with its transaction. `how.progress`
// hears the records written after each commit.
template <typename Cancelled, typename Durability, typename Ready, typename Put>
StoreResult<void> write_chunks(const vorn::Database& db, const BatchWrite& how, std::size_t chunks,
                               const Cancelled& cancelled, const Durability& durability, const Ready& ready,
                               const Put& put) {
  const std::size_t per_commit =
      how.sync == BatchSync::Deferred ? std::max<std::size_t>(1, how.chunks_per_commit) : 1;
  std::optional<vorn::WriteTransaction> write;
  std::size_t in_write = 0;
  std::uint64_t written = 0;
  const auto commit_open = [&]() -> StoreResult<void> {
    if (!write) return {};
    auto committed = write->commit();
    write.reset();
    in_write = 0;
    if (!committed) return engine_failure(committed.error());
    if (how.progress) how.progress(written);
    return {};
  };
  for (std::size_t k = 0; k < chunks; ++k) {
    if (cancelled()) {
      if (auto r = commit_open(); !r) return r;
      return std::unexpected(StoreError::cancelled());
    }
    if (StoreResult<void> made = ready(k); !made) {
      if (auto r = commit_open(); !r) return r;
      return made;
    }
    if (!write) {
      auto begun = db.begin_write();
      if (!begun) return engine_failure(begun.error());
      write.emplace(std::move(*begun));
    }
    write->set_durability(durability(k));
    StoreResult<std::size_t> put_records = put(k, *write);
    if (!put_records) return std::unexpected(std::move(put_records).error());
    written += *put_records;
    if (++in_write == per_commit || k + 1 == chunks) {
      if (auto r = commit_open(); !r) return r;
    }
  }
  return {};
}

// An empty transaction at full synchronisation: brings the earlier barrier
// commits to stable storage.
StoreResult<void> full_sync(const vorn::Database& db) {
  auto write = db.begin_write();
  if (!write) return engine_failure(write.error());
  auto committed = write->commit();
  if (!committed) return engine_failure(committed.error());
  return {};
}

// Whether every table exists in the newest commit (an error counts as no).
bool has_all_tables(const vorn::Database& db) {
  auto read = db.begin_read();
  if (!read) return false;
  for (std::string_view name : kAllTables) {
    if (!read->open_table(name)) return false;
  }
  return true;
}

StoreResult<void> create_tables(const vorn::Database& db) {
  auto write = db.begin_write();
  if (!write) return engine_failure(write.error());
  for (std::string_view name : kAllTables) {
    auto table = write->open_table(name);
    if (!table) return engine_failure(table.error());
  }
  auto committed = write->commit();
  if (!committed) return engine_failure(committed.error());
  return {};
}

}  // namespace

struct FileNodeBatch::State {
  // The nodes in write order, or, with a source, their indices.
  std::vector<const FileNode*> ordered;
  FileNodeSource source;
  std::vector<std::size_t> indices;
  // Chunk k's nodes and JSON are made in prepared[k % 2]; the constructor
  // makes the first two.
  PreparedChunk prepared[2];

  bool from_source() const { return static_cast<bool>(source.make); }
  std::size_t size() const { return from_source() ? indices.size() : ordered.size(); }
  std::size_t chunks() const { return (size() + kFileNodeChunk - 1) / kFileNodeChunk; }
  void prepare(std::size_t k) {
    const std::size_t at = k * kFileNodeChunk;
    const std::size_t n = std::min(kFileNodeChunk, size() - at);
    if (from_source()) {
      prepared[k % 2].prepare(source, std::span(indices).subspan(at, n));
    } else {
      prepared[k % 2].prepare(std::span(ordered).subspan(at, n));
    }
  }
  std::string_view id(std::size_t i) const { return from_source() ? source.id(indices[i]) : ordered[i]->id; }
  std::optional<std::string_view> hash(std::size_t i) const {
    if (from_source()) return source.hash(indices[i]);
    if (!ordered[i]->blake3_hash) return std::nullopt;
    return std::string_view(*ordered[i]->blake3_hash);
  }
};

FileNodeBatch::FileNodeBatch(std::span<const FileNode> nodes, BatchOrder order) : state_(std::make_unique<State>()) {
  state_->ordered = in_batch_order(nodes, order);
  for (std::size_t k = 0; k < std::min<std::size_t>(2, state_->chunks()); ++k) state_->prepare(k);
}

FileNodeBatch::FileNodeBatch(FileNodeSource source, BatchOrder order) : state_(std::make_unique<State>()) {
  State& state = *state_;
  state.source = std::move(source);
  const std::size_t n = state.source.count;
  if (order == BatchOrder::Key) {
    // The keys are laid out, sorted and read back on the pool, in a buffer
    // nothing zeroes first.
    const auto keyed = std::make_unique_for_overwrite<KeyedPlace[]>(n);
    const std::span<KeyedPlace> keys(keyed.get(), n);
    sort_by_key(keys, [&](std::size_t i) { return std::string_view(state.source.id(i)); });
    state.indices.resize(n);
    kit::parallel_for(tbb::blocked_range<std::size_t>(0, n, 4096), [&](const tbb::blocked_range<std::size_t>& range) {
      for (std::size_t i = range.begin(); i != range.end(); ++i) state.indices[i] = keys[i].index;
    });
  } else {
    state.indices.resize(n);
    for (std::size_t i = 0; i < n; ++i) state.indices[i] = i;
  }
  for (std::size_t k = 0; k < std::min<std::size_t>(2, state.chunks()); ++k) state.prepare(k);
}

FileNodeBatch::FileNodeBatch(FileNodeBatch&&) noexcept = default;
FileNodeBatch& FileNodeBatch::operator=(FileNodeBatch&&) noexcept = default;
FileNodeBatch::~FileNodeBatch() = default;

std::size_t FileNodeBatch::size() const { return state_ ? state_->size() : 0; }

std::string edge_key(const Edge& edge) {
  return fmt::format("{}:{}:{}", edge.source, edge.target, snake_case_name(edge.edge_type));
}

GraphStore::GraphStore(std::unique_ptr<vorn::Database> db, LockFile lock)
    : lock_(std::move(lock)), db_(std::move(db)) {}

GraphStore::GraphStore(GraphStore&& other) noexcept = default;

GraphStore& GraphStore::operator=(GraphStore&& other) noexcept {
  if (this != &other) {
    db_ = std::move(other.db_);  // closes this store's handle while its lock is still held
    lock_ = std::move(other.lock_);
  }
  return *this;
}

GraphStore::~GraphStore() = default;

StoreResult<GraphStore> GraphStore::open_with_waiter(const std::filesystem::path& path,
                                                     std::chrono::nanoseconds timeout,
                                                     OpenWaiter waiter,
                                                     std::optional<std::uint64_t> read_cache_bytes,
                                                     bool read_only) {
  return open_with_waiter(file_at_path(path), timeout, std::move(waiter), read_cache_bytes, read_only);
}

StoreResult<GraphStore> GraphStore::open_under_lock(const std::filesystem::path& path, LockFile& lock,
                                                    std::chrono::nanoseconds timeout, OpenWaiter waiter,
                                                    std::optional<std::uint64_t> read_cache_bytes, bool read_only) {
  return open_under_lock(file_at_path(path), lock, timeout, std::move(waiter), read_cache_bytes, read_only);
}

StoreResult<GraphStore> GraphStore::open_with_waiter(const FileAt& file, std::chrono::nanoseconds timeout,
                                                     OpenWaiter waiter, std::optional<std::uint64_t> read_cache_bytes,
                                                     bool read_only, bool refuse_link) {
  auto start = Clock::now();
  BusyWaiter busy(file.path, start, timeout, waiter);
  auto lock = LockFile::open_in(lock_file_of(file));
  if (!lock) return std::unexpected(std::move(lock.error()));
  if (auto held = hold_lock(*lock, busy, "graph database busy; queued for exclusive access"); !held) {
    return std::unexpected(std::move(held.error()));
  }
  return open_held(file, *lock, busy, read_cache_bytes, read_only, refuse_link);
}

StoreResult<GraphStore> GraphStore::open_under_lock(const FileAt& file, LockFile& lock,
                                                    std::chrono::nanoseconds timeout, OpenWaiter waiter,
                                                    std::optional<std::uint64_t> read_cache_bytes, bool read_only) {
  BusyWaiter busy(file.path, Clock::now(), timeout, waiter);
  return open_held(file, lock, busy, read_cache_bytes, read_only, false);
}

StoreResult<GraphStore> GraphStore::open_held(const FileAt& file, LockFile& lock, BusyWaiter& busy,
                                              std::optional<std::uint64_t> read_cache_bytes, bool read_only,
                                              bool refuse_link) {
  busy.restart_backoff();
  std::unique_ptr<vorn::Database> db;
  vorn::Builder builder = vorn::Database::builder();
  builder.save_allocator_state_at_commit = true;  // a reopen after a crash loads the last commit's state
  if (read_cache_bytes) builder.read_cache_bytes = *read_cache_bytes;
  builder.read_only = read_only;
  builder.refuse_link = refuse_link;
  for (;;) {
    auto opened = vorn::Database::create_in(file.folder, file.name, builder);
    if (opened && builder.read_only && !has_all_tables(*opened)) {
      builder.read_only = false;  // the tables are made by an open for writing
      continue;
    }
    if (opened) {
      db = std::make_unique<vorn::Database>(std::move(*opened));
      break;
    }
    if (builder.read_only && opened.error().kind == vorn::DatabaseError::Kind::RepairNeededReadOnly) {
      builder.read_only = false;  // repaired as any open would
      continue;
    }
    std::string text = opened.error().text();
    if (!is_lock_conflict(text)) return std::unexpected(StoreError::engine(std::move(text)));
    auto waited = busy.wait("graph database busy (vorn handle held); queued for exclusive access");
    if (!waited) return std::unexpected(std::move(waited.error()));
  }

  // Tables are made only when one is missing: an open that finds them all
  // commits nothing, so a command that fails after it leaves the file as
  // it was.
  if (!builder.read_only && !has_all_tables(*db)) {
    if (auto created = create_tables(*db); !created) return std::unexpected(created.error());
  }
  return GraphStore(std::move(db), std::move(lock));
}

StoreResult<GraphStore> GraphStore::over_database(std::unique_ptr<vorn::Database> db) {
  if (auto created = create_tables(*db); !created) return std::unexpected(created.error());
  return GraphStore(std::move(db), LockFile());
}

StoreResult<std::vector<FileNode>> GraphStore::list_file_nodes() const {
  std::vector<FileNode> nodes;
  // A hint only (another snapshot): the vector is not grown by doubling.
  if (auto count = file_node_count()) nodes.reserve(*count);
  auto visited = visit_file_nodes([&](std::span<FileNode> chunk) {
    nodes.insert(nodes.end(), std::make_move_iterator(chunk.begin()), std::make_move_iterator(chunk.end()));
  });
  if (!visited) return std::unexpected(std::move(visited.error()));
  return nodes;
}

StoreResult<std::vector<DirectoryNode>> GraphStore::list_dir_nodes() const {
  return list_table<DirectoryNode>(*db_, kDirNodes);
}

StoreResult<std::vector<ClusterNode>> GraphStore::list_clusters() const {
  return list_table<ClusterNode>(*db_, kClusters);
}

StoreResult<ClusterListing> GraphStore::list_cluster_views() const {
  auto arena = std::make_shared<ValueArena>();
  std::optional<StoreError> walk_error;
  if (auto copied = copy_values(*db_, kClusters, *arena, walk_error); !copied) {
    return std::unexpected(copied.error());
  }
  // Decoded side by side on the pool (a few clusters may be long, most are
  // short); the first value that does not decode, in key order, is the one
  // reported.
  const std::vector<std::string_view>& values = arena->values();
  std::vector<ClusterNodeViews> clusters(values.size());
  std::vector<std::optional<StoreError>> failures(values.size());
  kit::parallel_for(tbb::blocked_range<std::size_t>(0, values.size(), 16),
                    [&](const tbb::blocked_range<std::size_t>& r) {
                      for (std::size_t i = r.begin(); i != r.end(); ++i) {
                        auto decoded = decode_into(values[i], clusters[i]);
                        if (!decoded) failures[i] = std::move(decoded.error());
                      }
                    });
  for (std::optional<StoreError>& failure : failures) {
    if (failure) return std::unexpected(std::move(*failure));
  }
  if (walk_error) return std::unexpected(std::move(*walk_error));
  return ClusterListing(std::move(clusters), std::move(arena));
}

StoreResult<std::vector<UserDecision>> GraphStore::list_user_decisions() const {
  auto decisions = list_table<UserDecision>(*db_, kUserDecisions);
  if (!decisions) return decisions;
  std::stable_sort(decisions->begin(), decisions->end(),
                   [](const UserDecision& a, const UserDecision& b) {
                     if (a.decided_at != b.decided_at) return a.decided_at < b.decided_at;
                     return a.review_id < b.review_id;
                   });
  return decisions;
}

namespace {

// One chunk of a visited listing on its way through: the stored values end
// to end in one text and where each ends, then the records decoded from
// them and the failure of each value that did not decode.
struct ListingChunk {
  std::string text;
  std::vector<std::size_t> ends;
  std::vector<FileNode> nodes;
  std::vector<std::optional<StoreError>> failures;
  std::optional<StoreError> walk_error;
  bool last = false;  // nothing follows it: the table ended or the walk failed

  std::size_t size() const { return ends.size(); }
};

// Reads up to kListingChunk stored values into `chunk`.
template <class Range>
void read_listing_chunk(Range& range, ListingChunk& chunk) {
  chunk.text.clear();
  chunk.ends.clear();
  chunk.walk_error.reset();
  chunk.last = false;
  while (chunk.ends.size() < kListingChunk) {
    auto entry = range.next();
    if (!entry) {
      chunk.last = true;
      return;
    }
    if (!*entry) {
      chunk.walk_error = engine_failure(entry->error()).error();
      chunk.last = true;
      return;
    }
    chunk.text.append(vorn::as_text((*entry)->second.value()));
    chunk.ends.push_back(chunk.text.size());
  }
}

// Decodes a chunk's values into its records on the oneTBB pool.
void decode_listing_chunk(ListingChunk& chunk) {
  const std::size_t count = chunk.size();
  chunk.nodes.resize(count);
  chunk.failures.assign(count, std::nullopt);
  kit::parallel_for(tbb::blocked_range<std::size_t>(0, count, 64), [&](const tbb::blocked_range<std::size_t>& r) {
    for (std::size_t i = r.begin(); i != r.end(); ++i) {
      const std::size_t from = i == 0 ? 0 : chunk.ends[i - 1];
      const std::string_view value = std::string_view(chunk.text).substr(from, chunk.ends[i] - from);
      // The quick reader fills every member, so the record of an earlier
      // chunk is written over in place and its texts' room reused; any
      // other form is read into a fresh record.
      if (read_compact_file_node(value, chunk.nodes[i])) continue;
      chunk.nodes[i] = FileNode{};
      auto decoded = decode_into(value, chunk.nodes[i]);
      if (!decoded) chunk.failures[i] = std::move(decoded.error());
    }
  });
}

// Waits for the decoding in flight however the listing ends.
struct DecodeInFlight {
  kit::WorkerTaskGroup group;
  bool running = false;
  void start(ListingChunk& chunk) {
    running = true;
    group.run([&chunk] { decode_listing_chunk(chunk); });
  }
  void wait() {
    if (running) group.wait();
    running = false;
  }
  ~DecodeInFlight() { wait(); }
};

}  // namespace

StoreResult<void> GraphStore::visit_file_nodes(const FileNodeVisitor& visit, const CancelCheck& cancel) const {
  // The chunks are read here and decoded on the pool in a region of the
  // pool of this thread's own: waiting for a chunk, it takes up nothing
  // else.
  return kit::on_worker_pool([&]() -> StoreResult<void> {
    auto read = db_->begin_read();
    if (!read) return engine_failure(read.error());
    auto table = read->open_table(kFileNodes);
    if (!table) return engine_failure(table.error());
    auto range = table->range();
    if (!range) return engine_failure(range.error());

    // Two chunks by turns: the next chunk is read on this thread while the
    // pool decodes the current one, and decoded while the visitor has the
    // current one.
    ListingChunk chunks[2];
    for (auto& chunk : chunks) chunk.ends.reserve(kListingChunk);
    DecodeInFlight decoding;

    if (cancel && cancel()) return std::unexpected(StoreError::cancelled());
    read_listing_chunk(*range, chunks[0]);
    decoding.start(chunks[0]);
    for (std::size_t current = 0;; current ^= 1) {
      ListingChunk& chunk = chunks[current];
      ListingChunk& next = chunks[current ^ 1];
      bool cancelled = false;
      if (!chunk.last) {
        if (cancel && cancel()) {
          cancelled = true;
        } else {
          read_listing_chunk(*range, next);
        }
      }
      decoding.wait();
      // The first value that does not decode is reported before an engine
      // error met after it, as a walk that decodes each value as it reads
      // would report it.
      for (auto& failure : chunk.failures) {
        if (failure) return std::unexpected(std::move(*failure));
      }
      const bool more = !chunk.last && !cancelled;
      if (more) decoding.start(next);
      if (chunk.size() > 0) visit(std::span<FileNode>(chunk.nodes.data(), chunk.size()));
      if (chunk.walk_error) return std::unexpected(std::move(*chunk.walk_error));
      if (cancelled) return std::unexpected(StoreError::cancelled());
      if (!more) return {};
    }
  });
}

StoreResult<FileNode> GraphStore::get_file_node(std::string_view id) const {
  auto read = db_->begin_read();
  if (!read) return engine_failure(read.error());
  auto table = read->open_table(kFileNodes);
  if (!table) return engine_failure(table.error());
  auto stored = table->get(id);
  if (!stored) return engine_failure(stored.error());
  if (!stored->has_value()) {
    return std::unexpected(StoreError::not_found(fmt::format("file node {}", id)));
  }
  FileNode node;
  if (auto decoded = decode_into(vorn::as_text((*stored)->value()), node); !decoded) {
    return std::unexpected(std::move(decoded.error()));
  }
  return node;
}

StoreResult<std::uint64_t> GraphStore::file_node_count() const {
  return count_table(*db_, kFileNodes);
}

StoreResult<std::uint64_t> GraphStore::cluster_count() const {
  return count_table(*db_, kClusters);
}

StoreResult<std::uint64_t> GraphStore::edge_count() const { return count_table(*db_, kEdges); }

StoreResult<StoreStats> GraphStore::stats() const {
  StoreStats stats;
  auto files = file_node_count();
  if (!files) return std::unexpected(std::move(files.error()));
  stats.file_nodes = *files;
  auto dirs = count_table(*db_, kDirNodes);
  if (!dirs) return std::unexpected(std::move(dirs.error()));
  stats.dir_nodes = *dirs;
  auto clusters = cluster_count();
  if (!clusters) return std::unexpected(std::move(clusters.error()));
  stats.clusters = *clusters;
  auto edges = edge_count();
  if (!edges) return std::unexpected(std::move(edges.error()));
  stats.edges = *edges;
  return stats;
}

namespace {

// A batch written in `order`, each chunk made durable.
BatchWrite in_order(BatchOrder order) {
  BatchWrite how;
  how.order = order;
  return how;
}

}  // namespace

StoreResult<void> GraphStore::put_file_nodes_batch_cancelable(std::span<const FileNode> nodes,
                                                              const CancelCheck& cancel, BatchOrder order) const {
  return put_file_nodes_batch_cancelable(nodes, cancel, in_order(order));
}

StoreResult<void> GraphStore::put_file_nodes_batch_cancelable(std::span<const FileNode> nodes,
                                                              const CancelCheck& cancel, const BatchWrite& how) const {
  if (nodes.empty()) return {};
  FileNodeBatch batch(nodes, how.order);
  return put_file_nodes_batch_cancelable(batch, cancel, how);
}

StoreResult<void> GraphStore::put_file_nodes_batch_cancelable(FileNodeBatch& batch, const CancelCheck& cancel,
                                                              const BatchWrite& how) const {
  if (batch.size() == 0) return {};
  FileNodeBatch::State& state = *batch.state_;
  std::string json;
  // The batch ends with an empty commit at full synchronisation, unless
  // it is deferred; so no chunk needs more than a barrier. A weaker batch
  // merges the content hashes of all its chunks in its last transaction:
  // merged chunk by chunk, random hashes would rewrite most of the index
  // each time, and without synchronisation the pages they free cannot be
  // reused before the batch ends. Each hash's ids are the same either way.
  // (A deferred batch fills an empty index in a few transactions, a part of
  // the hashes each, so that the whole index's pages are never held at
  // once; its database is thrown away when the batch does not finish.)
  const bool weaker = how.sync != BatchSync::EveryChunk;
  const vorn::CommitDurability durability =
      weaker ? vorn::CommitDurability::NoSync : vorn::CommitDurability::BarrierSync;
  // This thread only inserts and commits: the pool encodes the next chunk
  // while it writes one, and works out the weaker batch's hash index
  // entries while it writes them all. (`ahead` is declared after what its
  // tasks use, so that every return waits for them first.)
  // The caller's checks are asked on this thread only; the pool's work on
  // the hash entries hears of a cancel through `giving_up`.
  std::atomic<bool> giving_up = false;
  std::atomic<bool> hashes_made = false;
  const auto cancelled = [&] {
    if (!(cancel && cancel()) && !(how.cancel && how.cancel())) return false;
    giving_up.store(true, std::memory_order_relaxed);
    return true;
  };
  FreshHashEntries fresh;
  AheadApart hashes_ahead;
  if (weaker) {
    hashes_ahead.run([&] {
      fresh.build(
          state.size(), [&](std::size_t i) { return state.hash(i); },
          [&] { return giving_up.load(std::memory_order_relaxed); });
      hashes_made.store(true, std::memory_order_release);
    });
  }
  // Chunk k was made on the pool while chunk k - 1 was written; the pool
  // then makes chunk k + 1 in the slot of chunk k - 1, written already (the
  // first two were made with the batch). Written in a region of the pool
  // of this thread's own (see Ahead), which the hashes above stay out of.
  const std::size_t chunks = state.chunks();
  auto written = kit::on_worker_pool([&]() -> StoreResult<void> {
    Ahead ahead;
    const auto ready = [&](std::size_t k) -> StoreResult<void> {
      ahead.wait();
      if (k >= 1 && k + 1 < chunks) ahead.run([&, k] { state.prepare(k + 1); });
      if (const PreparedChunk& current = state.prepared[k % 2]; !current.ready) {
        ahead.wait();
        return current.ready;
      }
      return {};
    };
    const auto put = [&](std::size_t k, vorn::WriteTransaction& write) -> StoreResult<std::size_t> {
      const PreparedChunk& current = state.prepared[k % 2];
      if (auto inserted = put_file_node_chunk(write, current.nodes, current, json, weaker); !inserted) {
        return std::unexpected(inserted.error());
      }
      return current.nodes.size();
    };
    return write_chunks(*db_, how, chunks, cancelled, [&](std::size_t) { return durability; }, ready, put);
  });
  if (!written) return written;
  if (weaker) {
    // A million hashes take a while to sort and list: a cancel is heard
    // while a worker makes them too. When no worker has taken them up (on
    // one processor there is none), this thread makes them in wait().
    while (!hashes_made.load(std::memory_order_acquire) && hashes_ahead.all_begun()) {
      if (cancelled()) return std::unexpected(StoreError::cancelled());
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    hashes_ahead.wait();
    if (cancelled()) return std::unexpected(StoreError::cancelled());
    const auto add_all = [&](HashAdditions& pending) {
      for (std::size_t i = 0; i < state.size(); ++i) pending.add(state.hash(i), state.id(i));
    };
    const bool deferred = how.sync == BatchSync::Deferred;
    return merge_pending_hashes(
        *db_, add_all, fresh, [&](std::size_t i) { return state.id(i); }, json,
        deferred ? vorn::CommitDurability::NoSync : vorn::CommitDurability::FullSync, deferred, cancelled);
  }
  return full_sync(*db_);
}

StoreResult<void> GraphStore::put_file_nodes_batch(std::span<const FileNode> nodes) const {
  return put_file_nodes_batch_cancelable(nodes, CancelCheck{});
}

StoreResult<void> GraphStore::put_file_nodes_batch(std::span<const FileNode> nodes, const BatchWrite& how) const {
  return put_file_nodes_batch_cancelable(nodes, CancelCheck{}, how);
}

StoreResult<void> GraphStore::put_dir_nodes_batch(std::span<const DirectoryNode> nodes, const BatchWrite& how) const {
  return put_encoded(encode_records(kDirNodes, nodes, how.order), how);
}

StoreResult<void> GraphStore::put_clusters_batch(std::span<const ClusterNode> clusters, BatchOrder order) const {
  return put_clusters_batch(clusters, in_order(order));
}

StoreResult<void> GraphStore::put_clusters_batch(std::span<const ClusterNode> clusters, const BatchWrite& how) const {
  return put_encoded(encode_records(kClusters, clusters, how.order), how);
}

StoreResult<void> GraphStore::put_edges_batch(std::span<const Edge> edges, BatchOrder order) const {
  return put_edges_batch(edges, in_order(order));
}

StoreResult<void> GraphStore::put_edges_batch(std::span<const Edge> edges, const BatchWrite& how) const {
  return put_encoded(encode_records(kEdges, edges, how.order), how);
}

StoreResult<void> GraphStore::put_encoded(const EncodedBatch& batch, const BatchWrite& how) const {
  // Written in a region of the pool of this thread's own (see Ahead).
  return kit::on_worker_pool([&]() -> StoreResult<void> {
    std::vector<vorn::KeyValue> pairs;
    // The chunks of a batch made on write past those encoded ahead are
    // encoded a group at a time, on the pool, the next group while the
    // chunks before it are written; chunk c is in slot c % (2 * kGroup).
    // (`ahead` is declared after what its tasks use, so that every return
    // waits for them first.)
    constexpr std::size_t kGroup = 16;
    const EncodedBatch::MadeOnWrite* const made = batch.failure_ ? nullptr : batch.made_on_write_.get();
    const std::size_t encoded = batch.chunks_.size();
    const std::size_t chunk_count = made ? made->chunks() : encoded;
    std::vector<EncodedBatch::Chunk> slots(made ? 2 * kGroup : 0);
    std::vector<std::optional<std::string>> slot_errors(slots.size());
    const auto encode_group = [&](std::size_t first) {
      const std::size_t end = std::min(chunk_count, first + kGroup);
      kit::parallel_for(tbb::blocked_range<std::size_t>(first, end, 1),
                        [&](const tbb::blocked_range<std::size_t>& range) {
                          for (std::size_t c = range.begin(); c != range.end(); ++c) {
                            slot_errors[c % slots.size()] = made->encode(c, slots[c % slots.size()]);
                          }
                        });
    };
    Ahead ahead;
    if (made) ahead.run([&] { encode_group(encoded); });
    const auto ready = [&](std::size_t c) -> StoreResult<void> {
      if (c < encoded) return {};
      if ((c - encoded) % kGroup == 0) {
        ahead.wait();
        if (c + kGroup < chunk_count) ahead.run([&, c] { encode_group(c + kGroup); });
      }
      if (std::optional<std::string>& error = slot_errors[c % slots.size()]) {
        ahead.wait();
        return std::unexpected(StoreError::serialization(std::move(*error)));
      }
      return {};
    };
    const auto durability = [&](std::size_t c) {
      const bool last = !batch.failure_ && c + 1 == chunk_count;
      return chunk_durability(how.sync, last, vorn::CommitDurability::FullSync);
    };
    const auto put = [&](std::size_t c, vorn::WriteTransaction& write) -> StoreResult<std::size_t> {
      const EncodedBatch::Chunk& chunk = c >= encoded ? slots[c % slots.size()] : batch.chunks_[c];
      auto table = write.open_table(batch.table_);
      if (!table) return engine_failure(table.error());
      std::string_view text = chunk.text;
      std::size_t at = 0;
      pairs.clear();
      for (std::size_t i = 0; i < chunk.ends.size(); i += 2) {
        const std::string_view key = text.substr(at, chunk.ends[i] - at);
        const std::string_view value = text.substr(chunk.ends[i], chunk.ends[i + 1] - chunk.ends[i]);
        pairs.push_back({vorn::as_bytes(key), vorn::as_bytes(value)});
        at = chunk.ends[i + 1];
      }
      if (auto inserted = insert_run(*table, pairs); !inserted) return std::unexpected(inserted.error());
      return chunk.records();
    };
    const auto cancelled = [&] { return how.cancel && how.cancel(); };
    if (auto r = write_chunks(*db_, how, chunk_count, cancelled, durability, ready, put); !r) return r;
    if (batch.failure_) return std::unexpected(*batch.failure_);
    return {};
  });
}

StoreResult<void> GraphStore::put_user_decision(const UserDecision& decision) const {
  return put_encoded(encode_records(kUserDecisions, std::span(&decision, 1), BatchOrder::Input), BatchWrite{});
}

StoreResult<void> GraphStore::make_durable() const { return full_sync(*db_); }

StoreResult<void> GraphStore::clear_all() const {
  auto write = db_->begin_write();
  if (!write) return engine_failure(write.error());
  bool removed = false;
  {
    // Every table stays open until all are empty.
    std::vector<vorn::Table> tables;
    tables.reserve(kGraphTables.size());
    for (std::string_view name : kGraphTables) {
      auto table = write->open_table(name);
      if (!table) return engine_failure(table.error());
      tables.push_back(std::move(*table));
      auto emptied = empty_table(tables.back());
      if (!emptied) return std::unexpected(emptied.error());
      removed = removed || *emptied;
    }
  }
  // Tables already empty (a new database, as every scan starts from) leave
  // nothing to commit: a durable commit there would only cost its syncs.
  if (!removed) {
    auto aborted = write->abort();
    if (!aborted) return engine_failure(aborted.error());
    return {};
  }
  auto committed = write->commit();
  if (!committed) return engine_failure(committed.error());
  return {};
}

}  // namespace graph
