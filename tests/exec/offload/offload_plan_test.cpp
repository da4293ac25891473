/*
 * Checks how an offload plan is built, checksummed and turned to and from JSON, and how the
 * journal of its entries is kept on disk. Sources become entries with a destination and a size;
 * the checksum is computed over those entries, and each entry carries a status that both the plan
 * and the journal write in the same form. The builder cases use real files in a temporary folder,
 * while the JSON cases fill plans by hand so that ids and times are fixed and the text can be
 * compared exactly. Refusals are checked by their message or kind as well as by the missing value.
 */
#include <filesystem>

#include <gtest/gtest.h>

#include "exec/exec_fixture.h"
#include "exec/offload/offload_journal.h"
#include "exec/offload/offload_plan.h"
#include "kit/blake3.h"

namespace {

namespace off = exec::offload;
using exec_test::exists;
using exec_test::read_file;
using exec_test::write_file;
using off::OffloadErrorKind;
using off::StatusKind;

// `inbox` begins with the letters of `in` but is another folder, so a plain text prefix test would
// misplace its file. It is not below `relative_to`, so only its file name goes under the root:
// `/dest/c.bin`, whereas `in/a/b.bin` keeps `a/`.
TEST(OffloadPlan, BuildsDestinationsBelowTheRootByWholeComponents) {
  vd_test::TempDir d;
  write_file(d / "in/a/b.bin", "b");
  write_file(d / "inbox/c.bin", "c");
  auto plan = off::build_offload_plan("t0", "t2", "/dest", {{d / "in/a/b.bin", 10}, {d / "inbox/c.bin", 0}},
                                      d / "in");
  ASSERT_TRUE(plan.has_value()) << plan.error().display();
  EXPECT_EQ(plan->files[0].dest_path, "/dest/a/b.bin");
  EXPECT_EQ(plan->files[1].dest_path, "/dest/c.bin");
  // A given size is taken as it stands, even zero: `c.bin` holds one byte on disk, yet the total
  // is 10 + 0 = 10.
  EXPECT_EQ(plan->files[1].size_bytes, 0u);
  EXPECT_EQ(plan->total_bytes, 10u);
  EXPECT_EQ(plan->checksum, plan->checksum_now());
  EXPECT_EQ(plan->files[0].status.kind, StatusKind::Planned);

  // Without a size the allocated size is planned: whole 512-byte blocks.
  auto sized = off::build_offload_plan("t0", "t2", "/dest", {{d / "in/a/b.bin", std::nullopt}}, std::nullopt);
  ASSERT_TRUE(sized.has_value());
  EXPECT_EQ(sized->files[0].size_bytes % 512, 0u);

  struct Bad {
    std::vector<off::OffloadSource> sources;
    std::optional<std::string> relative_to;
    std::string display;
  };
  // One missing source refuses the whole plan, though the other exists. In the last case the path
  // starts with `in` by its components, but what remains is `../inbox/c.bin`, which would climb
  // out of `/dest`.
  const std::vector<Bad> bad = {
      {{}, std::nullopt, "config error: offload plan: no source files"},
      {{{d / "in/a/b.bin", 1}, {d / "nope", 1}}, std::nullopt, "source missing: " + d / "nope"},
      {{{d / "in/../inbox/c.bin", 1}}, d / "in", "config error: destination of " + d / "in/../inbox/c.bin" +
                                                      " would leave the destination root"},
  };
  for (const auto& b : bad) {
    auto refused = off::build_offload_plan("t0", "t2", "/dest", b.sources, b.relative_to);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().display(), b.display);
  }
}

