/*
 * Turns a DorrikReportV1 into pretty JSON text, whole or in pieces, or straight into a
 * parsed-style value tree, and reads one back from text or from a tree. Codec lists the keys of
 * each record once; the same listing drives both output sinks and the reading, so a key added
 * there reaches them together. Output runs from write_report through Codec::put into either the
 * kit's text Writer or TreeBuilder. Reading goes the other way: text is parsed to a tree first,
 * and Codec::take then fills the record from it. The functions share no mutable state; each call
 * makes its own writer, builder or report.
 */
#include "report/report_json.h"

#include <concepts>
#include <optional>
#include <span>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include "kit/json_fields.h"
#include "kit/json_schema.h"
#include "kit/text.h"
#include "kit/time.h"
#include "kit/worker_pool.h"

namespace report {
namespace {

using kit::json::Kind;
using kit::json::Status;
using kit::json::UnknownFields;
using kit::json::Value;
using kit::json::Writer;

// ---- writing -------------------------------------------------------------

// Builds the value tree kit::json::parse gives for the text a Writer would
// write for the same calls (positions left at zero): the report's records
// are so checked against a schema without their text being written and read
// back.
class TreeBuilder {
 public:
  // Calls nest as the JSON does: a begin is matched by its end, and inside an object key() comes
  // before the value or the begin it names.
  void begin_object() { open(Kind::Object); }
  void begin_array() { open(Kind::Array); }
  void end_object() { close(); }
  void end_array() { close(); }
  // Only remembers the name. It is used up by the next value placed, or set aside by open() when
  // that value is an object or array.
  void key(std::string_view name) { key_.assign(name); }
  void string(std::string_view text) {
    // Items of an array have no key, so they can skip place(). Text that is not valid UTF-8 takes
    // the slower way through string_value, which changes it as the writer would.
    if (!stack_.empty() && stack_.back().kind == Kind::Array && kit::is_valid_utf8(text)) {
      // Made in place: long lists of paths are most of a large report.
      Value& item = stack_.back().items.emplace_back();
      // The kind has to be set by hand, as the item starts as a default Value, which is what
      // null() places.
      item.kind = Kind::String;
      item.text.assign(text);
      return;
    }
    place(string_value(text));
  }
  void null() { place(Value{}); }
  void boolean(bool value) {
    Value v;
    v.kind = Kind::Bool;
    v.boolean = value;
    place(std::move(v));
  }
  void u64(std::uint64_t value) {
    Value v;
    v.kind = Kind::UInt;
    v.uint = value;
    place(std::move(v));
  }
  // Reals go through their written digits rather than being stored directly, so the tree holds the
  // number a reader of the text would get. Widening a float would not do: 0.1f as a double is
  // about 0.10000000149, not the 0.1 that the text's digits give.
  void f64(double value) { real(kit::json::format_f64(value)); }
  void f32(float value) { real(kit::json::format_f32(value)); }
  void time(kit::Timestamp value) { string(kit::format_rfc3339(value)); }
  void optional_string(const std::optional<std::string>& text) {
    if (text) {
      string(*text);
    } else {
      null();
    }
  }
  // This overload makes its list whole whatever long_text_lists says; only ReportTextList can be
  // left empty.
  void strings(const std::vector<std::string>& texts) { list(texts); }
  void strings(const ReportTextList& texts) {
    // The empty array still uses up the pending key, so the member stays present and a schema that
    // requires it is still met. With the flag off, 4095 texts are made in full and 4096 give [].
    if (!long_text_lists_ && texts.size() >= kLongTextList) {
      begin_array();
      end_array();
      return;
    }
    list(texts);
  }
  // Whether a long list of texts is made whole or left empty.
  void long_text_lists(bool whole) { long_text_lists_ = whole; }
  // Moves the tree out, so it is called once, after the last container is closed. Until then root_
  // is still a default Value, because place() fills it only when nothing is open.
  Value take() { return std::move(root_); }

 private:
  // Lists this long are made on the worker pool.
  static constexpr std::size_t kParallelFrom = std::size_t{1} << 15;

