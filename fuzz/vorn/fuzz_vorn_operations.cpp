// Writes on one table of a fresh database: ascending runs of keys (the way
// sorted batches are written: above the last key or into the gaps between
// stored keys, some of them replacing stored values), a key at a time or
// handed over as one run (insert_run, sometimes out of order), single keys
// anywhere, shortened values and first-entry pops, each transaction
// committed or aborted.
// Every answer is checked against std::map, and after every transaction a
// full walk and the database check must agree with it: any difference
// aborts.
//
// Input: one byte per operation, then its arguments (see run below).
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "vorn/crash_backend.h"
#include "vorn/db.h"
#include "vorn/db_checker.h"
#include "vorn/fuzz_input.h"

using namespace vorn;

namespace {

using Model = std::map<std::string, std::string>;

void check(bool ok) {
  if (!ok) std::abort();
}

std::string key_of(uint32_t n) {
  char buf[16];
  snprintf(buf, sizeof buf, "k%06u", n % 1000000);
  return buf;
}

// Lengths from empty to past a page, short ones most often.
std::string value_of(fuzz::FuzzInput& in, uint32_t n) {
  uint8_t choice = in.byte();
  size_t length = choice < 160 ? choice % 40 : choice < 240 ? 40 + (choice - 160) * 12 : 1000 + (choice - 240) * 300;
  return std::string(length, char('a' + n % 26));
}

void insert(Table& table, Model& model, const std::string& key, const std::string& value) {
  auto old = table.insert(key, as_bytes(value));
  check(old.has_value());
  auto it = model.find(key);
  check(old->has_value() == (it != model.end()));
  if (*old) check(as_text((*old)->value()) == it->second);
  model[key] = value;
}

// A run handed over at once: no old values come back, the later of equal
// keys wins.
void insert_run(Table& table, Model& model, const std::vector<std::pair<std::string, std::string>>& run) {
  std::vector<KeyValue> pairs;
  for (const auto& [key, value] : run) {
    pairs.push_back({as_bytes(key), as_bytes(value)});
    model[key] = value;
  }
  check(table.insert_run(pairs).has_value());
}

void check_table(const Database& db, const Model& model) {
  auto rx = db.begin_read();
  check(rx.has_value());
  auto table = rx->open_table("t");
  if (!table) {
    check(model.empty());
    return;
  }
  check(table->len().value() == model.size());
  auto range = table->iter();
  check(range.has_value());
  for (const auto& [key, value] : model) {
    auto item = range->next();
    check(item && *item);
    check(as_text((*item)->first.value()) == key && as_text((*item)->second.value()) == value);
  }
  check(!range->next());
  check(testing::check_database(db).ok());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::FuzzInput in{{data, size}};
  Builder builder = Database::builder();
  builder.read_cache_bytes = 1 << 20;
  builder.write_cache_bytes = 1 << 20;
  builder.region_size = uint64_t(1) << 18;
  auto db = Database::open_storage(test::crash_backend(std::make_shared<test::CrashDisk>()), true, builder);
  check(db.has_value());
  Model committed;
  for (int transactions = 0; !in.data.empty() && transactions < 24; ++transactions) {
    Model model = committed;
    auto tx = db->begin_write();
    check(tx.has_value());
    bool commit = true;
    {
      auto table = tx->open_table("t");
      check(table.has_value());
      for (int ops = 0; !in.data.empty() && ops < 32; ++ops) {
        const uint8_t op = in.byte();
        if (op == 0xFF) {  // ends the transaction, aborted when the next byte is odd
          commit = in.byte() % 2 == 0;
          break;
        }
        switch (op % 5) {
          case 0:
          case 1: {  // an ascending run: start, step, length, repeats, a key at a time or as one run
            uint32_t n = in.u16() * 8;
            const uint32_t step = 1 + in.byte() % 9;
            const uint8_t shape = in.byte();
            const uint32_t length = 1 + shape % 120;
            const bool as_run = op % 5 == 1;
            const uint8_t repeats = in.byte();
            std::vector<std::pair<std::string, std::string>> run;
            for (uint32_t i = 0; i < length; ++i, n += step) {
              run.emplace_back(key_of(n), value_of(in, n));
              if (repeats & (1u << (i % 8))) run.emplace_back(key_of(n), value_of(in, n + 1));
            }
            // Now and then a run out of order: two of its pairs swapped.
            if (as_run && shape >= 240 && run.size() > 2) std::swap(run[1], run[run.size() - 1]);
            if (as_run) {
              insert_run(*table, model, run);
            } else {
              for (const auto& [key, value] : run) insert(*table, model, key, value);
            }
            break;
          }
          case 2: {
            const uint32_t n = in.u16() * 8 + in.byte() % 8;
            insert(*table, model, key_of(n), value_of(in, n));
            break;
          }
          case 3: {
            auto removed = table->pop_first();
            check(removed.has_value());
            check(removed->has_value() == !model.empty());
            if (*removed) {
              check(as_text((*removed)->first.value()) == model.begin()->first);
              model.erase(model.begin());
            }
            break;
          }
          default: {  // looks up the stored key at or after a point and shortens its value
            auto at = model.lower_bound(key_of(in.u16() * 8));
            if (at == model.end()) break;
            const std::string key = at->first;
            auto got = table->get(key);
            check(got && *got && as_text((**got).value()) == at->second);
            insert(*table, model, key, std::string(in.byte() % 7, 'r'));
            break;
          }
        }
      }
    }
    if (commit) {
      check(tx->commit().has_value());
      committed = std::move(model);
    } else {
      check(tx->abort().has_value());
    }
    check_table(*db, committed);
  }
  return 0;
}
