// The engine's stored records: table definitions (with their type names),
// page lists, the keys of the system tables and persistent savepoint
// records. Whatever decodes is checked against the engine's own types and,
// where the engine writes the record itself, encoded again.
#include <cstdlib>

#include "vorn/fuzz_input.h"
#include "vorn/tree_store/page_store/savepoint.h"
#include "vorn/tree_store/table_tree_base.h"

using namespace vorn;
using namespace vorn::tree_store;

// The first byte modulo 6 picks the record kind, so 7 selects page lists, and everything after it
// is the record.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::FuzzInput in{{data, size}};
  uint8_t kind = in.byte() % 6;
  Bytes body = in.rest();
  switch (kind) {
    case 0:
      if (auto definition = InternalTableDefinition::from_bytes(body)) {
        // The two encodings are compared with each other and not with the body, so the input need
        // not be in the form the engine writes.
        auto again = InternalTableDefinition::from_bytes(definition->to_bytes());
        if (!again || again->to_bytes() != definition->to_bytes()) std::abort();
        (void)definition->check_match(TableType::Normal, "t", kStrType, kBytesType.as_value());
        (void)definition->check_match(TableType::Multimap, "t", kTransactionIdWithPaginationType, kPageListType);
      }
      break;
    case 1:
      if (auto pages = read_page_list(body)) {
        // The buffer is sized from the page count before write_page_list fills it.
        ByteVec value(page_list_bytes(pages->size()));
        write_page_list(value, *pages);
        auto again = read_page_list(value);
        if (!again || *again != *pages) std::abort();
      }
      break;
    case 2:
      if (auto key = TransactionIdWithPagination::from_bytes(body)) {
        // Stricter than the definitions above: a decoded key must give back exactly the input
        // bytes. The comparison below runs even when decoding failed, on the body and its first
        // half.
        if (key->to_bytes() != ByteVec(body.begin(), body.end())) std::abort();
      }
      (void)kTransactionIdWithPaginationType.compare(body, body.first(body.size() / 2));
      break;
    case 3:
      if (auto key = AllocatorStateKey::from_bytes(body)) (void)key->to_bytes();
      (void)kAllocatorStateKeyType.compare(body, body.last(body.size() / 2));
      break;
    case 4:
      if (auto savepoint = page_store::SerializedSavepoint::to_savepoint(body, nullptr)) {
        // Outside version 3 the size is 124 plus the state count times the first state's length,
        // so three states of 100 bytes need 424. This relies on states of equal length, and the
        // empty check guards the access to the first.
        size_t expected = savepoint->version == 3 ? 50 : 124 + savepoint->opaque_states.size() *
                                                                   (savepoint->opaque_states.empty() ? 0 : savepoint->opaque_states[0].size());
        if (expected != body.size()) std::abort();
      }
      break;
    default:
      if (auto name = TypeName::from_bytes(body)) {
        // A type name must also reproduce its input exactly.
        if (name->to_bytes() != ByteVec(body.begin(), body.end())) std::abort();
      }
      (void)str_from_bytes(body);
      break;
  }
  return 0;
}
