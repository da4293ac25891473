#include "report/report_json.h"

#include <utility>

#include "kit/json_schema.h"
#include "kit/text.h"
#include "kit/time.h"

namespace report {
namespace {

using kit::json::Kind;
using kit::json::RecordReader;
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
  void begin_object() { open(Kind::Object); }
  void begin_array() { open(Kind::Array); }
  void end_object() { close(); }
  void end_array() { close(); }
  void key(std::string_view name) { key_.assign(name); }
  void string(std::string_view text) {
    if (!stack_.empty() && stack_.back().kind == Kind::Array && kit::is_valid_utf8(text)) {
      // Made in place: long lists of paths are most of a large report.
      Value& item = stack_.back().items.emplace_back();
      item.kind = Kind::String;
      item.text.assign(text);
      return;
    }
    Value v;
    v.kind = Kind::String;
    if (kit::is_valid_utf8(text)) {
      v.text.assign(text);
    } else {
      // What the writer writes for it (U+FFFD in place of bad sequences).
      auto read = kit::json::parse(kit::json::escape(text));
      if (read) v.text = std::move(read->text);
    }
    place(std::move(v));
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
  void strings(const std::vector<std::string>& texts) {
    begin_array();
    stack_.back().items.reserve(texts.size());
    for (const std::string& text : texts) string(text);
    end_array();
  }
  Value take() { return std::move(root_); }

 private:
  void open(Kind kind) {
    Value v;
    v.kind = kind;
    stack_.push_back(std::move(v));
    keys_.push_back(std::move(key_));
    key_.clear();
  }
  void close() {
    Value done = std::move(stack_.back());
    stack_.pop_back();
    key_ = std::move(keys_.back());
    keys_.pop_back();
    place(std::move(done));
  }
  // A float's value as the reader takes it from the written digits.
  void real(const std::string& digits) {
    if (digits == "null") return null();
    auto read = kit::json::parse(digits);
    place(read ? std::move(*read) : Value{});
  }
  void place(Value v) {
    if (stack_.empty()) {
      root_ = std::move(v);
    } else if (stack_.back().kind == Kind::Object) {
      stack_.back().members.push_back(kit::json::Member{std::move(key_), {}, std::move(v)});
      key_.clear();
    } else {
      stack_.back().items.push_back(std::move(v));
    }
  }

  std::vector<Value> stack_;
  std::vector<std::string> keys_;
  std::string key_;
  Value root_;
};


// Every writer below works on either sink: the text writer or TreeBuilder.
template <typename W, typename T, typename Put>
void write_opt(W& w, const std::optional<T>& v, Put put) {
  if (v) {
    put(*v);
  } else {
    w.null();
  }
}


template <typename W>
void write(W& w, const ReportMeta& m) {
  w.begin_object();
  w.key("schema");
  w.string(m.schema);
  w.key("report_contract_version");
  w.string(m.report_contract_version);
  w.key("renderer_template_version");
  w.string(m.renderer_template_version);
  w.key("generated_at");
  w.time(m.generated_at);
  w.end_object();
}

template <typename W>
void write(W& w, const ReportScan& s) {
  w.begin_object();
  w.key("target_root");
  w.string(s.target_root);
  w.key("scan_mode");
  w.string(s.scan_mode);
  w.key("stage_profile");
  w.string(s.stage_profile);
  w.key("is_partial");
  w.boolean(s.is_partial);
  w.key("started_at");
  w.time(s.started_at);
  w.key("completed_at");
  w.time(s.completed_at);
  const std::pair<const char*, std::uint64_t> counts[] = {
      {"duration_ms", s.duration_ms},
      {"file_count", s.file_count},
      {"dir_count", s.dir_count},
      {"total_size_bytes", s.total_size_bytes},
      {"total_allocated_bytes", s.total_allocated_bytes},
      {"sparse_bytes", s.sparse_bytes},
      {"sparse_file_count", s.sparse_file_count},
      {"error_count", s.error_count},
      {"dirs_not_entered", s.dirs_not_entered},
  };
  for (const auto& [key, value] : counts) {
    w.key(key);
    w.u64(value);
  }
  w.end_object();
}

template <typename W>
void write(W& w, const ReportFinding& f) {
  w.begin_object();
  w.key("rank");
  w.u64(f.rank);
  w.key("kind");
  w.string(json_name(f.kind));
  w.key("confidence_band");
  w.string(json_name(f.confidence_band));
  w.key("headline");
  w.string(f.headline);
  w.key("detail");
  w.string(f.detail);
  w.key("tag");
  w.string(json_name(f.tag));
  if (f.value_bytes) {
    w.key("value_bytes");
    w.u64(*f.value_bytes);
  }
  w.end_object();
}

template <typename W>
void write(W& w, const ReportProject& p) {
  w.begin_object();
  w.key("name");
  w.string(p.name);
  w.key("type");
  w.string(json_name(p.type));
  w.key("path");
  w.string(p.path);
  w.key("signals");
  w.strings(p.signals);
  w.key("confidence");
  w.f64(p.confidence);
  w.key("file_count");
  w.u64(p.file_count);
  w.key("size_bytes");
  w.u64(p.size_bytes);
  w.end_object();
}

template <typename W>
void write(W& w, const ReportTopCluster& c) {
  w.begin_object();
  w.key("type");
  w.string(json_name(c.type));
  w.key("canonical_path");
  w.string(c.canonical_path);
  w.key("duplicate_paths");
  w.strings(c.duplicate_paths);
  w.key("canonical_file_path");
  w.string(c.canonical_file_path);
  w.key("duplicate_file_paths");
  w.strings(c.duplicate_file_paths);
  w.key("file_count");
  w.u64(c.file_count);
  w.key("size_bytes");
  w.u64(c.size_bytes);
  w.key("recoverable_bytes");
  w.u64(c.recoverable_bytes);
  w.key("contains_sacred");
  w.boolean(c.contains_sacred);
  w.key("review_checklist");
  w.strings(c.review_checklist);
  w.key("confidence_band");
  w.string(json_name(c.confidence_band));
  if (c.note) {
    w.key("note");
    w.string(*c.note);
  }
  w.end_object();
}

template <typename W>
void write(W& w, const ReportCandidateDuplicates& c) {
  w.begin_object();
  w.key("groups");
  w.u64(c.groups);
  w.key("files");
  w.u64(c.files);
  w.key("potential_bytes");
  w.u64(c.potential_bytes);
  w.key("note");
  w.string(c.note);
  w.end_object();
}

template <typename W>
void write(W& w, const ReportSacredPath& p);
template <typename W>
void write(W& w, const ReportAudioCluster& c);
template <typename W>
void write(W& w, const ReportAudioBpmCluster& c);
template <typename W>
void write(W& w, const ReportAudioTrack& t);

template <typename W, typename T>
void write_list(W& w, const std::vector<T>& list) {
  w.begin_array();
  for (const T& item : list) write(w, item);
  w.end_array();
}

template <typename W>
void write(W& w, const ReportDuplicates& d) {
  w.begin_object();
  w.key("exact_confirmed");
  w.begin_object();
  w.key("groups");
  w.u64(d.exact_confirmed.groups);
  w.key("files");
  w.u64(d.exact_confirmed.files);
  w.key("recoverable_bytes");
  w.u64(d.exact_confirmed.recoverable_bytes);
  w.end_object();
  w.key("hash_matched_candidates");
  write(w, d.hash_matched_candidates);
  w.key("perceptual");
  write(w, d.perceptual);
  w.key("top_clusters");
  write_list(w, d.top_clusters);
  w.end_object();
}

template <typename W>
void write(W& w, const ReportCandidates& c) {
  w.begin_object();
  w.key("basis");
  w.string(c.basis);
  w.key("groups");
  w.u64(c.groups);
  w.key("files");
  w.u64(c.files);
  w.key("potential_bytes");
  w.u64(c.potential_bytes);
  w.key("note");
  w.string(c.note);
  w.end_object();
}

template <typename W>
void write(W& w, const ReportSacredPath& p) {
  w.begin_object();
  w.key("path");
  w.string(p.path);
  w.key("reason");
  w.string(json_name(p.reason));
  if (p.source_pattern) {
    w.key("source_pattern");
    w.string(*p.source_pattern);
  }
  if (p.inherited_from) {
    w.key("inherited_from");
    w.string(*p.inherited_from);
  }
  w.end_object();
}

template <typename W>
void write(W& w, const ReportSacredSummary& s) {
  w.begin_object();
  w.key("total");
  w.u64(s.total);
  w.key("by_reason");
  w.begin_object();
  w.key("direct_pattern_match");
  w.u64(s.by_reason.direct_pattern_match);
  w.key("inherited_from_ancestor");
  w.u64(s.by_reason.inherited_from_ancestor);
  w.key("classification_implied");
  w.u64(s.by_reason.classification_implied);
  w.key("mixed_cluster_escalation");
  w.u64(s.by_reason.mixed_cluster_escalation);
  w.end_object();
  w.end_object();
}

template <typename W>
void write(W& w, const ReportDecisionSources& d) {
  w.begin_object();
  w.key("deterministic_rule_count");
  w.u64(d.deterministic_rule_count);
  w.key("deterministic_rule_pct");
  w.u64(d.deterministic_rule_pct);
  w.key("deterministic_graph_count");
  w.u64(d.deterministic_graph_count);
  w.key("deterministic_graph_pct");
  w.u64(d.deterministic_graph_pct);
  w.key("model_count");
  w.u64(d.model_count);
  w.key("model_pct");
  w.u64(d.model_pct);
  w.key("unresolved_count");
  w.u64(d.unresolved_count);
  w.key("unresolved_pct");
  w.u64(d.unresolved_pct);
  w.end_object();
}

template <typename W>
void write(W& w, const ReportTruthFlags& t) {
  w.begin_object();
  w.key("used_model");
  w.boolean(t.used_model);
  w.key("files_modified");
  w.u64(t.files_modified);
  w.key("contains_sampled_hash_groups");
  w.boolean(t.contains_sampled_hash_groups);
  w.key("sampled_hash_group_count");
  w.u64(t.sampled_hash_group_count);
  w.key("contains_review_only_findings");
  w.boolean(t.contains_review_only_findings);
  w.key("perceptual_review_groups");
  w.u64(t.perceptual_review_groups);
  w.key("delete_plans_generated");
  w.u64(t.delete_plans_generated);
  w.end_object();
}

template <typename W>
void write(W& w, const ReportAudioCluster& c) {
  w.begin_object();
  w.key("cluster_type");
  w.string(c.cluster_type);
  w.key("label");
  w.string(c.label);
  w.key("track_count");
  w.u64(c.track_count);
  w.key("bpm_min");
  write_opt(w, c.bpm_min, [&w](float x) { w.f32(x); });
  w.key("bpm_max");
  write_opt(w, c.bpm_max, [&w](float x) { w.f32(x); });
  w.key("total_hot_cues");
  w.u64(c.total_hot_cues);
  w.key("contains_sacred");
  w.boolean(c.contains_sacred);
  w.end_object();
}

template <typename W>
void write(W& w, const ReportAudioBpmCluster& c) {
  w.begin_object();
  w.key("bucket_lo");
  w.u64(c.bucket_lo);
  w.key("bucket_hi");
  w.u64(c.bucket_hi);
  w.key("track_count");
  w.u64(c.track_count);
  w.key("bpm_min");
  w.f32(c.bpm_min);
  w.key("bpm_max");
  w.f32(c.bpm_max);
  w.key("total_hot_cues");
  w.u64(c.total_hot_cues);
  w.key("contains_sacred");
  w.boolean(c.contains_sacred);
  w.end_object();
}

template <typename W>
void write(W& w, const ReportAudioTrack& t) {
  w.begin_object();
  w.key("path");
  w.string(t.path);
  w.key("source");
  w.string(t.source);
  w.key("bpm");
  write_opt(w, t.bpm, [&w](float x) { w.f32(x); });
  w.key("initial_key");
  w.optional_string(t.initial_key);
  w.key("beat_grid_present");
  write_opt(w, t.beat_grid_present, [&w](bool x) { w.boolean(x); });
  w.key("hot_cue_count");
  if (t.hot_cue_count) {
    w.u64(*t.hot_cue_count);
  } else {
    w.null();
  }
  w.key("duration_ms");
  write_opt(w, t.duration_ms, [&w](std::uint64_t x) { w.u64(x); });
  w.key("truth_conflict");
  w.begin_array();
  for (graph::AudioTruthConflict c : t.truth_conflict) w.string(graph::variant_name(c));
  w.end_array();
  w.end_object();
}

template <typename W>
void write(W& w, const ReportAudioMetadata& a) {
  w.begin_object();
  w.key("source_breakdown");
  w.begin_object();
  w.key("rekordbox");
  w.u64(a.source_breakdown.rekordbox);
  w.key("id3");
  w.u64(a.source_breakdown.id3);
  w.key("filename");
  w.u64(a.source_breakdown.filename);
  w.key("none");
  w.u64(a.source_breakdown.none);
  w.end_object();
  w.key("clusters");
  write_list(w, a.clusters);
  w.key("bpm_clusters");
  write_list(w, a.bpm_clusters);
  w.key("tracks");
  write_list(w, a.tracks);
  w.key("unresolved");
  w.strings(a.unresolved);
  w.key("unresolved_count");
  w.u64(a.unresolved_count);
  w.end_object();
}

// ---- reading -------------------------------------------------------------

template <typename E, std::size_t N>
Status decode_report_enum(const Value& v, const std::array<std::string_view, N>& names, E& out) {
  if (v.kind != Kind::String && v.kind != Kind::Object)
    return std::unexpected(kit::json::invalid_type(v, "string or map"));
  std::size_t index = 0;
  if (auto s = kit::json::decode_enum(v, names, index); !s) return s;
  out = static_cast<E>(index);
  return {};
}

Status decode(const Value& v, ReportFindingKind& out) { return decode_report_enum(v, kFindingKindNames, out); }
Status decode(const Value& v, ReportConfidenceBand& out) { return decode_report_enum(v, kConfidenceBandNames, out); }
Status decode(const Value& v, ReportFindingTag& out) { return decode_report_enum(v, kFindingTagNames, out); }
Status decode(const Value& v, ReportProjectType& out) { return decode_report_enum(v, kProjectTypeNames, out); }
Status decode(const Value& v, ReportTopClusterType& out) { return decode_report_enum(v, kTopClusterTypeNames, out); }
Status decode(const Value& v, ReportSacredReason& out) { return decode_report_enum(v, kSacredReasonNames, out); }

// Basic field types through the kit's decoders.
using kit::json::decode;

// The record readers, declared up front so that the helpers below find them.
Status decode(const Value& v, ReportMeta& m);
Status decode(const Value& v, ReportScan& s);
Status decode(const Value& v, ReportFinding& f);
Status decode(const Value& v, ReportProject& p);
Status decode(const Value& v, ReportTopCluster& c);
Status decode(const Value& v, ReportExactDuplicates& e);
Status decode(const Value& v, ReportCandidateDuplicates& c);
Status decode(const Value& v, ReportDuplicates& d);
Status decode(const Value& v, ReportCandidates& c);
Status decode(const Value& v, ReportSacredPath& p);
Status decode(const Value& v, ReportSacredReasonBreakdown& b);
Status decode(const Value& v, ReportSacredSummary& s);
Status decode(const Value& v, ReportDecisionSources& d);
Status decode(const Value& v, ReportTruthFlags& t);
Status decode(const Value& v, ReportAudioSourceBreakdown& b);
Status decode(const Value& v, ReportAudioCluster& c);
Status decode(const Value& v, ReportAudioBpmCluster& c);
Status decode(const Value& v, ReportAudioTrack& t);
Status decode(const Value& v, ReportAudioMetadata& a);

RecordReader strict(std::string_view name) { return RecordReader(name, UnknownFields::Refuse); }

template <typename T>
RecordReader::Decode field(T& out) {
  return [&out](const Value& v) { return decode(v, out); };
}

template <typename T>
Status decode_records(const Value& v, std::vector<T>& out) {
  if (v.kind != Kind::Array) return std::unexpected(kit::json::invalid_type(v, "a sequence"));
  out.clear();
  out.reserve(v.items.size());
  for (const Value& item : v.items) {
    T element{};
    if (auto s = decode(item, element); !s) return s;
    out.push_back(std::move(element));
  }
  return {};
}

template <typename T>
RecordReader::Decode records(std::vector<T>& out) {
  return [&out](const Value& v) { return decode_records(v, out); };
}

Status decode(const Value& v, ReportMeta& m) {
  return strict("ReportMeta")
      .required("schema", m.schema)
      .required("report_contract_version", m.report_contract_version)
      .required("renderer_template_version", m.renderer_template_version)
      .required("generated_at", m.generated_at)
      .read(v);
}

Status decode(const Value& v, ReportScan& s) {
  s.dirs_not_entered = 0;
  return strict("ReportScan")
      .required("target_root", s.target_root)
      .required("scan_mode", s.scan_mode)
      .required("stage_profile", s.stage_profile)
      .required("is_partial", s.is_partial)
      .required("started_at", s.started_at)
      .required("completed_at", s.completed_at)
      .required("duration_ms", s.duration_ms)
      .required("file_count", s.file_count)
      .required("dir_count", s.dir_count)
      .required("total_size_bytes", s.total_size_bytes)
      .required("total_allocated_bytes", s.total_allocated_bytes)
      .required("sparse_bytes", s.sparse_bytes)
      .required("sparse_file_count", s.sparse_file_count)
      .required("error_count", s.error_count)
      .defaulted("dirs_not_entered", s.dirs_not_entered)
      .read(v);
}

Status decode(const Value& v, ReportFinding& f) {
  f.value_bytes.reset();
  return strict("ReportFinding")
      .required("rank", f.rank)
      .required("kind", field(f.kind))
      .required("confidence_band", field(f.confidence_band))
      .required("headline", f.headline)
      .required("detail", f.detail)
      .required("tag", field(f.tag))
      .optional("value_bytes", f.value_bytes)
      .read(v);
}

Status decode(const Value& v, ReportProject& p) {
  return strict("ReportProject")
      .required("name", p.name)
      .required("type", field(p.type))
      .required("path", p.path)
      .required("signals", p.signals)
      .required("confidence", p.confidence)
      .required("file_count", p.file_count)
      .required("size_bytes", p.size_bytes)
      .read(v);
}

Status decode(const Value& v, ReportTopCluster& c) {
  c = ReportTopCluster{};
  return strict("ReportTopCluster")
      .required("type", field(c.type))
      .required("canonical_path", c.canonical_path)
      .required("duplicate_paths", c.duplicate_paths)
      .defaulted("canonical_file_path", c.canonical_file_path)
      .defaulted("duplicate_file_paths", c.duplicate_file_paths)
      .required("file_count", c.file_count)
      .required("size_bytes", c.size_bytes)
      .defaulted("recoverable_bytes", c.recoverable_bytes)
      .defaulted("contains_sacred", c.contains_sacred)
      .defaulted("review_checklist", c.review_checklist)
      .required("confidence_band", field(c.confidence_band))
      .optional("note", c.note)
      .read(v);
}

Status decode(const Value& v, ReportExactDuplicates& e) {
  return strict("ReportExactDuplicates")
      .required("groups", e.groups)
      .required("files", e.files)
      .required("recoverable_bytes", e.recoverable_bytes)
      .read(v);
}

Status decode(const Value& v, ReportCandidateDuplicates& c) {
  return strict("ReportCandidateDuplicates")
      .required("groups", c.groups)
      .required("files", c.files)
      .required("potential_bytes", c.potential_bytes)
      .required("note", c.note)
      .read(v);
}

Status decode(const Value& v, ReportDuplicates& d) {
  return strict("ReportDuplicates")
      .required("exact_confirmed", field(d.exact_confirmed))
      .required("hash_matched_candidates", field(d.hash_matched_candidates))
      .required("perceptual", field(d.perceptual))
      .required("top_clusters", records(d.top_clusters))
      .read(v);
}

Status decode(const Value& v, ReportCandidates& c) {
  return strict("ReportCandidates")
      .required("basis", c.basis)
      .required("groups", c.groups)
      .required("files", c.files)
      .required("potential_bytes", c.potential_bytes)
      .required("note", c.note)
      .read(v);
}

Status decode(const Value& v, ReportSacredPath& p) {
  p.source_pattern.reset();
  p.inherited_from.reset();
  return strict("ReportSacredPath")
      .required("path", p.path)
      .required("reason", field(p.reason))
      .optional("source_pattern", p.source_pattern)
      .optional("inherited_from", p.inherited_from)
      .read(v);
}

Status decode(const Value& v, ReportSacredReasonBreakdown& b) {
  return strict("ReportSacredReasonBreakdown")
      .required("direct_pattern_match", b.direct_pattern_match)
      .required("inherited_from_ancestor", b.inherited_from_ancestor)
      .required("classification_implied", b.classification_implied)
      .required("mixed_cluster_escalation", b.mixed_cluster_escalation)
      .read(v);
}

Status decode(const Value& v, ReportSacredSummary& s) {
  return strict("ReportSacredSummary").required("total", s.total).required("by_reason", field(s.by_reason)).read(v);
}

Status decode(const Value& v, ReportDecisionSources& d) {
  return strict("ReportDecisionSources")
      .required("deterministic_rule_count", d.deterministic_rule_count)
      .required("deterministic_rule_pct", d.deterministic_rule_pct)
      .required("deterministic_graph_count", d.deterministic_graph_count)
      .required("deterministic_graph_pct", d.deterministic_graph_pct)
      .required("model_count", d.model_count)
      .required("model_pct", d.model_pct)
      .required("unresolved_count", d.unresolved_count)
      .required("unresolved_pct", d.unresolved_pct)
      .read(v);
}

Status decode(const Value& v, ReportTruthFlags& t) {
  return strict("ReportTruthFlags")
      .required("used_model", t.used_model)
      .required("files_modified", t.files_modified)
      .required("contains_sampled_hash_groups", t.contains_sampled_hash_groups)
      .required("sampled_hash_group_count", t.sampled_hash_group_count)
      .required("contains_review_only_findings", t.contains_review_only_findings)
      .required("perceptual_review_groups", t.perceptual_review_groups)
      .required("delete_plans_generated", t.delete_plans_generated)
      .read(v);
}

Status decode(const Value& v, ReportAudioSourceBreakdown& b) {
  return strict("ReportAudioSourceBreakdown")
      .required("rekordbox", b.rekordbox)
      .required("id3", b.id3)
      .required("filename", b.filename)
      .required("none", b.none)
      .read(v);
}

Status decode(const Value& v, ReportAudioCluster& c) {
  c.bpm_min.reset();
  c.bpm_max.reset();
  return strict("ReportAudioCluster")
      .required("cluster_type", c.cluster_type)
      .required("label", c.label)
      .required("track_count", c.track_count)
      .optional("bpm_min", c.bpm_min)
      .optional("bpm_max", c.bpm_max)
      .required("total_hot_cues", c.total_hot_cues)
      .required("contains_sacred", c.contains_sacred)
      .read(v);
}

Status decode(const Value& v, ReportAudioBpmCluster& c) {
  return strict("ReportAudioBpmCluster")
      .required("bucket_lo", c.bucket_lo)
      .required("bucket_hi", c.bucket_hi)
      .required("track_count", c.track_count)
      .required("bpm_min", c.bpm_min)
      .required("bpm_max", c.bpm_max)
      .required("total_hot_cues", c.total_hot_cues)
      .required("contains_sacred", c.contains_sacred)
      .read(v);
}

Status decode(const Value& v, ReportAudioTrack& t) {
  t = ReportAudioTrack{};
  return strict("ReportAudioTrack")
      .required("path", t.path)
      .required("source", t.source)
      .optional("bpm", t.bpm)
      .optional("initial_key", t.initial_key)
      .optional("beat_grid_present", t.beat_grid_present)
      .optional("hot_cue_count", t.hot_cue_count)
      .optional("duration_ms", t.duration_ms)
      .required("truth_conflict",
                [&t](const Value& list) { return graph::read_truth_conflicts(list, t.truth_conflict); })
      .read(v);
}

Status decode(const Value& v, ReportAudioMetadata& a) {
  return strict("ReportAudioMetadata")
      .required("source_breakdown", field(a.source_breakdown))
      .required("clusters", records(a.clusters))
      .required("bpm_clusters", records(a.bpm_clusters))
      .required("tracks", records(a.tracks))
      .required("unresolved", a.unresolved)
      .required("unresolved_count", a.unresolved_count)
      .read(v);
}

Status decode(const Value& v, DorrikReportV1& r) {
  return strict("DorrikReportV1")
      .required("_meta", field(r.meta))
      .required("scan", field(r.scan))
      .required("findings", records(r.findings))
      .required("duplicates", field(r.duplicates))
      .required("candidate_duplicates", field(r.candidate_duplicates))
      .required("projects", records(r.projects))
      .required("sacred_paths", records(r.sacred_paths))
      .required("sacred_summary", field(r.sacred_summary))
      .required("decision_sources", field(r.decision_sources))
      .required("truth_flags", field(r.truth_flags))
      .required("audio_metadata", field(r.audio_metadata))
      .read(v);
}

template <typename W>
void write_report(W& w, const DorrikReportV1& r) {
  w.begin_object();
  w.key("_meta");
  write(w, r.meta);
  w.key("scan");
  write(w, r.scan);
  w.key("findings");
  write_list(w, r.findings);
  w.key("duplicates");
  write(w, r.duplicates);
  w.key("candidate_duplicates");
  write(w, r.candidate_duplicates);
  w.key("projects");
  write_list(w, r.projects);
  w.key("sacred_paths");
  write_list(w, r.sacred_paths);
  w.key("sacred_summary");
  write(w, r.sacred_summary);
  w.key("decision_sources");
  write(w, r.decision_sources);
  w.key("truth_flags");
  write(w, r.truth_flags);
  w.key("audio_metadata");
  write(w, r.audio_metadata);
  w.end_object();
}

}  // namespace

std::expected<std::string, kit::json::WriteError> write_report_json(const DorrikReportV1& r) {
  Writer w(kit::json::Style::Pretty);
  write_report(w, r);
  return w.take();
}

std::expected<void, kit::json::WriteError> stream_report_json(const DorrikReportV1& r, const Writer::Sink& sink,
                                                              std::size_t piece_size) {
  Writer w(kit::json::Style::Pretty, sink, piece_size);
  write_report(w, r);
  if (auto done = w.take(); !done) return std::unexpected(done.error());
  return {};
}

Value report_value(const DorrikReportV1& r) {
  TreeBuilder b;
  write_report(b, r);
  return b.take();
}

std::expected<DorrikReportV1, kit::json::ReadError> read_report_json(std::string_view text) {
  auto tree = kit::json::parse(text);
  if (!tree) return std::unexpected(tree.error());
  DorrikReportV1 report;
  if (auto s = decode(*tree, report); !s) return std::unexpected(s.error());
  return report;
}

std::expected<DorrikReportV1, kit::json::ReadError> read_report_value(const kit::json::Value& tree) {
  Value once = tree;
  kit::json_schema::keep_last_of_repeated_keys(once);
  DorrikReportV1 report;
  if (auto s = decode(once, report); !s) return std::unexpected(s.error());
  return report;
}

}  // namespace report
