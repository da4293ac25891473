// The exact texts of a route plan and a watch queue, and how a route plan
// reads back.
#include "packs/records_json.h"

#include <gtest/gtest.h>

#include "kit/time.h"

namespace {

using graph::Classification;

packs::router::RoutePlan sample_route() {
  packs::router::RoutePlan plan;
  plan.proposals.push_back({"/in/a \"b\".pdf", "/out/Reference/a \"b\".pdf", Classification::ReferenceExport, 0.78,
                            "reference extension .pdf"});
  plan.proposals.push_back({"/in/x", "/out/Needs Review/x", Classification::Unknown, 0.35, "no rule"});
  plan.skipped.push_back({"/in/proj", "sacred_path"});
  return plan;
}

constexpr std::string_view kRouteText = R"json({
  "proposals": [
    {
      "source": "/in/a \"b\".pdf",
      "destination": "/out/Reference/a \"b\".pdf",
      "classification": "ReferenceExport",
      "confidence": 0.78,
      "reason": "reference extension .pdf"
    },
    {
      "source": "/in/x",
      "destination": "/out/Needs Review/x",
      "classification": "Unknown",
      "confidence": 0.35,
      "reason": "no rule"
    }
  ],
  "skipped": [
    {
      "path": "/in/proj",
      "reason": "sacred_path"
    }
  ]
})json";

constexpr std::string_view kEmptyRouteText = R"json({
  "proposals": [],
  "skipped": []
})json";

constexpr std::string_view kWatchText = R"json({
  "queued": [
    {
      "path": "/w/new.pdf",
      "event_kind": "Create(File)",
      "enqueued_at": "2026-01-02T03:04:05.500Z"
    }
  ],
  "skipped": [
    {
      "path": "/w/.git/index",
      "reason": "sacred_path"
    }
  ],
  "skipped_dropped": 7
})json";

TEST(RecordsJson, RoutePlanText) {
  auto text = packs::route_plan_to_json(sample_route());
  ASSERT_TRUE(text) << text.error();
  EXPECT_EQ(*text, kRouteText);
  EXPECT_EQ(packs::route_plan_to_json({}).value(), kEmptyRouteText);
}

TEST(RecordsJson, WatchQueueText) {
  packs::watch::WatchQueue queue;
  queue.queued.push_back({"/w/new.pdf", "Create(File)", kit::parse_rfc3339("2026-01-02T03:04:05.5Z").value()});
  queue.skipped.push_back({"/w/.git/index", "sacred_path"});
  queue.skipped_dropped = 7;
  auto text = packs::watch_queue_to_json(queue);
  ASSERT_TRUE(text) << text.error();
  EXPECT_EQ(*text, kWatchText);
}

// A path that is not UTF-8 is refused rather than written altered; other
// texts are written with the replacement character.
TEST(RecordsJson, PathsMustBeUtf8) {
  auto plan = sample_route();
  plan.skipped[0].path = "/in/\xff";
  EXPECT_FALSE(packs::route_plan_to_json(plan));
  packs::watch::WatchQueue queue;
  queue.queued.push_back({"/w/\xfe", "Create(File)", {}});
  EXPECT_FALSE(packs::watch_queue_to_json(queue));
  plan = sample_route();
  plan.proposals[0].reason = "bad \xff";
  auto text = packs::route_plan_to_json(plan);
  ASSERT_TRUE(text);
  EXPECT_NE(text->find("bad \xEF\xBF\xBD"), std::string::npos);
}

TEST(RecordsJson, RoutePlanReadsBack) {
  const auto plan = sample_route();
  auto back = packs::route_plan_from_json(packs::route_plan_to_json(plan).value());
  ASSERT_TRUE(back) << back.error();
  ASSERT_EQ(back->proposals.size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(back->proposals[i].source, plan.proposals[i].source);
    EXPECT_EQ(back->proposals[i].destination, plan.proposals[i].destination);
    EXPECT_EQ(back->proposals[i].classification, plan.proposals[i].classification);
    EXPECT_EQ(back->proposals[i].confidence, plan.proposals[i].confidence);
    EXPECT_EQ(back->proposals[i].reason, plan.proposals[i].reason);
  }
  ASSERT_EQ(back->skipped.size(), 1u);
  EXPECT_EQ(back->skipped[0].path, "/in/proj");
  EXPECT_EQ(back->skipped[0].reason, "sacred_path");
}

// Each damaged plan is refused with a message naming what is wrong and
// where.
TEST(RecordsJson, DamagedRoutePlansAreRefused) {
  const std::pair<const char*, const char*> cases[] = {
      {R"({"proposals":[{"source":"/a"}],"skipped":[]})", "missing field `destination`"},
      {R"({"skipped":[]})", "missing field `proposals`"},
      {R"({"proposals":[],"skipped":[{"path":"/p"}]})", "missing field `reason`"},
      {R"({"proposals":[{"source":"/a","destination":"/b","classification":"Bogus","confidence":1,"reason":""}],"skipped":[]})",
       "Bogus"},
      {R"({"proposals":[{"source":"/a","destination":"/b","classification":"Unknown","confidence":"x","reason":""}],"skipped":[]})",
       "invalid type: string \"x\", expected f64 at line 1 column 91"},
      {R"({"proposals":{},"skipped":[]})", "invalid type: map, expected a sequence"},
      {R"([1,2)", ""},
  };
  for (const auto& [text, needle] : cases) {
    auto read = packs::route_plan_from_json(text);
    ASSERT_FALSE(read) << text;
    EXPECT_NE(read.error().find(needle), std::string::npos) << text << " -> " << read.error();
  }
}

}  // namespace
