/*
 * Turns graph records into compact JSON text and back. One field list per record in
 * RecordJsonCodec serves writing and reading alike, so a key, its place and what its absence means
 * are stated once. The node writers first refuse values that would not read back, then append
 * through write_record, which cuts the text back if a string proves invalid. The readers run the
 * same lists over a PullReader, except that a file node's text is tried in its compact form first.
 */
#include "graph/record_json.h"

#include <cmath>

#include <fmt/format.h>

#include "graph/compact_file_node.h"
#include "graph/json_text.h"
#include "graph/record_codec.h"
#include "kit/json_write.h"
#include "kit/text.h"

namespace graph {

namespace {

using kit::json::OneOf;

// A cluster as it is written with a member list that `append` appends (and
// says whether every member was valid UTF-8) in place of its own `members`.
struct MemberList {
  // Held by reference: the function has to live until write_record returns, as the parameter of
  // write_json_with_members does.
  const std::function<bool(std::string&)>& append;
};
// Stands in for a ClusterNode while writing. Its list is also called `members`, so the shared
// field list can name `c.members` whichever form it is given.
struct ClusterOut {
  const ClusterNode& node;
  MemberList members;
};

// The cluster node's members other than its member ids.
template <typename R>
auto& node_part(R& cluster) {
  // A record being written arrives const and R is deduced const with it, so the const is taken off
  // before comparing; otherwise a const ClusterOut would fall to the last branch and yield the
  // wrapper.
  if constexpr (std::same_as<std::remove_const_t<R>, ClusterNodeViews>) {
    return cluster.node;
  } else if constexpr (std::same_as<std::remove_const_t<R>, ClusterOut>) {
    return cluster.node;
  } else {
    return cluster;
  }
}

// The members of each record in the order they are written: what the
// writers below and the readers run.
struct RecordJsonCodec : json::RecordCodec<RecordJsonCodec> {
  static constexpr std::string_view name(std::type_identity<MediaMeta>) { return "MediaMeta"; }
  template <typename F, OneOf<MediaMeta> R>
  static void fields(F& f, R& m) {
    f.nullable("width", m.width);
    f.nullable("height", m.height);
    f.nullable("duration_seconds", m.duration_seconds);
    f.nullable("codec", m.codec);
    f.nullable("bitrate", m.bitrate);
  }

  static constexpr std::string_view name(std::type_identity<FileNode>) { return "FileNode"; }
  template <typename F, OneOf<FileNode> R>
  static void fields(F& f, R& n) {
    f.required("id", n.id);
    f.required("path", n.path);
    f.required("relative_path", n.relative_path);
    f.required("size", n.size);
    f.defaulted("allocated_size", n.allocated_size);
    f.nullable("blake3_hash", n.blake3_hash);
    f.required("blake3_hash_is_sampled", n.blake3_hash_is_sampled);
    f.nullable("perceptual_hash", n.perceptual_hash);
    f.nullable("content_signature", n.content_signature);
    f.required("mime_type", n.mime_type);
    f.nullable("created_at", n.created_at);
    f.required("modified_at", n.modified_at);
    f.omitted("last_used_at", n.last_used_at);
    f.omitted("last_used_source", n.last_used_source);
    f.nullable("extension", n.extension);
    f.required("filename_tokens", n.filename_tokens);
    f.nullable("media_metadata", n.media_metadata);
    f.nullable("assessment", n.assessment);
    f.required("is_sacred", n.is_sacred);
    f.nullable("sacred_provenance", n.sacred_provenance);
    f.required("volume_id", n.volume_id);
    f.omitted("audio_metadata", n.audio_metadata);
  }

  static constexpr std::string_view name(std::type_identity<DirectoryNode>) { return "DirectoryNode"; }
  template <typename F, OneOf<DirectoryNode> R>
  static void fields(F& f, R& n) {
    f.required("id", n.id);
    f.required("path", n.path);
    f.required("file_count", n.file_count);
    f.required("total_size", n.total_size);
    f.nullable("dominant_type", n.dominant_type);
    f.required("structure_signals", n.structure_signals);
    f.nullable("assessment", n.assessment);
    f.required("is_sacred", n.is_sacred);
    f.nullable("sacred_provenance", n.sacred_provenance);
    f.required("volume_id", n.volume_id);
  }