  // Both branches give the same items in the same order. Lists below 32768 texts are made on the
  // calling thread through string(), longer ones in parallel.
  template <typename List>
  void list(const List& texts) {
    begin_array();
    if (texts.size() < kParallelFrom) {
      stack_.back().items.reserve(texts.size());
      for (std::size_t i = 0; i < texts.size(); ++i) string(texts[i]);
    } else {
      // A long list (a large cluster's paths) is made on the worker pool:
      // each item is a string value of its own text alone.
      std::vector<Value>& items = stack_.back().items;
      // All slots are made before the tasks start, so each task assigns to its own indexes and the
      // vector never grows under them.
      items.resize(texts.size());
      kit::parallel_for(tbb::blocked_range<std::size_t>(0, texts.size()),
                        [&](const tbb::blocked_range<std::size_t>& r) {
                          // Uses string_value, not string(): it is static and touches no builder
                          // member, whereas string() appends to the open array and could not be
                          // run by several tasks at once.
                          for (std::size_t i = r.begin(); i != r.end(); ++i) items[i] = string_value(texts[i]);
                        });
    }
    end_array();
  }

  // The String value for one text, with no effect on the builder, which is what lets list() call
  // it from pool threads.
  static Value string_value(std::string_view text) {
    Value v;
    v.kind = Kind::String;
    if (kit::is_valid_utf8(text)) {
      v.text.assign(text);
    } else {
      // What the writer writes for it (U+FFFD in place of bad sequences).
      auto read = kit::json::parse(kit::json::escape(text));
      if (read) v.text = std::move(read->text);
    }
    return v;
  }

  // Starts a container that lives on stack_ until close() hands it to its parent. Its own key is
  // saved in keys_, since the keys of its members will overwrite key_. For key("scan"),
  // begin_object(), keys_ ends with "scan" and key_ is empty, ready for "target_root".
  void open(Kind kind) {
    Value v;
    v.kind = kind;
    stack_.push_back(std::move(v));
    keys_.push_back(std::move(key_));
    // A moved-from string has an unspecified value, so it is cleared; otherwise a leftover name
    // could be carried into the new container.
    key_.clear();
  }
  // Needs an open container, as back() on an empty vector is undefined. The container is popped
  // and its key restored before place() runs, so that place() sees the parent on top and files the
  // value under the right name: closing "scan" puts it into the report object, not into itself.
  void close() {
    Value done = std::move(stack_.back());
    stack_.pop_back();
    key_ = std::move(keys_.back());
    keys_.pop_back();
    place(std::move(done));
  }
  // A float's value as the reader takes it from the written digits.
  void real(const std::string& digits) {
    // Non-finite reals come as the text null and are placed as such, without a parse.
    if (digits == "null") return null();
    auto read = kit::json::parse(digits);
    place(read ? std::move(*read) : Value{});
  }
  // Puts a finished value where it belongs: the root when nothing is open, a member under the
  // pending key in an object, an item in an array. Containers arrive here only from close(), so a
  // parent receives its children already complete.
  void place(Value v) {
    if (stack_.empty()) {
      root_ = std::move(v);
    } else if (stack_.back().kind == Kind::Object) {
      stack_.back().members.push_back(kit::json::Member{std::move(key_), {}, std::move(v)});
      // Cleared after the move so that the name cannot be used for a second value.
      key_.clear();
    } else {
      stack_.back().items.push_back(std::move(v));
    }
  }

  bool long_text_lists_ = true;
  // The containers still open, outermost first. It has the same height as keys_, since open() and
  // close() push and pop both together.
  std::vector<Value> stack_;
  // For each open container, the key it will be stored under in its parent; empty for the root and
  // for items of an array.
  std::vector<std::string> keys_;
  std::string key_;
  Value root_;
};


// ---- the codec -----------------------------------------------------------

using kit::json::OneOf;

// Each record's keys listed once, in the order they are written
// (kit/json_fields.h), run by the writer and the reader; a key that names
// no member is refused. Writing works on either sink: the text writer or
// TreeBuilder.
struct Codec : kit::json::FieldCodec<Codec> {
  static constexpr UnknownFields unknown_fields = UnknownFields::Refuse;

  // The argument is an empty tag that only selects the overload, so no record is needed to ask for
  // a name.
  static constexpr std::string_view name(std::type_identity<ReportMeta>) { return "ReportMeta"; }
  // R is deduced as const when a report is written and as non-const when one is filled, so one
  // listing serves both ways. The order of the calls is part of the format: it is the order of the
  // keys in the text and of the values when a record is read from an array. Moving a line
  // therefore changes both.
  template <typename F, OneOf<ReportMeta> R>
  static void fields(F& f, R& m) {
    f.required("schema", m.schema);
    f.required("report_contract_version", m.report_contract_version);
    f.required("renderer_template_version", m.renderer_template_version);
    f.required("generated_at", m.generated_at);
  }

