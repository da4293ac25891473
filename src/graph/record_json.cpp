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

// Collects the first field whose text was not valid UTF-8 while a record is
// written, so the writer can refuse the record once it is done.
class TextCheck {
 public:
  void note(bool valid, std::string_view field) {
    if (!valid && bad_field_.empty()) bad_field_ = field;
  }
  bool ok() const { return bad_field_.empty(); }
  std::string message() const {
    return fmt::format("`{}` contains invalid UTF-8 characters", bad_field_);
  }

 private:
  std::string_view bad_field_;
};

std::unexpected<WriteError> refuse(std::string& out, std::size_t start, std::string message) {
  out.resize(start);
  return std::unexpected(WriteError{std::move(message)});
}

// The real of an assessment that would be written null and then fail to
// read back, if any.
template <typename Optional>
std::string_view non_finite_part(const Optional& assessment) {
  if (!assessment) return {};
  if (!std::isfinite(assessment->classification_confidence)) return "classification_confidence";
  for (const EvidenceAtom& atom : assessment->evidence) {
    if (!std::isfinite(atom.weight)) return "evidence weight";
  }
  return {};
}

template <typename Optional>
std::optional<std::string> assessment_problem(const Optional& assessment,
                                              std::string_view id) {
  std::string_view part = non_finite_part(assessment);
  if (part.empty()) return std::nullopt;
  return fmt::format("assessment of node {} has a non-finite {}", id, part);
}

void append_optional_time(std::string& out, const std::optional<kit::Timestamp>& time) {
  if (time) {
    json::append_time(out, *time);
  } else {
    out.append("null");
  }
}

void append_bool(std::string& out, bool value) { out.append(value ? "true" : "false"); }

void append_variant(std::string& out, std::string_view name) {
  out.push_back('"');
  out.append(name);
  out.push_back('"');
}

template <typename Optional>
void append_assessment(std::string& out, const Optional& assessment,
                       TextCheck& check) {
  if (assessment) {
    check.note(write_json(out, *assessment), "assessment");
  } else {
    out.append("null");
  }
}

template <typename Optional>
void append_provenance(std::string& out, const Optional& provenance,
                       TextCheck& check) {
  if (provenance) {
    check.note(write_json(out, *provenance), "sacred_provenance");
  } else {
    out.append("null");
  }
}

// What keeps a file or directory node from being written: a path that is
// not UTF-8, or an assessment real that would not read back.
template <typename Node>
std::optional<std::string> node_problem(const Node& node) {
  if (!kit::is_valid_utf8(node.path.native())) return std::string(kit::json::kInvalidPathMessage);
  return assessment_problem(node.assessment, node.id);
}

template <typename Node>
void append_id_and_path(std::string& out, const Node& node, TextCheck& check) {
  out.append("{\"id\":");
  check.note(json::append_string(out, node.id), "id");
  out.append(",\"path\":");
  json::append_string(out, node.path.native());
}

// The members both node kinds carry in the same order: assessment,
// is_sacred, sacred_provenance and volume_id.
template <typename Node>
void append_protection_and_volume(std::string& out, const Node& node, TextCheck& check) {
  out.append(",\"assessment\":");
  append_assessment(out, node.assessment, check);
  out.append(",\"is_sacred\":");
  append_bool(out, node.is_sacred);
  out.append(",\"sacred_provenance\":");
  append_provenance(out, node.sacred_provenance, check);
  out.append(",\"volume_id\":");
  check.note(json::append_string(out, node.volume_id), "volume_id");
}

}  // namespace

void write_json(std::string& out, const MediaMeta& media) {
  out.append("{\"width\":");
  if (media.width) json::append_u64(out, *media.width); else out.append("null");
  out.append(",\"height\":");
  if (media.height) json::append_u64(out, *media.height); else out.append("null");
  out.append(",\"duration_seconds\":");
  if (media.duration_seconds) json::append_f64(out, *media.duration_seconds); else out.append("null");
  out.append(",\"codec\":");
  json::append_optional_string(out, media.codec);
  out.append(",\"bitrate\":");
  if (media.bitrate) json::append_u64(out, *media.bitrate); else out.append("null");
  out.push_back('}');
}

