#pragma once
// The run of the database file fuzz target, shared with the regression
// test that replays its crashing inputs: one of the sample databases,
// damaged as the input says, is opened (repaired when the input marks it
// dirty), verified, scanned table by table, written to and closed. Every
// step may fail with an error; none may crash or hang.
//
// Input: byte 0 picks the sample (bit 0), whether to mark the file dirty
// with a last commit that is not two-phase (bit 1, which forces a repair)
// and whether the file is a real one (bit 2: an in-memory file under the
// file backend, so that readers read pages through the file's mapping)
// instead of the in-memory storage.
// Then damage records: spot number (u16, into the sample's list of
// headers and tree pages), offset in the spot (u16), length (u8) and that
// many bytes to write there.

#include <sys/mman.h>
#include <unistd.h>

#include "vorn/fuzz_input.h"
#include "vorn/tree_store/page_store/file_backend/unix.h"
#include "vorn/sample_databases.h"

namespace vorn::fuzz {

namespace damaged_database_detail {

inline constexpr size_t HEADER_FLAGS = 9;

inline const std::vector<SampleDatabase>& samples() {
  static const std::vector<SampleDatabase> all{make_sample_database(false), make_sample_database(true)};
  return all;
}

inline void scan(const Database& db) {
  auto rx = db.begin_read();
  if (!rx) return;
  auto store = reader_page_store(db.mem());
  auto directory = tree_store::Btree::make(db.mem()->get_data_root(), store,
                                           tree_store::TreeTypes::of(kStrType, tree_store::kTableDefinitionType));
  if (!directory) return;
  auto entries = directory->range(tree_store::KeyRange::all());
  if (!entries) return;
  while (auto entry = entries->next()) {
    if (!*entry) return;
    auto definition = tree_store::InternalTableDefinition::from_bytes((*entry)->value);
    if (!definition) continue;
    if (definition->table_type == tree_store::TableType::Multimap) {
      (void)definition->visit_all_pages(store, [](const std::vector<tree_store::PageNumber>&) -> Result<void> { return {}; });
      continue;
    }
    auto name = str_from_bytes((*entry)->key);
    if (!name) continue;
    auto table = rx->open_table(*name);
    if (!table) continue;
    (void)table->len();
    auto range = table->iter();
    if (!range) continue;
    while (auto item = range->next()) {
      if (!*item) break;
    }
  }
}

inline void write(const Database& db) {
  auto tx = db.begin_write();
  if (!tx) return;
  if (auto ids = tx->list_persistent_savepoints()) {
    for (SavepointId id : *ids) (void)tx->get_persistent_savepoint(id);
  }
  {
    auto table = tx->open_table("a");
    if (table) {
      (void)table->insert("fuzz", as_bytes(std::string_view("written by the fuzzer")));
      // Ascending runs, as sorted batches are written: into the gaps
      // between the stored keys, then above the last one.
      const std::string value(100, 'f');
      for (int i = 0; i < 40; ++i) (void)table->insert("key" + std::to_string(100 + 2 * i) + "+", as_bytes(value));
      for (int i = 0; i < 40; ++i) (void)table->insert("zz" + std::to_string(1000 + i), as_bytes(value));
      (void)table->pop_first();
    }
  }
  (void)tx->commit();
}

// The image in an in-memory file under the file backend; null when the
// system has no such file.
inline std::unique_ptr<tree_store::page_store::StorageBackend> file_backend_over(
    const std::vector<uint8_t>& image) {
  int fd = ::memfd_create("vorn_fuzz_database", 0);
  if (fd < 0) return nullptr;
  if (::pwrite(fd, image.data(), image.size(), 0) != ssize_t(image.size())) {
    ::close(fd);
    return nullptr;
  }
  auto backend = tree_store::page_store::file_backend::FileBackend::make(fd);
  if (!backend) return nullptr;
  return std::move(*backend);
}

}  // namespace damaged_database_detail

inline void run_damaged_database(std::span<const uint8_t> input) {
  using namespace damaged_database_detail;
  FuzzInput in{input};
  uint8_t choice = in.byte();
  const SampleDatabase& sample = samples()[choice & 1];
  std::vector<uint8_t> image = sample.image;
  if (choice & 2) image[HEADER_FLAGS] = uint8_t((image[HEADER_FLAGS] | 2) & ~4);
  while (!in.data.empty()) {
    auto [start, length] = sample.spots[in.u16() % sample.spots.size()];
    uint64_t offset = start + in.u16() % length;
    Bytes bytes = in.take(in.byte());
    for (size_t i = 0; i < bytes.size() && offset + i < image.size(); ++i) image[offset + i] = bytes[i];
  }
  std::unique_ptr<tree_store::page_store::StorageBackend> storage;
  if (choice & 4) storage = file_backend_over(image);
  if (!storage) storage = test::crash_backend(test::CrashDisk::from_image(std::move(image)));
  auto db = Database::open_storage(std::move(storage), false, sample_builder(choice & 1));
  if (!db) return;
  (void)verify_primary_checksums(db->mem());
  scan(*db);
  write(*db);
}

}  // namespace vorn::fuzz
