#include "census/census_delta.h"

#include <cstdint>
#include <limits>

#include <gtest/gtest.h>

namespace census::delta {
namespace {

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
constexpr std::int64_t kMinI = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kMaxI = std::numeric_limits<std::int64_t>::max();

TEST(CensusDeltaTest, WrappingDifferenceAtTheExtremes) {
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

TEST(CensusDeltaTest, TotalsReadOnlyNonNegativeIntegers) {
  using nlohmann::json;
  const struct {
    json document;
    Totals totals;
  } cases[] = {
      {json::object(), {}},
      {json::array({1, 2}), {}},
      {json("text"), {}},
      {json::parse(R"({"total_files":3.0,"total_bytes":-1,"total_allocated_bytes":"9","sparse_bytes":null})"), {}},
      {json::parse(R"({"total_files":18446744073709551615,"total_bytes":2,"total_allocated_bytes":3,"sparse_bytes":4})"),
       {kMax, 2, 3, 4}},
      {json::parse(R"({"census":{"total_files":5},"total_files":99})"), {5, 0, 0, 0}},
      {json::parse(R"({"census":7,"total_files":99})"), {}},
  };
  for (const auto& c : cases) {
    const Totals t = totals_from_value(c.document);
    EXPECT_EQ(t.total_files, c.totals.total_files) << c.document;
    EXPECT_EQ(t.total_bytes, c.totals.total_bytes) << c.document;
    EXPECT_EQ(t.total_allocated_bytes, c.totals.total_allocated_bytes) << c.document;
    EXPECT_EQ(t.sparse_bytes, c.totals.sparse_bytes) << c.document;
  }
}

TEST(CensusDeltaTest, DocumentsAreReadStrictlyWithTheLastOfARepeatedKey) {
  auto read = census::delta::read_document(R"({"census": {"total_files": 1, "total_files": 7}})");
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(census::delta::totals_from_value(*read).total_files, 7u);
  for (std::string_view bad : {"{not json", "{\"total_files\": 1} []", "[\"\xff\"]"}) {
    auto refused = census::delta::read_document(bad);
    ASSERT_FALSE(refused) << bad;
    EXPECT_NE(refused.error().find(" at line 1 column "), std::string::npos) << refused.error();
  }
}

TEST(CensusDeltaTest, NotesNameTheMovements) {
  using nlohmann::json;
  const json census = json::parse(
      R"({"total_files":10,"total_bytes":100,"total_allocated_bytes":4096,"sparse_bytes":0})");
  const json packet = {{"schema_version", "kvr/census/v1"}, {"census", census}};
  const json shrunk = json::parse(
      R"({"total_files":7,"total_bytes":70,"total_allocated_bytes":1024,"sparse_bytes":5})");
  const struct {
    json before, after;
    std::vector<std::string> notes;
  } cases[] = {
      {packet, census, {"no material total deltas"}},
      {census, shrunk, {"allocated bytes decreased (reclaim or delete)", "sparse footprint changed"}},
      {json::object(), json{{"total_files", 5}}, {"file count increased"}},
      {shrunk, census, {"file count increased", "sparse footprint changed"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(compute_census_delta(c.before, c.after, "a", "b").notes, c.notes) << c.before << c.after;
  }
}

TEST(CensusDeltaTest, DocumentKeysAndSignedDeltas) {
  using nlohmann::json;
  const json before = json::parse(R"({"total_files":10,"total_bytes":100,"total_allocated_bytes":4096})");
  const json after = json::parse(R"({"total_files":7,"total_bytes":130,"total_allocated_bytes":0})");
  const CensusDelta delta = compute_census_delta(before, after, "before.json", "after.json");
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
