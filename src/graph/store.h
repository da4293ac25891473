// GraphStore: the open graph database, and the only way into it. Opening it
// gives this process exclusive use of the database until the store is
// dropped; a second opener (another process, or another open in this one)
// queues with a growing back-off until its deadline (see store_lock.h).
//
// The database holds eight tables of text keys and byte values: file_nodes,
// dir_nodes and clusters keyed by node id, edges keyed by
// "{source}:{target}:{edge type in snake case}", hash_index (content hash ->
// JSON array of the ids of the file nodes that carry it), volumes (always
// empty), user_decisions keyed by review id, and scan_checkpoint. Every
// record is stored as its compact JSON.
//
// Batch writes commit in chunks: file nodes 5000 to a transaction at the
// cheaper barrier synchronisation and one full synchronisation at the end;
// other records 1000 to a transaction, each fully synchronised (BatchSync
// can weaken all but the last). A failure abandons the current chunk;
// chunks committed before it stay. Listings read
// one snapshot and fail on the first value that does not decode.
//
// Dropping the store closes the lock file first, then the database handle.
//
// Thread rules: every operation's engine work runs on the calling thread
// (batch writes and the checkpoint save sort and encode their records on
// the oneTBB pool beside it and wait for that work before they return);
// reads may run from several threads at once, and writes wait for one
// another.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "graph/checkpoint.h"
#include "graph/cluster_listing.h"
#include "graph/records.h"
#include "graph/store_error.h"
#include "graph/store_lock.h"
#include "graph/user_decision.h"

namespace vorn {
class Database;
}

namespace graph {

// Entries of four tables.
struct StoreStats {
  std::uint64_t file_nodes = 0;
  std::uint64_t dir_nodes = 0;
  std::uint64_t clusters = 0;
  std::uint64_t edges = 0;

  bool operator==(const StoreStats&) const = default;
};

// Asked before every chunk of a file-node batch; true stops the batch.
using CancelCheck = std::function<bool()>;

// Records per transaction.
inline constexpr std::size_t kFileNodeChunk = 5000;
// File nodes per chunk of a visited listing.
inline constexpr std::size_t kListingChunk = 4096;

// Called with each chunk of a visited listing: up to kListingChunk nodes
// in key order, decoded and owned by the listing. The visitor may move
// them out; the span is refilled for the next chunk once it returns.
using FileNodeVisitor = std::function<void(std::span<FileNode> chunk)>;
inline constexpr std::size_t kRecordChunk = 1000;

// The stored key of an edge: "{source}:{target}:{snake-case type}".
std::string edge_key(const Edge& edge);

// Which records go into which chunk of a batch write. Input: consecutive
// runs of the input. Key: consecutive runs of the records sorted by key
// (records with equal keys keep their input order, so the last still wins).
// With random ids, key order makes each chunk touch a narrow key range, so a
// commit rewrites a few pages instead of nearly every page of the table;
// what is stored once the whole batch is written is the same, only which
// records a failed or cancelled batch leaves behind differs (and the order
// of ids in a content hash's index entry follows the chunks).
enum class BatchOrder { Input, Key };

// How the commits of a batch reach the disk. EveryChunk: each chunk's
// commit is durable (file nodes at barrier synchronisation and one full
// synchronisation at the end, other records each at full synchronisation).
// LastOnly: the chunks commit without synchronisation (visible to later
// transactions, lost if the process dies before a durable commit) and the
// batch ends with one commit at full synchronisation, which makes them all
// durable. Deferred: no commit of the batch synchronises; a later durable
// commit makes them durable. The last two are for a database that is
// thrown away when a write does not finish, such as a scan's staged one.
enum class BatchSync { EveryChunk, LastOnly, Deferred };

// Options of a batch write. `progress`, when set, is called on the writing
// thread after each chunk commits, with the records written so far.
// `cancel`, when set, is asked before each chunk (and before a batch's
// closing transaction); true ends the batch with Cancelled, keeping the
// chunks already committed.
// `chunks_per_commit` (Deferred batches only) lets one transaction hold
// several chunks: fewer commits, each of them a few more pages; `progress`
// is then called after each commit. A batch that stops or fails to encode
// a chunk still commits the chunks before it.
struct BatchWrite {
  BatchOrder order = BatchOrder::Input;
  BatchSync sync = BatchSync::EveryChunk;
  std::function<void(std::uint64_t written)> progress;
  CancelCheck cancel;
  std::size_t chunks_per_commit = 1;
};

// A batch of directory nodes, clusters or edges encoded ahead of its write:
// each record's key and compact JSON, already cut into the batch's chunks
// of kRecordChunk records and in the order each chunk inserts them, so that
// the writing thread only inserts and commits (GraphStore::put_encoded).
// Writing it stores exactly what the put_*_batch call of the same records
// and order stores, chunk for chunk; a record that cannot be encoded ends
// the batch the same way too: the chunks before its chunk are written, then
// the write fails with its error.
//
// Thread rules: encode_batch may run on any thread (it shares the encoding
// out on the pool) while another thread writes to the store; the batch is
// read-only once made.
struct EdgeSource;

class EncodedBatch {
 public:
  EncodedBatch() = default;
  // Records in the batch, the one that failed to encode and those after
  // it included.
  std::size_t size() const { return total_; }

