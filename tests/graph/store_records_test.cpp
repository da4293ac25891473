/*
 * Turns user decisions and checkpoint records into JSON and back, and compares both the text and
 * the refusals word for word. The writers fill a string passed in and can fail; the readers return
 * either the record or an error with a message. Accepted forms and refused ones are checked
 * separately, because the readers take more than the writers produce, such as unknown keys or a
 * time without a fraction.
 */
#include <gtest/gtest.h>

#include <string>

#include "graph/checkpoint_json.h"
#include "graph/user_decision.h"

namespace {

// Both optional fields are set and one path holds quotes, so that escaping is exercised. Each call
// builds a new value, which a test may alter freely.
graph::UserDecision sample_decision() {
  graph::UserDecision d;
  d.id = "decision:cluster:exact_duplicate:c1";
  d.review_id = "cluster:exact_duplicate:c1";
  d.subject_id = "c1";
  d.subject_kind = graph::ReviewFindingKind::ExactDuplicate;
  d.decision = graph::Decision::Delete;
  d.paths_affected = {"/v/a \"copy\".txt", "/v/b.txt"};
  d.canonical_path = "/v/keep.txt";
  d.decided_at = {1709647629, 250000000};
  d.notes = "checked by hand";
  return d;
}

// These are raw strings, so the backslashes before the quotes are part of the JSON. The 250000000
// nanoseconds appear as .250, and the time ends in Z.
const std::string kDecisionJson =
    R"({"id":"decision:cluster:exact_duplicate:c1","review_id":"cluster:exact_duplicate:c1",)"
    R"("subject_id":"c1","subject_kind":"ExactDuplicate","decision":"Delete",)"
    R"("paths_affected":["/v/a \"copy\".txt","/v/b.txt"],"canonical_path":"/v/keep.txt",)"
    R"("decided_at":"2024-03-05T14:07:09.250Z","notes":"checked by hand"})";

TEST(UserDecisionJson, WritesNineKeysInOrderAndReadsBack) {
  std::string out;
  ASSERT_TRUE(graph::write_json(out, sample_decision()).has_value());
  EXPECT_EQ(out, kDecisionJson);
  auto back = graph::read_user_decision(out);
  ASSERT_TRUE(back.has_value()) << back.error().to_string();
  EXPECT_EQ(*back, sample_decision());

  graph::UserDecision bare = sample_decision();
  // An absent optional is written as null, not left out, so the record keeps its nine keys.
  bare.canonical_path.reset();
  bare.notes.reset();
  // Emptied so that text of the first record cannot satisfy the searches below.
  out.clear();
  ASSERT_TRUE(graph::write_json(out, bare).has_value());
  EXPECT_NE(out.find(R"("canonical_path":null,)"), std::string::npos);
  EXPECT_TRUE(out.ends_with(R"("notes":null})"));
}

// The object form may come in another key order, with unknown keys and without the two optional
// fields.
TEST(UserDecisionJson, ReaderAcceptsAndRefuses) {
  const std::string minimal =
      R"({"decided_at":"2024-03-05T14:07:09Z","id":"d","review_id":"r","subject_id":"s",)"
      R"("subject_kind":"BackupArtifact","decision":"Keep","paths_affected":[],"extra":[1]})";
  auto read = graph::read_user_decision(minimal);
  ASSERT_TRUE(read.has_value()) << read.error().to_string();
  EXPECT_FALSE(read->canonical_path.has_value());
  EXPECT_FALSE(read->notes.has_value());
  EXPECT_EQ(read->subject_kind, graph::ReviewFindingKind::BackupArtifact);

  // The array form goes by position, in the order the writer puts its keys, so an absent optional
  // needs an explicit null to hold its place.
  auto array = graph::read_user_decision(
      R"(["d","r","s","MigrationArtifact","Skip",["/p"],null,"2024-03-05T14:07:09Z",null])");
  ASSERT_TRUE(array.has_value()) << array.error().to_string();
  EXPECT_EQ(array->decision, graph::Decision::Skip);

  struct Case {
    std::string text;
    std::string message;
  };
  std::string no_time = minimal;
  // The member is 36 characters long: 13 for the key with its colon, 22 for the quoted time and 1
  // for the comma. The comma has to go too, or the text would no longer be valid JSON.
  no_time.replace(no_time.find(R"("decided_at":"2024-03-05T14:07:09Z",)"), 36, "");
  // The array of 8 lacks only the last element, the notes. A missing notes key is fine in an
  // object, but an array must be complete. The repeated id is reported ahead of the fields that
  // are missing from the same object.
  const Case refused[] = {
      {no_time, "missing field `decided_at`"},
      {R"(["d","r","s","MigrationArtifact","Skip",["/p"],null,"2024-03-05T14:07:09Z"])",
       "invalid length 8, expected struct UserDecision with 9 elements"},
      {R"({"id":"a","id":"b"})", "duplicate field `id`"},
      {R"(["d","r","s","MigrationArtifact","Maybe",[],null,"2024-03-05T14:07:09Z",null])",
       "unknown variant `Maybe`, expected one of `Keep`, `Delete`, `Skip`"},
  };
  for (const Case& c : refused) {
    auto result = graph::read_user_decision(c.text);
    ASSERT_FALSE(result.has_value()) << c.text;
    EXPECT_EQ(result.error().message, c.message) << c.text;
  }
}