std::expected<void, WriteError> write_json(std::string& out, const FileNode& node) {
  const std::size_t start = out.size();
  if (auto problem = node_problem(node)) return refuse(out, start, *problem);
  TextCheck check;
  append_id_and_path(out, node, check);
  out.append(",\"relative_path\":");
  check.note(json::append_string(out, node.relative_path), "relative_path");
  out.append(",\"size\":");
  json::append_u64(out, node.size);
  out.append(",\"allocated_size\":");
  json::append_u64(out, node.allocated_size);
  out.append(",\"blake3_hash\":");
  check.note(json::append_optional_string(out, node.blake3_hash), "blake3_hash");
  out.append(",\"blake3_hash_is_sampled\":");
  append_bool(out, node.blake3_hash_is_sampled);
  out.append(",\"perceptual_hash\":");
  check.note(json::append_optional_string(out, node.perceptual_hash), "perceptual_hash");
  out.append(",\"content_signature\":");
  check.note(json::append_optional_string(out, node.content_signature), "content_signature");
  out.append(",\"mime_type\":");
  check.note(json::append_string(out, node.mime_type), "mime_type");
  out.append(",\"created_at\":");
  append_optional_time(out, node.created_at);
  out.append(",\"modified_at\":");
  json::append_time(out, node.modified_at);
  if (node.last_used_at) {
    out.append(",\"last_used_at\":");
    json::append_time(out, *node.last_used_at);
  }
  if (node.last_used_source) {
    out.append(",\"last_used_source\":");
    append_variant(out, variant_name(*node.last_used_source));
  }
  out.append(",\"extension\":");
  check.note(json::append_optional_string(out, node.extension), "extension");
  out.append(",\"filename_tokens\":");
  check.note(json::append_string_list(out, node.filename_tokens), "filename_tokens");
  out.append(",\"media_metadata\":");
  if (node.media_metadata) {
    check.note(kit::is_valid_utf8(node.media_metadata->codec.value_or("")), "media_metadata");
    write_json(out, *node.media_metadata);
  } else {
    out.append("null");
  }
  append_protection_and_volume(out, node, check);
  if (node.audio_metadata) {
    out.append(",\"audio_metadata\":");
    check.note(write_json(out, *node.audio_metadata), "audio_metadata");
  }
  out.push_back('}');
  if (!check.ok()) return refuse(out, start, check.message());
  return {};
}

std::expected<void, WriteError> write_json(std::string& out, const DirectoryNode& node) {
  const std::size_t start = out.size();
  if (auto problem = node_problem(node)) return refuse(out, start, *problem);
  TextCheck check;
  append_id_and_path(out, node, check);
  out.append(",\"file_count\":");
  json::append_u64(out, node.file_count);
  out.append(",\"total_size\":");
  json::append_u64(out, node.total_size);
  out.append(",\"dominant_type\":");
  check.note(json::append_optional_string(out, node.dominant_type), "dominant_type");
  out.append(",\"structure_signals\":");
  check.note(json::append_string_list(out, node.structure_signals), "structure_signals");
  append_protection_and_volume(out, node, check);
  out.push_back('}');
  if (!check.ok()) return refuse(out, start, check.message());
  return {};
}

namespace {

template <typename WriteMembers>
std::expected<void, WriteError> write_cluster(std::string& out, const ClusterNode& cluster,
                                              const WriteMembers& write_members) {
  const std::size_t start = out.size();
  if (!std::isfinite(cluster.confidence)) {
    return refuse(out, start,
                  fmt::format("cluster {} has a non-finite confidence ({})", cluster.id,
                              cluster.confidence));
  }
  if (auto problem = assessment_problem(cluster.assessment, cluster.id)) {
    return refuse(out, start, *problem);
  }
  TextCheck check;
  out.append("{\"id\":");
  check.note(json::append_string(out, cluster.id), "id");
  out.append(",\"cluster_type\":");
  append_variant(out, variant_name(cluster.cluster_type));
  out.append(",\"members\":");
  check.note(write_members(), "members");
  out.append(",\"canonical\":");
  check.note(json::append_optional_string(out, cluster.canonical), "canonical");
  out.append(",\"confidence\":");
  json::append_f64(out, cluster.confidence);
  out.append(",\"rationale\":");
  check.note(json::append_string(out, cluster.rationale), "rationale");
  out.append(",\"contains_sacred\":");
  append_bool(out, cluster.contains_sacred);
  out.append(",\"assessment\":");
  append_assessment(out, cluster.assessment, check);
  out.push_back('}');
  if (!check.ok()) return refuse(out, start, check.message());
  return {};
}

}  // namespace