 private:
  friend class GraphStore;
  template <typename Record, typename Write>
  friend EncodedBatch encode_records_with(std::string_view table, std::span<const Record> records, BatchOrder order,
                                          const Write& write);
  friend EncodedBatch encode_batch(EdgeSource edges, BatchOrder order);

  // One chunk's keys and values, one after the other in one text: record i
  // of the chunk is its key ends[2i-1]..ends[2i], then its value up to
  // ends[2i+1] (taking ends[-1] as 0).
  struct Chunk {
    std::string text;
    std::vector<std::size_t> ends;
    std::size_t records() const { return ends.size() / 2; }
  };
  // Edges encoded only as they are written: their source and write order.
  struct MadeOnWrite;

  std::string_view table_;
  std::shared_ptr<const MadeOnWrite> made_on_write_;
  std::vector<Chunk> chunks_;
  std::optional<StoreError> failure_;
  std::size_t total_ = 0;
};

EncodedBatch encode_batch(std::span<const DirectoryNode> nodes, BatchOrder order);
EncodedBatch encode_batch(std::span<const ClusterNode> clusters, BatchOrder order);

// The members of clusters, read where their writer keeps them rather than
// from each cluster's `members`: cluster i has count(i) members, member k
// being member(i, k). Called concurrently, on the worker pool.
struct ClusterMembers {
  std::function<std::size_t(std::size_t)> count;
  std::function<std::string_view(std::size_t, std::size_t)> member;
};
// The same as encode_batch of the clusters with those members, written
// without a string per member (a cluster of a whole tree's files).
EncodedBatch encode_batch(std::span<const ClusterNode> clusters, const ClusterMembers& members, BatchOrder order);
EncodedBatch encode_batch(std::span<const Edge> edges, BatchOrder order);

// Edges of one type made on demand, for a writer that keeps their ends in a
// form of its own: `source(i)` and `target(i)` put them in key order, and
// `make(i, edge)` fills edge i (every member) only when its chunk is
// encoded; it is called concurrently, on the worker pool. So a long list
// of edges, their keys or their encoding never exist at once. The views
// and whatever the functions read must stay valid and unchanged until the
// batch made from them is written or destroyed.
struct EdgeSource {
  std::size_t count = 0;
  EdgeType type = EdgeType::Contains;
  std::function<std::string_view(std::size_t)> source;
  std::function<std::string_view(std::size_t)> target;
  std::function<void(std::size_t, Edge&)> make;
  // The chunks encoded when the batch is made (a small batch entirely), so
  // that the pool encodes the next ones while they are written.
  std::size_t chunks_encoded_ahead = 256;
  // Asked before each chunk encoded while the batch is made, from the
  // worker pool (so concurrently): true leaves the rest unencoded and the
  // batch failed as cancelled. Not kept after.
  std::function<bool()> stop;
};

// A batch that stores what encode_batch of the edges made would store: the
// order is worked out here (on the pool), and each chunk is encoded while
// the chunk before it is written, so that only two chunks' encodings exist
// at a time. An edge that cannot be encoded fails the write at its chunk,
// the chunks before it written, as a batch encoded whole fails.
EncodedBatch encode_batch(EdgeSource edges, BatchOrder order);

// A file-node batch made ready ahead of its write: its records in the
// order the batch writes them, and the compact JSON of its first two
// chunks (kFileNodeChunk nodes each), made on the worker pool by the
// constructor; the write makes the JSON of the later chunks one ahead of
// the chunk it inserts, as it always does. Writing it stores exactly what
// put_file_nodes_batch of the same nodes and order stores, chunk for chunk.
//
// Thread rules: the constructor may run on any thread (it waits for its
// pool work before it returns); a batch is written at most once, by one
// thread. The nodes must stay alive and unchanged until the batch is
// written or destroyed.
// File nodes made on demand, for a writer that keeps its files in a form
// of its own: the batch reads each one's id and content hash (the views
// must stay valid and unchanged while the batch lives) and has the nodes
// of a chunk made, on the worker pool, only when that chunk is encoded.
// `make(i, node)` sets every member of `node` to node i's: the batch keeps
// two chunks of nodes and fills them again for the chunks after, so `node`
// holds an earlier node's values (their strings can be reused). `make` is
// called concurrently.
struct FileNodeSource {
  std::size_t count = 0;
  std::function<std::string_view(std::size_t)> id;
  std::function<std::optional<std::string_view>(std::size_t)> hash;
  std::function<void(std::size_t, FileNode&)> make;
};

class FileNodeBatch {
 public:
  FileNodeBatch(std::span<const FileNode> nodes, BatchOrder order);
  // The same for nodes made from `source`: only two chunks of them exist
  // at a time. Writing it stores what the nodes made would store.
  FileNodeBatch(FileNodeSource source, BatchOrder order);
  FileNodeBatch(FileNodeBatch&&) noexcept;
  FileNodeBatch& operator=(FileNodeBatch&&) noexcept;
  ~FileNodeBatch();