TEST(UserDecisionJson, InvalidUtf8PathIsRefusedAndLeavesOutputAlone) {
  graph::UserDecision d = sample_decision();
  // The byte 0xff cannot occur in UTF-8. It sits in a field in the middle of the record, after
  // keys that are already writable.
  d.paths_affected.push_back("/v/\xff");
  std::string out = "prefix";
  EXPECT_FALSE(graph::write_json(out, d).has_value());
  // A failed write must leave no half record behind, so a caller's earlier text in the same string
  // stays usable.
  EXPECT_EQ(out, "prefix");
}

TEST(CheckpointJson, HeaderAndEntryRoundTrip) {
  // The 123000000 nanoseconds become .123. Unlike a decision's time, this one is written with the
  // offset +00:00 in place of Z.
  graph::CheckpointMeta meta{"/Volumes/Data/", {1709647629, 123000000}, 2};
  std::string out;
  ASSERT_TRUE(graph::write_json(out, meta).has_value());
  EXPECT_EQ(out,
            R"({"root":"/Volumes/Data/","created_at":"2024-03-05T14:07:09.123+00:00","file_count":2})");
  auto meta_back = graph::read_checkpoint_meta(out);
  ASSERT_TRUE(meta_back.has_value()) << meta_back.error().to_string();
  EXPECT_EQ(*meta_back, meta);

  // Uses a time before 1970 through negative seconds, and the largest nanosecond part that fits
  // below a full second.
  graph::CheckpointEntry entry{"a/b.txt", -5, 999999999, 42, std::string(64, 'f'), true};
  out.clear();
  ASSERT_TRUE(graph::write_json(out, entry).has_value());
  EXPECT_EQ(out, R"({"relative_path":"a/b.txt","mtime_secs":-5,"mtime_nanos":999999999,"size":42,)"
                 R"("blake3_hash":")" + std::string(64, 'f') + R"(","blake3_is_sampled":true})");
  auto entry_back = graph::read_checkpoint_entry(out);
  ASSERT_TRUE(entry_back.has_value()) << entry_back.error().to_string();
  EXPECT_EQ(*entry_back, entry);
}

TEST(CheckpointJson, ReaderRefusals) {
  struct Case {
    std::string text;
    std::string message;
  };
  // The array case shows that a checkpoint header, unlike a user decision, is accepted only as an
  // object.
  const Case cases[] = {
      {R"({"root":"/r","created_at":"2024-03-05T14:07:09+00:00"})", "missing field `file_count`"},
      {R"({"root":"/r","root":"/s","created_at":"2024-03-05T14:07:09+00:00","file_count":1})",
       "duplicate field `root`"},
      {R"([1,2,3])", "invalid type: sequence, expected struct CheckpointMeta"},
  };
  for (const Case& c : cases) {
    auto result = graph::read_checkpoint_meta(c.text);
    ASSERT_FALSE(result.has_value()) << c.text;
    EXPECT_EQ(result.error().message, c.message);
  }
  // Numbers are neither rounded nor wrapped: 1.5 is refused as a floating point value, and
  // 9223372036854775808 is one more than the largest i64. A null is no substitute for a required
  // string.
  const Case entries[] = {
      {R"("x")", "invalid type: string \"x\", expected struct CheckpointEntry"},
      {R"({"relative_path":"a","mtime_secs":1.5,"mtime_nanos":0,"size":1,"blake3_hash":"h",)"
       R"("blake3_is_sampled":false})",
       "invalid type: floating point `1.5`, expected i64"},
      {R"({"relative_path":"a","mtime_secs":9223372036854775808,"mtime_nanos":0,"size":1,)"
       R"("blake3_hash":"h","blake3_is_sampled":false})",
       "invalid value: integer `9223372036854775808`, expected i64"},
      {R"({"relative_path":"a","mtime_secs":1,"mtime_nanos":0,"size":1,"blake3_hash":null,)"
       R"("blake3_is_sampled":false})",
       "invalid type: null, expected a string"},
  };
  for (const Case& c : entries) {
    auto result = graph::read_checkpoint_entry(c.text);
    ASSERT_FALSE(result.has_value()) << c.text;
    EXPECT_EQ(result.error().message, c.message);
  }
  // Unknown keys are ignored.
  EXPECT_TRUE(graph::read_checkpoint_meta(
                  R"({"root":"/r","created_at":"2024-03-05T14:07:09Z","file_count":0,"v":2})")
                  .has_value());
}

}  // namespace
