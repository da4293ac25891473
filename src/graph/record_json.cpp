#include "graph/record_json.h"

#include <cmath>

#include <fmt/format.h>

#include "graph/compact_file_node.h"
#include "graph/json_fields.h"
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

bool read_path(kit::json::PullReader& in, std::filesystem::path& out) {
  std::string text;
  if (!in.read_string(text)) return false;
  out = std::move(text);
  return true;
}

bool read_optional_u32(kit::json::PullReader& in, std::optional<std::uint32_t>& out) {
  return json::read_optional(in, out, json::read_u32);
}

template <typename Optional>
bool read_optional_assessment(kit::json::PullReader& in, Optional& out) {
  return json::read_optional(in, out, [](kit::json::PullReader& r, NodeAssessment& a) { return read_json(r, a); });
}

template <typename Optional>
bool read_optional_provenance(kit::json::PullReader& in, Optional& out) {
  return json::read_optional(in, out,
                             [](kit::json::PullReader& r, SacredProvenance& p) { return read_json(r, p); });
}

constexpr std::array<std::string_view, 5> kMediaFields = {"width", "height", "duration_seconds",
                                                          "codec", "bitrate"};
constexpr json::RecordShape kMediaShape{"struct MediaMeta", kMediaFields, {}, false, 0};

bool read_media_field(kit::json::PullReader& in, MediaMeta& out, int index) {
  switch (index) {
    case 0: return read_optional_u32(in, out.width);
    case 1: return read_optional_u32(in, out.height);
    case 2:
      return json::read_optional(in, out.duration_seconds,
                                 [](kit::json::PullReader& r, double& v) { return r.read_f64(v); });
    case 3: return json::read_optional_string(in, out.codec);
    default: return json::read_optional(in, out.bitrate, json::read_u64);
  }
}

constexpr std::array<std::string_view, 22> kFileFields = {
    "id",           "path",           "relative_path",   "size",
    "allocated_size", "blake3_hash",  "blake3_hash_is_sampled", "perceptual_hash",
    "content_signature", "mime_type", "created_at",      "modified_at",
    "last_used_at", "last_used_source", "extension",     "filename_tokens",
    "media_metadata", "assessment",   "is_sacred",       "sacred_provenance",
    "volume_id",    "audio_metadata",
};
constexpr std::array<int, 10> kFileRequired = {0, 1, 2, 3, 6, 9, 11, 15, 18, 20};
constexpr json::RecordShape kFileShape{"struct FileNode", kFileFields, kFileRequired, false, 0};

bool read_file_field(kit::json::PullReader& in, FileNode& out, int index) {
  switch (index) {
    case 0: return in.read_string(out.id);
    case 1: return read_path(in, out.path);
    case 2: return in.read_string(out.relative_path);
    case 3: return json::read_u64(in, out.size);
    case 4: return json::read_u64(in, out.allocated_size);
    case 5: return json::read_optional_string(in, out.blake3_hash);
    case 6: return in.read_bool(out.blake3_hash_is_sampled);
    case 7: return json::read_optional_string(in, out.perceptual_hash);
    case 8: return json::read_optional_string(in, out.content_signature);
    case 9: return in.read_string(out.mime_type);
    case 10: return json::read_optional(in, out.created_at, json::read_time);
    case 11: return json::read_time(in, out.modified_at);
    case 12: return json::read_optional(in, out.last_used_at, json::read_time);
    case 13:
      return json::read_optional(in, out.last_used_source, [](kit::json::PullReader& r, LastUsedSource& s) {
        return json::read_enum(r, kLastUsedSourceNames, s);
      });
    case 14: return json::read_optional_string(in, out.extension);
    case 15: return json::read_string_list(in, out.filename_tokens);
    case 16:
      return json::read_optional(in, out.media_metadata,
                                 [](kit::json::PullReader& r, MediaMeta& m) { return read_json(r, m); });
    case 17: return read_optional_assessment(in, out.assessment);
    case 18: return in.read_bool(out.is_sacred);
    case 19: return read_optional_provenance(in, out.sacred_provenance);
    case 20: return in.read_string(out.volume_id);
    default:
      return json::read_optional(in, out.audio_metadata,
                                 [](kit::json::PullReader& r, AudioMetadata& a) { return read_json(r, a); });
  }
}

constexpr std::array<std::string_view, 10> kDirFields = {
    "id",         "path",       "file_count", "total_size", "dominant_type", "structure_signals",
    "assessment", "is_sacred",  "sacred_provenance", "volume_id",
};
constexpr std::array<int, 7> kDirRequired = {0, 1, 2, 3, 5, 7, 9};
constexpr json::RecordShape kDirShape{"struct DirectoryNode", kDirFields, kDirRequired, false, 0};

bool read_dir_field(kit::json::PullReader& in, DirectoryNode& out, int index) {
  switch (index) {
    case 0: return in.read_string(out.id);
    case 1: return read_path(in, out.path);
    case 2: return json::read_u64(in, out.file_count);
    case 3: return json::read_u64(in, out.total_size);
    case 4: return json::read_optional_string(in, out.dominant_type);
    case 5: return json::read_string_list(in, out.structure_signals);
    case 6: return read_optional_assessment(in, out.assessment);
    case 7: return in.read_bool(out.is_sacred);
    case 8: return read_optional_provenance(in, out.sacred_provenance);
    default: return in.read_string(out.volume_id);
  }
}

constexpr std::array<std::string_view, 8> kClusterFields = {
    "id",         "cluster_type", "members",         "canonical",
    "confidence", "rationale",    "contains_sacred", "assessment",
};
constexpr std::array<int, 6> kClusterRequired = {0, 1, 2, 4, 5, 6};
constexpr json::RecordShape kClusterShape{"struct ClusterNode", kClusterFields, kClusterRequired,
                                          false, 0};

bool read_cluster_field(kit::json::PullReader& in, ClusterNode& out, int index) {
  switch (index) {
    case 0: return in.read_string(out.id);
    case 1: return json::read_enum(in, kClusterTypeNames, out.cluster_type);
    case 2: return json::read_string_list(in, out.members);
    case 3: return json::read_optional_string(in, out.canonical);
    case 4: return in.read_f64(out.confidence);
    case 5: return in.read_string(out.rationale);
    case 6: return in.read_bool(out.contains_sacred);
    default: return read_optional_assessment(in, out.assessment);
  }
}

}  // namespace

bool read_json(kit::json::PullReader& in, MediaMeta& out) {
  return json::read_record(in, kMediaShape, out, read_media_field);
}

bool read_json(kit::json::PullReader& in, FileNode& out) {
  return json::read_record(in, kFileShape, out, read_file_field);
}

bool read_json(kit::json::PullReader& in, DirectoryNode& out) {
  return json::read_record(in, kDirShape, out, read_dir_field);
}

bool read_json(kit::json::PullReader& in, ClusterNode& out) {
  return json::read_record(in, kClusterShape, out, read_cluster_field);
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
