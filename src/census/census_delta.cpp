#include "census/census_delta.h"

#include "kit/json_read.h"
#include "kit/json_tree.h"
#include "kit/json_write.h"

namespace census::delta {
namespace {

std::uint64_t read_u64(const kit::json::Tree& source, const char* key) {
  if (!source.is_object()) return 0;
  auto it = source.find(key);
  if (it == source.end() || !it->is_number_integer()) return 0;
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  const auto value = it->get<std::int64_t>();
  return value < 0 ? 0 : static_cast<std::uint64_t>(value);
}

void write_totals(kit::json::Writer& out, const char* key, const Totals& totals) {
  out.key(key);
  out.begin_object();
  out.key("total_files");
  out.u64(totals.total_files);
  out.key("total_bytes");
  out.u64(totals.total_bytes);
  out.key("total_allocated_bytes");
  out.u64(totals.total_allocated_bytes);
  out.key("sparse_bytes");
  out.u64(totals.sparse_bytes);
  out.end_object();
}

}  // namespace

std::expected<kit::json::Tree, std::string> read_document(std::string_view text) {
  auto value = kit::json::parse(text);
  if (!value) return std::unexpected(value.error().to_string());
  return kit::json::Tree(kit::json::to_tree(*value));
}

Totals totals_from_value(const kit::json::Tree& document) {
  const kit::json::Tree* source = &document;
  if (document.is_object()) {
    auto it = document.find("census");
    if (it != document.end()) source = &*it;
  }
  return Totals{read_u64(*source, "total_files"), read_u64(*source, "total_bytes"),
                read_u64(*source, "total_allocated_bytes"), read_u64(*source, "sparse_bytes")};
}

std::int64_t wrapping_delta(std::uint64_t before, std::uint64_t after) {
  // Unsigned subtraction wraps; the conversion to signed is modular.
  return static_cast<std::int64_t>(after - before);
}

CensusDelta compute_census_delta(const kit::json::Tree& before, const kit::json::Tree& after, std::string before_label,
                                 std::string after_label) {
  CensusDelta delta;
  delta.before_label = std::move(before_label);
  delta.after_label = std::move(after_label);
  delta.before_totals = totals_from_value(before);
  delta.after_totals = totals_from_value(after);
  const Totals& b = delta.before_totals;
  const Totals& a = delta.after_totals;
  if (a.total_allocated_bytes < b.total_allocated_bytes) {
    delta.notes.emplace_back("allocated bytes decreased (reclaim or delete)");
  }
  if (a.total_files > b.total_files) delta.notes.emplace_back("file count increased");
  if (a.sparse_bytes != b.sparse_bytes) delta.notes.emplace_back("sparse footprint changed");
  if (delta.notes.empty()) delta.notes.emplace_back("no material total deltas");
  delta.total_files_delta = wrapping_delta(b.total_files, a.total_files);
  delta.total_bytes_delta = wrapping_delta(b.total_bytes, a.total_bytes);
  delta.total_allocated_delta = wrapping_delta(b.total_allocated_bytes, a.total_allocated_bytes);
  delta.sparse_bytes_delta = wrapping_delta(b.sparse_bytes, a.sparse_bytes);
  return delta;
}

std::string to_pretty_json(const CensusDelta& delta) {
  kit::json::Writer out(kit::json::Style::Pretty);
  out.begin_object();
  out.key("schema_version");
  out.string(delta.schema_version);
  out.key("before_label");
  out.string(delta.before_label);
  out.key("after_label");
  out.string(delta.after_label);
  out.key("total_files_delta");
  out.i64(delta.total_files_delta);
  out.key("total_bytes_delta");
  out.i64(delta.total_bytes_delta);
  out.key("total_allocated_delta");
  out.i64(delta.total_allocated_delta);
  out.key("sparse_bytes_delta");
  out.i64(delta.sparse_bytes_delta);
  out.key("notes");
  out.begin_array();
  for (const auto& note : delta.notes) out.string(note);
  out.end_array();
  write_totals(out, "before_totals", delta.before_totals);
  write_totals(out, "after_totals", delta.after_totals);
  out.end_object();
  return out.text();
}

}  // namespace census::delta