  std::size_t size() const;

 private:
  friend class GraphStore;
  struct State;
  std::unique_ptr<State> state_;
};

class GraphStore {
 public:
  // Opens, creating when absent, the database at `path`, waiting while
  // another opener holds it (see store_lock.h) for at most `timeout`, then
  // makes sure the eight tables exist.
  // `read_cache_bytes`, when set, bounds the engine's cache of pages read
  // (else the engine's default budget).
  // With `read_only`, the file is opened for reading and its bytes are left
  // untouched (no table made, nothing saved at close): a store so opened
  // fails every write. A file that must first be repaired (left by an
  // unclean end) or lacks one of the tables is opened for writing instead,
  // so that it is repaired or given the table as any open would.
  static StoreResult<GraphStore> open_with_waiter(const std::filesystem::path& path,
                                                  std::chrono::nanoseconds timeout,
                                                  OpenWaiter waiter,
                                                  std::optional<std::uint64_t> read_cache_bytes = std::nullopt,
                                                  bool read_only = false);

  // The same, under `lock`: the lock of `path` (LockFile::open), which this
  // process already holds (see hold_lock). The store keeps it when it
  // opens; when the open fails, it stays with the caller, still held.
  static StoreResult<GraphStore> open_under_lock(const std::filesystem::path& path, LockFile& lock,
                                                 std::chrono::nanoseconds timeout, OpenWaiter waiter,
                                                 std::optional<std::uint64_t> read_cache_bytes = std::nullopt,
                                                 bool read_only = false);