  static constexpr std::string_view name(std::type_identity<ReportScan>) { return "ReportScan"; }
  template <typename F, OneOf<ReportScan> R>
  static void fields(F& f, R& s) {
    f.required("target_root", s.target_root);
    f.required("scan_mode", s.scan_mode);
    f.required("stage_profile", s.stage_profile);
    f.required("is_partial", s.is_partial);
    f.required("started_at", s.started_at);
    f.required("completed_at", s.completed_at);
    f.required("duration_ms", s.duration_ms);
    f.required("file_count", s.file_count);
    f.required("dir_count", s.dir_count);
    f.required("total_size_bytes", s.total_size_bytes);
    f.required("total_allocated_bytes", s.total_allocated_bytes);
    f.required("sparse_bytes", s.sparse_bytes);
    f.required("sparse_file_count", s.sparse_file_count);
    f.required("error_count", s.error_count);
    // Unlike the keys above, this one is not marked required, and only a missing required key is
    // refused on reading.
    f.defaulted("links_not_followed_count", s.links_not_followed_count);
    f.defaulted("dirs_not_entered", s.dirs_not_entered);
  }

  static constexpr std::string_view name(std::type_identity<ReportFinding>) { return "ReportFinding"; }
  template <typename F, OneOf<ReportFinding> R>
  static void fields(F& f, R& x) {
    f.required("rank", x.rank);
    f.required("kind", x.kind);
    f.required("confidence_band", x.confidence_band);
    f.required("headline", x.headline);
    f.required("detail", x.detail);
    f.required("tag", x.tag);
    // With no value the key itself is left out, so a finding without a size has no "value_bytes"
    // rather than a null one.
    f.omitted("value_bytes", x.value_bytes);
  }

  static constexpr std::string_view name(std::type_identity<ReportProject>) { return "ReportProject"; }
  template <typename F, OneOf<ReportProject> R>
  static void fields(F& f, R& p) {
    f.required("name", p.name);
    f.required("type", p.type);
    f.required("path", p.path);
    f.required("signals", p.signals);
    f.required("confidence", p.confidence);
    f.required("file_count", p.file_count);
    f.required("size_bytes", p.size_bytes);
  }

  static constexpr std::string_view name(std::type_identity<ReportTopCluster>) { return "ReportTopCluster"; }
  template <typename F, OneOf<ReportTopCluster> R>
  static void fields(F& f, R& c) {
    f.required("type", c.type);
    f.required("canonical_path", c.canonical_path);
    f.required("duplicate_paths", c.duplicate_paths);
    f.defaulted("canonical_file_path", c.canonical_file_path);
    // A list of texts that report_value may leave empty when it is long. The text output carries
    // it in full whatever its length.
    f.defaulted("duplicate_file_paths", c.duplicate_file_paths);
    f.required("file_count", c.file_count);
    f.required("size_bytes", c.size_bytes);
    f.defaulted("recoverable_bytes", c.recoverable_bytes);
    f.defaulted("contains_sacred", c.contains_sacred);
    f.defaulted("review_checklist", c.review_checklist);
    f.required("confidence_band", c.confidence_band);
    // Left out when there is none, whereas the notes of the two candidate records below are
    // required keys.
    f.omitted("note", c.note);
  }

  static constexpr std::string_view name(std::type_identity<ReportExactDuplicates>) { return "ReportExactDuplicates"; }
  template <typename F, OneOf<ReportExactDuplicates> R>
  static void fields(F& f, R& e) {
    f.required("groups", e.groups);
    f.required("files", e.files);
    f.required("recoverable_bytes", e.recoverable_bytes);
  }

  static constexpr std::string_view name(std::type_identity<ReportCandidateDuplicates>) {
    return "ReportCandidateDuplicates";
  }
  template <typename F, OneOf<ReportCandidateDuplicates> R>
  static void fields(F& f, R& c) {
    f.required("groups", c.groups);
    f.required("files", c.files);
    f.required("potential_bytes", c.potential_bytes);
    f.required("note", c.note);
  }

