/*
 * Builds an offload plan from a list of sources, computes its checksum, and turns plans and entry
 * statuses into JSON and back. build_offload_plan looks at each source on disk, derives its
 * destination, appends an entry, and seals the finished list with compute_checksum. Reading and
 * writing go through the shared field codec, with write_status and decode_status handling the
 * status, whose shape depends on its kind. Failures come back as values, and a plan is handed out
 * only once every step has succeeded.
 */
#include "exec/offload/offload_plan.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <set>

#include <fmt/format.h>

#include "exec/offload/offload_fields.h"
#include "exec/quarantine_roots.h"
#include "kit/blake3.h"
#include "kit/path_confine.h"
#include "kit/path_text.h"
#include "kit/text.h"
#include "kit/uuid.h"

namespace exec::offload {

namespace json = kit::json;
using record_fields::Codec;

// The enumerator's value is the index, so kStatusNames must list the names in the order of
// StatusKind.
std::string_view status_name(StatusKind kind) { return kStatusNames[static_cast<std::size_t>(kind)]; }

// Failed carries a reason and is written as {"Failed": "reason"}; any other kind is a bare string.
// decode_status reads both shapes, so the two functions must change together.
void write_status(json::Writer& w, const OffloadStatus& status) {
  if (status.kind != StatusKind::Failed) {
    w.string(status_name(status.kind));
    return;
  }
  w.begin_object();
  w.key("Failed");
  w.string(status.reason);
  w.end_object();
}

// Assigns `out` only once the whole value has been accepted, so a refused value leaves it as it
// was.
json::Status decode_status(const json::Value& v, OffloadStatus& out) {
  auto unknown = [&](const json::Value& at, std::string_view name) {
    return std::unexpected(json::error_at(
        at, fmt::format("unknown variant `{}`, expected {}", name, json::one_of(std::span(kStatusNames)))));
  };
  auto index_of = [](std::string_view name) -> std::optional<std::size_t> {
    for (std::size_t i = 0; i < kStatusNames.size(); ++i) {
      if (kStatusNames[i] == name) return i;
    }
    return std::nullopt;
  };
  if (v.kind == json::Kind::String) {
    auto i = index_of(v.text);
    if (!i) return unknown(v, v.text);
    // A bare "Failed" is refused because its reason would be lost.
    if (*i == static_cast<std::size_t>(StatusKind::Failed)) {
      return std::unexpected(json::invalid_type(v, "a Failed status with its reason"));
    }
    out = {static_cast<StatusKind>(*i), {}};
    return {};
  }
  if (v.kind == json::Kind::Object && v.members.size() == 1) {
    const json::Member& m = v.members.front();
    auto i = index_of(m.key);
    if (!i) return unknown(v, m.key);
    const auto kind = static_cast<StatusKind>(*i);
    if (kind == StatusKind::Failed) {
      std::string reason;
      if (auto s = json::decode(m.value, reason); !s) return s;
      out = OffloadStatus::failed(std::move(reason));
      return {};
    }
    // A kind without a reason may also come as an object, but only with null as its value.
    if (!m.value.is_null()) return std::unexpected(json::invalid_type(m.value, "unit variant"));
    out = {kind, {}};
    return {};
  }
  return std::unexpected(json::invalid_type(v, "enum OffloadStatus"));
}

// The id is random, so planning the same files twice gives different ids; compute_checksum leaves
// it out. Source length and modification time stay unset for the caller to fill.
OffloadEntry OffloadEntry::make(std::string source_path, std::string dest_path, std::uint64_t size_bytes) {
  OffloadEntry e;
  e.entry_id = kit::new_uuid_v4();
  e.source_path = std::move(source_path);
  e.dest_path = std::move(dest_path);
  e.size_bytes = size_bytes;
  return e;
}

// Entries are hashed in list order, so reordering them changes the result. The NUL after each path
// keeps neighbours apart: "a" with "bc" and "ab" with "c" would otherwise feed the same bytes.
// Changing any byte fed here invalidates the checksums of plans already stored.
std::string OffloadPlan::compute_checksum(const std::vector<OffloadEntry>& files) {
  kit::Blake3Hasher h;
  for (const auto& e : files) {
    h.update(kit::utf8_lossy(e.source_path));
    h.update(std::string_view("\0", 1));
    h.update(kit::utf8_lossy(e.dest_path));
    h.update(std::string_view("\0", 1));
    // Fixes the byte order whatever the host's: 258 in 8 bytes is 02 01 followed by six zeros.
    const auto little_endian = [&h](std::uint64_t value, int bytes) {
      char out[8];
      for (int i = 0; i < bytes; ++i) out[i] = static_cast<char>((value >> (8 * i)) & 0xff);
      h.update(std::string_view(out, static_cast<std::size_t>(bytes)));
    };
    little_endian(e.size_bytes, 8);
    // The leading 0x01 marks that length and time follow; an entry lacking either is hashed by its
    // paths and size alone.
    if (e.source_length && e.source_modified_at) {
      h.update(std::string_view("\x01", 1));
      little_endian(*e.source_length, 8);
      little_endian(static_cast<std::uint64_t>(e.source_modified_at->seconds), 8);
      little_endian(e.source_modified_at->nanos, 4);
    }
    h.update(std::string_view("\n", 1));
  }
  return h.finalize_hex();
}

// The first source refused ends the build with no plan. With destination root /t, source /a/b/c
// goes to /t/b/c when relative_to is /a, and to /t/c when none is given.
std::expected<OffloadPlan, OffloadError> build_offload_plan(std::string_view source_tier_id,
                                                            std::string_view dest_tier_id,
                                                            std::string_view dest_root,
                                                            const std::vector<OffloadSource>& sources,
                                                            const std::optional<std::string>& relative_to) {
  using K = OffloadErrorKind;
  if (sources.empty()) return std::unexpected(offload_error(K::Config, "offload plan: no source files"));
  OffloadPlan plan;
  std::set<std::string> seen_sources;
  std::set<std::string> seen_destinations;
  // Inode numbers repeat between file systems, so the device is part of the key. Two names of one
  // 4096-byte file make two entries but add 4096 to the total once.
  std::set<std::pair<dev_t, ino_t>> files;  // those of several names
  for (const auto& [source, given_size] : sources) {
    if (!kit::is_valid_utf8(source)) {
      return std::unexpected(
          offload_error(K::Config, fmt::format("source path is not valid UTF-8: {}", kit::utf8_lossy(source))));
    }
    // lstat describes a link itself; stat would follow it and the link check below could never
    // match.
    struct stat st {};
    if (::lstat(source.c_str(), &st) != 0) return std::unexpected(offload_error(K::SourceMissing, source));
    if (S_ISLNK(st.st_mode)) {
      return std::unexpected(offload_error(K::Config, fmt::format("source is a symbolic link: {}", source)));
    }
    // Compared as normalized text, so /a/./b repeats /a/b, while two hard links of one file count
    // as separate sources.
    if (!seen_sources.insert(std::filesystem::path(source).lexically_normal().string()).second) {
      return std::unexpected(offload_error(K::Config, fmt::format("source listed twice: {}", source)));
    }
    // Without a given size, the allocated blocks count, so a sparse file weighs less than its
    // length; source_length below keeps the full length.
    const std::uint64_t size = given_size ? *given_size : static_cast<std::uint64_t>(st.st_blocks) * 512u;

    std::optional<std::string> rest;
    if (relative_to) rest = kit::path_strip_prefix(source, *relative_to);
    // Also taken when the source is relative_to itself, which leaves nothing after the prefix.
    if (!rest || rest->empty()) {
      auto name = kit::path_file_name(source);
      if (!name) return std::unexpected(offload_error(K::Config, fmt::format("source has no file name: {}", source)));
      rest = std::string(*name);
    }
    for (const auto& c : kit::path_components(*rest)) {
      if (c.kind == kit::ComponentKind::ParentDir || c.kind == kit::ComponentKind::RootDir) {
        return std::unexpected(
            offload_error(K::Config, fmt::format("destination of {} would leave the destination root", source)));
      }
    }
    std::string dest = kit::path_join(dest_root, *rest);
    // Catches files flattened to their names: /a/x and /b/x would both land on /t/x.
    if (!seen_destinations.insert(std::filesystem::path(dest).lexically_normal().string()).second) {
      return std::unexpected(
          offload_error(K::Config, fmt::format("two sources share the destination {} (second: {})", dest, source)));
    }
    plan.files.push_back(OffloadEntry::make(source, std::move(dest), size));
    plan.files.back().source_length = static_cast<std::uint64_t>(st.st_size);
    plan.files.back().source_modified_at = kit::from_timespec(st.st_mtim);
    // A file of several names is copied once (its later names are linked
    // to that copy): its size counts once.
    if (st.st_nlink <= 1 || files.insert({st.st_dev, st.st_ino}).second) plan.total_bytes += size;
  }
  plan.checksum = OffloadPlan::compute_checksum(plan.files);
  plan.plan_id = kit::new_uuid_v4();
  plan.created_at = kit::now_utc();
  plan.source_tier_id = std::string(source_tier_id);
  plan.dest_tier_id = std::string(dest_tier_id);
  plan.dest_root = std::string(dest_root);
  return plan;
}

// A plan that names no root gets the folder common to its destinations' parents.
std::string OffloadPlan::dest_root_or_common() const {
  if (!dest_root.empty()) return dest_root;
  executor::CommonFolder common;
  for (const auto& e : files) common.add(kit::path_parent(e.dest_path).value_or(std::string()));
  return common.result();
}

std::expected<std::string, std::string> plan_to_json(const OffloadPlan& plan) {
  json::Writer w(json::Style::Pretty);
  json::write_value<Codec>(w, plan);
  auto text = w.take();
  if (!text) return std::unexpected(text.error().message);
  return std::move(*text);
}

// Duplicate keys are refused, so a field given twice cannot be read with one of its values
// silently dropped.
std::expected<OffloadPlan, std::string> plan_from_json(std::string_view text) {
  json::ParseOptions options;
  options.reject_duplicate_keys = true;
  OffloadPlan plan;
  auto read = [&plan](const json::Value& v) { return json::read_value<Codec>(v, plan); };
  if (auto s = json::parse_and_read(text, read, options); !s) return std::unexpected(s.error().to_string());
  return plan;
}

std::expected<std::string, OffloadError> blake3_file(const std::string& path) {
  auto digest = kit::blake3_file_hex(path);
  if (!digest) {
    return std::unexpected(offload_error(OffloadErrorKind::Io, fmt::format("{}: {}", path, digest.error().system_message)));
  }
  return std::move(*digest);
}

}  // namespace exec::offload
