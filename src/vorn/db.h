// The front door of the engine: open settings (Builder) and
// Database::create, which opens and locks the database file and opens the
// page store over it.
//
// Threads: a Database may be shared between threads; the file stays locked
// until the page store is gone.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

#include "vorn/error.h"
#include "vorn/tree_store/page_store/file_backend/unix.h"
#include "vorn/tree_store/page_store/page_manager.h"

namespace vorn {

// Open settings. The cache budgets are one GiB split 9 : 1.
struct Builder {
  uint64_t page_size = 4096;
  std::optional<uint64_t> region_size;
  uint64_t read_cache_bytes = 966367638;
  uint64_t write_cache_bytes = 107374182;
  bool use_file_format_v3 = false;
};

// Opens the file at the path for reading and writing, creating it (mode
// 0666 before the file-creation mask, close-on-exec) when absent, never
// truncating, and locks it. A new file's directory is synchronised once.
std::expected<std::unique_ptr<tree_store::page_store::file_backend::FileBackend>, DatabaseError>
open_database_file(const std::filesystem::path& path);

class Database {
 public:
  static Builder builder() { return Builder{}; }
  // Opens or initialises the database in the file at the path with the
  // Builder defaults.
  static std::expected<Database, DatabaseError> create(const std::filesystem::path& path);

  const std::shared_ptr<tree_store::page_store::TransactionalMemory>& mem() const { return mem_; }

 private:
  explicit Database(std::shared_ptr<tree_store::page_store::TransactionalMemory> mem)
      : mem_(std::move(mem)) {}
  std::shared_ptr<tree_store::page_store::TransactionalMemory> mem_;
};

}  // namespace vorn