  static constexpr std::string_view name(std::type_identity<ReportDuplicates>) { return "ReportDuplicates"; }
  template <typename F, OneOf<ReportDuplicates> R>
  static void fields(F& f, R& d) {
    f.required("exact_confirmed", d.exact_confirmed);
    f.required("hash_matched_candidates", d.hash_matched_candidates);
    f.required("perceptual", d.perceptual);
    f.required("top_clusters", d.top_clusters);
  }

  static constexpr std::string_view name(std::type_identity<ReportCandidates>) { return "ReportCandidates"; }
  template <typename F, OneOf<ReportCandidates> R>
  static void fields(F& f, R& c) {
    f.required("basis", c.basis);
    f.required("groups", c.groups);
    f.required("files", c.files);
    f.required("potential_bytes", c.potential_bytes);
    f.required("note", c.note);
  }

  static constexpr std::string_view name(std::type_identity<ReportSacredPath>) { return "ReportSacredPath"; }
  template <typename F, OneOf<ReportSacredPath> R>
  static void fields(F& f, R& p) {
    f.required("path", p.path);
    f.required("reason", p.reason);
    // A path with neither of these two values is written with just "path" and "reason".
    f.omitted("source_pattern", p.source_pattern);
    f.omitted("inherited_from", p.inherited_from);
  }

  static constexpr std::string_view name(std::type_identity<ReportSacredReasonBreakdown>) {
    return "ReportSacredReasonBreakdown";
  }
  template <typename F, OneOf<ReportSacredReasonBreakdown> R>
  static void fields(F& f, R& b) {
    f.required("direct_pattern_match", b.direct_pattern_match);
    f.required("inherited_from_ancestor", b.inherited_from_ancestor);
    f.required("classification_implied", b.classification_implied);
    f.required("mixed_cluster_escalation", b.mixed_cluster_escalation);
  }

  static constexpr std::string_view name(std::type_identity<ReportSacredSummary>) { return "ReportSacredSummary"; }
  template <typename F, OneOf<ReportSacredSummary> R>
  static void fields(F& f, R& s) {
    f.required("total", s.total);
    f.required("by_reason", s.by_reason);
  }

  static constexpr std::string_view name(std::type_identity<ReportDecisionSources>) { return "ReportDecisionSources"; }
  template <typename F, OneOf<ReportDecisionSources> R>
  static void fields(F& f, R& d) {
    f.required("deterministic_rule_count", d.deterministic_rule_count);
    f.required("deterministic_rule_pct", d.deterministic_rule_pct);
    f.required("deterministic_graph_count", d.deterministic_graph_count);
    f.required("deterministic_graph_pct", d.deterministic_graph_pct);
    f.required("model_count", d.model_count);
    f.required("model_pct", d.model_pct);
    f.required("unresolved_count", d.unresolved_count);
    f.required("unresolved_pct", d.unresolved_pct);
  }

  static constexpr std::string_view name(std::type_identity<ReportTruthFlags>) { return "ReportTruthFlags"; }
  template <typename F, OneOf<ReportTruthFlags> R>
  static void fields(F& f, R& t) {
    f.required("used_model", t.used_model);
    f.required("files_modified", t.files_modified);
    f.required("contains_sampled_hash_groups", t.contains_sampled_hash_groups);
    f.required("sampled_hash_group_count", t.sampled_hash_group_count);
    f.required("contains_review_only_findings", t.contains_review_only_findings);
    f.required("perceptual_review_groups", t.perceptual_review_groups);
    f.required("delete_plans_generated", t.delete_plans_generated);
  }

  static constexpr std::string_view name(std::type_identity<ReportAudioSourceBreakdown>) {
    return "ReportAudioSourceBreakdown";
  }
  template <typename F, OneOf<ReportAudioSourceBreakdown> R>
  static void fields(F& f, R& b) {
    f.required("rekordbox", b.rekordbox);
    f.required("id3", b.id3);
    f.required("filename", b.filename);
    f.required("none", b.none);
  }

