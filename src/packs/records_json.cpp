#include "packs/records_json.h"

#include "kit/json_fields.h"
#include "kit/json_write.h"

namespace packs {

namespace {

using kit::json::OneOf;
using kit::json::Status;
using kit::json::Value;
using router::RoutePlan;
using router::RouteProposal;
using router::RouteSkip;
using watch::QueuedClassification;
using watch::WatchQueue;
using watch::WatchSkip;

// ---- the field lists ----
//
// Each record's members in the order they are written, run by the writer
// and the reader (kit/json_fields.h). kRecordName names the record in
// reading errors ("struct {name}").

template <typename T>
constexpr std::string_view kRecordName = {};

template <>
constexpr std::string_view kRecordName<RouteProposal> = "RouteProposal";
template <typename F, OneOf<RouteProposal> R>
void fields(F& f, R& p) {
  f.path("source", p.source);
  f.path("destination", p.destination);
  f.required("classification", p.classification);
  f.required("confidence", p.confidence);
  f.required("reason", p.reason);
}

// A protected path passed over, by the router and by the watcher alike.
template <>
constexpr std::string_view kRecordName<RouteSkip> = "RouteSkip";
template <>
constexpr std::string_view kRecordName<WatchSkip> = "WatchSkip";
template <typename F, OneOf<RouteSkip, WatchSkip> R>
void fields(F& f, R& s) {
  f.path("path", s.path);
  f.required("reason", s.reason);
}

template <>
constexpr std::string_view kRecordName<RoutePlan> = "RoutePlan";
template <typename F, OneOf<RoutePlan> R>
void fields(F& f, R& p) {
  f.required("proposals", p.proposals);
  f.required("skipped", p.skipped);
}

template <>
constexpr std::string_view kRecordName<QueuedClassification> = "QueuedClassification";
template <typename F, OneOf<QueuedClassification> R>
void fields(F& f, R& q) {
  f.path("path", q.path);
  f.required("event_kind", q.event_kind);
  f.required("enqueued_at", q.enqueued_at);
}

template <>
constexpr std::string_view kRecordName<WatchQueue> = "WatchQueue";
template <typename F, OneOf<WatchQueue> R>
void fields(F& f, R& q) {
  f.required("queued", q.queued);
  f.required("skipped", q.skipped);
  f.required("skipped_dropped", q.skipped_dropped);
}

struct Codec {
  template <typename T>
  static constexpr std::string_view record_name = kRecordName<T>;
  static constexpr kit::json::UnknownFields unknown_fields = kit::json::UnknownFields::Skip;

  template <typename F, typename R>
  static void fields(F& f, R& record) {
    packs::fields(f, record);
  }

  template <typename W, typename T>
  static void put(W& w, const T& value) {
    if constexpr (std::same_as<T, graph::Classification>) {
      w.string(graph::variant_name(value));
    } else {
      kit::json::write_basic(w, value);
    }
  }

  template <typename T>
  static Status take(const Value& v, T& out) {
    if constexpr (std::same_as<T, graph::Classification>) {
      std::size_t index = 0;
      if (auto s = kit::json::decode_enum(v, graph::kClassificationNames, index); !s) return s;
      out = static_cast<graph::Classification>(index);
      return {};
    } else {
      return kit::json::decode(v, out);
    }
  }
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
