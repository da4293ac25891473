// Two scratch folders standing for the local tier and the destination tier,
// files with known content in the first, and shortcuts to run the offload
// phases through their workflow functions.
#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "exec/exec_fixture.h"
#include "exec/hold_judge.h"
#include "exec/offload/offload_journal.h"
#include "exec/receipts/keys.h"
#include "flow/offload.h"
#include "kit/time.h"

namespace offload_test {

namespace off = exec::offload;
using exec_test::exists;
using exec_test::read_file;
using exec_test::write_file;

class Tiers {
 public:
  // `remote_base`: the folder holding the destination tier (by default
  // inside the scratch folder, on the same file system); `local_base` the
  // same for the local tier.
  explicit Tiers(std::optional<std::string> remote_base = std::nullopt,
                 std::optional<std::string> local_base = std::nullopt) {
    remote_ = remote_base ? *remote_base + "/remote" : dir_ / "remote";
    local_ = local_base ? *local_base + "/local" : dir_ / "local";
    files_ = {{src("a.bin"), "alpha contents"}, {src("sub/b.txt"), "beta"}, {src("sub/deep/c"), std::string(70000, 'c')}};
    for (const auto& [path, content] : files_) write_file(path, content);
    // The phases seal their journal with this machine's receipt key.
    const std::string key = dir_ / "signing_key.json";
    EXPECT_TRUE(exec::receipts::generate_key_file(key, kit::format_rfc3339(kit::now_utc())).has_value());
    if (const char* before = ::getenv("VD_SIGNING_KEY_FILE")) key_before_ = before;
    ::setenv("VD_SIGNING_KEY_FILE", key.c_str(), 1);
    // A tier's mark is judged as the program judges it (its sealed journal).
    exec::install_hold_judge();
  }
  ~Tiers() {
    if (key_before_) {
      ::setenv("VD_SIGNING_KEY_FILE", key_before_->c_str(), 1);
    } else {
      ::unsetenv("VD_SIGNING_KEY_FILE");
    }
  }
  Tiers(const Tiers&) = delete;
  Tiers& operator=(const Tiers&) = delete;

  std::string src(const std::string& rel) const { return local_ + "/" + rel; }
  std::string dst(const std::string& rel) const { return remote_ + "/" + rel; }
  std::string operator/(const std::string& rel) const { return dir_ / rel; }
  const std::map<std::string, std::string>& files() const { return files_; }
  std::string journal() const { return dir_ / "run/offload_journal.json"; }
  std::string plan_path() const { return dir_ / "run/plan.json"; }

  // offload-plan over every file, relative to the local folder.
  off::OffloadPlan make_plan() const {
    flow::OffloadPlanRequest request;
    request.output = plan_path();
    request.dest_root = remote_;
    request.relative_to = local_;
    std::string list;
    for (const auto& [path, content] : files_) list += path + ",";
    request.sources = list;
    auto plan = flow::run_offload_plan(request);
    EXPECT_TRUE(plan.has_value()) << plan.error();
    return plan.value_or(off::OffloadPlan{});
  }

  std::expected<flow::OffloadCopyReport, std::string> copy(std::optional<std::string> ack = std::nullopt) const {
    auto plan = read_plan();
    flow::OffloadCopyRequest request{plan_path(), journal(), "ana",
                             ack.value_or(off::required_copy_acknowledgement(plan).value_or("")), std::nullopt};
    return flow::run_offload_copy(request);
  }

  std::expected<flow::OffloadVerifyReport, std::string> verify() const { return flow::run_offload_verify({journal(), plan_path()}); }

  std::expected<flow::OffloadEvictReport, std::string> evict(std::uint64_t count, std::optional<std::string> ack = std::nullopt) const {
    auto plan = read_plan();
    flow::OffloadEvictRequest request{plan_path(), journal(), "ana",
                              ack.value_or(off::required_evict_acknowledgement(plan).value_or("")), count,
                              std::nullopt};
    return flow::run_offload_evict(request);
  }

  off::OffloadPlan read_plan() const {
    auto plan = off::plan_from_json(read_file(plan_path()));
    EXPECT_TRUE(plan.has_value()) << plan.error();
    return plan.value_or(off::OffloadPlan{});
  }

  void write_plan(const off::OffloadPlan& plan) const { write_file(plan_path(), off::plan_to_json(plan).value()); }

  std::vector<off::OffloadJournalEntry> records() const {
    auto r = off::read_journal(journal());
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().display());
    return r.value_or(std::vector<off::OffloadJournalEntry>{});
  }

  // What an eviction killed after it removed the sources of the records at
  // `indices` (in plan order) leaves: those records say it was about to
  // evict them (evict_started_at, recorded through the journal's store as
  // evict records it, under this machine's key), still verified, and their
  // sources are gone. A source gone without it is one another run moved
  // away, which offload-rollback leaves where it is.
  void evict_cut_short(const std::vector<std::size_t>& indices) const {
    auto signer = exec::receipts::ReceiptSigner::load(exec::receipts::KeyConfig{dir_ / "signing_key.json"});
    ASSERT_TRUE(signer.has_value());
    auto store = off::OffloadJournal::open(journal(), &*signer);
    ASSERT_TRUE(store.has_value()) << store.error().display();
    for (const std::size_t i : indices) store->entries().at(i).evict_started_at = kit::now_utc();
    ASSERT_TRUE(store->record(indices).has_value());
    ASSERT_TRUE(store->fold().has_value());
    for (const std::size_t i : indices) std::filesystem::remove(store->entries().at(i).source_path);
  }

  // Every source still holds its content.
  ::testing::AssertionResult sources_intact() const {
    for (const auto& [path, content] : files_) {
      if (!exists(path) || read_file(path) != content) return ::testing::AssertionFailure() << "changed: " << path;
    }
    return ::testing::AssertionSuccess();
  }

 private:
  vd_test::TempDir dir_;
  std::optional<std::string> key_before_;
  std::string remote_;
  std::string local_;
  std::map<std::string, std::string> files_;
};

}  // namespace offload_test
