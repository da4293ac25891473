// The tier's hold of an offload cut short: what its journal records of each
// copy, by what it is, against what lies at the copy's name.
#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "exec/exec_fixture.h"
#include "exec/hold_judge.h"
#include "exec/journal_store.h"
#include "exec/offload/offload_journal.h"
#include "kit/hold_mark.h"
#include "kit/own_files.h"
#include "kit/unique_fd.h"

namespace {

namespace ex = exec::executor;
namespace off = exec::offload;
using exec_test::write_file;

// An offload-copy killed before it recorded its copies Copied leaves a mark
// naming none of them (the run joined it with no file) and a journal whose
// records name each copy by what it is (device, inode, size, modification
// time) and its content, recorded before the copy took its name: the
// journal's word holds each copy that is still that very file at its name,
// a later name's link of its first name's copy included, from the moment it
// is placed, as it holds a copy recorded Copied or Verified. A file of the
// operator's at a copy's name, a copy written to since, one a rollback let
// go of (its content forgotten) or put back, and one the journal never
// recorded are the operator's. A line forged into the state log makes the
// journal doubted, holding nothing.
TEST(OffloadHold, ACopyCutShortHoldsEveryCopyItPlacedByWhatItIs) {
  vd_test::TempDir dir;
  exec_test::SealingSink sink(dir / "key.json");
  const std::string tier = dir / "tier";
  std::filesystem::create_directories(tier);
  const std::string journal = dir / "j.json";
  ex::JournalBinding binding;
  binding.plan_id = "p-offload";
  binding.kind = ex::RunKind::Offload;
  binding.root = tier;
  struct Copy {
    std::string name;
    off::StatusKind status = off::StatusKind::Planned;
    bool recorded = true;  // recorded by what it is, with its content
    std::function<void(const std::string& dest, off::OffloadJournalEntry& r)> since = {};
    bool held = false;
  };
  const std::vector<Copy> copies = {
      {"placed.bin", off::StatusKind::Planned, true, {}, true},
      {"copied.bin", off::StatusKind::Copied, true, {}, true},
      {"verified.bin", off::StatusKind::Verified, true, {}, true},
      {"linked.bin", off::StatusKind::Planned, true,
       [&](const std::string& dest, off::OffloadJournalEntry& r) {
         // A later name: the first name's copy, recorded, then linked.
         std::filesystem::remove(dest);
         ASSERT_EQ(::link((tier + "/placed.bin").c_str(), dest.c_str()), 0);
         struct stat st {};
         ASSERT_EQ(::stat(dest.c_str(), &st), 0);
         off::record_copy(r, st);
         r.dest_blake3 = exec_test::b3("copy of placed.bin");
       },
       true},
      {"replaced.bin", off::StatusKind::Planned, true,
       [](const std::string& dest, off::OffloadJournalEntry&) {
         std::filesystem::remove(dest);
         write_file(dest, "the operator's, made anew at its name");
       }},
      {"edited.bin", off::StatusKind::Planned, true,
       [](const std::string& dest, off::OffloadJournalEntry&) {
         std::ofstream(dest, std::ios::app) << ", edited";
       }},
      {"let-go.bin", off::StatusKind::Planned, true,
       [](const std::string&, off::OffloadJournalEntry& r) { r.dest_blake3.reset(); }},
      {"rolled-back.bin", off::StatusKind::RolledBack, true},
      {"unrecorded.bin", off::StatusKind::Planned, false},
  };
  binding.actions = copies.size();
  auto created = off::OffloadJournal::create(journal, binding, sink.signer());
  ASSERT_TRUE(created.has_value()) << created.error();
  std::optional<off::OffloadJournal> store;
  store.emplace(std::move(*created));
  std::vector<std::size_t> changed;
  for (const Copy& c : copies) {
    const std::string dest = tier + "/" + c.name;
    write_file(dest, "copy of " + c.name);
    off::OffloadJournalEntry r;
    r.entry_id = "e-" + c.name;
    r.plan_id = binding.plan_id;
    r.source_path = dir / ("local/" + c.name);
    r.dest_path = dest;
    r.status = {c.status, {}};
    if (c.recorded) {
      struct stat st {};
      ASSERT_EQ(::stat(dest.c_str(), &st), 0);
      off::record_copy(r, st);
      r.dest_blake3 = exec_test::b3("copy of " + c.name);
    }
    if (c.since) c.since(dest, r);
    changed.push_back(store->entries().size());
    store->entries().push_back(r);
  }
  // One line, as the run recorded its batch before the kill.
  ASSERT_TRUE(store->record(changed).has_value());
  store.reset();
  const kit::UniqueFd fd(::open(tier.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // The run joined the tier's mark before its first copy, naming none.
  kit::HoldRun joined;
  joined.kind = kit::HoldKind::Offload;
  joined.plan_id = binding.plan_id;
  joined.journal = journal;
  ASSERT_TRUE(kit::hold_folder(fd.get(), tier, joined));
  const auto held = [&] {
    std::vector<std::string> names;
    for (const Copy& c : copies) {
      if (kit::is_own_file(tier + "/" + c.name, {})) names.push_back(c.name);
    }
    return names;
  };
  std::vector<std::string> expected;
  for (const Copy& c : copies) {
    if (c.held) expected.push_back(c.name);
  }
  EXPECT_EQ(held(), expected);

  const std::string state = ex::state_path_for(journal);
  const std::string log = exec_test::read_file(state);
  std::ofstream(state, std::ios::app) << "forged {\"entries\": []}\n";
  EXPECT_EQ(held(), std::vector<std::string>{});
  write_file(state, log);
  EXPECT_EQ(held(), expected);
}

}  // namespace
