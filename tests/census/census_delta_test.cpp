/*
 * Checks how census totals are read from JSON, how two sets of them are subtracted, and which
 * notes and JSON document come out of the differences. Most tests are tables that hold an input
 * beside its expected result, with the input named in the failure message. The table of read
 * errors compares whole messages, so their wording and reported columns are fixed by it. Totals
 * are written as plain aggregates in the order files, bytes, allocated bytes, sparse bytes.
 */
#include "census/census_delta.h"

#include <cstdint>
#include <expected>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace census::delta {
namespace {

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
constexpr std::int64_t kMinI = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kMaxI = std::numeric_limits<std::int64_t>::max();

TEST(CensusDeltaTest, WrappingDifferenceAtTheExtremes) {
  // The delta is after minus before modulo 2^64, read as a signed number. From 0 to kMax gives -1,
  // because kMax lies one step below 0 once the count wraps. A distance of exactly 2^63 gives
  // kMinI in both directions, since it has no positive signed form.
  const struct {
    std::uint64_t before, after;
    std::int64_t delta;
  } cases[] = {
      {10, 7, -3},
      {7, 9, 2},
      {5, 5, 0},
      {0, kMax, -1},
      {kMax, 0, 1},
      {0, std::uint64_t{1} << 63, kMinI},
      {std::uint64_t{1} << 63, 0, kMinI},
      {0, kMaxI, kMaxI},
      {1, std::uint64_t{1} << 63, kMaxI},
      {kMax, kMax - 1, -1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(wrapping_delta(c.before, c.after), c.delta) << c.before << " -> " << c.after;
  }
}

// The four totals in order, or the error.
std::string shown(const std::expected<Totals, std::string>& read) {
  // Success and failure both become one string, so a table row needs a single expected column for
  // either outcome.
  if (!read) return read.error();
  return std::to_string(read->total_files) + " " + std::to_string(read->total_bytes) + " " +
         std::to_string(read->total_allocated_bytes) + " " + std::to_string(read->sparse_bytes);
}

// The members come without braces, so a test can place them at the top level, inside "census" or
// next to other members.
constexpr const char* kFour = R"("total_files": 1, "total_bytes": 2, "total_allocated_bytes": 3, "sparse_bytes": 4)";

// The totals are read from "census" when the document has it, else from the
// document; each of the four must be there as a u64, and what is missing or
// wrong is named with its place.
TEST(CensusDeltaTest, EveryTotalIsRequiredAsAnUnsignedInteger) {
  const std::string four = kFour;
  // For a wrong number, string or null, the column is that of the value's last character: 3.0
  // fills columns 17 to 19 and is reported at 19. A missing field is reported at the closing brace
  // of the object that was searched, so column 29 is the end of the inner census object. An array
  // as the whole document is reported at column 0.
  const struct {
    std::string text;
    std::string read;  // the four totals, or the error
  } cases[] = {
      {"{" + four + "}", "1 2 3 4"},
      {R"({"census": {)" + four + R"(}, "total_files": 99, "other": [1, {"x": null}]})", "1 2 3 4"},
      {R"({"total_files": 18446744073709551615, "total_bytes": 0, "total_allocated_bytes": 0, "sparse_bytes": 0})",
       "18446744073709551615 0 0 0"},
      {"{}", "missing field `total_files` at line 1 column 2"},
      {R"({"total_files": 1, "total_bytes": 2, "total_allocated_bytes": 3})",
       "missing field `sparse_bytes` at line 1 column 64"},
      // The census member is where the totals are, even when the document
      // around it has them.
      {R"({"census": {"total_files": 5}, )" + four + "}",
       "missing field `total_bytes` at line 1 column 29"},
      {R"({"census": 7, )" + four + "}", "invalid type: integer `7`, expected struct Totals at line 1 column 12"},
      {"[1, 2, 3, 4]", "invalid type: sequence, expected struct Totals at line 1 column 0"},
      {R"("text")", "invalid type: string \"text\", expected struct Totals at line 1 column 6"},
      {R"({"total_files": 3.0, "total_bytes": 2, "total_allocated_bytes": 3, "sparse_bytes": 4})",
       "invalid type: floating point `3.0`, expected u64 at line 1 column 19"},
      {R"({"total_files": 1, "total_bytes": -1, "total_allocated_bytes": 3, "sparse_bytes": 4})",
       "invalid value: integer `-1`, expected u64 at line 1 column 36"},
      {R"({"total_files": 1, "total_bytes": 2, "total_allocated_bytes": "9", "sparse_bytes": 4})",
       "invalid type: string \"9\", expected u64 at line 1 column 65"},
      {R"({"total_files": 1, "total_bytes": 2, "total_allocated_bytes": 3, "sparse_bytes": null})",
       "invalid type: null, expected u64 at line 1 column 85"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(shown(read_totals(c.text)), c.read) << c.text;
  }
}

TEST(CensusDeltaTest, DocumentsAreReadStrictlyWithTheLastOfARepeatedKey) {
  auto read = read_totals(std::string(R"({"census": {"total_files": 1, )") + kFour + "}}");
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(*read, (Totals{1, 2, 3, 4}));
  // The two values differ here, 1 and then 7, which shows that the later one wins.
  read = read_totals(std::string("{") + kFour + R"(, "total_files": 7})");
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(read->total_files, 7u);
  // A syntax error, a second value after a complete document, and a string holding a byte that is
  // not valid UTF-8.
  for (std::string_view bad : {"{not json", "{\"total_files\": 1} []", "[\"\xff\"]"}) {
    auto refused = read_totals(bad);
    ASSERT_FALSE(refused) << bad;
    // Only the presence of a position is required here; the rest of the message may vary.
    EXPECT_NE(refused.error().find(" at line 1 column "), std::string::npos) << refused.error();
  }
}

TEST(CensusDeltaTest, NotesNameTheMovements) {
  // From census to shrunk, files fall by 3, bytes by 30 and allocated bytes by 3072, while sparse
  // bytes rise by 5.
  const Totals census{10, 100, 4096, 0};
  const Totals shrunk{7, 70, 1024, 5};
  // A packet and the bare census it embeds read alike.
  auto packet = read_totals(
      R"({"schema_version": "kvr/census/v1", "census": {"total_files": 10, "total_bytes": 100,
          "total_allocated_bytes": 4096, "sparse_bytes": 0, "dir_count": 3}})");
  ASSERT_TRUE(packet) << packet.error();
  // Falling file and byte counts get no note, nor do growing allocated bytes in the last row.
  // Sparse bytes are noted in both directions, 0 to 5 and 5 to 0.
  const struct {
    Totals before, after;
    std::vector<std::string> notes;
  } cases[] = {
      {*packet, census, {"no material total deltas"}},
      {census, shrunk, {"allocated bytes decreased (reclaim or delete)", "sparse footprint changed"}},
      {Totals{}, Totals{5, 0, 0, 0}, {"file count increased"}},
      {shrunk, census, {"file count increased", "sparse footprint changed"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(compute_census_delta(c.before, c.after, "a", "b").notes, c.notes)
        << c.before.total_files << " -> " << c.after.total_files;
  }
}

TEST(CensusDeltaTest, DocumentKeysAndSignedDeltas) {
  // The expected deltas are 7 - 10 = -3, 130 - 100 = 30 and 0 - 4096 = -4096. The labels appear in
  // the document as given.
  const CensusDelta delta = compute_census_delta({10, 100, 4096, 0}, {7, 130, 0, 0}, "before.json", "after.json");
  EXPECT_EQ(to_pretty_json(delta),
            "{\n"
            "  \"schema_version\": \"kvr/census-delta/v1\",\n"
            "  \"before_label\": \"before.json\",\n"
            "  \"after_label\": \"after.json\",\n"
            "  \"total_files_delta\": -3,\n"
            "  \"total_bytes_delta\": 30,\n"
            "  \"total_allocated_delta\": -4096,\n"
            "  \"sparse_bytes_delta\": 0,\n"
            "  \"notes\": [\n"
            "    \"allocated bytes decreased (reclaim or delete)\"\n"
            "  ],\n"
            "  \"before_totals\": {\n"
            "    \"total_files\": 10,\n"
            "    \"total_bytes\": 100,\n"
            "    \"total_allocated_bytes\": 4096,\n"
            "    \"sparse_bytes\": 0\n"
            "  },\n"
            "  \"after_totals\": {\n"
            "    \"total_files\": 7,\n"
            "    \"total_bytes\": 130,\n"
            "    \"total_allocated_bytes\": 0,\n"
            "    \"sparse_bytes\": 0\n"
            "  }\n"
            "}");
}

}  // namespace
}  // namespace census::delta