  // The two above for the database `file` in the folder the command holds
  // (its lock, lock_file_of(file), beside it in that folder); the engine
  // opens the file through that folder (vorn::Database::create_in). With
  // `refuse_link`, a link at the database's name is refused (a staged
  // database the scan makes and names).
  static StoreResult<GraphStore> open_with_waiter(const FileAt& file, std::chrono::nanoseconds timeout,
                                                  OpenWaiter waiter,
                                                  std::optional<std::uint64_t> read_cache_bytes = std::nullopt,
                                                  bool read_only = false, bool refuse_link = false);
  static StoreResult<GraphStore> open_under_lock(const FileAt& file, LockFile& lock, std::chrono::nanoseconds timeout,
                                                 OpenWaiter waiter,
                                                 std::optional<std::uint64_t> read_cache_bytes = std::nullopt,
                                                 bool read_only = false);

  // A store over an engine handle that the caller opened over storage of
  // its own (tests, tools); it holds no lock file. Makes sure the tables
  // exist.
  static StoreResult<GraphStore> over_database(std::unique_ptr<vorn::Database> db);

  GraphStore(GraphStore&& other) noexcept;
  GraphStore& operator=(GraphStore&& other) noexcept;
  GraphStore(const GraphStore&) = delete;
  GraphStore& operator=(const GraphStore&) = delete;
  ~GraphStore();

  // Whole tables in key order.
  StoreResult<std::vector<FileNode>> list_file_nodes() const;
  StoreResult<std::vector<DirectoryNode>> list_dir_nodes() const;
  StoreResult<std::vector<ClusterNode>> list_clusters() const;
  // The clusters as list_clusters reads them (the same failures too), each
  // one's member ids as views of one copy of the stored text rather than a
  // string each; decoded on the oneTBB pool.
  StoreResult<ClusterListing> list_cluster_views() const;
  // Ordered by `decided_at`, ties by `review_id` bytes.
  StoreResult<std::vector<UserDecision>> list_user_decisions() const;

  // Every file node in key order, handed to `visit` chunk by chunk from one
  // snapshot: at most two chunks of records and of their stored text are
  // held at a time, whatever the size of the table. Each chunk is decoded
  // on the oneTBB pool while the next is read, and the next is decoded
  // while `visit` has this one; `visit` runs on the calling thread. The
  // check, when set, is asked before each chunk is read; true ends the
  // listing with Cancelled once the chunk already read has been visited.
  // A value that does not decode ends it with its error before its chunk is
  // visited (the chunks before it have been).
  StoreResult<void> visit_file_nodes(const FileNodeVisitor& visit, const CancelCheck& cancel = {}) const;

  // NotFound "file node {id}" when absent.
  StoreResult<FileNode> get_file_node(std::string_view id) const;

  StoreResult<std::uint64_t> file_node_count() const;
  StoreResult<std::uint64_t> cluster_count() const;
  StoreResult<std::uint64_t> edge_count() const;
  // Four counts from four successive snapshots; the first error wins.
  StoreResult<StoreStats> stats() const;