  static constexpr std::string_view name(std::type_identity<ReportAudioCluster>) { return "ReportAudioCluster"; }
  template <typename F, OneOf<ReportAudioCluster> R>
  static void fields(F& f, R& c) {
    f.required("cluster_type", c.cluster_type);
    f.required("label", c.label);
    f.required("track_count", c.track_count);
    // The key stays and its value becomes null when there is none, in contrast to the omitted
    // fields: a cluster without tempo has "bpm_min": null.
    f.nullable("bpm_min", c.bpm_min);
    f.nullable("bpm_max", c.bpm_max);
    f.required("total_hot_cues", c.total_hot_cues);
    f.required("contains_sacred", c.contains_sacred);
  }

  static constexpr std::string_view name(std::type_identity<ReportAudioBpmCluster>) { return "ReportAudioBpmCluster"; }
  template <typename F, OneOf<ReportAudioBpmCluster> R>
  static void fields(F& f, R& c) {
    f.required("bucket_lo", c.bucket_lo);
    f.required("bucket_hi", c.bucket_hi);
    f.required("track_count", c.track_count);
    // The same key names as in ReportAudioCluster, but required here instead of nullable.
    f.required("bpm_min", c.bpm_min);
    f.required("bpm_max", c.bpm_max);
    f.required("total_hot_cues", c.total_hot_cues);
    f.required("contains_sacred", c.contains_sacred);
  }

  static constexpr std::string_view name(std::type_identity<ReportAudioTrack>) { return "ReportAudioTrack"; }
  template <typename F, OneOf<ReportAudioTrack> R>
  static void fields(F& f, R& t) {
    f.required("path", t.path);
    f.required("source", t.source);
    f.nullable("bpm", t.bpm);
    f.nullable("initial_key", t.initial_key);
    f.nullable("beat_grid_present", t.beat_grid_present);
    f.nullable("hot_cue_count", t.hot_cue_count);
    f.nullable("duration_ms", t.duration_ms);
    f.required("truth_conflict", t.truth_conflict);
  }

  static constexpr std::string_view name(std::type_identity<ReportAudioMetadata>) { return "ReportAudioMetadata"; }
  template <typename F, OneOf<ReportAudioMetadata> R>
  static void fields(F& f, R& a) {
    f.required("source_breakdown", a.source_breakdown);
    f.required("clusters", a.clusters);
    f.required("bpm_clusters", a.bpm_clusters);
    f.required("tracks", a.tracks);
    f.required("unresolved", a.unresolved);
    f.required("unresolved_count", a.unresolved_count);
  }

  static constexpr std::string_view name(std::type_identity<DorrikReportV1>) { return "DorrikReportV1"; }
  template <typename F, OneOf<DorrikReportV1> R>
  static void fields(F& f, R& r) {
    // The JSON key differs from the member's name. The quoted text is what readers and the schema
    // see, so renaming a member leaves the format alone while editing the string does not.
    f.required("_meta", r.meta);
    f.required("scan", r.scan);
    f.required("findings", r.findings);
    f.required("duplicates", r.duplicates);
    f.required("candidate_duplicates", r.candidate_duplicates);
    f.required("projects", r.projects);
    f.required("sacred_paths", r.sacred_paths);
    f.required("sacred_summary", r.sacred_summary);
    f.required("decision_sources", r.decision_sources);
    f.required("truth_flags", r.truth_flags);
    f.required("audio_metadata", r.audio_metadata);
  }

  // Only the type of the argument matters: it picks the table of JSON names for that enumeration,
  // and the value passed is ignored.
  static std::span<const std::string_view> names(ReportFindingKind) { return kFindingKindNames; }
  static std::span<const std::string_view> names(ReportConfidenceBand) { return kConfidenceBandNames; }
  static std::span<const std::string_view> names(ReportFindingTag) { return kFindingTagNames; }
  static std::span<const std::string_view> names(ReportProjectType) { return kProjectTypeNames; }
  static std::span<const std::string_view> names(ReportTopClusterType) { return kTopClusterTypeNames; }
  static std::span<const std::string_view> names(ReportSacredReason) { return kSacredReasonNames; }

