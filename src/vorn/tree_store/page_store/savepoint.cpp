/*
 * Manages who gives a savepoint's registration back to the transaction tracker, and decodes a
 * persistent savepoint from its stored record. The destructor and move assignment release the
 * registration, and a move hands that duty to the target. to_savepoint reads the fields in order
 * through Reader, which turns a short or malformed field into a corruption error, and attaches the
 * tracker once the whole record has been accepted.
 */
#include "vorn/tree_store/page_store/savepoint.h"

#include <string>
#include <utility>

namespace vorn::tree_store::page_store {

const ValueType kSerializedSavepointType{std::nullopt, "vorn::SerializedSavepoint"};

Savepoint::~Savepoint() {
  if (releases_on_drop && tracker) tracker->deallocate_savepoint(id, transaction_id);
}

Savepoint::Savepoint(Savepoint&& other) noexcept { *this = std::move(other); }

Savepoint& Savepoint::operator=(Savepoint&& other) noexcept {
  // Without this test a self-move would release the registration the object still needs. The
  // release below must come before the fields are overwritten, since it uses the old id and
  // tracker.
  if (this == &other) return *this;
  if (releases_on_drop && tracker) tracker->deallocate_savepoint(id, transaction_id);
  first_root = other.first_root;
  second_root = other.second_root;
  third_root = other.third_root;
  opaque_states = std::move(other.opaque_states);
  tracker = std::move(other.tracker);
  id = other.id;
  transaction_id = other.transaction_id;
  // Clearing the source's flag leaves one object responsible, so the registration is not released
  // twice.
  releases_on_drop = std::exchange(other.releases_on_drop, false);
  version = other.version;
  return *this;
}

namespace {

constexpr uint32_t MAX_EMPTY_STATES = 1 << 16;

StorageError damaged(const std::string& what) {
  return StorageError::corrupted("damaged persistent savepoint: " + what);
}

// Reads the record front to back; every read is checked against its end.
struct Reader {
  Bytes record;
  size_t pos = 0;

  // The subtraction cannot wrap: pos starts at 1 in a non-empty record and moves only over bytes
  // already checked.
  bool has(uint64_t n) const { return n <= record.size() - pos; }

  Result<uint64_t> u64() {
    if (!has(8)) return std::unexpected(damaged("record too short"));
    uint64_t v = load_u64_le(record.data() + pos);
    pos += 8;
    return v;
  }
  Result<uint32_t> u32() {
    if (!has(4)) return std::unexpected(damaged("record too short"));
    uint32_t v = load_u32_le(record.data() + pos);
    pos += 4;
    return v;
  }
  // A presence byte and the 32 root bytes that always follow it.
  Result<std::optional<BtreeHeader>> root() {
    if (!has(1 + BTREE_HEADER_SIZE)) return std::unexpected(damaged("record too short"));
    uint8_t present = record[pos];
    if (present > 1) return std::unexpected(damaged("root presence byte " + std::to_string(present)));
    std::optional<BtreeHeader> out;
    if (present == 1) out = BtreeHeader::from_le_bytes(record.data() + pos + 1);
    // An absent root takes the same 33 bytes as a present one, so later fields do not shift.
    pos += 1 + BTREE_HEADER_SIZE;
    return out;
  }
};

}  // namespace

Result<Savepoint> SerializedSavepoint::to_savepoint(Bytes record, std::shared_ptr<TransactionTracker> tracker) {
  if (record.empty()) return std::unexpected(damaged("empty record"));
  Savepoint out;
  out.version = record[0];
  if (out.version != FILE_FORMAT_VERSION2 && out.version != FILE_FORMAT_VERSION3) {
    return std::unexpected(damaged("unknown version " + std::to_string(out.version)));
  }
  Reader in{record, 1};
  auto id = in.u64();
  if (!id) return std::unexpected(id.error());
  auto transaction = in.u64();
  if (!transaction) return std::unexpected(transaction.error());
  auto first = in.root();
  if (!first) return std::unexpected(first.error());
  out.id = *id;
  out.transaction_id = *transaction;
  out.first_root = *first;
  if (out.version == FILE_FORMAT_VERSION2) {
    auto second = in.root();
    if (!second) return std::unexpected(second.error());
    auto third = in.root();
    if (!third) return std::unexpected(third.error());
    auto count = in.u32();
    if (!count) return std::unexpected(count.error());
    auto length = in.u32();
    if (!length) return std::unexpected(length.error());
    // Two 32-bit factors cannot overflow 64 bits. This one check covers the reads in the loop
    // below, and it runs before reserve so that an inflated count is refused first.
    if (!in.has(uint64_t(*count) * *length)) return std::unexpected(damaged("record too short for its states"));
    // Empty states take no room, so their count is not bounded by the
    // record's length; a count no sound file holds is refused.
    if (*length == 0 && *count > MAX_EMPTY_STATES) {
      return std::unexpected(damaged("state count " + std::to_string(*count) + " out of range"));
    }
    out.second_root = *second;
    out.third_root = *third;
    out.opaque_states.reserve(*count);
    for (uint32_t i = 0; i < *count; ++i) {
      out.opaque_states.emplace_back(record.begin() + in.pos, record.begin() + in.pos + *length);
      in.pos += *length;
    }
  }
  // The record must end exactly here: 50 bytes for version 3, and 124 plus the states for version
  // 2, so 3 states of 16 bytes make 172.
  if (in.pos != record.size()) {
    return std::unexpected(damaged(std::to_string(record.size() - in.pos) + " bytes after the last field"));
  }
  // Set last on purpose: on the error returns above, the half-filled savepoint has no tracker, so
  // its destructor releases nothing.
  out.tracker = std::move(tracker);
  return out;
}

}  // namespace vorn::tree_store::page_store
