// The order the report lists file nodes in: by path, component by
// component ("/a/b" before "/a-b"), then by id as bytes, then by the order
// the nodes were read (the store's key order). Nodes may arrive in any
// order, chunk by chunk: a record keeps the key of its node, and a bounded
// list keeps only the first few by that order.
//
// Thread rules: plain values; a list is used by one thread at a time.
#pragma once

#include <algorithm>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace report {

struct NodeOrderKey {
  std::string path;
  std::string id;
  std::uint64_t arrival = 0;
  bool plain = false;  // kit::is_plain_path(path), asked once

  NodeOrderKey() = default;
  NodeOrderKey(std::string_view path, std::string_view id, std::uint64_t arrival);
};

std::strong_ordering compare_node_order(const NodeOrderKey& a, const NodeOrderKey& b);

// The `limit` records that come first in node order among those offered;
// each record has a `key` member (a NodeOrderKey).
template <typename Record>
class FirstInNodeOrder {
 public:
  explicit FirstInNodeOrder(std::size_t limit) : limit_(limit) {}

  // Whether a record with this key could be kept: false once `limit`
  // records come before it (so callers can skip building it).
  bool could_keep(const NodeOrderKey& key) const {
    return limit_ > 0 && (!bound_ || compare_node_order(key, *bound_) < 0);
  }

  void offer(Record record) {
    if (!could_keep(record.key)) return;
    kept_.push_back(std::move(record));
    if (kept_.size() >= 2 * limit_ + 16) trim();
  }

  // The kept records in node order, at most `limit`.
  std::vector<Record> take() && {
    trim();
    std::sort(kept_.begin(), kept_.end(), before);
    return std::move(kept_);
  }

 private:
  static bool before(const Record& a, const Record& b) { return compare_node_order(a.key, b.key) < 0; }

  void trim() {
    if (kept_.size() <= limit_) return;
    std::nth_element(kept_.begin(), kept_.begin() + static_cast<std::ptrdiff_t>(limit_ - 1), kept_.end(), before);
    kept_.resize(limit_);
    // The last kept now: every record from here on must come before it.
    bound_ = std::max_element(kept_.begin(), kept_.end(), before)->key;
  }

  std::size_t limit_;
  std::vector<Record> kept_;
  std::optional<NodeOrderKey> bound_;
};

}  // namespace report