  static constexpr std::string_view name(std::type_identity<ClusterNode>) { return "ClusterNode"; }
  static constexpr std::string_view name(std::type_identity<ClusterNodeViews>) { return "ClusterNode"; }
  static constexpr std::string_view name(std::type_identity<ClusterOut>) { return "ClusterNode"; }
  template <typename F, OneOf<ClusterNode, ClusterNodeViews, ClusterOut> R>
  static void fields(F& f, R& c) {
    auto& n = node_part(c);
    f.required("id", n.id);
    f.required("cluster_type", n.cluster_type);
    // Taken from the outer record, not from node_part: a ClusterNode gives its own ids,
    // ClusterNodeViews its views and ClusterOut the callback. The other keys come from the node in
    // all three forms.
    f.required("members", c.members);
    f.nullable("canonical", n.canonical);
    f.required("confidence", n.confidence);
    f.required("rationale", n.rationale);
    f.required("contains_sacred", n.contains_sacred);
    f.nullable("assessment", n.assessment);
    f.omitted("similarity_threshold", n.similarity_threshold);
  }

  // Written, never read.
  static constexpr std::string_view name(std::type_identity<Edge>) { return "Edge"; }
  template <typename F, OneOf<Edge> R>
  static void fields(F& f, R& e) {
    f.required("source", e.source);
    f.required("target", e.target);
    f.required("edge_type", e.edge_type);
    f.required("weight", e.weight);
    f.required("evidence", e.evidence);
  }

  // Each table stands in its enum's declaration order and the two must change together:
  // LastUsedSource::Spotlight is 0 and its text, "spotlight", comes first.
  static std::span<const std::string_view> names(LastUsedSource) { return kLastUsedSourceNames; }
  static std::span<const std::string_view> names(ClusterType) { return kClusterTypeNames; }
  static std::span<const std::string_view> names(EdgeType) { return kEdgeTypeNames; }

