#include "packs/records_json.h"

#include <span>
#include <string_view>
#include <type_traits>

#include "kit/json_fields.h"
#include "kit/json_write.h"

namespace packs {

namespace {

using kit::json::OneOf;
using router::RoutePlan;
using router::RouteProposal;
using router::RouteSkip;
using watch::QueuedClassification;
using watch::WatchQueue;
using watch::WatchSkip;

// Each record's members in the order they are written, run by the writer
// and the reader (kit/json_fields.h).
struct Codec : kit::json::FieldCodec<Codec> {
  static constexpr std::string_view name(std::type_identity<RouteProposal>) { return "RouteProposal"; }
  template <typename F, OneOf<RouteProposal> R>
  static void fields(F& f, R& p) {
    f.path("source", p.source);
    f.path("destination", p.destination);
    f.required("classification", p.classification);
    f.required("confidence", p.confidence);
    f.required("reason", p.reason);
  }

  // A protected path passed over, by the router and by the watcher alike.
  static constexpr std::string_view name(std::type_identity<RouteSkip>) { return "RouteSkip"; }
  static constexpr std::string_view name(std::type_identity<WatchSkip>) { return "WatchSkip"; }
  template <typename F, OneOf<RouteSkip, WatchSkip> R>
  static void fields(F& f, R& s) {
    f.path("path", s.path);
    f.required("reason", s.reason);
  }

  static constexpr std::string_view name(std::type_identity<RoutePlan>) { return "RoutePlan"; }
  template <typename F, OneOf<RoutePlan> R>
  static void fields(F& f, R& p) {
    f.required("proposals", p.proposals);
    f.required("skipped", p.skipped);
  }

  static constexpr std::string_view name(std::type_identity<QueuedClassification>) { return "QueuedClassification"; }
  template <typename F, OneOf<QueuedClassification> R>
  static void fields(F& f, R& q) {
    f.path("path", q.path);
    f.required("event_kind", q.event_kind);
    f.required("enqueued_at", q.enqueued_at);
  }

  static constexpr std::string_view name(std::type_identity<WatchQueue>) { return "WatchQueue"; }
  template <typename F, OneOf<WatchQueue> R>
  static void fields(F& f, R& q) {
    f.required("queued", q.queued);
    f.required("skipped", q.skipped);
    f.required("skipped_dropped", q.skipped_dropped);
  }

  static std::span<const std::string_view> names(graph::Classification) { return graph::kClassificationNames; }
};

template <typename T>
std::expected<std::string, std::string> pretty(const T& record) {
  kit::json::Writer w(kit::json::Style::Pretty);
  kit::json::write_value<Codec>(w, record);
  auto text = w.take();
  if (!text) return std::unexpected(text.error().message);
  return std::move(*text);
}

}  // namespace

std::expected<std::string, std::string> route_plan_to_json(const RoutePlan& plan) { return pretty(plan); }

std::expected<RoutePlan, std::string> route_plan_from_json(std::string_view text) {
  auto root = kit::json::parse(text);
  if (!root) return std::unexpected(root.error().to_string());
  RoutePlan plan;
  if (auto s = kit::json::read_value<Codec>(*root, plan); !s) return std::unexpected(s.error().to_string());
  return plan;
}

std::expected<std::string, std::string> watch_queue_to_json(const WatchQueue& queue) { return pretty(queue); }

}  // namespace packs