std::expected<void, WriteError> write_json(std::string& out, const ClusterNode& cluster) {
  return write_cluster(out, cluster, [&] { return json::append_string_list(out, cluster.members); });
}

std::expected<void, WriteError> write_json(std::string& out, const ClusterNode& cluster, std::size_t member_count,
                                           const std::function<std::string_view(std::size_t)>& member) {
  return write_cluster(out, cluster, [&] { return json::append_string_list(out, member_count, member); });
}

std::expected<void, WriteError> write_json_with_members(std::string& out, const ClusterNode& cluster,
                                                        const std::function<bool(std::string&)>& write_members) {
  return write_cluster(out, cluster, [&] { return write_members(out); });
}

std::expected<void, WriteError> write_json(std::string& out, const Edge& edge) {
  const std::size_t start = out.size();
  TextCheck check;
  out.append("{\"source\":");
  check.note(json::append_string(out, edge.source), "source");
  out.append(",\"target\":");
  check.note(json::append_string(out, edge.target), "target");
  out.append(",\"edge_type\":");
  append_variant(out, variant_name(edge.edge_type));
  out.append(",\"weight\":");
  json::append_f64(out, edge.weight);
  out.append(",\"evidence\":");
  check.note(json::append_string_list(out, edge.evidence), "evidence");
  out.push_back('}');
  if (!check.ok()) return refuse(out, start, check.message());
  return {};
}

// ---- Reading

namespace {

using kit::json::OneOf;

// The cluster node's members other than its member ids.
template <typename R>
auto& node_part(R& cluster) {
  if constexpr (std::same_as<std::remove_const_t<R>, ClusterNodeViews>) {
    return cluster.node;
  } else {
    return cluster;
  }
}

// The members of each record in the order the writers above write them.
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
  template <typename F, OneOf<ClusterNode, ClusterNodeViews> R>
  static void fields(F& f, R& c) {
    auto& n = node_part(c);
    f.required("id", n.id);
    f.required("cluster_type", n.cluster_type);
    f.required("members", c.members);
    f.nullable("canonical", n.canonical);
    f.required("confidence", n.confidence);
    f.required("rationale", n.rationale);
    f.required("contains_sacred", n.contains_sacred);
    f.nullable("assessment", n.assessment);
  }

  static std::span<const std::string_view> names(LastUsedSource) { return kLastUsedSourceNames; }
  static std::span<const std::string_view> names(ClusterType) { return kClusterTypeNames; }
};

}  // namespace

bool read_json(kit::json::PullReader& in, MediaMeta& out) { return kit::json::pull_record<RecordJsonCodec>(in, out); }

bool read_json(kit::json::PullReader& in, FileNode& out) { return kit::json::pull_record<RecordJsonCodec>(in, out); }

bool read_json(kit::json::PullReader& in, DirectoryNode& out) {
  return kit::json::pull_record<RecordJsonCodec>(in, out);
}

bool read_json(kit::json::PullReader& in, ClusterNode& out) { return kit::json::pull_record<RecordJsonCodec>(in, out); }

bool read_json(kit::json::PullReader& in, MemberIdViews& out) {
  // As a list of texts reads (kit::json::pull_list).
  out.ids.clear();
  if (!in.begin_array("a sequence")) return false;
  while (in.next_element()) {
    std::string_view id;
    bool decoded = false;
    if (!in.read_string_view(id, decoded)) return false;
    if (decoded) {
      if (!out.decoded) out.decoded = std::make_unique<kit::TextArena>();
      id = out.decoded->keep(id);
    }
    out.ids.push_back(id);
  }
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
  if (read_compact_file_node(text, out)) return {};
  kit::json::PullReader in(text);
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
