/*
 * Turns scanned files and graph file nodes into compact records, and records back into nodes. A
 * record either owns nothing but views into an arena (fill_record) or views a node that already
 * exists (FileRecords::viewing), and its `source` pointer tells the two apart. fill_file_node
 * branches on that pointer: it copies the viewed node, or builds one member by member. The views
 * stay good only while their backing lives, so an arena filled by fill_record has to be adopted by
 * the FileRecords that holds the records.
 */
#include "scan/walk/file_record.h"

#include "kit/path_text.h"
#include "kit/text.h"
#include "kit/uuid.h"
#include "scan/walk/scanner.h"

namespace scan::walk {

namespace {

std::optional<std::string_view> view_of(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  return std::string_view(*text);
}

// The pointer leads into the box itself, so its address also serves as identity: fill_file_node
// compares it to learn whether a stage replaced the part.
template <typename T>
const T* pointer_to(const kit::Boxed<T>& boxed) {
  return boxed ? &*boxed : nullptr;
}

}  // namespace

const graph::MediaMeta* FileRecord::media_metadata() const {
  return source ? pointer_to(source->media_metadata) : nullptr;
}

std::optional<graph::SacredProvenance> sacred_provenance_of(const FileRecord& record) {
  // The viewed node has to be asked first: viewing() leaves sacred_direct false, so the rule below
  // would lose a direct match.
  if (record.source) {
    if (record.source->sacred_provenance) return *record.source->sacred_provenance;
    return std::nullopt;
  }
  // Both reasons can hold at once, and the direct match is then listed first. `is_sacred` is not
  // consulted here.
  if (!record.sacred_direct && record.inherited_from.empty()) return std::nullopt;
  graph::SacredProvenance provenance;
  if (record.sacred_direct) provenance.reasons.push_back(graph::SacredReason::DirectPatternMatch);
  if (!record.inherited_from.empty()) {
    provenance.reasons.push_back(graph::SacredReason::InheritedFromAncestor);
    provenance.inherited_from = std::string(record.inherited_from);
  }
  return provenance;
}

namespace {

// Sets `out` to `text`, reusing the string it holds.
void set_text(std::optional<std::string>& out, std::optional<std::string_view> text) {
  if (!text) {
    out.reset();
  } else if (out) {
    out->assign(*text);
  } else {
    out.emplace(*text);
  }
}

// Sets a boxed member to the part `value` points at (none when null),
// reusing the box it holds.
template <typename T>
void set_part(kit::Boxed<T>& out, const T* value) {
  if (value) {
    out = *value;
  } else {
    out = std::nullopt;
  }
}

// The tokens filename_tokens makes of `name`, written over the strings
// `out` holds.
void set_tokens(std::string_view name, std::vector<std::string>& out) {
  std::size_t count = 0;
  std::size_t start = 0;
  // Runs one step past the last character so that the end of the name closes the final token; the
  // size test comes first and keeps name[i] in range.
  for (std::size_t i = 0; i <= name.size(); ++i) {
    if (i == name.size() || name[i] == '_' || name[i] == '-' || name[i] == '.' || name[i] == ' ') {
      // Separators in a row, or at either end, make no empty token: "a__b.txt" gives "a", "b",
      // "txt".
      if (i > start) {
        const std::string_view token = name.substr(start, i - start);
        if (count < out.size()) {
          out[count].assign(token);
        } else {
          out.emplace_back(token);
        }
        ++count;
      }
      start = i + 1;
    }
  }
  // Drops tokens left from a longer earlier name. `count` is never above the size here, so this
  // only shrinks.
  out.resize(count);
}

}  // namespace

void fill_file_node(const FileRecord& record, std::string_view volume_id, graph::FileNode& node) {
  if (record.source) {
    // The node the record views, with the parts a stage gave the record
    // since it was made from that node (a changed assessment or tags).
    node = *record.source;
    // Pointers are compared, not contents: an equal pointer means the copy above already brought
    // the part, while a null one set since clears it.
    if (record.assessment != pointer_to(record.source->assessment)) set_part(node.assessment, record.assessment);
    if (record.audio_metadata != pointer_to(record.source->audio_metadata)) {
      set_part(node.audio_metadata, record.audio_metadata);
    }
    return;
  }
  node.id.assign(record.id);
  if (auto name = kit::path_file_name(record.path.native())) {
    if (kit::is_valid_utf8(*name)) {
      set_tokens(*name, node.filename_tokens);
    } else {
      set_tokens(kit::utf8_lossy(*name), node.filename_tokens);
    }
  } else {
    node.filename_tokens.clear();
  }
  node.path.assign(record.path.native());
  node.relative_path.assign(record.relative_path);
  node.size = record.size;
  node.allocated_size = record.allocated_size;
  set_text(node.blake3_hash, record.blake3_hash);
  node.blake3_hash_is_sampled = record.blake3_hash_is_sampled;
  set_text(node.perceptual_hash, record.perceptual_hash);
  // A record has no such member, so a reused node would otherwise keep the signature of the file
  // it held before.
  node.content_signature.reset();
  node.mime_type.assign(record.mime_type);
  set_text(node.extension, record.extension);
  node.created_at = record.created_at;
  node.modified_at = record.modified_at;
  if (record.last_use) {
    node.last_used_at = record.last_use->at;
    node.last_used_source = record.last_use->source;
  } else {
    node.last_used_at.reset();
    node.last_used_source.reset();
  }
  // No source on this path, so this is null and clears whatever the reused node held.
  set_part(node.media_metadata, record.media_metadata());
  set_part(node.assessment, record.assessment);
  node.is_sacred = record.is_sacred;
  node.sacred_provenance = sacred_provenance_of(record);
  node.volume_id.assign(volume_id);
  set_part(node.audio_metadata, record.audio_metadata);
}

graph::FileNode make_file_node(const FileRecord& record, std::string_view volume_id) {
  graph::FileNode node;
  fill_file_node(record, volume_id, node);
  return node;
}

FileRecords FileRecords::viewing(std::span<const graph::FileNode> nodes) {
  FileRecords out;
  out.records.resize(nodes.size());
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    const graph::FileNode& n = nodes[i];
    FileRecord& r = out.records[i];
    r.id = n.id;
    // The view is of a std::string, whose NUL after the last character is what PathText::c_str()
    // relies on.
    r.path.text = n.path.native();
    r.relative_path = n.relative_path;
    r.size = n.size;
    r.allocated_size = n.allocated_size;
    r.blake3_hash = view_of(n.blake3_hash);
    r.perceptual_hash = view_of(n.perceptual_hash);
    r.extension = view_of(n.extension);
    r.mime_type = n.mime_type;
    r.modified_at = n.modified_at;
    r.created_at = n.created_at;
    // The node keeps time and source as two optionals, the record one pointer, so the pair is
    // stored in `out`. The fallback source is seen only through the record; fill_file_node copies
    // the node's own value.
    if (n.last_used_at) {
      r.last_use = out.keep(LastUse{*n.last_used_at, n.last_used_source.value_or(graph::LastUsedSource::Spotlight)});
    }
    r.blake3_hash_is_sampled = n.blake3_hash_is_sampled;
    r.is_sacred = n.is_sacred;
    r.assessment = pointer_to(n.assessment);
    r.audio_metadata = pointer_to(n.audio_metadata);
    if (n.sacred_provenance && n.sacred_provenance->inherited_from) {
      r.inherited_from = *n.sacred_provenance->inherited_from;
    }
    r.source = &n;
  }
  return out;
}

