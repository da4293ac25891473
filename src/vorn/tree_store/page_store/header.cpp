/*
 * Converts the database header and its two commit slots between structs and a fixed little-endian
 * layout, and chooses the slot to use after an unclean end. Each slot carries a checksum over its
 * own bytes, so one can be found damaged while the other stays usable. Parsing records a wrong
 * magic or checksum in HeaderRepairInfo instead of failing, and pick_primary_for_repair decides
 * from that record. A slot that failed its checksum keeps its raw bytes, which later encoding
 * writes back.
 */
#include "vorn/tree_store/page_store/header.h"

#include <algorithm>

#include "vorn/tree_store/page_store/xxh3.h"

namespace vorn::tree_store::page_store {

namespace {

// Byte offsets within a 128-byte slot. The three roots take 32 bytes each, at 8 to 39, 40 to 71
// and 72 to 103. The 16-byte checksum fills 112 to 127, so its own offset is also the length of
// the bytes it covers.
constexpr size_t SLOT_VERSION = 0;
constexpr size_t SLOT_DATA_PRESENT = 1;
constexpr size_t SLOT_SYSTEM_PRESENT = 2;
constexpr size_t SLOT_FREED_PRESENT = 3;
constexpr size_t SLOT_DATA_ROOT = 8;
constexpr size_t SLOT_SYSTEM_ROOT = 40;
constexpr size_t SLOT_FREED_ROOT = 72;
constexpr size_t SLOT_TRANSACTION_ID = 104;
constexpr size_t SLOT_CHECKSUM = 112;

// Offsets within the 320-byte header. The nine magic bytes end at 8, just before the flags. The
// slots take 64 to 191 and 192 to 319, which is the end of the header.
constexpr size_t HEADER_FLAGS = 9;
constexpr size_t HEADER_PAGE_SIZE = 12;
constexpr size_t HEADER_REGION_HEADER_PAGES = 16;
constexpr size_t HEADER_REGION_MAX_DATA_PAGES = 20;
constexpr size_t HEADER_FULL_REGIONS = 24;
constexpr size_t HEADER_TRAILING_PAGES = 28;
constexpr size_t HEADER_REGION_TRACKER = 32;
constexpr size_t HEADER_SLOT0 = 64;
constexpr size_t HEADER_SLOT1 = 192;

// An absent root writes nothing and relies on the caller's zero-filled slot, where a presence byte
// of 0 already means no root.
void put_root(uint8_t* slot, size_t present_at, size_t block_at, const std::optional<BtreeHeader>& root) {
  if (!root) return;
  slot[present_at] = 1;
  root->to_le_bytes(slot + block_at);
}

std::optional<BtreeHeader> get_root(const uint8_t* slot, size_t present_at, size_t block_at) {
  // Any nonzero presence byte counts as present, although put_root writes only 1.
  if (slot[present_at] == 0) return std::nullopt;
  return BtreeHeader::from_le_bytes(slot + block_at);
}

}  // namespace

// The page number starts at 0, the 16-byte checksum at 8 and the entry count at 24; to_le_bytes
// must keep the same offsets.
BtreeHeader BtreeHeader::from_le_bytes(const uint8_t bytes[BTREE_HEADER_SIZE]) {
  return BtreeHeader{PageNumber::from_le_bytes(bytes), load_u128_le(bytes + 8), load_u64_le(bytes + 24)};
}

void BtreeHeader::to_le_bytes(uint8_t out[BTREE_HEADER_SIZE]) const {
  root.to_le_bytes(out);
  store_u128_le(out + 8, checksum);
  store_u64_le(out + 24, length);
}

std::array<uint8_t, COMMIT_SLOT_SIZE> TransactionHeader::to_bytes() const {
  // While damaged_bytes is set, the other fields are not encoded, so changing them alone has no
  // effect on the file.
  if (damaged_bytes) return *damaged_bytes;
  check_invariant(version == FILE_FORMAT_VERSION2 || version == FILE_FORMAT_VERSION3,
                  "self.version == FILE_FORMAT_VERSION2 || self.version == FILE_FORMAT_VERSION3");
  std::array<uint8_t, COMMIT_SLOT_SIZE> out{};
  out[SLOT_VERSION] = version;
  put_root(out.data(), SLOT_DATA_PRESENT, SLOT_DATA_ROOT, data_root);
  put_root(out.data(), SLOT_SYSTEM_PRESENT, SLOT_SYSTEM_ROOT, system_root);
  put_root(out.data(), SLOT_FREED_PRESENT, SLOT_FREED_ROOT, freed_root);
  store_u64_le(out.data() + SLOT_TRANSACTION_ID, transaction_id);
  // Must come after every other field is stored: a byte changed below offset 112 afterwards would
  // make the slot read back as damaged.
  store_u128_le(out.data() + SLOT_CHECKSUM,
                hash128_with_seed(std::span(out.data(), SLOT_CHECKSUM), 0));
  return out;
}

std::expected<std::pair<TransactionHeader, bool>, DatabaseError> TransactionHeader::from_bytes(
    std::span<const uint8_t> bytes) {
  if (bytes.size() < COMMIT_SLOT_SIZE) {
    return std::unexpected(DatabaseError::from_storage(
        StorageError::corrupted("commit slot is " + std::to_string(bytes.size()) + " bytes long")));
  }
  const uint8_t* slot = bytes.data();
  uint8_t version = slot[SLOT_VERSION];
  // The version is judged before the checksum. An unsupported version is therefore an error that
  // ends parsing, while a bad checksum under version 2 or 3 still yields a header.
  if (version == 1) return std::unexpected(DatabaseError::upgrade_required(version));
  if (version != FILE_FORMAT_VERSION2 && version != FILE_FORMAT_VERSION3) {
    return std::unexpected(DatabaseError::from_storage(StorageError::corrupted(
        "Expected file format version <= 3, found " + std::to_string(version))));
  }
  Checksum expected = hash128_with_seed(std::span(slot, SLOT_CHECKSUM), 0);
  bool corrupted = expected != load_u128_le(slot + SLOT_CHECKSUM);
  TransactionHeader h;
  h.version = version;
  h.data_root = get_root(slot, SLOT_DATA_PRESENT, SLOT_DATA_ROOT);
  h.system_root = get_root(slot, SLOT_SYSTEM_PRESENT, SLOT_SYSTEM_ROOT);
  h.freed_root = get_root(slot, SLOT_FREED_PRESENT, SLOT_FREED_ROOT);
  h.transaction_id = load_u64_le(slot + SLOT_TRANSACTION_ID);
  if (corrupted) {
    h.damaged_bytes.emplace();
    std::copy(slot, slot + COMMIT_SLOT_SIZE, h.damaged_bytes->begin());
  }
  // On a mismatch the fields are still filled in, from unverified bytes; the flag tells the caller
  // so.
  return std::pair{h, corrupted};
}

std::array<uint8_t, DB_HEADER_SIZE> DatabaseHeader::to_bytes(bool include_magic) const {
  std::array<uint8_t, DB_HEADER_SIZE> out{};
  // Without the magic the first nine bytes stay zero, which is what is_creation_header looks for.
  if (include_magic) std::copy(HEADER_MAGIC.begin(), HEADER_MAGIC.end(), out.begin());
  check_invariant(primary_slot <= 1, "primary_slot is 0 or 1");
  // Bit 0 is the primary slot, bit 1 recovery and bit 2 two-phase commit: slot 1 with two-phase
  // commit and no recovery gives 1 | 4 = 5. The check above keeps primary_slot out of the other
  // bits.
  out[HEADER_FLAGS] = uint8_t(primary_slot | (recovery_required ? 2 : 0) | (two_phase_commit ? 4 : 0));
  store_u32_le(out.data() + HEADER_PAGE_SIZE, page_size);
  store_u32_le(out.data() + HEADER_REGION_HEADER_PAGES, region_header_pages);
  store_u32_le(out.data() + HEADER_REGION_MAX_DATA_PAGES, region_max_data_pages);
  store_u32_le(out.data() + HEADER_FULL_REGIONS, full_regions);
  store_u32_le(out.data() + HEADER_TRAILING_PAGES, trailing_partial_region_pages);
  region_tracker.to_le_bytes(out.data() + HEADER_REGION_TRACKER);
  auto slot0 = slots[0].to_bytes();
  auto slot1 = slots[1].to_bytes();
  std::copy(slot0.begin(), slot0.end(), out.begin() + HEADER_SLOT0);
  std::copy(slot1.begin(), slot1.end(), out.begin() + HEADER_SLOT1);
  return out;
}

std::expected<std::pair<DatabaseHeader, HeaderRepairInfo>, DatabaseError> DatabaseHeader::from_bytes(
    std::span<const uint8_t> bytes) {
  if (bytes.size() < DB_HEADER_SIZE) {
    return std::unexpected(DatabaseError::from_storage(StorageError::corrupted(
        "database header is " + std::to_string(bytes.size()) + " bytes long, expected 320")));
  }
  const uint8_t* p = bytes.data();
  DatabaseHeader h;
  uint8_t flags = p[HEADER_FLAGS];
  h.page_size = load_u32_le(p + HEADER_PAGE_SIZE);
  h.region_header_pages = load_u32_le(p + HEADER_REGION_HEADER_PAGES);
  h.region_max_data_pages = load_u32_le(p + HEADER_REGION_MAX_DATA_PAGES);
  h.full_regions = load_u32_le(p + HEADER_FULL_REGIONS);
  h.trailing_partial_region_pages = load_u32_le(p + HEADER_TRAILING_PAGES);
  h.region_tracker = PageNumber::from_le_bytes(p + HEADER_REGION_TRACKER);
  // The size check above keeps both slot ranges inside the input, as the second ends at byte 320.
  auto slot0 = TransactionHeader::from_bytes(bytes.subspan(HEADER_SLOT0, COMMIT_SLOT_SIZE));
  if (!slot0) return std::unexpected(slot0.error());
  auto slot1 = TransactionHeader::from_bytes(bytes.subspan(HEADER_SLOT1, COMMIT_SLOT_SIZE));
  if (!slot1) return std::unexpected(slot1.error());
  h.slots = {slot0->first, slot1->first};
  HeaderRepairInfo info;
  // A wrong magic is reported, not refused, so a creation header without one can still be parsed.
  info.invalid_magic_number = !std::equal(HEADER_MAGIC.begin(), HEADER_MAGIC.begin() + 8, p) ||
                              p[8] != HEADER_MAGIC[8];
  h.primary_slot = flags & 1;
  h.recovery_required = (flags & 2) != 0;
  h.two_phase_commit = (flags & 4) != 0;
  bool corrupted[2] = {slot0->second, slot1->second};
  // Turns slot order into roles: with primary_slot 1, corrupted[1] describes the primary and
  // corrupted[0] the secondary. The roles are those stored in the file, so the record no longer
  // fits once a repair switches slots.
  info.primary_corrupted = corrupted[h.primary_slot];
  info.secondary_corrupted = corrupted[h.primary_slot ^ 1];
  return std::pair{h, info};
}

DatabaseLayout DatabaseHeader::layout() const {
  DatabaseLayout layout;
  layout.full_region_layout = RegionLayout::make(region_max_data_pages, region_header_pages, page_size);
  layout.num_full_regions = full_regions;
  // Zero pages stands for no trailing region; set_layout stores 0 for that same case.
  if (trailing_partial_region_pages > 0) {
    layout.trailing_region =
        RegionLayout::make(trailing_partial_region_pages, region_header_pages, page_size);
  }
  return layout;
}

void DatabaseHeader::set_layout(const DatabaseLayout& layout) {
  // Only the region counts may change here. The geometry fields are not updated, so a layout with
  // another page size or region size must not get through.
  check_invariant(layout.full_region_layout ==
                      RegionLayout{region_max_data_pages, region_header_pages, page_size},
                  "region geometry unchanged");
  if (layout.trailing_region) {
    check_invariant(layout.trailing_region->header_pages == region_header_pages &&
                        layout.trailing_region->page_size == page_size,
                    "trailing region geometry unchanged");
  }
  trailing_partial_region_pages = layout.trailing_region ? layout.trailing_region->num_pages : 0;
  full_regions = layout.num_full_regions;
}

Result<bool> DatabaseHeader::pick_primary_for_repair(const HeaderRepairInfo& info) {
  // Under two-phase commit the stored primary is final: a secondary with a higher transaction id
  // is not considered, and a damaged primary is an error, not a reason to fall back.
  if (two_phase_commit) {
    if (info.primary_corrupted) {
      return std::unexpected(StorageError::corrupted("Primary is corrupted despite 2-phase commit"));
    }
    return true;
  }
  if (info.primary_corrupted) {
    if (info.secondary_corrupted) {
      return std::unexpected(StorageError::corrupted("Both commit slots are corrupted"));
    }
    // Flips 0 to 1 or 1 to 0, in memory only; the file changes when the header is written.
    primary_slot ^= 1;
    return false;
  }
  // Has to precede the comparison below, because the transaction id of a damaged slot is
  // unverified and might look newer.
  if (info.secondary_corrupted) return true;
  // Both slots are intact, so the higher id wins: primary 7 and secondary 8 switches, while equal
  // ids keep the primary.
  if (secondary().transaction_id > primary().transaction_id) {
    primary_slot ^= 1;
    return false;
  }
  return true;
}

bool is_creation_header(std::span<const uint8_t> bytes) {
  if (bytes.size() < DB_HEADER_SIZE) return false;
  if (!std::all_of(bytes.begin(), bytes.begin() + HEADER_MAGIC.size(), [](uint8_t b) { return b == 0; })) {
    return false;
  }
  auto parsed = DatabaseHeader::from_bytes(bytes);
  // A header that cannot be parsed is simply not a creation header, so the error is dropped.
  if (!parsed) return false;
  const auto& [header, info] = *parsed;
  // The whole flags byte must match: two-phase commit set, primary 0, no recovery. Any further bit
  // rejects the header.
  if (bytes[HEADER_FLAGS] != 0x04 || info.primary_corrupted || info.secondary_corrupted) return false;
  for (const TransactionHeader& slot : header.slots) {
    // A single root or a nonzero transaction id in either slot is enough to show that the file is
    // past creation.
    if (slot.data_root || slot.system_root || slot.freed_root || slot.transaction_id != 0) return false;
  }
  return true;
}

}  // namespace vorn::tree_store::page_store
