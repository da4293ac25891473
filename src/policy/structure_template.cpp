/*
 * Turns TOML text into a checked structure profile and writes a profile back as TOML. Reading has
 * two stages: field tables decode the document into plain records that hold what was written, then
 * build_profile trims, checks and folds those records into the profile. The first problem in
 * either stage ends the read with an error, so a caller gets a whole profile or none. The writer
 * goes through one quoting helper for its strings and names matchers so that the reader picks them
 * up again. Nothing is shared between calls except constant field tables.
 */
#include "policy/structure_template.h"

#include <fmt/format.h>

#include <array>
#include <optional>
#include <span>
#include <system_error>

#include "kit/file_read.h"
#include "kit/text.h"
#include "policy/structure_paths.h"
#include "policy/toml_read.h"

namespace policy {
namespace {

using toml_read::assign;
using toml_read::DecodeError;
using toml_read::Field;
using toml_read::read_text;
using toml_read::Status;
using Kind = StructureProfileError::Kind;

// Decoding fills this record without judging it. The path is checked later, in build_profile,
// where the entry's index is known and can go into the error label.
struct FolderToml {
  std::string path;
  std::string purpose;
};

// Both values may still be blank after decoding; build_profile refuses a blank category with its
// own message.
struct CategoryOverrideToml {
  std::string category;
  std::string dest;
};

// The whole template as decoded, before trimming, case folding or path checks. It lives just long
// enough for build_profile to consume it.
struct TemplateToml {
  std::string id;
  std::optional<std::string> title;
  std::vector<FolderToml> folders;
  // Entries in document order, keys as written.
  std::vector<std::pair<std::string, std::string>> type_map;
  // Both rule lists share one record type and one field table, so a new rule key has to make sense
  // for globs and date buckets alike.
  std::vector<structure_profile::PathRuleToml> glob_rules;
  std::vector<structure_profile::PathRuleToml> date_bucket_rules;
  std::vector<CategoryOverrideToml> category_overrides;
};

// Reads one list entry from a table, or from an array of its values in
// field order where trailing optional values may be left off.
template <class Record, std::size_t N>
Status read_entry(const toml::node& node, const std::array<Field<Record>, N>& fields,
                  std::string_view name, Record& record) {
  // The field table serves both forms of an entry: the table form looks its values up by key, the
  // array form uses the position in this list.
  std::span<const Field<Record>> all(fields);
  if (const toml::table* table = node.as_table()) {
    return toml_read::read_table(*table, all, record, &node.source());
  }
  const toml::array* array = node.as_array();
  if (!array) return std::unexpected(toml_read::invalid_type(node, name));
  // The length check counts required fields but not which ones they are, so required fields must
  // come first in a field table. For folders the count is 1 of 2: ["02-media"] is accepted with an
  // empty purpose, while [] and a three-value array are refused.
  std::size_t required = 0;
  for (const Field<Record>& field : fields) required += field.required ? 1 : 0;
  if (array->size() < required || array->size() > N) {
    return std::unexpected(DecodeError{
        fmt::format("invalid length {}, expected {} with {} elements", array->size(), name, N),
        node.source()});
  }
  // The loop stops at the array's own length, so fields past its end keep the defaults of the
  // record.
  for (std::size_t i = 0; i < array->size(); ++i) {
    if (Status s = fields[i].read(*array->get(i), record); !s) return s;
  }
  return {};
}

// Decodes a list of entries. The list is cleared first, and an entry is appended after it has
// decoded in full, but entries before a bad one stay in the list; the caller drops the record on
// error.
template <class Record, std::size_t N>
Status read_entries(const toml::node& node, const std::array<Field<Record>, N>& fields,
                    std::string_view name, std::vector<Record>& out) {
  const toml::array* array = node.as_array();
  if (!array) return std::unexpected(toml_read::invalid_type(node, "a sequence"));
  out.clear();
  for (const toml::node& element : *array) {
    Record record;
    if (Status s = read_entry(element, fields, name, record); !s) return s;
    out.push_back(std::move(record));
  }
  return {};
}

// The order here is part of the file format, since array entries are read by position: path, then
// purpose.
const std::array<Field<FolderToml>, 2> kFolderFields{{
    {"path", true, [](const toml::node& v, FolderToml& r) { return assign(r.path, read_text(v)); }},
    {"purpose", false,
     [](const toml::node& v, FolderToml& r) { return assign(r.purpose, read_text(v)); }},
}};

using structure_profile::PathRuleToml;
// As an array, a rule reads as glob, pattern, match, dest, so a dest in that form needs four
// values, for example ["*.raw", "", "", "02-media/raw"]. Reordering these lines would change the
// meaning of such templates. No field is required here; the dest is checked in validated_rules.
const std::array<Field<PathRuleToml>, 4> kRuleFields{{
    {"glob", false,
     [](const toml::node& v, PathRuleToml& r) { return assign(r.glob, read_text(v)); }},
    {"pattern", false,
     [](const toml::node& v, PathRuleToml& r) { return assign(r.pattern, read_text(v)); }},
    {"match", false,
     [](const toml::node& v, PathRuleToml& r) { return assign(r.match, read_text(v)); }},
    {"dest", false,
     [](const toml::node& v, PathRuleToml& r) { return assign(r.dest, read_text(v)); }},
}};

// Neither key is required at this stage, which lets build_profile report an entry without a
// category as a rejected path and not as a decoding error.
const std::array<Field<CategoryOverrideToml>, 2> kOverrideFields{{
    {"category", false,
     [](const toml::node& v, CategoryOverrideToml& r) { return assign(r.category, read_text(v)); }},
    {"dest", false,
     [](const toml::node& v, CategoryOverrideToml& r) { return assign(r.dest, read_text(v)); }},
}};

// Keeps pairs in a vector and not a map because keys that differ in case or outer white space are
// still distinct here. They meet in build_profile, where document order decides which one stays.
Status read_type_map(const toml::node& node, TemplateToml& record) {
  const toml::table* table = node.as_table();
  if (!table) return std::unexpected(toml_read::invalid_type(node, "a map"));
  record.type_map.clear();
  for (const auto& [key, value] : toml_read::members_in_order(*table)) {
    auto folder = read_text(*value);
    if (!folder) return std::unexpected(std::move(folder.error()));
    record.type_map.emplace_back(std::string(key), std::move(*folder));
  }
  return {};
}

// The type_map is not marked required: a template without one decodes to an empty list, and
// build_profile then reports it in the same way as an empty table.
const std::array<Field<TemplateToml>, 7> kTemplateFields{{
    {"id", true, [](const toml::node& v, TemplateToml& r) { return assign(r.id, read_text(v)); }},
    {"title", false,
     [](const toml::node& v, TemplateToml& r) { return assign(r.title, read_text(v)); }},
    {"folders", false,
     [](const toml::node& v, TemplateToml& r) {
       return read_entries(v, kFolderFields, "struct FolderToml", r.folders);
     }},
    {"type_map", false, read_type_map},
    {"glob_rules", false,
     [](const toml::node& v, TemplateToml& r) {
       return read_entries(v, kRuleFields, "struct PathRuleToml", r.glob_rules);
     }},
    {"date_bucket_rules", false,
     [](const toml::node& v, TemplateToml& r) {
       return read_entries(v, kRuleFields, "struct PathRuleToml", r.date_bucket_rules);
     }},
    {"category_overrides", false,
     [](const toml::node& v, TemplateToml& r) {
       return read_entries(v, kOverrideFields, "struct CategoryOverrideToml", r.category_overrides);
     }},
}};

// Builds the error already wrapped, so that functions with different expected types can return it
// directly.
std::unexpected<StructureProfileError> failure(Kind kind, std::string where, std::string text) {
  return std::unexpected(StructureProfileError{kind, std::move(where), std::move(text)});
}

std::string_view trimmed(std::string_view text) { return kit::trim_unicode_whitespace(text); }

// Without surrounding "/" and white space, however they alternate ("a/ /"
// is "a"), so that the folder written out reads back the same.
std::string strip_slashes(std::string_view text) {
  // Repeats until a pass removes nothing. With "a/ /" the first pass leaves "a/ ", the second "a"
  // and the third changes nothing. The start value is one more than the size so that the first
  // pass runs even for empty text.
  for (std::size_t before = text.size() + 1; text.size() != before;) {
    before = text.size();
    text = trimmed(text);
    while (!text.empty() && text.front() == '/') text.remove_prefix(1);
    while (!text.empty() && text.back() == '/') text.remove_suffix(1);
  }
  return std::string(text);
}

// A trimmed folder path, checked under `label`, without surrounding "/";
// what remains once they are gone is checked too.
std::expected<std::string, StructureProfileError> checked_folder(std::string_view label,
                                                                 std::string_view path) {
  std::string_view clean = trimmed(path);
  // The check runs on the text before slashes are removed, so a path that is wrong because of its
  // slashes is judged as typed and not after they have been tidied away.
  if (auto ok = structure_profile::validate_structure_folder_path(label, clean); !ok) {
    return std::unexpected(std::move(ok.error()));
  }
  std::string folder = strip_slashes(clean);
  // A second check is needed because stripping can expose a different path; when nothing was
  // stripped the first verdict still holds.
  if (folder != clean) {
    if (auto ok = structure_profile::validate_structure_folder_path(label, folder); !ok) {
      return std::unexpected(std::move(ok.error()));
    }
  }
  return folder;
}

// Steps after decoding, in the template reader's fixed order.
std::expected<StructureProfile, StructureProfileError> build_profile(TemplateToml&& toml) {
  // Catches an id that is present but blank, such as "  ". The id is otherwise kept exactly as
  // written, outer white space included.
  if (trimmed(toml.id).empty()) return failure(Kind::MissingField, "", "id");
  if (toml.type_map.empty()) return failure(Kind::EmptyTypeMap, "", "");
  StructureProfile profile;
  profile.id = toml.id;
  // A blank title counts as absent: with the id "studio" the title becomes "Structure profile
  // (studio)".
  profile.title = toml.title && !trimmed(*toml.title).empty()
                      ? *toml.title
                      : fmt::format("Structure profile ({})", toml.id);
  for (const auto& [key, value] : toml.type_map) {
    std::string_view clean_key = trimmed(key);
    if (clean_key.empty()) return failure(Kind::PathRejected, key, "empty type_map key");
    // Category keys are stored in ASCII lower case, and the error label uses the folded key, so "
    // Images " is reported as type_map.images.
    std::string folded = kit::ascii_lower(clean_key);
    auto folder = checked_folder(fmt::format("type_map.{}", folded), value);
    if (!folder) return std::unexpected(std::move(folder.error()));
    // Assignment overwrites: if "Images" and "images" both appear, the later one in the document
    // wins.
    profile.type_map[folded] = std::move(*folder);
  }
  // Singular and plural names fill in for each other. This runs after the whole map is read, so an
  // explicit entry is not replaced by an alias. With just "image" given, the first pair adds
  // "images" and the second finds "image" present and does nothing.
  constexpr std::pair<std::string_view, std::string_view> kAliases[] = {
      {"images", "image"},
      {"image", "images"},
      {"documents", "document"},
      {"document", "documents"},
      {"archives", "archive"},
      {"archive", "archives"},
      {"source_code", "code"},
      {"code", "source_code"},
      {"spreadsheets", "spreadsheet"},
      {"spreadsheet", "spreadsheets"},
      {"transcripts", "transcript"},
      {"transcript", "transcripts"},
  };
  for (const auto& [name, source] : kAliases) {
    structure_profile::alias_if_missing(profile.type_map, name, source);
  }
  // Folders keep their document order, and the label gives the position from zero, so a bad second
  // folder is reported as folders[1].path.
  for (std::size_t i = 0; i < toml.folders.size(); ++i) {
    auto path = checked_folder(fmt::format("folders[{}].path", i), toml.folders[i].path);
    if (!path) return std::unexpected(std::move(path.error()));
    profile.folders.push_back({std::move(*path), std::move(toml.folders[i].purpose)});
  }
  auto globs = structure_profile::validated_rules("glob_rules", toml.glob_rules);
  if (!globs) return std::unexpected(std::move(globs.error()));
  profile.glob_rules = std::move(*globs);
  auto buckets = structure_profile::validated_rules("date_bucket_rules", toml.date_bucket_rules);
  if (!buckets) return std::unexpected(std::move(buckets.error()));
  profile.date_bucket_rules = std::move(*buckets);
  // Overrides follow the type_map's rules: trimmed, folded to lower case, later duplicates win.
  for (const CategoryOverrideToml& entry : toml.category_overrides) {
    std::string_view category = trimmed(entry.category);
    if (category.empty())
      return failure(Kind::PathRejected, "category_overrides", "empty category key");
    std::string folded = kit::ascii_lower(category);
    auto folder = checked_folder(fmt::format("category_overrides.{}.dest", folded), entry.dest);
    if (!folder) return std::unexpected(std::move(folder.error()));
    profile.category_overrides[folded] = std::move(*folder);
  }
  return profile;
}

// A TOML basic string: backslash and quote escaped, tab, line feed and
// carriage return by letter, other controls as \uXXXX.
std::string basic_string(std::string_view text) {
  std::string out = "\"";
  // The byte must be unsigned: as a signed char, the bytes of multi-byte UTF-8 characters would be
  // negative, fall below 0x20 and be escaped as controls.
  for (unsigned char c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        if (c < 0x20 || c == 0x7F) {
          out += fmt::format("\\u{:04X}", c);
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

// Quotes a key unless it is a bare TOML key. A key such as "a.b" would otherwise be read as a
// nested table, and an empty key has no bare form.
std::string toml_key(std::string_view key) {
  bool bare = !key.empty();
  for (char c : key) {
    bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                   c == '_' || c == '-';
    if (!allowed) bare = false;
  }
  return bare ? std::string(key) : basic_string(key);
}

// The matcher goes out under match whichever key it came from. With glob absent, validated_rules
// picks match next, and an empty matcher comes back empty.
void append_rules(std::string& out, std::string_view table, const std::vector<PathRule>& rules) {
  for (const PathRule& rule : rules) {
    out += fmt::format("\n[[{}]]\nmatch = {}\ndest = {}\n", table, basic_string(rule.pattern),
                       basic_string(rule.dest));
  }
}

}  // namespace

// The path in an error is raw bytes from the caller and may not be UTF-8, so it is converted
// before formatting. The return after the switch covers a kind outside the enumerators.
std::string to_string(const StructureProfileError& error) {
  switch (error.kind) {
    case Kind::InvalidPath:
      return "invalid path in structure template: " + error.text;
    case Kind::ReadFailed:
      return fmt::format("failed to read structure template {}: {}", kit::utf8_lossy(error.where),
                         error.text);
    case Kind::Toml:
      if (error.where.empty()) return "invalid structure template TOML: " + error.text;
      return fmt::format("invalid structure template TOML in {}: {}", kit::utf8_lossy(error.where), error.text);
    case Kind::MissingField:
      return "structure template missing required field: " + error.text;
    case Kind::EmptyTypeMap:
      return "structure template type_map is empty";
    case Kind::PathRejected:
      return fmt::format("structure template path for `{}` rejected: {}", error.where, error.text);
  }
  return error.text;
}

namespace structure_profile {

std::expected<std::vector<PathRule>, StructureProfileError> validated_rules(
    std::string_view list, const std::vector<PathRuleToml>& rules) {
  std::vector<PathRule> out;
  out.reserve(rules.size());
  for (std::size_t i = 0; i < rules.size(); ++i) {
    const PathRuleToml& rule = rules[i];
    // Precedence is glob, match, pattern, which differs from the field order. With match "*.raw"
    // and pattern "*.dng" the matcher is "*.raw"; it is copied as written, without trimming.
    const std::string& matcher =
        !rule.glob.empty() ? rule.glob : (!rule.match.empty() ? rule.match : rule.pattern);
    auto dest = checked_folder(fmt::format("{}[{}].dest", list, i), rule.dest);
    if (!dest) return std::unexpected(std::move(dest.error()));
    out.push_back({matcher, std::move(*dest)});
  }
  return out;
}

// Names are compared exactly, which works because build_profile folds the keys to lower case
// first.
void alias_if_missing(std::map<std::string, std::string>& map, std::string_view name,
                      std::string_view source) {
  if (map.empty() || map.contains(std::string(name))) return;
  auto found = map.find(std::string(source));
  if (found == map.end()) return;
  std::string folder = found->second;
  map.emplace(std::string(name), std::move(folder));
}

}  // namespace structure_profile

std::expected<StructureProfile, StructureProfileError> StructureProfile::from_toml_str(
    std::string_view text) {
  auto document = toml_read::parse_document(text);
  if (!document) return failure(Kind::Toml, "", std::move(document.error()));
  TemplateToml toml;
  Status decoded = toml_read::read_table(
      *document, std::span<const Field<TemplateToml>>(kTemplateFields), toml, nullptr);
  // Decode errors carry a source position, so they are rendered against the same text that was
  // parsed.
  if (!decoded) return failure(Kind::Toml, "", toml_read::render(text, decoded.error()));
  return build_profile(std::move(toml));
}

std::expected<StructureProfile, StructureProfileError> StructureProfile::load_from_path(
    const std::string& path) {
  auto text = kit::read_file(path);
  if (!text) return failure(Kind::ReadFailed, path, std::generic_category().message(text.error().error_number));
  // Checked before parsing so that a badly encoded file is reported as a read failure with its
  // path, not as a TOML syntax error.
  if (!kit::is_valid_utf8(*text)) {
    return failure(Kind::ReadFailed, path, "stream did not contain valid UTF-8");
  }
  auto profile = from_toml_str(*text);
  // A file's parse error names the file.
  if (!profile && profile.error().kind == Kind::Toml) profile.error().where = path;
  return profile;
}

std::vector<std::pair<std::string, std::string>> StructureProfile::type_map_pairs() const {
  return {type_map.begin(), type_map.end()};
}

std::string StructureProfile::to_toml_string() const {
  // The id and title must come before the first table header, because TOML assigns a key to the
  // header above it.
  std::string out = fmt::format("id = {}\ntitle = {}\n\n", basic_string(id), basic_string(title));
  for (const ProfileFolder& folder : folders) {
    out += fmt::format("[[folders]]\npath = {}\npurpose = {}\n\n", basic_string(folder.path),
                       basic_string(folder.purpose));
  }
  // This header ends the last folder entry. The rule and override tables after it start with
  // headers of their own, so they do not fall into the map.
  out += "[type_map]\n";
  for (const auto& [key, folder] : type_map_pairs()) {
    out += fmt::format("{} = {}\n", toml_key(key), basic_string(folder));
  }
  append_rules(out, "glob_rules", glob_rules);
  append_rules(out, "date_bucket_rules", date_bucket_rules);
  for (const auto& [category, folder] : category_overrides) {
    out += fmt::format("\n[[category_overrides]]\ncategory = {}\ndest = {}\n",
                       basic_string(category), basic_string(folder));
  }
  return out;
}

}  // namespace policy