  // Writes the nodes and merges their content hashes into hash_index. The
  // check is asked before each chunk (never for an empty input); true ends
  // the batch with Cancelled, keeping the chunks already committed.
  StoreResult<void> put_file_nodes_batch_cancelable(std::span<const FileNode> nodes, const CancelCheck& cancel,
                                                    BatchOrder order = BatchOrder::Input) const;
  StoreResult<void> put_file_nodes_batch_cancelable(std::span<const FileNode> nodes, const CancelCheck& cancel,
                                                    const BatchWrite& how) const;
  // The same for a batch made ready ahead; `how.order` was the batch's.
  StoreResult<void> put_file_nodes_batch_cancelable(FileNodeBatch& batch, const CancelCheck& cancel,
                                                    const BatchWrite& how) const;
  StoreResult<void> put_file_nodes_batch(std::span<const FileNode> nodes) const;
  StoreResult<void> put_file_nodes_batch(std::span<const FileNode> nodes, const BatchWrite& how) const;
  StoreResult<void> put_dir_nodes_batch(std::span<const DirectoryNode> nodes, const BatchWrite& how = {}) const;
  StoreResult<void> put_clusters_batch(std::span<const ClusterNode> clusters,
                                       BatchOrder order = BatchOrder::Input) const;
  StoreResult<void> put_clusters_batch(std::span<const ClusterNode> clusters, const BatchWrite& how) const;
  StoreResult<void> put_edges_batch(std::span<const Edge> edges, BatchOrder order = BatchOrder::Input) const;
  StoreResult<void> put_edges_batch(std::span<const Edge> edges, const BatchWrite& how) const;
  // Writes a batch encoded ahead, chunk by chunk at `how.sync`, calling
  // `how.progress` after each chunk; `how.order` was the encoder's.
  StoreResult<void> put_encoded(const EncodedBatch& batch, const BatchWrite& how) const;
  // A later decision for the same review id replaces the earlier one.
  StoreResult<void> put_user_decision(const UserDecision& decision) const;

  // One empty commit at full synchronisation: every commit made before it,
  // deferred ones included, is on stable storage once it returns.
  StoreResult<void> make_durable() const;

  // Empties every graph table and the decisions in one transaction; the
  // scan checkpoint (and the empty volumes table) stay as they are. When
  // all were empty already, nothing is committed (nor synchronised).
  StoreResult<void> clear_all() const;

  // Replaces the saved checkpoint with a header for `root` and the entries.
  StoreResult<void> save_scan_checkpoint(std::string_view root,
                                         std::span<const CheckpointEntry> entries) const;
  // The same, synchronised as the last commit of a batch under `sync` is:
  // not at all when Deferred (a later durable commit makes it durable),
  // else fully. Otherwise one commit, replacing the checkpoint whole or not
  // at all; a Deferred save (only ever made to a staged database that is
  // thrown away when a write fails) commits every 65,536 entries instead,
  // so a failure or cancel past its first part leaves part of it.
  // `cancel`, when set, is asked between the steps of the write; true ends
  // it with Cancelled before its (next) commit.
  StoreResult<void> save_scan_checkpoint(std::string_view root, std::span<const CheckpointEntry> entries,
                                         BatchSync sync, const CancelCheck& cancel = {}) const;
  // The same from views: a scan saves its checkpoint straight from its file
  // nodes. Only a run of entries is encoded at a time, so the save holds
  // little beyond the views and their order.
  // `progress`, when set, is told how many entries are written after each
  // run of them.
  StoreResult<void> save_scan_checkpoint_views(std::string_view root, std::span<const CheckpointEntryView> entries,
                                               BatchSync sync, const CancelCheck& cancel = {},
                                               const std::function<void(std::uint64_t written)>& progress = {}) const;
  // The entries in relative-path order, or none when no checkpoint is saved
  // or it belongs to another root (compared byte for byte).
  StoreResult<std::optional<std::vector<CheckpointEntry>>> load_scan_checkpoint(
      std::string_view root) const;

  // The engine handle, for tests and tools that look below the store.
  const vorn::Database& database() const { return *db_; }

 private:
  GraphStore(std::unique_ptr<vorn::Database> db, LockFile lock);
  // The open's engine phase and its tables, once `lock` is held.
  static StoreResult<GraphStore> open_held(const FileAt& file, LockFile& lock, BusyWaiter& busy,
                                           std::optional<std::uint64_t> read_cache_bytes, bool read_only,
                                           bool refuse_link);

  // Destroyed in reverse order: the handle closes (a writable one still
  // writes its allocator state and header then) while the lock is held, and
  // only then is the lock let go.
  LockFile lock_;
  std::unique_ptr<vorn::Database> db_;
};

}  // namespace graph
