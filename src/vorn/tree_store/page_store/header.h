// The super-header at the start of the database file and its two commit
// slots, with BtreeHeader, the stored reference to the root of a non-empty
// B-tree. Plain values; the page manager keeps the live header under its
// state lock.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <utility>

#include "vorn/error.h"
#include "vorn/tree_store/page_store/base.h"
#include "vorn/tree_store/page_store/layout.h"

namespace vorn::tree_store::page_store {

inline constexpr uint64_t DB_HEADER_SIZE = 320;
inline constexpr uint64_t COMMIT_SLOT_SIZE = 128;
inline constexpr uint8_t FILE_FORMAT_VERSION2 = 2;
inline constexpr uint8_t FILE_FORMAT_VERSION3 = 3;
inline constexpr std::array<uint8_t, 9> HEADER_MAGIC = {'v', 'o', 'r', 'n', 0x1A,
                                                        0x0A, 0xA9, 0x0D, 0x0A};
inline constexpr size_t BTREE_HEADER_SIZE = 32;

// Root page, root checksum and entry count of a non-empty B-tree.
struct BtreeHeader {
  PageNumber root;
  Checksum checksum = 0;
  uint64_t length = 0;

  static BtreeHeader from_le_bytes(const uint8_t bytes[BTREE_HEADER_SIZE]);
  void to_le_bytes(uint8_t out[BTREE_HEADER_SIZE]) const;

  friend bool operator==(const BtreeHeader&, const BtreeHeader&) = default;
};

// One commit slot: one committed state of the database.
struct TransactionHeader {
  uint8_t version = FILE_FORMAT_VERSION2;
  std::optional<BtreeHeader> data_root;
  std::optional<BtreeHeader> system_root;
  std::optional<BtreeHeader> freed_root;
  uint64_t transaction_id = 0;
  // The bytes of a slot read with a checksum that did not match. Such a slot
  // is written back exactly as it was read, never signed anew, so that its
  // damage stays visible; assigning a new state to the slot drops them.
  std::optional<std::array<uint8_t, COMMIT_SLOT_SIZE>> damaged_bytes;

  std::array<uint8_t, COMMIT_SLOT_SIZE> to_bytes() const;
  // The header and whether its stored checksum did not match (the header
  // then keeps the stored bytes in damaged_bytes).
  static std::expected<std::pair<TransactionHeader, bool>, DatabaseError> from_bytes(
      std::span<const uint8_t> bytes);

  friend bool operator==(const TransactionHeader&, const TransactionHeader&) = default;
};

struct HeaderRepairInfo {
  bool invalid_magic_number = false;
  bool primary_corrupted = false;
  bool secondary_corrupted = false;
};

// The super-header in memory.
struct DatabaseHeader {
  std::array<TransactionHeader, 2> slots;
  uint8_t primary_slot = 0;
  uint32_t page_size = 0;
  uint32_t region_header_pages = 0;
  uint32_t region_max_data_pages = 0;
  uint32_t full_regions = 0;
  uint32_t trailing_partial_region_pages = 0;
  PageNumber region_tracker;
  bool recovery_required = false;
  bool two_phase_commit = false;

  TransactionHeader& primary() { return slots[primary_slot]; }
  const TransactionHeader& primary() const { return slots[primary_slot]; }
  TransactionHeader& secondary() { return slots[primary_slot ^ 1]; }
  const TransactionHeader& secondary() const { return slots[primary_slot ^ 1]; }

  std::array<uint8_t, DB_HEADER_SIZE> to_bytes(bool include_magic) const;
  // Takes at least DB_HEADER_SIZE bytes; fewer are reported as corruption.
  static std::expected<std::pair<DatabaseHeader, HeaderRepairInfo>, DatabaseError> from_bytes(
      std::span<const uint8_t> bytes);

  DatabaseLayout layout() const;
  void set_layout(const DatabaseLayout& layout);

  // Chooses the slot to trust after an unclean end: true when the primary
  // was kept, false when it was switched.
  Result<bool> pick_primary_for_repair(const HeaderRepairInfo& info);

  friend bool operator==(const DatabaseHeader&, const DatabaseHeader&) = default;
};

// The header a creation writes before anything else, alone and flushed
// (the magic goes in last, once the file is laid out): no magic, primary
// 0, two-phase commit, no roots and transaction id 0 in both intact slots.
// A file that begins with it holds nothing yet.
bool is_creation_header(std::span<const uint8_t> bytes);

}  // namespace vorn::tree_store::page_store