TEST(OffloadPlan, ChecksumCoversPathsSizesAndOrderOnly) {
  std::vector<off::OffloadEntry> files = {off::OffloadEntry::make("/a", "/d/a", 1),
                                          off::OffloadEntry::make("/b", "/d/b", 2)};
  const std::string base = off::OffloadPlan::compute_checksum(files);
  EXPECT_EQ(base.size(), 64u);
  auto same = files;
  // The id, status and digest may change without making the plan's checksum stale, so progress can
  // be recorded on the entries.
  same[0].entry_id = "other";
  same[0].status = off::OffloadStatus::failed("x");
  same[0].dest_blake3 = "ff";
  EXPECT_EQ(off::OffloadPlan::compute_checksum(same), base);
  auto renamed = files;
  renamed[1].dest_path = "/d/c";
  auto resized = files;
  resized[1].size_bytes = 3;
  // The same two entries swapped: the total is unchanged, so only their order can make the
  // checksum differ.
  auto reordered = std::vector<off::OffloadEntry>{files[1], files[0]};
  for (const auto& changed : {renamed, resized, reordered}) EXPECT_NE(off::OffloadPlan::compute_checksum(changed), base);
  EXPECT_EQ(off::OffloadPlan::compute_checksum({}), kit::blake3_hex(""));
}

TEST(OffloadPlan, JsonRoundTripsAndRefusesBadStatuses) {
  auto plan = off::build_offload_plan("t0", "t2", "/d", {{"/", 5}}, std::nullopt);
  ASSERT_FALSE(plan.has_value());  // the root has no file name to place
  off::OffloadPlan p;
  p.plan_id = "p";
  p.created_at = kit::Timestamp{1700000000, 0};
  p.source_tier_id = "t0";
  p.dest_tier_id = "t2";
  p.files = {off::OffloadEntry::make("/s/a", "/d/a", 7)};
  p.files[0].status = off::OffloadStatus::failed("permission denied: nope");
  p.total_bytes = 7;
  // Taken after `files` is filled, since it is computed from the entries.
  p.checksum = p.checksum_now();
  const std::string text = off::plan_to_json(p).value();
  // A failure is written as an object holding its reason; the expected text also pins the
  // two-space indentation.
  EXPECT_NE(text.find("\"status\": {\n        \"Failed\": \"permission denied: nope\"\n      }"), std::string::npos)
      << text;
  auto back = off::plan_from_json(text);
  ASSERT_TRUE(back.has_value()) << back.error();
  EXPECT_EQ(back->files[0].status, p.files[0].status);
  // Comparing the whole text again covers the fields not checked one by one.
  EXPECT_EQ(off::plan_to_json(*back).value(), text);

  // Wraps one status in a journal entry with only its required fields, so a refusal can only come
  // from the status.
  auto status_of = [](const std::string& status_json) {
    const std::string doc = R"({"entry_id":"e","plan_id":"p","source_path":"/a","dest_path":"/b","status":)" +
                            status_json + "}";
    return off::journal_from_json("[" + doc + "]");
  };
  // A status without a reason reads both as a bare name and as an object with null, but `Failed`
  // as a bare name is refused because its reason would be lost.
  EXPECT_EQ(status_of(R"({"Copied": null})").value()[0].status.kind, StatusKind::Copied);
  EXPECT_EQ(status_of(R"("RolledBack")").value()[0].status.kind, StatusKind::RolledBack);
  EXPECT_FALSE(status_of(R"("Failed")").has_value());
  auto unknown = status_of(R"("Lost")");
  ASSERT_FALSE(unknown.has_value());
  EXPECT_NE(unknown.error().find("`Planned`, `Simulated`, `Copied`, `Verified`, `Evicted`, `Failed`, `RolledBack`"),
            std::string::npos)
      << unknown.error();

  auto missing = off::journal_from_json(R"([{"entry_id":"e","source_path":"/a","dest_path":"/b","status":"Copied"}])");
  ASSERT_FALSE(missing.has_value());
  EXPECT_NE(missing.error().find("missing field `plan_id`"), std::string::npos);
  // Other required fields are absent too, yet the repeated one is what gets reported.
  auto twice = off::plan_from_json(R"({"plan_id":"a","plan_id":"b"})");
  ASSERT_FALSE(twice.has_value());
  EXPECT_NE(twice.error().find("duplicate field `plan_id`"), std::string::npos);
}

