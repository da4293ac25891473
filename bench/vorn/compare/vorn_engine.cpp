// This engine behind the comparison's interface: the graph store's open
// settings (every durable commit saves the allocator state), or with
// `plain` the engine's defaults.
#include <map>
#include <optional>

#include "engine.h"
#include "vorn/db.h"

namespace compare {
namespace {

// Unwraps an engine result, or ends in fail with the step's name and the engine's error text. The
// dereference relies on fail not returning, because reading the value of an expected that holds an
// error is undefined.
template <class T, class E>
T checked(std::expected<T, E> result, const char* what) {
  if (!result) fail(std::string(what) + ": " + result.error().text());
  return std::move(*result);
}

// Results without a value pick this overload as the more specialised one; there is nothing to move
// out.
template <class E>
void checked(std::expected<void, E> result, const char* what) {
  if (!result) fail(std::string(what) + ": " + result.error().text());
}

vorn::CommitDurability durability_of(Sync sync) {
  switch (sync) {
    case Sync::None: return vorn::CommitDurability::NoSync;
    case Sync::Barrier: return vorn::CommitDurability::BarrierSync;
    case Sync::Full: break;
  }
  // Reached by Sync::Full and by a value outside the enumerators, so an unexpected setting gets
  // the full sync.
  return vorn::CommitDurability::FullSync;
}

class VornWriter : public Writer {
 public:
  VornWriter(vorn::WriteTransaction tx, Sync sync) : tx_(std::move(tx)) {
    tx_.set_durability(durability_of(sync));
  }

  void put(std::string_view table, std::string_view key, std::string_view value) override {
    checked(open(table).insert(key, vorn::as_bytes(value)), "insert");
  }
  // A missing key returns false and leaves out as it was, which is why chunked_inserts clears its
  // string itself.
  bool get(std::string_view table, std::string_view key, std::string& out) override {
    auto found = checked(open(table).get(key), "get");
    if (!found) return false;
    out.assign(vorn::as_text(found->value()));
    return true;
  }
  bool pop_first(std::string_view table) override {
    // The popped pair is looked at where the engine made it, not moved out.
    auto popped = open(table).pop_first();
    // Two layers: an error in the outer expected fails, while an empty optional inside returns
    // false, which ends pop_all's loop.
    if (!popped) fail("pop_first: " + popped.error().text());
    return popped->has_value();
  }
  void commit() override {
    // The cached handles came from tx_, so they are dropped before it commits.
    tables_.clear();
    checked(tx_.commit(), "commit");
  }

 private:
  // Opens each table once per transaction. In workload 1 a chunk of 5,000 records makes 15,000
  // calls here but only two opens. The reference stays valid while other tables are added, since
  // map nodes do not move, until commit clears the map.
  vorn::Table& open(std::string_view name) {
    auto found = tables_.find(name);
    if (found != tables_.end()) return found->second;
    return tables_.emplace(std::string(name), checked(tx_.open_table(name), "open_table"))
        .first->second;
  }

  vorn::WriteTransaction tx_;
  // Declared after tx_ so that it is destroyed first when a writer is dropped without a commit.
  std::map<std::string, vorn::Table, std::less<>> tables_;
};

class VornReader : public Reader {
 public:
  explicit VornReader(vorn::ReadTransaction tx) : tx_(std::move(tx)) {}

  bool get(std::string_view table, std::string_view key, std::string& out) override {
    auto found = checked(open(table).get(key), "get");
    if (!found) return false;
    out.assign(vorn::as_text(found->value()));
    return true;
  }
  // Adds to value_bytes without resetting it, so the caller sets the starting value.
  uint64_t scan(std::string_view table, uint64_t& value_bytes) override {
    auto range = checked(open(table).iter(), "iter");
    uint64_t count = 0;
    // An empty optional ends the scan; an entry can still hold an error, checked before it is
    // read.
    while (auto entry = range.next()) {
      if (!*entry) fail("scan: " + entry->error().text());
      value_bytes += (*entry)->second.value().size();
      ++count;
    }
    return count;
  }

 private:
  // Fills the map without a lock, so a reader belongs to one thread; random_gets begins its own.
  const vorn::ReadOnlyTable& open(std::string_view name) {
    auto found = tables_.find(name);
    if (found != tables_.end()) return found->second;
    return tables_.emplace(std::string(name), checked(tx_.open_table(name), "open_table"))
        .first->second;
  }

  vorn::ReadTransaction tx_;
  std::map<std::string, vorn::ReadOnlyTable, std::less<>> tables_;
};

class VornEngine : public Engine {
 public:
  explicit VornEngine(vorn::Database db) : db_(std::move(db)) {}
  std::unique_ptr<Writer> begin_write(Sync sync) override {
    return std::make_unique<VornWriter>(checked(db_.begin_write(), "begin_write"), sync);
  }
  std::unique_ptr<Reader> begin_read() override {
    return std::make_unique<VornReader>(checked(db_.begin_read(), "begin_read"));
  }

 private:
  vorn::Database db_;
};

// Appends to the whole name instead of replacing an extension: compare_vorn becomes
// compare_vorn.vorn.
std::filesystem::path file_of(const std::filesystem::path& base) { return base.string() + ".vorn"; }

std::unique_ptr<Engine> open_vorn(const std::filesystem::path& base, bool plain) {
  vorn::Builder builder = vorn::Database::builder();
  builder.save_allocator_state_at_commit = !plain;
  return std::make_unique<VornEngine>(checked(vorn::Database::create_with(file_of(base), builder), "open"));
}

}  // namespace

EngineKind vorn_engine(bool plain) {
  // Neither open lambda captures, so both convert to one function pointer type and ?: can choose
  // between them; capturing plain would break that.
  return EngineKind{
      plain ? "vorn-plain" : "vorn",
      plain ? [](const std::filesystem::path& base) { return open_vorn(base, true); }
            : [](const std::filesystem::path& base) { return open_vorn(base, false); },
      [](const std::filesystem::path& base) { return size_of(file_of(base)); },
      [](const std::filesystem::path& base) { std::filesystem::remove(file_of(base)); },
  };
}

}  // namespace compare
