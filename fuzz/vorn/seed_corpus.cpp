// Writes the seed corpus of the engine's fuzz targets: byte forms taken
// from the sample databases (headers, allocator states, table definitions,
// page lists, savepoint records, tree pages) and a few damage records for
// the file target. Usage: vorn_fuzz_seeds OUTPUT_DIR (fuzz/corpus).
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "vorn/sample_databases.h"

using namespace vorn;
namespace fs = std::filesystem;

namespace {

// Must be set before the first call of write, which joins each target folder onto it.
fs::path out_dir;

// Opening the stream cuts an existing file to nothing first, so a second seed with the same target
// and name replaces the earlier one.
void write(const std::string& target, const std::string& name, const ByteVec& bytes) {
  fs::create_directories(out_dir / target);
  std::ofstream file(out_dir / target / name, std::ios::binary);
  file.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

ByteVec with_prefix(std::initializer_list<uint8_t> prefix, Bytes body) {
  ByteVec out(prefix);
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

// The length goes in low byte first, so a 300-byte body with kind 2 begins 2, 0x2C, 0x01. Two
// bytes hold lengths up to 65535 only.
ByteVec sized(uint8_t kind, Bytes body) {
  return with_prefix({kind, uint8_t(body.size()), uint8_t(body.size() >> 8)}, body);
}

// Opens its own disk made from the image as an existing database, under the settings that built
// it, and lifts the seeds from the structures the engine has loaded.
void seeds_of(const fuzz::SampleDatabase& sample, const std::string& tag, bool v3) {
  auto disk = test::CrashDisk::from_image(sample.image);
  auto db = Database::open_storage(test::crash_backend(disk), false, fuzz::sample_builder(v3)).value();
  auto mem = db.mem();
  auto store = reader_page_store(mem);
  write("vorn_header", tag, ByteVec(sample.image.begin(), sample.image.begin() + 320));

  auto allocators = mem->allocators_copy();
  // Needs at least one region; the bitmap seeds below likewise take the first entry of each list.
  const auto& region = allocators.region_allocators[0];
  write("vorn_allocator", tag + "-buddy", sized(2, region.to_vec()));
  write("vorn_allocator", tag + "-tracker", sized(3, allocators.region_tracker.to_vec()));
  write("vorn_allocator", tag + "-btree-bitmap", sized(1, region.free_bitmaps[0].to_vec()));
  write("vorn_allocator", tag + "-bitmap", sized(0, region.allocated_bitmaps[0].to_vec()));

  // Directory entries and the pages of the first table of each directory.
  int n = 0;
  // The counter n runs on across both directories and moves only for entries that have a table
  // root. The values 0 to 4 pass the test below, so five tables in all give a page seed, while
  // each entry gives a definition seed.
  for (auto root : {mem->get_data_root(), mem->get_system_root()}) {
    auto directory =
        tree_store::Btree::make(root, store, tree_store::TreeTypes::of(kStrType, tree_store::kTableDefinitionType))
            .value();
    auto entries = directory.range(tree_store::KeyRange::all()).value();
    while (auto entry = entries.next()) {
      Bytes value = (*entry)->value;
      std::string name(as_text((*entry)->key));
      write("vorn_records", tag + "-definition-" + name, with_prefix({0}, value));
      auto definition = tree_store::InternalTableDefinition::from_bytes(value).value();
      if (!definition.table_root || n++ > 4) continue;
      auto page = store->get_page(definition.table_root->root).value();
      // A fixed key size of 16 gives 5, another fixed size gives 4, and a key of varying size
      // gives 0.
      uint8_t key_choice = definition.fixed_key_size ? (*definition.fixed_key_size == 16 ? 5 : 4) : 0;
      uint8_t value_choice = definition.fixed_value_size ? 4 : 0;
      ByteVec config{key_choice, value_choice, 6, 3, 'k', 'e', 'y', uint8_t(definition.table_root->length)};
      ByteVec checksum(16);
      tree_store::page_store::store_u128_le(checksum.data(), definition.table_root->checksum);
      // The page's own checksum follows the eight config bytes, so the page begins at offset 24
      // and matches the checksum stored before it.
      config.insert(config.end(), checksum.begin(), checksum.end());
      ByteVec seed = config;
      seed.insert(seed.end(), page.bytes.begin(), page.bytes.end());
      write("vorn_pages", tag + "-root-of-" + name, seed);
    }
  }
  // Sized for exactly the three pages written on the next line; the two counts must change
  // together.
  ByteVec list(tree_store::page_list_bytes(3));
  tree_store::write_page_list(list, {{0, 4, 0}, {1, 2, 3}, {0, 9, 1}});
  write("vorn_records", tag + "-page-list", with_prefix({1}, list));
  // From here to the type name the seed names carry no tag, so the second run in main writes over
  // the files of the first.
  write("vorn_records", "pagination-key", with_prefix({2}, tree_store::TransactionIdWithPagination{7, 2}.to_bytes()));
  write("vorn_records", "allocator-key",
        with_prefix({3}, tree_store::AllocatorStateKey{tree_store::AllocatorStateKey::Tag::Region, 3}.to_bytes()));
  write("vorn_records", "savepoint-v3", with_prefix({4}, testing::savepoint_record_v3(1, 5, mem->get_data_root())));
  write("vorn_records", "savepoint-v2", with_prefix({4}, testing::savepoint_record_v2(2, 5, 2, 3)));
  write("vorn_records", "type-name", with_prefix({5}, TypeName{"&str", 0}.to_bytes()));

  // Damage records: none, the super-header, a tree page.
  uint8_t choice = v3 ? 1 : 0;
  // The first byte carries the format in bit 0, with 2 and 4 added for the variants. For v3 that
  // makes 1 for intact, 3 for repaired and page, 5 for file-intact and 7 for file-page.
  write("vorn_database", tag + "-intact", {choice});
  write("vorn_database", tag + "-repaired", {uint8_t(choice | 2)});
  write("vorn_database", tag + "-header", {choice, 0, 0, 40, 0, 2, 0xFF, 0x00});
  write("vorn_database", tag + "-page", {uint8_t(choice | 2), 3, 0, 8, 0, 4, 1, 2, 3, 4});
  // The same over a real file, read through its mapping.
  write("vorn_database", tag + "-file-intact", {uint8_t(choice | 4)});
  write("vorn_database", tag + "-file-page", {uint8_t(choice | 6), 3, 0, 8, 0, 4, 1, 2, 3, 4});
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: vorn_fuzz_seeds OUTPUT_DIR\n");
    return 2;
  }
  out_dir = argv[1];
  seeds_of(fuzz::make_sample_database(false), "v2", false);
  seeds_of(fuzz::make_sample_database(true), "v3", true);
  return 0;
}