  // Hides the base's put to catch MemberList, which has no field list. The callback's result
  // passes through appended, so one invalid id makes the record invalid; other types go on to
  // RecordCodec::put.
  template <typename W, typename T>
  static void put(W& w, const T& value) {
    if constexpr (std::same_as<T, MemberList>) {
      w.appended(value.append);
    } else {
      RecordCodec::put(w, value);
    }
  }
};

// The real of an assessment that would be written null and then fail to
// read back, if any.
template <typename Optional>
std::string_view non_finite_part(const Optional& assessment) {
  // An empty result means no problem, as for an absent assessment. Otherwise the first non-finite
  // real is named, the confidence before the evidence weights.
  if (!assessment) return {};
  if (!std::isfinite(assessment->classification_confidence)) return "classification_confidence";
  for (const EvidenceAtom& atom : assessment->evidence) {
    if (!std::isfinite(atom.weight)) return "evidence weight";
  }
  return {};
}

// A template because FileNode boxes its assessment while the directory and cluster nodes hold a
// std::optional; both are tested and dereferenced alike.
template <typename Optional>
std::optional<std::string> assessment_problem(const Optional& assessment, std::string_view id) {
  std::string_view part = non_finite_part(assessment);
  if (part.empty()) return std::nullopt;
  return fmt::format("assessment of node {} has a non-finite {}", id, part);
}

// What keeps a file or directory node from being written: a path that is
// not UTF-8, or an assessment real that would not read back.
template <typename Node>
std::optional<std::string> node_problem(const Node& node) {
  // Checked before the write so that a bad path gets its own message; write_record would report it
  // in the general form, by its key. Other texts, `relative_path` among them, are left to
  // write_record.
  if (!kit::is_valid_utf8(node.path.native())) return std::string(kit::json::kInvalidPathMessage);
  return assessment_problem(node.assessment, node.id);
}

std::optional<std::string> cluster_problem(const ClusterNode& cluster) {
  if (!std::isfinite(cluster.confidence)) {
    return fmt::format("cluster {} has a non-finite confidence ({})", cluster.id, cluster.confidence);
  }
  // A non-finite threshold would not fail on reading: written null, it would come back as absent,
  // and decision_threshold would then answer 1.0 for the cluster.
  if (cluster.similarity_threshold && !std::isfinite(*cluster.similarity_threshold)) {
    return fmt::format("cluster {} has a non-finite similarity threshold", cluster.id);
  }
  return assessment_problem(cluster.assessment, cluster.id);
}

// Appends `record`, or leaves `out` as it was and names the first member
// with a text that is not valid UTF-8.
template <typename Record>
std::expected<void, WriteError> write_record(std::string& out, const Record& record) {
  // The caller's text may already hold earlier records, so a failure cuts back to this length
  // rather than to nothing: with 120 bytes before the call, 120 remain.
  const std::size_t start = out.size();
  const json::Appended appended = json::append_record<RecordJsonCodec>(out, record);
  if (appended.valid) return {};
  out.resize(start);
  return std::unexpected(
      WriteError{fmt::format("`{}` contains invalid UTF-8 characters", appended.invalid_member)});
}

}  // namespace

// Returns void, not bool, so RecordCodec::put does not pick it for media inside a file node. That
// media goes through the field list with the node's writer, which then notices an invalid `codec`
// text; here the result is dropped.
void write_json(std::string& out, const MediaMeta& media) { (void)json::append_record<RecordJsonCodec>(out, media); }

std::expected<void, WriteError> write_json(std::string& out, const FileNode& node) {
  if (auto problem = node_problem(node)) return std::unexpected(WriteError{std::move(*problem)});
  return write_record(out, node);
}

std::expected<void, WriteError> write_json(std::string& out, const DirectoryNode& node) {
  if (auto problem = node_problem(node)) return std::unexpected(WriteError{std::move(*problem)});
  return write_record(out, node);
}

std::expected<void, WriteError> write_json(std::string& out, const ClusterNode& cluster) {
  if (auto problem = cluster_problem(cluster)) return std::unexpected(WriteError{std::move(*problem)});
  return write_record(out, cluster);
}

std::expected<void, WriteError> write_json(std::string& out, const ClusterNode& cluster, std::size_t member_count,
                                           const std::function<std::string_view(std::size_t)>& member) {
  // The lambda becomes a temporary std::function that lives until this call returns, which is as
  // long as ClusterOut refers to it. The checks on the cluster are made in the function called.
  return write_json_with_members(
      out, cluster, [&](std::string& text) { return json::append_string_list(text, member_count, member); });
}

std::expected<void, WriteError> write_json_with_members(std::string& out, const ClusterNode& cluster,
                                                        const std::function<bool(std::string&)>& write_members) {
  // Comes before the callback is run, so a refused cluster costs no member list. An invalid text
  // after `members`, such as the rationale, is found only once the callback has appended its part,
  // which write_record then cuts off.
  if (auto problem = cluster_problem(cluster)) return std::unexpected(WriteError{std::move(*problem)});
  return write_record(out, ClusterOut{cluster, {write_members}});
}

std::expected<void, WriteError> write_json(std::string& out, const Edge& edge) { return write_record(out, edge); }

// ---- Reading

bool read_json(kit::json::PullReader& in, MediaMeta& out) { return kit::json::pull_record<RecordJsonCodec>(in, out); }

bool read_json(kit::json::PullReader& in, FileNode& out) { return kit::json::pull_record<RecordJsonCodec>(in, out); }

bool read_json(kit::json::PullReader& in, DirectoryNode& out) {
  return kit::json::pull_record<RecordJsonCodec>(in, out);
}

bool read_json(kit::json::PullReader& in, ClusterNode& out) { return kit::json::pull_record<RecordJsonCodec>(in, out); }

// Chosen by RecordCodec::pull when the shared field list reaches `members` of a ClusterNodeViews.
bool read_json(kit::json::PullReader& in, MemberIdViews& out) {
  // As a list of texts reads (kit::json::pull_list).
  out.ids.clear();
  if (!in.begin_array("a sequence")) return false;
  while (in.next_element()) {
    std::string_view id;
    bool decoded = false;
    if (!in.read_string_view(id, decoded)) return false;
    // An id written with escapes appears nowhere in the source text as it reads, so its decoded
    // form is copied into the arena and the view moved there. The arena is made at the first such
    // id; a list without escapes needs none.
    if (decoded) {
      if (!out.decoded) out.decoded = std::make_unique<kit::TextArena>();
      id = out.decoded->keep(id);
    }
    out.ids.push_back(id);
  }
  // The loop ends on a failure as well as at the closing bracket, and ok() tells the two apart.
  return in.ok();
}

bool read_json(kit::json::PullReader& in, ClusterNodeViews& out) {
  return kit::json::pull_record<RecordJsonCodec>(in, out);
}

std::expected<FileNode, kit::json::ReadError> read_file_node(std::string_view text) {
  FileNode node;
  if (auto read = read_file_node_into(text, node); !read) return std::unexpected(read.error());
  return node;
}

std::expected<void, kit::json::ReadError> read_file_node_into(std::string_view text, FileNode& out) {
  // False here is no error yet: the general reader starts again from the first character, and the
  // error returned is its own.
  if (read_compact_file_node(text, out)) return {};
  kit::json::PullReader in(text);
  // finish() refuses text left after the record. Nothing here restores `out` on failure, so the
  // caller should not use it then.
  if (read_json(in, out) && in.finish()) return {};
  return std::unexpected(in.error());
}

std::expected<DirectoryNode, kit::json::ReadError> read_directory_node(std::string_view text) {
  return json::read_whole<DirectoryNode>(text);
}

std::expected<ClusterNode, kit::json::ReadError> read_cluster_node(std::string_view text) {
  return json::read_whole<ClusterNode>(text);
}

}  // namespace graph
