// The face that engine_compare drives: one key-value engine behind a small
// interface (named tables of text keys and byte values, one writer, any
// number of snapshot readers), the shared data generator, and the process
// counters (fsync calls, bytes written, peak memory) read around each
// workload.
//
// Threads: a Writer belongs to one thread; each Reader to one thread; an
// Engine hands out one Writer at a time and Readers to any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

namespace compare {

// How a commit reaches the disk: not at all, ordered by a barrier, or
// synchronised to stable storage.
enum class Sync { None, Barrier, Full };

class Writer {
 public:
  virtual ~Writer() = default;
  virtual void put(std::string_view table, std::string_view key, std::string_view value) = 0;
  // Whether the key is present; its value is copied into `out`.
  virtual bool get(std::string_view table, std::string_view key, std::string& out) = 0;
  // Removes the entry with the smallest key; false when the table is empty.
  virtual bool pop_first(std::string_view table) = 0;
  // Ends the transaction at the strength it was begun with; the writer is
  // spent.
  virtual void commit() = 0;
};

class Reader {
 public:
  virtual ~Reader() = default;
  virtual bool get(std::string_view table, std::string_view key, std::string& out) = 0;
  // Walks every entry in key order; returns the count, adds the value bytes.
  virtual uint64_t scan(std::string_view table, uint64_t& value_bytes) = 0;
};

class Engine {
 public:
  virtual ~Engine() = default;
  // The one write transaction; its commit will reach the disk as `sync` says.
  virtual std::unique_ptr<Writer> begin_write(Sync sync) = 0;
  virtual std::unique_ptr<Reader> begin_read() = 0;
};

struct EngineKind {
  std::string name;
  std::unique_ptr<Engine> (*open)(const std::filesystem::path& base);
  uint64_t (*file_size)(const std::filesystem::path& base);
  void (*remove)(const std::filesystem::path& base);
};

EngineKind vorn_engine(bool plain);  // plain: the engine's default settings
EngineKind sqlite_engine();
EngineKind lmdb_engine();

// The tables every workload uses; engines create them at open.
inline constexpr std::string_view kTables[] = {"records", "hashes", "paths", "churn"};

// A failure of an engine call: the benchmark stops with the message.
[[noreturn]] void fail(const std::string& what);

// Size of a file, 0 when absent.
uint64_t size_of(const std::filesystem::path& path);

// ---- data generator -------------------------------------------------------

uint64_t mix(uint64_t x);
// A random-looking UUID text for record i (distinct for distinct i).
std::string uuid_key(uint64_t i);
// A path-like key for record i; keys of consecutive i fall far apart.
std::string path_key(uint64_t i);
// A JSON object of about `bytes` bytes describing record i.
void json_value(uint64_t i, size_t bytes, std::string& out);

// ---- process counters -----------------------------------------------------

struct Counters {
  uint64_t fsyncs = 0;             // fsync and fdatasync calls
  uint64_t write_calls_bytes = 0;  // bytes passed to write calls
};
Counters read_counters();
// Starts a new peak-memory window; peak_memory() is the largest resident
// size since.
void reset_peak_memory();
uint64_t peak_memory();

}  // namespace compare
