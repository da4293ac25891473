/*
 * Compiles a draft 2020-12 JSON Schema into lookup tables and checks JSON values against it.
 * Validator::build moves the schema into a shared constant tree, and Builder walks that tree to
 * gather identifiers, compile patterns and bind each reference it meets to its target node. The
 * reference table is keyed by node addresses, so the tree must neither move nor die while the
 * tables are in use; the Validator is therefore handed both. Each validate call makes a fresh
 * Evaluation, which recurses through schema and instance together, collects errors with their
 * paths, and tracks which members and items were evaluated so that the unevaluated keywords can
 * run last.
 */
#include "kit/json_schema.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <optional>
#include <set>
#include <unordered_map>

#include <fmt/format.h>

#include "kit/json_schema_format.h"
#include "kit/json_schema_meta.h"
#include "kit/json_tree.h"

namespace kit::json_schema {
namespace {

using kit::json::Kind;
using kit::json::Member;
using kit::json::Value;

// ---- URI references (RFC 3986, section 5) ----

struct Uri {
  // Optional keeps an absent part apart from an empty one: "a#" has an empty fragment, "a" has
  // none, and to_text writes them back differently.
  std::optional<std::string> scheme, authority, query, fragment;
  std::string path;
};

// Cuts the parts off one by one: scheme, fragment, query, authority; what is left is the path. It
// never fails, so odd text simply ends up in the path.
Uri parse_uri(std::string_view s) {
  Uri u;
  // A colon ends a scheme only when it comes before any "/", "?" or "#". In "a/b:c" and "#x:y" it
  // is ordinary text, and a leading colon has no scheme before it.
  const std::size_t colon = s.find(':');
  const std::size_t delimiter = s.find_first_of("/?#");
  if (colon != std::string_view::npos && colon > 0 && (delimiter == std::string_view::npos || colon < delimiter)) {
    u.scheme = std::string(s.substr(0, colon));
    s.remove_prefix(colon + 1);
  }
  // The fragment goes before the query because a "?" after "#" belongs to the fragment: "#a?b" has
  // no query.
  if (const std::size_t hash = s.find('#'); hash != std::string_view::npos) {
    u.fragment = std::string(s.substr(hash + 1));
    s = s.substr(0, hash);
  }
  if (const std::size_t question = s.find('?'); question != std::string_view::npos) {
    u.query = std::string(s.substr(question + 1));
    s = s.substr(0, question);
  }
  // Without a further slash the whole rest is the authority and the path stays empty, a case
  // resolve_uri treats specially when merging.
  if (s.starts_with("//")) {
    s.remove_prefix(2);
    const std::size_t slash = s.find('/');
    u.authority = std::string(s.substr(0, slash));
    s = slash == std::string_view::npos ? std::string_view{} : s.substr(slash);
  }
  u.path = std::string(s);
  return u;
}

// Moves segments from `in` to `out` and drops the last one written on "..". For "/a/b/../c", `out`
// grows to "/a/b", "/../c" cuts it back to "/a" and leaves "/c", and the result is "/a/c".
std::string remove_dot_segments(std::string_view in) {
  std::string out;
  while (!in.empty()) {
    if (in.starts_with("../")) {
      in.remove_prefix(3);
    } else if (in.starts_with("./")) {
      in.remove_prefix(2);
    } else if (in.starts_with("/./")) {
      // Removes two characters of the three, since the second slash begins the next segment.
      in.remove_prefix(2);
    } else if (in == "/.") {
      in = "/";
    } else if (in.starts_with("/../") || in == "/..") {
      in = in.size() == 3 ? std::string_view("/") : in.substr(3);
      // Cuts the last segment together with its slash. With nothing written yet there is nothing
      // to cut, so "/../a" becomes "/a".
      const std::size_t last = out.rfind('/');
      out.resize(last == std::string::npos ? 0 : last);
    } else if (in == "." || in == "..") {
      in = {};
    } else {
      // Searching from index 1 keeps a leading slash with its segment and makes each turn consume
      // at least one character, so the loop ends.
      const std::size_t next = in.find('/', 1);
      out += in.substr(0, next);
      in = next == std::string_view::npos ? std::string_view{} : in.substr(next);
    }
  }
  return out;
}

// Puts back the delimiters that parse_uri removed, for the parts that are present.
std::string to_text(const Uri& u) {
  std::string s;
  if (u.scheme) s += *u.scheme + ":";
  if (u.authority) s += "//" + *u.authority;
  s += u.path;
  if (u.query) s += "?" + *u.query;
  if (u.fragment) s += "#" + *u.fragment;
  return s;
}

// Resolves a reference against a base: "c#d" against "s:/a/b" merges to the path "/a/c" and gives
// "s:/a/c#d". Both the Builder's "$id" handling and its "$ref" handling go through here, so their
// results can be compared as text.
std::string resolve_uri(std::string_view base_text, std::string_view ref_text) {
  const Uri base = parse_uri(base_text);
  const Uri ref = parse_uri(ref_text);
  Uri t;
  if (ref.scheme) {
    t = ref;
    t.path = remove_dot_segments(ref.path);
  } else {
    if (ref.authority) {
      t.authority = ref.authority;
      t.path = remove_dot_segments(ref.path);
      t.query = ref.query;
    } else {
      // A reference such as "#d" or "" stays in the base document, so it keeps the base path, and
      // the base query too unless it brings its own.
      if (ref.path.empty()) {
        t.path = base.path;
        t.query = ref.query ? ref.query : base.query;
      } else {
        if (ref.path.starts_with('/')) {
          t.path = remove_dot_segments(ref.path);
        } else {
          std::string merged;
          // An authority with an empty path needs this slash, or the host and the first segment
          // would run together.
          if (base.authority && base.path.empty()) {
            merged = "/" + ref.path;
          } else {
            // The last segment of the base path is replaced by the reference. A base path without
            // a slash contributes nothing, so "a" against the anonymous base becomes "urn:a".
            const std::size_t slash = base.path.rfind('/');
            merged = (slash == std::string::npos ? std::string() : base.path.substr(0, slash + 1)) + ref.path;
          }
          t.path = remove_dot_segments(merged);
        }
        t.query = ref.query;
      }
      t.authority = base.authority;
    }
    t.scheme = base.scheme;
  }
  // The base's fragment is never inherited; a reference without one means the whole document.
  t.fragment = ref.fragment;
  return to_text(t);
}

// Without a "#", find returns npos and substr keeps the whole text.
std::string without_fragment(const std::string& uri) { return uri.substr(0, uri.find('#')); }

// Turns "%2F" into "/" and copies other characters as they are. A "%" without two hex digits after
// it gives nullopt, which resolve reports as a reference that cannot be resolved.
std::optional<std::string> percent_decode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    // Both digits must exist: in "a%4" the "%" is at index 1 and index 3 is already past the end.
    if (i + 2 >= s.size()) return std::nullopt;
    const auto hex = [](char c) -> int {
      if (c >= '0' && c <= '9') return c - '0';
      if (c >= 'a' && c <= 'f') return c - 'a' + 10;
      if (c >= 'A' && c <= 'F') return c - 'A' + 10;
      return -1;
    };
    const int hi = hex(s[i + 1]), lo = hex(s[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

// The value a JSON Pointer ("/a/0") leads to from `root`, or nullptr.
const Value* follow_pointer(const Value& root, std::string_view pointer) {
  // An empty pointer returns the root itself. Each turn takes one "/" and the token up to the next
  // one, so "/a/" asks for member "a" and then for a member with an empty key.
  const Value* at = &root;
  while (!pointer.empty()) {
    if (pointer[0] != '/') return nullptr;
    pointer.remove_prefix(1);
    const std::size_t slash = pointer.find('/');
    std::string token;
    for (std::size_t i = 0; i < std::min(slash, pointer.size()); ++i) {
      // Escapes are decoded in one pass from the left, so "~01" yields "~1"; replacing them one
      // kind after the other could turn it into "/".
      if (pointer[i] == '~' && i + 1 < pointer.size() && (pointer[i + 1] == '0' || pointer[i + 1] == '1')) {
        token += pointer[i + 1] == '0' ? '~' : '/';
        ++i;
      } else {
        token += pointer[i];
      }
    }
    pointer = slash == std::string_view::npos ? std::string_view{} : pointer.substr(slash);
    if (at->kind == Kind::Object) {
      at = at->find(token);
    } else if (at->kind == Kind::Array) {
      // Nine digits at most keep stoul within range, so a huge index ends as an unresolved
      // reference and not as an exception.
      if (token.empty() || token.size() > 9 || !std::all_of(token.begin(), token.end(), ::isdigit)) return nullptr;
      const std::size_t index = std::stoul(token);
      at = index < at->items.size() ? &at->items[index] : nullptr;
    } else {
      return nullptr;
    }
    if (at == nullptr) return nullptr;
  }
  return at;
}

// ---- building ----

// The base of a document without "$id": references to anything but its own
// fragments resolve outside it and are refused.
constexpr std::string_view kAnonymousBase = "urn:vantrel-dorrik:anonymous-schema";

// Names a schema may mark as required in "$vocabulary". A name outside this list is refused only
// when its value is true.
constexpr std::array<std::string_view, 9> kKnownVocabularies = {
    "https://json-schema.org/draft/2020-12/vocab/core",
    "https://json-schema.org/draft/2020-12/vocab/applicator",
    "https://json-schema.org/draft/2020-12/vocab/unevaluated",
    "https://json-schema.org/draft/2020-12/vocab/validation",
    "https://json-schema.org/draft/2020-12/vocab/meta-data",
    "https://json-schema.org/draft/2020-12/vocab/format-annotation",
    "https://json-schema.org/draft/2020-12/vocab/format-assertion",
    "https://json-schema.org/draft/2020-12/vocab/content",
    "https://json-schema.org/draft/2020-12/vocab/content-annotation",
};

// Keywords that change validation elsewhere (other drafts, dynamic scope)
// and that this validator would otherwise ignore.
std::optional<std::string_view> refusal_hint(std::string_view keyword) {
  struct Entry {
    std::string_view keyword, hint;
  };
  static constexpr std::array<Entry, 8> kRefused{{
      {"$dynamicRef", "dynamic references are not supported"},
      {"$recursiveRef", "a draft 2019-09 keyword; draft 2020-12 replaced it"},
      {"$recursiveAnchor", "a draft 2019-09 keyword; draft 2020-12 replaced it"},
      {"dependencies", "not a draft 2020-12 keyword; use dependentRequired or dependentSchemas"},
      {"additionalItems", "not a draft 2020-12 keyword; use prefixItems and items"},
      {"divisibleBy", "a draft 3 keyword; use multipleOf"},
      {"disallow", "a draft 3 keyword; use not"},
      {"extends", "a draft 3 keyword; use allOf"},
  }};
  for (const Entry& e : kRefused)
    if (e.keyword == keyword) return e.hint;
  // Keywords not in the table pass, unknown ones included; the Builder then ignores those it has
  // no use for.
  return std::nullopt;
}

// The values of these objects are schemas but their keys are free names, so the walk must visit
// the values and not the object itself. Otherwise a property that happens to be called "$ref"
// would be taken for a reference.
bool is_schema_map_keyword(std::string_view k) {
  return k == "$defs" || k == "definitions" || k == "properties" || k == "patternProperties" ||
         k == "dependentSchemas";
}
// The value of each of these is itself one schema. Listing a keyword here only gets it walked at
// build time: contentSchema is walked but Evaluation has no rule for it.
bool is_schema_keyword(std::string_view k) {
  return k == "additionalProperties" || k == "items" || k == "contains" || k == "propertyNames" || k == "if" ||
         k == "then" || k == "else" || k == "not" || k == "unevaluatedItems" || k == "unevaluatedProperties" ||
         k == "contentSchema";
}
// The value is an array with one schema per element.
bool is_schema_list_keyword(std::string_view k) {
  return k == "allOf" || k == "anyOf" || k == "oneOf" || k == "prefixItems";
}

// Works in two stages, because a reference may point forward to an identifier not yet seen: walk
// collects resources, anchors and references, then resolve binds the references. Any error ends
// the build with a message.
class Builder {
 public:
  explicit Builder(Validator::Tables& tables) : tables_(tables) {}

  std::expected<void, std::string> run(const Value& root) {
    // The anonymous base applies only as long as the root has no "$id"; walk replaces it before
    // the root is registered.
    if (auto r = walk(root, std::string(kAnonymousBase), true); !r) return r;
    // Resolving can walk a new part of the tree and queue more references, so this runs until the
    // queue is empty and does not iterate over it.
    while (!pending_.empty()) {
      // Copied before the pop, since resolve may grow pending_ and a reference into the vector
      // would dangle.
      const PendingRef ref = pending_.back();
      pending_.pop_back();
      if (auto r = resolve(ref); !r) return r;
    }
    return {};
  }

 private:
  struct PendingRef {
    // Address of the "$ref" value in the tree; it becomes the key under which Evaluation finds the
    // target.
    const Value* ref;
    // The base URI in force where the reference stood, which a nested "$id" may have changed.
    std::string base;
  };

  // Visits one schema and, through keyword, the schemas inside it. The base is taken by value so
  // that an "$id" affects this schema and its children but not its siblings.
  std::expected<void, std::string> walk(const Value& s, std::string base, bool resource_root) {
    // Non-object schemas have no keywords to visit and are never entered in walked_. An object
    // already entered is not visited again, which keeps its references from being queued twice.
    if (s.kind != Kind::Object || !walked_.insert(&s).second) {
      // Only run passes true here, so this registers a root that is a plain true or false.
      if (resource_root) resources_.emplace(base, &s);
      return {};
    }
    if (const Value* id = s.find("$id"); id != nullptr && id->kind == Kind::String) {
      // An "$id" is relative to the enclosing base: "c" inside "s:/a/b" starts the resource
      // "s:/a/c". The fragment is cut because resolve looks resources up without one.
      base = without_fragment(resolve_uri(base, id->text));
      resource_root = true;
    }
    // emplace keeps the first schema when two claim the same URI.
    if (resource_root) resources_.emplace(base, &s);
    for (const Member& m : s.members) {
      if (auto r = keyword(s, m.key, m.value, base); !r) return r;
    }
    return {};
  }

  // Handles one keyword of `owner` and descends into the schemas it holds. It takes text, members
  // and items directly without asking for the kind, so the value must already have the shape the
  // keyword demands.
  std::expected<void, std::string> keyword(const Value& owner, std::string_view k, const Value& v,
                                           const std::string& base) {
    if (auto hint = refusal_hint(k))
      return std::unexpected(fmt::format("keyword `{}` is not supported ({})", k, *hint));
    if (k == "$vocabulary") {
      for (const Member& m : v.members) {
        const bool known = std::find(kKnownVocabularies.begin(), kKnownVocabularies.end(), m.key) !=
                           kKnownVocabularies.end();
        if (!known && m.value.boolean)
          return std::unexpected(fmt::format("required vocabulary `{}` is not supported", m.key));
      }
    } else if (k == "$anchor" || k == "$dynamicAnchor") {
      // An anchor names the schema that contains it, hence the owner's address. A dynamic anchor
      // serves as a plain one, as "$dynamicRef" is refused.
      anchors_.emplace(base + "#" + v.text, &owner);
    } else if (k == "$ref") {
      pending_.push_back({&v, base});
    } else if (k == "format") {
      // Unknown formats are refused at build time, so a misspelt name fails early and does not
      // silently accept every text.
      if (find_format_check(v.text) == nullptr)
        return std::unexpected(fmt::format("format `{}` is not supported", v.text));
    } else if (k == "pattern") {
      return compile(v.text);
    }
    // The keys are regular expressions and must be compiled as well. This stands apart from the
    // chain above and falls through, so the map walk below still visits the values.
    if (k == "patternProperties") {
      for (const Member& m : v.members)
        if (auto r = compile(m.key); !r) return r;
    }
    if (is_schema_map_keyword(k)) {
      for (const Member& m : v.members)
        if (auto r = walk_child(m.value, base); !r) return r;
    } else if (is_schema_list_keyword(k)) {
      for (const Value& item : v.items)
        if (auto r = walk_child(item, base); !r) return r;
    } else if (is_schema_keyword(k)) {
      return walk_child(v, base);
    }
    // Schemas under a keyword not listed anywhere stay unvisited unless a reference leads to them;
    // resolve then walks them.
    return {};
  }

  // A nested schema is a resource of its own only through its "$id", which walk detects.
  std::expected<void, std::string> walk_child(const Value& child, const std::string& base) {
    return walk(child, base, false);
  }

  // Stores the compiled expression under its own text, the key matches uses later. A pattern used
  // in several places is compiled once.
  std::expected<void, std::string> compile(const std::string& pattern) {
    if (tables_.patterns.contains(pattern)) return {};
    try {
      tables_.patterns.emplace(pattern, std::regex(pattern, std::regex::ECMAScript));
    } catch (const std::regex_error&) {
      return std::unexpected(fmt::format("pattern `{}` is not a valid regular expression", pattern));
    }
    return {};
  }

  // Binds one reference. "#/$defs/a" under base B becomes "B#/$defs/a", which splits into document
  // B, looked up in resources_, and the pointer "/$defs/a", followed from that resource's schema.
  std::expected<void, std::string> resolve(const PendingRef& pending) {
    const std::string& text = pending.ref->text;
    const std::string target_uri = resolve_uri(pending.base, text);
    const std::string document = without_fragment(target_uri);
    // Only the root and schemas with an "$id" are registered; nothing is ever fetched.
    const auto resource = resources_.find(document);
    if (resource == resources_.end())
      return std::unexpected(fmt::format(
          "reference `{}` leads to another document ({}); remote references are not supported", text, document));
    const std::size_t hash = target_uri.find('#');
    // A missing and an empty fragment both mean the whole resource.
    const std::string fragment = hash == std::string::npos ? std::string() : target_uri.substr(hash + 1);
    const Value* target = nullptr;
    if (fragment.empty()) {
      target = resource->second;
    } else if (fragment[0] == '/') {
      // Only pointers are percent-decoded; an anchor name must match as written. If decoding
      // fails, target stays null and the common error below reports it.
      if (auto decoded = percent_decode(fragment)) target = follow_pointer(*resource->second, *decoded);
    } else if (auto anchor = anchors_.find(document + "#" + fragment); anchor != anchors_.end()) {
      target = anchor->second;
    }
    if (target == nullptr) return std::unexpected(fmt::format("reference `{}` cannot be resolved", text));
    // A target not walked yet is a boolean or lies where the walk did not go, for example under an
    // unknown keyword. It is checked first, because walk relies on keyword values having the right
    // shape, and then walked so that its patterns and references enter the tables.
    if (!walked_.contains(target)) {
      if (auto r = check_schema_at(*target, fmt::format("({})", text)); !r)
        return std::unexpected(fmt::format("reference `{}` leads to an invalid schema: {}", text, r.error()));
      if (auto r = walk(*target, document, false); !r) return r;
    }
    tables_.ref_targets[pending.ref] = target;
    return {};
  }

  // Owned by the caller and filled here; the other fields are working state that ends with the
  // build.
  Validator::Tables& tables_;
  std::set<const Value*> walked_;
  // Keyed by URI without fragment.
  std::unordered_map<std::string, const Value*> resources_;
  // Keyed by the resource's URI, "#" and the anchor name.
  std::unordered_map<std::string, const Value*> anchors_;
  std::vector<PendingRef> pending_;
};

// ---- evaluation ----

long double as_long_double(const Value& v) {
  // Where long double has a 64-bit mantissa, 64-bit integers convert exactly; where it is no wider
  // than double, large ones are rounded.
  switch (v.kind) {
    case Kind::UInt: return static_cast<long double>(v.uint);
    case Kind::Int: return static_cast<long double>(v.sint);
    default: return static_cast<long double>(v.real);
  }
}

// Goes by value and not by spelling: 1.0 is integral, 1.5 is not. The finiteness test is needed
// because infinity equals its own floor.
bool is_integral(const Value& v) {
  return v.kind == Kind::UInt || v.kind == Kind::Int ||
         (v.kind == Kind::Float && std::isfinite(v.real) && v.real == std::floor(v.real));
}

// Returns -1, 0 or 1; the comparison after the colon supplies the 0 or 1. Two integers of the same
// kind are compared exactly, while mixed kinds meet as long double, which makes 3 and 3.0 equal.
int compare_numbers(const Value& a, const Value& b) {
  if (a.kind == Kind::UInt && b.kind == Kind::UInt) return a.uint < b.uint ? -1 : a.uint > b.uint;
  if (a.kind == Kind::Int && b.kind == Kind::Int) return a.sint < b.sint ? -1 : a.sint > b.sint;
  const long double x = as_long_double(a), y = as_long_double(b);
  return x < y ? -1 : x > y;
}

// The divisor must be above zero, since an integer remainder by zero is undefined. Integers use
// the exact remainder; anything with a fraction or exponent goes through the quotient.
bool is_multiple_of(const Value& x, const Value& m) {
  if (x.kind == Kind::UInt && m.kind == Kind::UInt) return x.uint % m.uint == 0;
  if (x.kind == Kind::Int && m.kind == Kind::UInt) {
    // Adding 1 before negating avoids overflow for the smallest 64-bit integer, whose negative
    // does not fit. For -6 this computes 5 and then 6.
    const std::uint64_t magnitude = static_cast<std::uint64_t>(-(x.sint + 1)) + 1;
    return magnitude % m.uint == 0;
  }
  // The quotient must lie almost on a whole number: 7.5 by 2 gives 3.75, which is 0.25 away from 4
  // and fails.
  const long double q = as_long_double(x) / as_long_double(m);
  if (!std::isfinite(q)) return false;
  // The division's own rounding is far below 1e-18 of the quotient; decimal
  // fractions such as 0.0001 are off by far less than 1e-9 of a step.
  return std::fabs(q - std::nearbyint(q)) <= 1e-9L + std::fabs(q) * 1e-18L;
}

// These names serve both the messages and has_type, so they must stay spelled like the values of
// the "type" keyword.
std::string_view kind_name(const Value& v) {
  switch (v.kind) {
    case Kind::Null: return "null";
    case Kind::Bool: return "boolean";
    case Kind::UInt:
    case Kind::Int: return "integer";
    case Kind::Float: return is_integral(v) ? "integer" : "number";
    case Kind::String: return "string";
    case Kind::Array: return "array";
    case Kind::Object: return "object";
  }
  return "value";
}

// "number" needs its own branch because kind_name calls whole numbers "integer", and those are
// numbers as well.
bool has_type(const Value& v, std::string_view type) {
  if (type == "number") return v.is_number();
  if (type == "integer") return v.is_number() && is_integral(v);
  return kind_name(v) == type;
}

// Compact JSON text of a value for messages, shortened when long.
std::string brief(const Value& v) {
  std::string text = kit::json::to_tree(v).dump();
  // Lengths are in bytes: 77 kept and three dots make 80.
  if (text.size() > 80) text = text.substr(0, 77) + "...";
  return text;
}

// Counts the bytes that do not continue a UTF-8 sequence (those not of the form 10xxxxxx), so a
// two-byte letter counts once.
std::size_t code_points(std::string_view s) {
  std::size_t n = 0;
  for (char c : s)
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
  return n;
}

// Reads a non-negative limit that may be written as 3 or 3.0. Values from 1.8e19 up become the
// largest count, because converting a double beyond the 64-bit range is undefined.
std::uint64_t as_count(const Value& v) {
  if (v.kind == Kind::UInt) return v.uint;
  return v.real >= 1.8e19 ? UINT64_MAX : static_cast<std::uint64_t>(v.real);
}

// Which members or items of one instance some keyword has evaluated.
struct Evaluated {
  // Indexed like the instance's members, and items like its items. Both stay empty until the first
  // mark, which spares the allocation for instances that need none.
  std::vector<bool> props;
  std::vector<bool> items;

  void mark_prop(const Value& inst, std::size_t i) {
    props.resize(inst.members.size());
    props[i] = true;
  }
  void mark_item(const Value& inst, std::size_t i) {
    items.resize(inst.items.size());
    items[i] = true;
  }
  // An index past the end was never marked, so the lazily sized vectors need no setup before
  // reading.
  bool prop(std::size_t i) const { return i < props.size() && props[i]; }
  bool item(std::size_t i) const { return i < items.size() && items[i]; }
  // Union of the marks. Both sides must describe the same instance, yet either may still be empty,
  // hence the resizing.
  void merge(const Evaluated& o) {
    if (props.size() < o.props.size()) props.resize(o.props.size());
    for (std::size_t i = 0; i < o.props.size(); ++i) props[i] = props[i] || o.props[i];
    if (items.size() < o.items.size()) items.resize(o.items.size());
    for (std::size_t i = 0; i < o.items.size(); ++i) items[i] = items[i] || o.items[i];
  }
};

// Bounds that keep a hostile schema from exhausting the stack or the time:
// nested evaluations, and evaluations in one validation.
constexpr int kMaxDepth = 512;
constexpr std::uint64_t kMaxEvaluations = 50'000'000;

// State of one validation run. eval visits the keywords of a schema, keyword applies one of them,
// and applicators call eval again. With report false a branch is only tried: it leaves no errors
// and stops at its first failure.
class Evaluation {
 public:
  Evaluation(const Validator::Tables& tables, std::vector<ValidationError>& errors, std::size_t max_errors)
      : tables_(tables), errors_(errors), max_errors_(max_errors) {}

  // Returns whether the instance fits, and adds this schema's marks to `out` only if it does, so a
  // failed branch never counts as having evaluated anything.
  bool eval(const Value& schema, const Value& inst, Evaluated& out, bool report) {
    if (schema.kind == Kind::Bool) return schema.boolean || fail(report, "no value is allowed here");
    if (schema.kind != Kind::Object) return true;
    if (depth_ >= kMaxDepth) return fail(report, "schema nesting too deep");
    // The count is never reset within a run, so once it is exceeded each further object schema
    // fails at once and the recursion unwinds. Both limits are tested before depth_ is raised,
    // which keeps the early returns from unbalancing it.
    if (++evaluations_ > kMaxEvaluations) return fail(report, "schema evaluation too costly");
    ++depth_;
    // Starts empty, so the unevaluated keywords see marks made by this schema and those it applies
    // in place, not marks made by a schema around it.
    Evaluated local;
    bool valid = true;
    // The unevaluated keywords need the finished marks, wherever they stand in the text, so they
    // wait for the second pass. That pass is skipped after a failure unless more errors can still
    // be reported.
    for (int pass = 0; pass < 2 && (valid || (report && !full())); ++pass) {
      for (const Member& m : schema.members) {
        const bool last_pass = m.key == "unevaluatedProperties" || m.key == "unevaluatedItems";
        if (last_pass != (pass == 1)) continue;
        if (keyword(schema, m.key, m.value, inst, local, report)) continue;
        valid = false;
        // Without reporting, one failure settles the answer; with it, the loop goes on until the
        // error list is full.
        if (!report || full()) break;
      }
    }
    --depth_;
    if (valid) out.merge(local);
    return valid;
  }

 private:
  bool full() const { return errors_.size() >= max_errors_; }

  // Always returns false, so callers can write a condition followed by "or fail". The description
  // is built before the call, even when it is then dropped.
  bool fail(bool report, std::string description) {
    if (report && !full()) errors_.push_back({path_, std::move(description)});
    return false;
  }

  // Evaluates `schema` against a member or item of the instance.
  bool eval_child(const Value& schema, const Value& child, std::string_view token, bool report) {
    // path_ is one shared buffer: the token is appended for the child and cut off again, so errors
    // raised inside carry the child's path.
    const std::size_t mark = path_.size();
    append_pointer_token(path_, token);
    // The child's marks concern its own members and items and mean nothing for the parent.
    Evaluated ignored;
    const bool ok = eval(schema, child, ignored, report);
    path_.resize(mark);
    return ok;
  }

  bool matches(const std::string& pattern, const std::string& text) {
    const auto it = tables_.patterns.find(pattern);
    // The Builder compiled the patterns it walked; one that is absent counts as no match.
    if (it == tables_.patterns.end()) return false;
    try {
      // Searches anywhere in the text, so the pattern "b" matches "abc" unless it carries its own
      // anchors.
      return std::regex_search(text, it->second);
    } catch (const std::regex_error&) {
      // Matching itself may throw when an expression grows too complex; that too counts as no
      // match.
      return false;
    }
  }

  // Tries the keywords that apply to any value first, then those for the instance's kind. A
  // keyword for another kind passes, so minLength says nothing about a number. Keywords without a
  // branch, such as "then" or "minContains", pass as well and are read by the keyword they belong
  // to.
  bool keyword(const Value& s, std::string_view k, const Value& v, const Value& inst, Evaluated& local,
               bool report) {
    if (k == "$ref") {
      const auto target = tables_.ref_targets.find(&v);
      if (target == tables_.ref_targets.end()) return true;
      // Reaching a schema again for the same value without descending is a
      // loop that never ends.
      const std::pair<const Value*, const Value*> step{target->second, &inst};
      // Both schema and value must repeat. A recursive schema that meets itself again on a child
      // value is a different step and goes on.
      if (std::find(ref_stack_.begin(), ref_stack_.end(), step) != ref_stack_.end())
        return fail(report, "the schema refers to itself without descending into the value (a reference loop)");
      ref_stack_.push_back(step);
      // Passing `local` lets members evaluated behind the reference count for an
      // unevaluatedProperties beside it.
      const bool ok = eval(*target->second, inst, local, report);
      ref_stack_.pop_back();
      return ok;
    }
    if (k == "type") return type(v, inst, report);
    if (k == "enum") {
      for (const Value& option : v.items)
        if (json_equal(option, inst)) return true;
      return fail(report, fmt::format("{} is not one of {}", brief(inst), brief(v)));
    }
    if (k == "const")
      return json_equal(v, inst) || fail(report, fmt::format("{} is not the constant {}", brief(inst), brief(v)));
    if (k == "allOf") {
      bool ok = true;
      for (const Value& sub : v.items) {
        // eval stands before "&& ok" so that later schemas still run and report after one has
        // failed.
        ok = eval(sub, inst, local, report) && ok;
        if (!ok && (!report || full())) return false;
      }
      return ok;
    }
    if (k == "anyOf") {
      bool any = false;
      // Does not stop at the first match, since each matching schema may mark further members or
      // items. Failures are not reported, because a failed alternative is no error in itself.
      for (const Value& sub : v.items) any = eval(sub, inst, local, false) || any;
      return any || fail(report, "the value matches none of the anyOf schemas");
    }
    if (k == "oneOf") {
      std::size_t count = 0;
      // Marks are held back until the count is known; they apply only when exactly one schema
      // matched.
      Evaluated matched;
      for (const Value& sub : v.items) {
        Evaluated branch;
        if (eval(sub, inst, branch, false)) {
          ++count;
          matched = std::move(branch);
        }
      }
      if (count == 1) {
        local.merge(matched);
        return true;
      }
      if (count == 0) return fail(report, "the value matches none of the oneOf schemas");
      return fail(report, fmt::format("the value matches {} of the oneOf schemas, exactly one is allowed", count));
    }
    if (k == "not") {
      // A match here is a failure, so its marks are of no use.
      Evaluated ignored;
      return !eval(v, inst, ignored, false) || fail(report, "the value matches the schema under not");
    }
    if (k == "if") {
      Evaluated branch;
      const bool condition = eval(v, inst, branch, false);
      // The condition's marks count when it holds, even if there is no "then". A failed condition
      // is not an error and merely selects "else".
      if (condition) local.merge(branch);
      const Value* next = s.find(condition ? "then" : "else");
      return next == nullptr || eval(*next, inst, local, report);
    }
    if (k == "dependentSchemas") {
      if (inst.kind != Kind::Object) return true;
      bool ok = true;
      // Each schema applies to the whole object, not to the member that triggers it.
      for (const Member& dependency : v.members)
        if (inst.find(dependency.key) != nullptr) ok = eval(dependency.value, inst, local, report) && ok;
      return ok;
    }
    if (inst.is_number()) return number_keyword(k, v, inst, report);
    if (inst.kind == Kind::String) return string_keyword(k, v, inst, report);
    if (inst.kind == Kind::Array) return array_keyword(s, k, v, inst, local, report);
    if (inst.kind == Kind::Object) return object_keyword(s, k, v, inst, local, report);
    return true;
  }

  // Accepts one name or a list of names. For ["string","null"] and the value 5 the message reads
  // "expected string or null, found integer".
  bool type(const Value& v, const Value& inst, bool report) {
    if (v.kind == Kind::String) {
      if (has_type(inst, v.text)) return true;
      return fail(report, fmt::format("expected {}, found {}", v.text, kind_name(inst)));
    }
    std::string names;
    for (const Value& name : v.items) {
      if (has_type(inst, name.text)) return true;
      names += names.empty() ? name.text : " or " + name.text;
    }
    return fail(report, fmt::format("expected {}, found {}", names, kind_name(inst)));
  }

  bool number_keyword(std::string_view k, const Value& v, const Value& inst, bool report) {
    if (k == "minimum" && compare_numbers(inst, v) < 0)
      return fail(report, fmt::format("{} is less than the minimum {}", brief(inst), brief(v)));
    if (k == "maximum" && compare_numbers(inst, v) > 0)
      return fail(report, fmt::format("{} is greater than the maximum {}", brief(inst), brief(v)));
    // The inclusive limits above fail on strictly less or greater; the exclusive ones also fail on
    // equality, so 5.0 fails an exclusive minimum of 5.
    if (k == "exclusiveMinimum" && compare_numbers(inst, v) <= 0)
      return fail(report, fmt::format("{} is not greater than the exclusive minimum {}", brief(inst), brief(v)));
    if (k == "exclusiveMaximum" && compare_numbers(inst, v) >= 0)
      return fail(report, fmt::format("{} is not less than the exclusive maximum {}", brief(inst), brief(v)));
    if (k == "multipleOf" && !is_multiple_of(inst, v))
      return fail(report, fmt::format("{} is not a multiple of {}", brief(inst), brief(v)));
    return true;
  }

  bool string_keyword(std::string_view k, const Value& v, const Value& inst, bool report) {
    if (k == "minLength" && code_points(inst.text) < as_count(v))
      return fail(report, fmt::format("the text has {} characters, fewer than the minimum {}",
                                      code_points(inst.text), brief(v)));
    if (k == "maxLength" && code_points(inst.text) > as_count(v))
      return fail(report, fmt::format("the text has {} characters, more than the maximum {}",
                                      code_points(inst.text), brief(v)));
    if (k == "pattern" && !matches(v.text, inst.text))
      return fail(report, fmt::format("{} does not match the pattern {}", brief(inst), brief(v)));
    if (k == "format") {
      // Formats are enforced, not merely noted, and only on strings, as other kinds never get
      // here.
      const FormatCheck check = find_format_check(v.text);
      if (check != nullptr && !check(inst.text))
        return fail(report, fmt::format("{} is not a valid {}", brief(inst), v.text));
    }
    return true;
  }

  bool array_keyword(const Value& s, std::string_view k, const Value& v, const Value& inst, Evaluated& local,
                     bool report) {
    const std::size_t n = inst.items.size();
    if (k == "minItems" && n < as_count(v))
      return fail(report, fmt::format("the array has {} items, fewer than the minimum {}", n, brief(v)));
    if (k == "maxItems" && n > as_count(v))
      return fail(report, fmt::format("the array has {} items, more than the maximum {}", n, brief(v)));
    if (k == "uniqueItems" && v.boolean) {
      // Compares each pair, 6 comparisons for 4 items, and reports the first equal one. Equality
      // is that of json_equal, so 1 and 1.0 are duplicates.
      for (std::size_t i = 0; i < n; ++i)
        for (std::size_t j = i + 1; j < n; ++j)
          if (json_equal(inst.items[i], inst.items[j]))
            return fail(report, fmt::format("items {} and {} are equal", i, j));
      return true;
    }
    if (k == "prefixItems") {
      bool ok = true;
      // Stops at the shorter list: missing items are no error, and surplus ones are left to
      // "items" or "unevaluatedItems".
      for (std::size_t i = 0; i < std::min(n, v.items.size()); ++i) {
        ok = eval_child(v.items[i], inst.items[i], std::to_string(i), report) && ok;
        // Marked even when the item failed, so that unevaluatedItems does not report it a second
        // time.
        local.mark_item(inst, i);
      }
      return ok;
    }
    if (k == "items") {
      const Value* prefix = s.find("prefixItems");
      bool ok = true;
      // Begins after the positions prefixItems covers: with two schemas there, the first item
      // checked is index 2.
      for (std::size_t i = prefix != nullptr ? prefix->items.size() : 0; i < n; ++i) {
        ok = eval_child(v, inst.items[i], std::to_string(i), report) && ok;
        local.mark_item(inst, i);
      }
      return ok;
    }
    if (k == "contains") return contains(s, v, inst, local, report);
    if (k == "unevaluatedItems") {
      bool ok = true;
      for (std::size_t i = 0; i < n; ++i) {
        // Runs in eval's second pass, when the marks from the other keywords are complete.
        if (local.item(i)) continue;
        ok = eval_child(v, inst.items[i], std::to_string(i), report) && ok;
        local.mark_item(inst, i);
      }
      return ok;
    }
    return true;
  }

  // Tries each item without reporting, since a mismatch is no error. There is no early stop: the
  // upper limit and the marks both need the full count.
  bool contains(const Value& s, const Value& v, const Value& inst, Evaluated& local, bool report) {
    std::uint64_t matched = 0;
    for (std::size_t i = 0; i < inst.items.size(); ++i) {
      Evaluated ignored;
      if (!eval(v, inst.items[i], ignored, false)) continue;
      ++matched;
      local.mark_item(inst, i);
    }
    const Value* min = s.find("minContains");
    const Value* max = s.find("maxContains");
    // Without minContains one match is required; a minContains of 0 lets an array without any
    // match pass.
    const std::uint64_t least = min != nullptr && min->is_number() ? as_count(*min) : 1;
    if (matched < least)
      return fail(report, fmt::format("{} items match the contains schema, at least {} must", matched, least));
    if (max != nullptr && max->is_number() && matched > as_count(*max))
      return fail(report, fmt::format("{} items match the contains schema, at most {} may", matched, brief(*max)));
    return true;
  }

  bool object_keyword(const Value& s, std::string_view k, const Value& v, const Value& inst, Evaluated& local,
                      bool report) {
    const std::size_t n = inst.members.size();
    if (k == "required") {
      bool ok = true;
      // Goes through the whole list so that each missing name gets its own error.
      for (const Value& name : v.items)
        if (inst.find(name.text) == nullptr)
          ok = fail(report, fmt::format("the required property \"{}\" is missing", name.text)) && ok;
      return ok;
    }
    if (k == "minProperties" && n < as_count(v))
      return fail(report, fmt::format("the object has {} properties, fewer than the minimum {}", n, brief(v)));
    if (k == "maxProperties" && n > as_count(v))
      return fail(report, fmt::format("the object has {} properties, more than the maximum {}", n, brief(v)));
    if (k == "dependentRequired") {
      bool ok = true;
      for (const Member& dependency : v.members) {
        if (inst.find(dependency.key) == nullptr) continue;
        for (const Value& name : dependency.value.items)
          if (inst.find(name.text) == nullptr)
            ok = fail(report, fmt::format("the property \"{}\" requires the property \"{}\"", dependency.key,
                                          name.text)) &&
                 ok;
      }
      return ok;
    }
    if (k == "propertyNames") {
      for (const Member& m : inst.members) {
        // Wraps the key in a string value so that an ordinary schema can judge it. The error is
        // placed at the object and names the key, and the first bad name ends the check.
        Value name;
        name.kind = Kind::String;
        name.text = m.key;
        Evaluated ignored;
        if (!eval(v, name, ignored, false))
          return fail(report, fmt::format("the property name \"{}\" is not allowed", m.key));
      }
      return true;
    }
    if (k == "properties" || k == "patternProperties" || k == "additionalProperties" ||
        k == "unevaluatedProperties")
      return member_keyword(s, k, v, inst, local, report);
    return true;
  }

  // properties, patternProperties, additionalProperties, unevaluatedProperties.
  bool member_keyword(const Value& s, std::string_view k, const Value& v, const Value& inst, Evaluated& local,
                      bool report) {
    bool ok = true;
    for (std::size_t i = 0; i < inst.members.size() && (ok || (report && !full())); ++i) {
      const Member& m = inst.members[i];
      // Several patterns can match one key, and the value must then fit each of their schemas; the
      // other three keywords add at most one.
      std::vector<const Value*> schemas;
      if (k == "properties") {
        if (const Value* sub = v.find(m.key)) schemas.push_back(sub);
      } else if (k == "patternProperties") {
        for (const Member& p : v.members)
          if (matches(p.key, m.key)) schemas.push_back(&p.value);
      } else if (k == "additionalProperties") {
        // Looks only at the neighbouring keywords of the same schema. Members covered through
        // allOf or "$ref" still count as additional here, whereas unevaluatedProperties goes by
        // the marks and sees them.
        if (!covered_by_properties(s, m.key)) schemas.push_back(&v);
      } else if (!local.prop(i)) {
        schemas.push_back(&v);
      }
      for (const Value* sub : schemas) {
        local.mark_prop(inst, i);
        // A false schema is reported at the object with the property's name, which says more than
        // the general "no value is allowed here" at the member.
        if (sub->kind == Kind::Bool && !sub->boolean) {
          ok = fail(report, fmt::format("the property \"{}\" is not allowed", m.key)) && ok;
          continue;
        }
        ok = eval_child(*sub, m.value, m.key, report) && ok;
      }
    }
    return ok;
  }

  // Asks only whether a name or pattern applies to the key, not whether the value passed, so a bad
  // value is not also reported as an additional property.
  bool covered_by_properties(const Value& s, const std::string& key) {
    if (const Value* properties = s.find("properties"); properties != nullptr && properties->find(key) != nullptr)
      return true;
    if (const Value* patterns = s.find("patternProperties"))
      for (const Member& p : patterns->members)
        if (matches(p.key, key)) return true;
    return false;
  }

  const Validator::Tables& tables_;
  std::vector<ValidationError>& errors_;
  std::size_t max_errors_;
  // JSON Pointer to the value being checked, empty at the root.
  std::string path_;
  int depth_ = 0;
  std::uint64_t evaluations_ = 0;
  // The references being followed right now, as pairs of target schema and instance; entries are
  // removed on return.
  std::vector<std::pair<const Value*, const Value*>> ref_stack_;
};

}  // namespace

// A repeated key keeps its first position and takes its last value: {"a":1,"b":2,"a":3} becomes
// {"a":3,"b":2}. json_equal relies on keys being unique.
void keep_last_of_repeated_keys(Value& tree) {
  if (tree.kind == Kind::Array) {
    for (Value& item : tree.items) keep_last_of_repeated_keys(item);
    return;
  }
  if (tree.kind != Kind::Object) return;
  for (Member& m : tree.members) keep_last_of_repeated_keys(m.value);
  // Most objects have no repeated key: look before rebuilding.
  std::vector<std::string_view> keys;
  keys.reserve(tree.members.size());
  for (const Member& m : tree.members) keys.push_back(m.key);
  // Sorting brings equal keys side by side. The views point into the members, so they must not be
  // used once the members are moved below.
  std::sort(keys.begin(), keys.end());
  if (std::adjacent_find(keys.begin(), keys.end()) == keys.end()) return;
  std::unordered_map<std::string, std::size_t> first;
  std::vector<Member> kept;
  kept.reserve(tree.members.size());
  for (Member& m : tree.members) {
    // The current size of `kept` is the index this member gets if it is new; a later repeat uses
    // it to replace the value in place.
    if (auto [it, inserted] = first.emplace(m.key, kept.size()); !inserted) {
      kept[it->second].value = std::move(m.value);
    } else {
      kept.push_back(std::move(m));
    }
  }
  tree.members = std::move(kept);
}

// Numbers are compared by value before the kinds are, so 1 equals 1.0. Arrays depend on order,
// objects do not.
bool json_equal(const Value& a, const Value& b) {
  if (a.is_number() && b.is_number()) return compare_numbers(a, b) == 0;
  if (a.kind != b.kind) return false;
  switch (a.kind) {
    case Kind::Null: return true;
    case Kind::Bool: return a.boolean == b.boolean;
    case Kind::String: return a.text == b.text;
    case Kind::Array:
      if (a.items.size() != b.items.size()) return false;
      for (std::size_t i = 0; i < a.items.size(); ++i)
        if (!json_equal(a.items[i], b.items[i])) return false;
      return true;
    case Kind::Object:
      // With unique keys, equal sizes and each key of `a` found in `b` mean the same key set, so
      // no check in the other direction is needed.
      if (a.members.size() != b.members.size()) return false;
      for (const Member& m : a.members) {
        const Value* other = b.find(m.key);
        if (other == nullptr || !json_equal(m.value, *other)) return false;
      }
      return true;
    default: return false;
  }
}

std::expected<Validator, std::string> Validator::build(Value schema) {
  // The tree gets its final address before the Builder runs, because the tables keep pointers into
  // it. Moving the Validator later moves only the shared pointers.
  auto root = std::make_shared<const Value>(std::move(schema));
  auto tables = std::make_shared<Tables>();
  if (auto r = Builder(*tables).run(*root); !r) return std::unexpected(r.error());
  return Validator(std::move(root), std::move(tables));
}

std::vector<ValidationError> Validator::validate(const Value& instance, std::size_t max_errors) const {
  std::vector<ValidationError> errors;
  // A limit of zero returns an empty list without checking anything, so the result then says
  // nothing about validity.
  if (max_errors == 0) return errors;
  Evaluated ignored;
  // The verdict is not needed: with room for at least one error, a failure leaves an entry, and an
  // empty list means the value is valid.
  Evaluation(*tables_, errors, max_errors).eval(*root_, instance, ignored, true);
  return errors;
}

}  // namespace kit::json_schema