// The plan's text keeps the bytes earlier versions wrote; its folder is
// written after the checksum when known (a path, refused when not UTF-8)
// and left out when not, and a plan without one, or with null, reads as
// having none.
TEST(OffloadPlan, HeaderKeepsItsBytesAndItsFolderIsOptional) {
  off::OffloadPlan p;
  p.plan_id = "p-1";
  // 1735787045 seconds is 03:04:05 UTC on 2 January 2025, and the 500000000 nanoseconds appear as
  // `.500`.
  p.created_at = kit::Timestamp{1735787045, 500000000};
  // The quote must come out escaped, while the two-byte character in the next value stays as raw
  // UTF-8.
  p.source_tier_id = "hot\"";
  p.dest_tier_id = "cold\xc3\xa9";
  p.total_bytes = 7;
  // Not a real digest, and the text still parses below: reading a plan does not compare its
  // checksum with its files.
  p.checksum = "c";
  const std::string without_root =
      "{\n"
      "  \"plan_id\": \"p-1\",\n"
      "  \"schema_version\": \"1.0.0\",\n"
      "  \"created_at\": \"2025-01-02T03:04:05.500Z\",\n"
      "  \"source_tier_id\": \"hot\\\"\",\n"
      "  \"dest_tier_id\": \"cold\xc3\xa9\",\n"
      "  \"files\": [],\n"
      "  \"total_bytes\": 7,\n"
      "  \"checksum\": \"c\"\n"
      "}";
  EXPECT_EQ(off::plan_to_json(p).value(), without_root);
  EXPECT_EQ(off::plan_from_json(without_root).value().dest_root, "");
  p.dest_root = "/dst \xe2\x82\xac";
  const std::string with_root = off::plan_to_json(p).value();
  // Dropping the last two characters removes the newline and closing brace, so the folder can be
  // appended as the final field.
  EXPECT_EQ(with_root, without_root.substr(0, without_root.size() - 2) + ",\n  \"dest_root\": \"/dst \xe2\x82\xac\"\n}");
  EXPECT_EQ(off::plan_from_json(with_root).value().dest_root, p.dest_root);
  std::string null_root = with_root;
  // Replaces the value together with its quotes, leaving a bare null.
  null_root.replace(null_root.find("\"/dst"), std::string("\"/dst \xe2\x82\xac\"").size(), "null");
  EXPECT_EQ(off::plan_from_json(null_root).value().dest_root, "");
  p.dest_root = "/bad\xff";
  EXPECT_EQ(off::plan_to_json(p).error(), "path contains invalid UTF-8 characters");
}

TEST(OffloadJournal, WritesWholeAndNeverIntoAMissingFolder) {
  vd_test::TempDir d;
  auto r = off::OffloadJournalEntry::from_entry("p", off::OffloadEntry::make("/a", "/b", 1));
  r.status = off::OffloadStatus::failed("permission denied: x");
  r.completed_at = kit::Timestamp{1700000000, 500000000};
  ASSERT_TRUE(off::write_journal(d / "j.json", {r}).has_value());
  auto back = off::read_journal(d / "j.json");
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ((*back)[0].status, r.status);
  EXPECT_EQ((*back)[0].completed_at, r.completed_at);
  // A time that was never set reads back as absent, not as zero.
  EXPECT_FALSE((*back)[0].started_at.has_value());
  // The journal is the only name in the folder, so writing left no temporary file beside it.
  EXPECT_EQ(exec_test::names_in(d.path()), std::vector<std::string>{"j.json"});

  auto refused = off::write_journal(d / "no/such/j.json", {r});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, OffloadErrorKind::Io);
  // Looks at the topmost missing folder, so a partly created path would be noticed too.
  EXPECT_FALSE(exists(d / "no"));
}

}  // namespace
#include "exec/exec_fixture.h"
#include "exec/offload/offload_journal.h"
#include "exec/offload/offload_plan.h"
#include "kit/blake3.h"
