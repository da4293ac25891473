/*
 * Pulls four totals out of census JSON text and works out how they moved between two censuses.
 * read_totals parses the text and chooses the object to read, compute_census_delta turns two such
 * results into signed differences and notes, and to_pretty_json writes them out. Reading and
 * writing go through the same Codec field lists, so a key changed there changes both directions at
 * once.
 */
#include "census/census_delta.h"

#include <type_traits>
#include <utility>

#include "kit/json_fields.h"
#include "kit/json_read.h"
#include "kit/json_schema.h"
#include "kit/json_write.h"

namespace census::delta {
namespace {

using kit::json::OneOf;

// Each record's members in the order they are written, run by the writer
// and the reader (kit/json_fields.h).
struct Codec : kit::json::FieldCodec<Codec> {
  static constexpr std::string_view name(std::type_identity<Totals>) { return "Totals"; }
  template <typename F, OneOf<Totals> R>
  static void fields(F& f, R& t) {
    // A required member that is absent fails the whole read, so adding one here makes census
    // documents without it unreadable.
    f.required("total_files", t.total_files);
    f.required("total_bytes", t.total_bytes);
    f.required("total_allocated_bytes", t.total_allocated_bytes);
    f.required("sparse_bytes", t.sparse_bytes);
  }

  static constexpr std::string_view name(std::type_identity<CensusDelta>) { return "CensusDelta"; }
  template <typename F, OneOf<CensusDelta> R>
  static void fields(F& f, R& d) {
    f.required("schema_version", d.schema_version);
    f.required("before_label", d.before_label);
    f.required("after_label", d.after_label);
    f.required("total_files_delta", d.total_files_delta);
    f.required("total_bytes_delta", d.total_bytes_delta);
    f.required("total_allocated_delta", d.total_allocated_delta);
    f.required("sparse_bytes_delta", d.sparse_bytes_delta);
    f.required("notes", d.notes);
    f.required("before_totals", d.before_totals);
    f.required("after_totals", d.after_totals);
  }

  // A census is an object: a list of four numbers is not taken for one.
  template <typename T>
  static constexpr bool objects_only = true;
};

}  // namespace

std::expected<Totals, std::string> read_totals(std::string_view text) {
  auto document = kit::json::parse(text);
  if (!document) return std::unexpected(document.error().to_string());
  // Must run before the lookup below, so that a repeated "census" key is already down to one value
  // when it is searched for.
  kit::json_schema::keep_last_of_repeated_keys(*document);
  const kit::json::Value* source = &*document;
  if (document->kind == kit::json::Kind::Object) {
    // Presence alone decides. With {"census": 5, "total_files": 1} the 5 is chosen and the read
    // fails; the outer members are not tried instead.
    if (const kit::json::Value* census = document->find("census")) source = census;
  }
  Totals totals;
  if (auto read = kit::json::read_value<Codec>(*source, totals); !read) {
    return std::unexpected(read.error().to_string());
  }
  return totals;
}

std::int64_t wrapping_delta(std::uint64_t before, std::uint64_t after) {
  // Unsigned subtraction wraps; the conversion to signed is modular.
  return static_cast<std::int64_t>(after - before);
}

CensusDelta compute_census_delta(const Totals& before, const Totals& after, std::string before_label,
                                 std::string after_label) {
  CensusDelta delta;
  delta.before_label = std::move(before_label);
  delta.after_label = std::move(after_label);
  delta.before_totals = before;
  delta.after_totals = after;
  const Totals& b = delta.before_totals;
  const Totals& a = delta.after_totals;
  // The notes compare the unsigned totals, not the signed deltas, so wrapping cannot turn a note
  // round.
  if (a.total_allocated_bytes < b.total_allocated_bytes) {
    delta.notes.emplace_back("allocated bytes decreased (reclaim or delete)");
  }
  if (a.total_files > b.total_files) delta.notes.emplace_back("file count increased");
  if (a.sparse_bytes != b.sparse_bytes) delta.notes.emplace_back("sparse footprint changed");
  // Comes after the other notes because it depends on none having been added. Files going from 10
  // to 8 with the rest equal lands here, with total_files_delta at -2.
  if (delta.notes.empty()) delta.notes.emplace_back("no material total deltas");
  delta.total_files_delta = wrapping_delta(b.total_files, a.total_files);
  delta.total_bytes_delta = wrapping_delta(b.total_bytes, a.total_bytes);
  delta.total_allocated_delta = wrapping_delta(b.total_allocated_bytes, a.total_allocated_bytes);
  delta.sparse_bytes_delta = wrapping_delta(b.sparse_bytes, a.sparse_bytes);
  return delta;
}

std::string to_pretty_json(const CensusDelta& delta) {
  kit::json::Writer out(kit::json::Style::Pretty);
  kit::json::write_value<Codec>(out, delta);
  return out.text();
}

}  // namespace census::delta