  // Hides the base's put, so types without a special form here must be passed on to FieldCodec
  // explicitly. The choice is made at compile time from the value's type and, for text lists, from
  // the sink's type too.
  template <typename W, typename T>
  static void put(W& w, const T& value) {
    if constexpr (std::same_as<T, std::vector<graph::AudioTruthConflict>>) {
      w.begin_array();
      for (graph::AudioTruthConflict c : value) w.string(graph::variant_name(c));
      w.end_array();
    } else if constexpr (std::same_as<T, ReportTextList>) {
      // The text writer takes the items one at a time. TreeBuilder gets the list as a whole,
      // because its strings() may fill it in parallel or leave it empty.
      if constexpr (std::same_as<W, Writer>) {
        w.begin_array();
        for (std::size_t i = 0; i < value.size(); ++i) w.string(value[i]);
        w.end_array();
      } else {
        w.strings(value);
      }
    } else {
      FieldCodec::put(w, value);
    }
  }

  // The reading side of put, with the same special types. A new special case in one of them
  // generally needs its match in the other, or a written report would not read back.
  template <typename T>
  static Status take(const Value& v, T& out) {
    if constexpr (std::same_as<T, std::vector<graph::AudioTruthConflict>>) {
      return graph::read_truth_conflicts(v, out);
    } else if constexpr (std::same_as<T, ReportTextList>) {
      // Decoded into plain strings first; out is assigned only after the whole array has been
      // accepted, so a bad item leaves it as it was.
      std::vector<std::string> texts;
      if (auto s = kit::json::decode(v, texts); !s) return s;
      out = ReportTextList(texts);
      return {};
    } else if constexpr (std::is_enum_v<T>) {
      // A name may come as "name" or as {"name": null}, so only these two kinds go on. A number
      // such as 3 is refused here with an error naming both accepted forms; whether the name is a
      // known one is left to FieldCodec.
      if (v.kind != Kind::String && v.kind != Kind::Object) {
        return std::unexpected(kit::json::invalid_type(v, "string or map"));
      }
      return FieldCodec::take(v, out);
    } else {
      return FieldCodec::take(v, out);
    }
  }
};

// The one walk over the report for both sinks, which keeps the tree that is checked against a
// schema in step with the text that is written. It returns nothing; a writer's failure is kept in
// the writer until take().
template <typename W>
void write_report(W& w, const DorrikReportV1& r) {
  kit::json::write_value<Codec>(w, r);
}

}  // namespace

// Holds the complete text in memory; stream_report_json is the way for large reports.
std::expected<std::string, kit::json::WriteError> write_report_json(const DorrikReportV1& r) {
  Writer w(kit::json::Style::Pretty);
  write_report(w, r);
  return w.take();
}

std::expected<void, kit::json::WriteError> stream_report_json(const DorrikReportV1& r, const Writer::Sink& sink,
                                                              std::size_t piece_size) {
  Writer w(kit::json::Style::Pretty, sink, piece_size);
  write_report(w, r);
  // The pieces have already gone to the sink, so take() is called for its outcome alone: a failure
  // during the walk, such as a refused piece, shows up here and nowhere earlier.
  if (auto done = w.take(); !done) return std::unexpected(done.error());
  return {};
}

// Has no error result: a non-finite real becomes null and invalid UTF-8 is replaced, as in the
// text.
Value report_value(const DorrikReportV1& r, bool long_file_path_lists) {
  TreeBuilder b;
  // Set before the walk, since strings() looks at the flag as each list arrives.
  b.long_text_lists(long_file_path_lists);
  write_report(b, r);
  return b.take();
}

// Fails either in the parse or in the match against the records. In the second case the partly
// filled report is dropped with the local variable, so a caller gets a complete report or an
// error.
std::expected<DorrikReportV1, kit::json::ReadError> read_report_json(std::string_view text) {
  auto tree = kit::json::parse(text);
  if (!tree) return std::unexpected(tree.error());
  DorrikReportV1 report;
  if (auto s = kit::json::read_value<Codec>(*tree, report); !s) return std::unexpected(s.error());
  return report;
}

std::expected<DorrikReportV1, kit::json::ReadError> read_report_value(const kit::json::Value& tree) {
  // The caller's tree is const and the next step edits in place, so it works on a copy. For a
  // large report that means a second whole tree in memory while this runs.
  Value once = tree;
  // Must come before read_value, which refuses a key given twice. An object with "rank": 1 and
  // later "rank": 2 is read as rank 2 here, while read_report_json, which has no such step,
  // refuses it.
  kit::json_schema::keep_last_of_repeated_keys(once);
  DorrikReportV1 report;
  if (auto s = kit::json::read_value<Codec>(once, report); !s) return std::unexpected(s.error());
  return report;
}

}  // namespace report
