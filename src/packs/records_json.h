// The JSON texts of the packs' own records: the route plan an operator
// reviews before it is executed, and the queue a watch pass reports. Each
// record's members are listed once (records_json.cpp) and that list drives
// both writing and reading.
//
// Thread rules: plain functions without shared state.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "packs/router.h"
#include "packs/watch.h"

namespace packs {

// Pretty JSON with two-space indentation; fails on a path that is not UTF-8.
std::expected<std::string, std::string> route_plan_to_json(const router::RoutePlan& plan);
// Every key required, unknown keys ignored.
std::expected<router::RoutePlan, std::string> route_plan_from_json(std::string_view text);

// Pretty JSON: "queued", "skipped", "skipped_dropped"; fails on a path that
// is not UTF-8.
std::expected<std::string, std::string> watch_queue_to_json(const watch::WatchQueue& queue);

}  // namespace packs