void fill_record(kit::TextArena& arena, const ScannedFile& file, FileRecord& out) {
  // Each call draws a new id, so filling twice from the same file gives two identities.
  const std::string id = kit::new_uuid_v4();
  out.id = arena.keep(id);
  // The path is kept with a NUL after it, for c_str().
  const std::string& path = file.path;
  // Size plus one takes in the string's own terminator; the view below leaves it out, but it still
  // follows the text in the arena.
  const std::string_view kept = arena.keep(std::string_view(path.c_str(), path.size() + 1));
  out.path.text = kept.substr(0, path.size());
  // A relative path that ends the full path shares its bytes. For "/data/a/b.txt" and "a/b.txt"
  // the view starts at 13 - 7 = 6.
  if (out.path.text.ends_with(file.relative_path)) {
    out.relative_path = out.path.text.substr(out.path.text.size() - file.relative_path.size());
  } else {
    out.relative_path = arena.keep(file.relative_path);
  }
  out.size = file.size;
  out.allocated_size = file.allocated_size;
  // Absent texts leave `out` as it was, and so do members not named here, such as `source` and
  // `last_use`; `out` should therefore be a default record.
  if (file.blake3_hash) out.blake3_hash = arena.keep(*file.blake3_hash);
  if (file.perceptual_hash) out.perceptual_hash = arena.keep(*file.perceptual_hash);
  if (file.extension) out.extension = arena.keep(*file.extension);
  // The table's texts are literals that live as long as the program, so a type that matches needs
  // no copy in the arena.
  const std::string_view mime = mime_type_for_extension(file.extension);
  out.mime_type = mime == file.mime_type ? mime : arena.keep(file.mime_type);
  out.modified_at = file.modified_at;
  out.created_at = file.created_at;
  out.blake3_hash_is_sampled = file.blake3_hash_is_sampled;
  out.is_sacred = file.is_sacred;
  out.sacred_direct = file.is_sacred;
}

// Growth of the vector moves the arenas already held, so the views depend on a moved arena leaving
// its texts in place.
void FileRecords::adopt(kit::TextArena&& arena) { arenas_.push_back(std::move(arena)); }

std::string_view FileRecords::keep(std::string_view text) { return own_.keep(text); }

// The parts sit in deques because adding at the end of one never moves its elements; a vector
// would leave earlier records with dangling pointers.
const graph::AudioMetadata* FileRecords::keep(graph::AudioMetadata audio) {
  return &audio_.emplace_back(std::move(audio));
}

const LastUse* FileRecords::keep(LastUse last_use) { return &last_uses_.emplace_back(last_use); }

const graph::NodeAssessment* FileRecords::keep(graph::NodeAssessment assessment) {
  return &assessments_.emplace_back(std::move(assessment));
}

}  // namespace scan::walk
