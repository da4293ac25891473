#include "flow/handoff.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <span>

#include <fmt/format.h>

#include "census/census.h"
#include "graph/open_graph_store.h"
#include "flow/output_paths.h"
#include "kit/beneath.h"
#include "kit/file_read.h"
#include "kit/json_read.h"
#include "kit/json_tree.h"
#include "kit/path_text.h"
#include "kit/try.h"

namespace flow {
namespace {

using census::federation::FederationEnvelope;

using kit::os_error_text;

bool exists(const std::string& path) {
  struct ::stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

std::expected<std::string, std::string> read_text_file(const std::string& path) { return kit::read_file_bytes(path); }

// Strict generic JSON: duplicate keys and invalid UTF-8 refused, integers
// kept as integers; objects come back in ascending key order.
std::expected<kit::json::Tree, std::string> parse_strict(std::string_view text) {
  auto parsed = kit::json::parse(text, {.reject_duplicate_keys = true});
  if (!parsed) return std::unexpected(parsed.error().to_string());
  return kit::json::Tree(kit::json::to_tree(*parsed));
}

// Only an earlier envelope is replaced: a suggest run keeps its own hand-off
// packet, listed with its digest in the structure receipt, under the name
// compile-handoff writes by default, and --output may name any file.
std::expected<void, std::string> check_replaceable(const std::string& path, const kit::OutputClaim& claim) {
  if (auto ok = kit::check_output(path, claim); !ok) return std::unexpected(ok.error().display());
  return {};
}

std::expected<void, std::string> write_envelope(const std::string& path, const FederationEnvelope& envelope,
                                                const kit::OutputClaim& claim) {
  auto text = census::federation::to_pretty_json(envelope);
  if (!text) return std::unexpected(text.error().message);
  kit::AtomicWriteOptions options;
  options.claim = &claim;
  return write_file_as("write", path, *text, options);
}

// Two spellings of one path, compared component by component; an existing
// file reached both ways counts as the same too.
bool same_path(const std::string& a, const std::string& b) {
  if (std::filesystem::path(a).lexically_normal() == std::filesystem::path(b).lexically_normal()) return true;
  std::error_code ec;
  return std::filesystem::equivalent(a, b, ec) && !ec;
}

}  // namespace

std::expected<FederationEnvelope, std::string> wrap_file(const WrapFileRequest& request) {
  auto text = read_text_file(request.body_path);
  if (!text) return std::unexpected(fmt::format("read body {}: {}", request.body_path, text.error()));
  auto body = parse_strict(*text);
  if (!body) return std::unexpected(fmt::format("parse body {}: {}", request.body_path, body.error()));
  FederationEnvelope envelope =
      census::federation::wrap_federation(request.run_id, request.verdict, {request.body_path},
                                          {"inv7_receipt", "inv8_sacred", "plan_checksum"}, std::move(*body));
  const kit::OutputClaim claim{kit::OutputKind::Envelope, {request.body_path}};
  VD_TRY(write_envelope(request.output_path, envelope, claim));
  return envelope;
}

std::optional<std::string> run_graph_db(const std::string& run_dir) {
  const std::string named = kit::path_join(run_dir, "graph.vorn");
  if (exists(named)) return named;
  DIR* dir = ::opendir(run_dir.c_str());
  if (dir == nullptr) return std::nullopt;
  std::optional<std::string> found;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name(entry->d_name);
    if (name == "." || name == "..") continue;
    if (kit::path_extension(name) == std::optional<std::string_view>("vorn")) {
      found = kit::path_join(run_dir, name);
      break;
    }
  }
  ::closedir(dir);
  return found;
}

std::expected<HandoffResult, std::string> compile_handoff(const HandoffRequest& request) {
  const std::string& run_dir = request.run_dir;
  // A run folder the system cannot resolve is named with the part that
  // fails, never looked for by its text.
  if (auto place = kit::resolved_place(run_dir); !place) {
    return std::unexpected(fmt::format("run-dir {}", place.error().text));
  }
  const std::string census_path = kit::path_join(run_dir, "census.json");
  const std::string packet_path = kit::path_join(run_dir, "suggested_structure_packet.json");
  const std::optional<std::string> graph_db = run_graph_db(run_dir);
  const bool has_census = exists(census_path);
  if (!has_census && !graph_db) return std::unexpected(fmt::format("run-dir needs census.json or *.vorn: {}", run_dir));

  kit::json::Tree body = kit::json::Tree::object();
  body["schema_version"] = kHandoffSchema;
  body["source"] = kHandoffSource;
  body["run_dir"] = run_dir;
  if (has_census) {
    // An unreadable or invalid census file is left out; the database is not
    // a fallback for it.
    if (auto text = read_text_file(census_path)) {
      if (auto census = parse_strict(*text)) body["census"] = std::move(*census);
    }
  } else {
    VD_TRY_ASSIGN(auto store, graph::open_graph_store(*graph_db, graph::kReaderCacheBytes, true));
    // Ties in path order: the same tree gives the same census after a fresh scan.
    census::CensusBuilder builder(kit::now_utc(), census::CensusBuilder::Ties::ByPath);
    auto visited = store.visit_file_nodes([&](std::span<graph::FileNode> chunk) { builder.add(chunk); });
    if (!visited) return std::unexpected(visited.error().message());
    body["census"] = census::to_value(std::move(builder).finish());
    body["graph_db"] = *graph_db;
  }
  if (exists(packet_path)) {
    body["structure_packet"] = packet_path;
    body["structure_packet_present"] = true;
  }

  HandoffResult result;
  result.output_path = request.output_path.value_or(kit::path_join(run_dir, kHandoffFileName));
  const kit::OutputClaim claim{kit::OutputKind::Envelope, {census_path, packet_path}};
  VD_TRY(check_replaceable(result.output_path, claim));
  result.envelope = census::federation::wrap_federation(request.run_id, "handoff", {census_path, packet_path},
                                                        {"advisory_only", "no_move_authority"}, std::move(body));
  VD_TRY(write_envelope(result.output_path, result.envelope, claim));
  // The run folder keeps its own copy at the default path too, under the
  // same rule: only an earlier envelope is replaced there. A failure at the
  // default path leaves the written output standing and is reported.
  const std::string default_path = kit::path_join(run_dir, kHandoffFileName);
  if (!same_path(result.output_path, default_path)) {
    if (auto replaceable = check_replaceable(default_path, claim); !replaceable) {
      result.default_copy_error = replaceable.error();
    } else if (auto copied = write_envelope(default_path, result.envelope, claim); !copied) {
      result.default_copy_error = copied.error();
    } else {
      result.default_copy = default_path;
    }
  }
  return result;
}

namespace {

std::string current_directory() {
  char buffer[4096];
  if (::getcwd(buffer, sizeof buffer) == nullptr) return ".";
  return buffer;
}

}  // namespace

census::federation::OstrelGuardResult guard_preflight(std::uint16_t port, const std::optional<std::string>& repo,
                                                      const census::federation::GuardSearch& search) {
  return census::federation::ostrel_guard_preflight(port, repo ? *repo : current_directory(), search);
}

}  // namespace flow
