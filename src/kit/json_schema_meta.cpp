/*
 * Walks a schema document recursively and stops at the first value that breaks its keyword's rule.
 * The schema method hands each object member to keyword, which either tests the value on the spot
 * or goes back to schema, directly or through schema_map and schema_list, for nested schemas. They
 * share one JSON Pointer string that grows on the way down and shrinks on the way back, so a
 * failure can name its place. Nesting in the document becomes call depth here.
 */
#include "kit/json_schema_meta.h"

#include <array>
#include <cmath>
#include <set>

#include <fmt/format.h>

namespace kit::json_schema {
namespace {

using kit::json::Kind;
using kit::json::Value;

constexpr std::array<std::string_view, 7> kTypeNames = {"null", "boolean", "object", "array",
                                                        "number", "string", "integer"};

bool is_type_name(const Value& v) {
  if (v.kind != Kind::String) return false;
  for (std::string_view name : kTypeNames)
    if (v.text == name) return true;
  return false;
}

// A whole number may arrive as a float, so 3.0 passes and 2.5 does not. The finiteness test is
// needed because infinity equals its own floor. Kinds other than UInt and Float are refused.
bool is_non_negative_integer(const Value& v) {
  if (v.kind == Kind::UInt) return true;
  return v.kind == Kind::Float && v.real >= 0 && std::isfinite(v.real) && v.real == std::floor(v.real);
}

bool is_anchor_name(std::string_view s) {
  if (s.empty()) return false;
  const auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; };
  if (!letter(s[0])) return false;
  for (char c : s.substr(1))
    if (!letter(c) && !(c >= '0' && c <= '9') && c != '-' && c != '.') return false;
  return true;
}

// An empty array passes. The set holds views of the items' text, so it must not outlive v; in
// ["a","a"] the second insert reports the duplicate and ends the check.
bool is_unique_string_array(const Value& v) {
  if (v.kind != Kind::Array) return false;
  std::set<std::string_view> seen;
  for (const Value& item : v.items)
    if (item.kind != Kind::String || !seen.insert(item.text).second) return false;
  return true;
}

// Invariant: on entry to schema, schema_map, schema_list or keyword, pointer_ names the value
// passed in, and a successful return leaves it as it was. A failure leaves extra tokens behind,
// which does no harm: fail has already copied the pointer into the message, and the callers return
// at once.
class MetaCheck {
 public:
  explicit MetaCheck(std::string pointer) : pointer_(std::move(pointer)) {}

  std::expected<void, std::string> schema(const Value& s) {
    if (s.kind == Kind::Bool) return {};
    if (s.kind != Kind::Object) return fail("a schema must be an object or a boolean");
    for (const kit::json::Member& m : s.members) {
      // For {"properties":{"a/b":{"type":5}}} the pointer grows to /properties, /properties/a~1b
      // and /properties/a~1b/type, where the check fails. Cutting back to mark keeps the next
      // sibling from inheriting this member's token.
      const std::size_t mark = pointer_.size();
      append_pointer_token(pointer_, m.key);
      if (auto r = keyword(m.key, m.value); !r) return r;
      pointer_.resize(mark);
    }
    return {};
  }

 private:
  std::expected<void, std::string> fail(std::string_view problem) const {
    return std::unexpected(fmt::format("{} at #{}", problem, pointer_));
  }

  std::expected<void, std::string> schema_map(const Value& v) {
    if (v.kind != Kind::Object) return fail("must be an object of schemas");
    // The member names are data, not keywords: the value of a property called "type" is checked as
    // a schema here, not as a type list.
    for (const kit::json::Member& m : v.members) {
      const std::size_t mark = pointer_.size();
      append_pointer_token(pointer_, m.key);
      if (auto r = schema(m.value); !r) return r;
      pointer_.resize(mark);
    }
    return {};
  }

  std::expected<void, std::string> schema_list(const Value& v) {
    if (v.kind != Kind::Array || v.items.empty()) return fail("must be a non-empty array of schemas");
    for (std::size_t i = 0; i < v.items.size(); ++i) {
      const std::size_t mark = pointer_.size();
      append_pointer_token(pointer_, std::to_string(i));
      if (auto r = schema(v.items[i]); !r) return r;
      pointer_.resize(mark);
    }
    return {};
  }

  std::expected<void, std::string> keyword(std::string_view k, const Value& v) {
    if (k == "$schema") {
      if (v.kind != Kind::String) return fail("$schema must be a string");
      if (v.text != kDraft202012 && v.text != fmt::format("{}#", kDraft202012))
        return fail(fmt::format("unsupported $schema `{}` (only draft 2020-12 is supported)", v.text));
      return {};
    }
    if (k == "$id") {
      if (v.kind != Kind::String) return fail("$id must be a string");
      const std::size_t hash = v.text.find('#');
      // A # as the last character is allowed: in "a#" hash is 1 and the size 2, while "a#b" has
      // size 3 and fails.
      if (hash != std::string::npos && hash + 1 != v.text.size()) return fail("$id must not carry a fragment");
      return {};
    }
    if (k == "$anchor" || k == "$dynamicAnchor") {
      if (v.kind != Kind::String || !is_anchor_name(v.text))
        return fail(fmt::format("{} must be a name of letters, digits, '-', '_' and '.'", k));
      return {};
    }
    if (k == "$ref" || k == "$dynamicRef" || k == "$comment" || k == "title" || k == "description" ||
        k == "format" || k == "pattern" || k == "contentEncoding" || k == "contentMediaType") {
      if (v.kind != Kind::String) return fail(fmt::format("{} must be a string", k));
      return {};
    }
    if (k == "$defs" || k == "definitions" || k == "properties" || k == "patternProperties" ||
        k == "dependentSchemas")
      return schema_map(v);
    if (k == "additionalProperties" || k == "items" || k == "contains" || k == "propertyNames" || k == "if" ||
        k == "then" || k == "else" || k == "not" || k == "unevaluatedItems" || k == "unevaluatedProperties" ||
        k == "contentSchema")
      return schema(v);
    if (k == "allOf" || k == "anyOf" || k == "oneOf" || k == "prefixItems") return schema_list(v);
    if (k == "type") {
      if (is_type_name(v)) return {};
      bool ok = v.kind == Kind::Array && !v.items.empty();
      std::set<std::string_view> seen;
      // Once ok is false the short circuit skips the rest, so text is read only from items known
      // to be type names. ["string","null"] passes; ["null","null"] fails at the second insert.
      for (const Value& item : v.items) ok = ok && is_type_name(item) && seen.insert(item.text).second;
      if (!ok) return fail("type must be a type name or a non-empty list of distinct type names");
      return {};
    }
    if (k == "enum" || k == "examples") {
      if (v.kind != Kind::Array) return fail(fmt::format("{} must be an array", k));
      return {};
    }
    if (k == "multipleOf") {
      if (!v.is_number() || v.number() <= 0) return fail("multipleOf must be a number greater than 0");
      return {};
    }
    if (k == "maximum" || k == "exclusiveMaximum" || k == "minimum" || k == "exclusiveMinimum") {
      if (!v.is_number()) return fail(fmt::format("{} must be a number", k));
      return {};
    }
    if (k == "maxLength" || k == "minLength" || k == "maxItems" || k == "minItems" || k == "maxContains" ||
        k == "minContains" || k == "maxProperties" || k == "minProperties") {
      if (!is_non_negative_integer(v)) return fail(fmt::format("{} must be a non-negative integer", k));
      return {};
    }
    if (k == "uniqueItems" || k == "deprecated" || k == "readOnly" || k == "writeOnly") {
      if (v.kind != Kind::Bool) return fail(fmt::format("{} must be a boolean", k));
      return {};
    }
    if (k == "required") {
      if (!is_unique_string_array(v)) return fail("required must be an array of distinct strings");
      return {};
    }
    if (k == "dependentRequired") {
      if (v.kind != Kind::Object) return fail("dependentRequired must be an object");
      for (const kit::json::Member& m : v.members)
        if (!is_unique_string_array(m.value))
          return fail("dependentRequired must map names to arrays of distinct strings");
      return {};
    }
    if (k == "$vocabulary") {
      if (v.kind != Kind::Object) return fail("$vocabulary must be an object");
      for (const kit::json::Member& m : v.members)
        if (m.value.kind != Kind::Bool) return fail("$vocabulary must map URIs to booleans");
      return {};
    }
    if (k == "dependencies") {
      if (v.kind != Kind::Object) return fail("dependencies must be an object");
      for (const kit::json::Member& m : v.members) {
        // Each member may take either form, a list of names or a schema. A list that repeats a
        // name is not accepted here and goes on to schema, which refuses it as neither object nor
        // boolean.
        if (is_unique_string_array(m.value)) continue;
        const std::size_t mark = pointer_.size();
        append_pointer_token(pointer_, m.key);
        if (auto r = schema(m.value); !r) return r;
        pointer_.resize(mark);
      }
      return {};
    }
    return {};  // const, default and keywords of no vocabulary take any value
  }

  std::string pointer_;
};

}  // namespace

// Works in one pass over the token, so the ~ of an escape just written is not escaped again:
// "a/b~c" is appended as /a~1b~0c. An empty token still adds its slash.
void append_pointer_token(std::string& pointer, std::string_view token) {
  pointer += '/';
  for (char c : token) {
    if (c == '~')
      pointer += "~0";
    else if (c == '/')
      pointer += "~1";
    else
      pointer += c;
  }
}

std::expected<void, std::string> check_schema_document(const Value& schema) { return check_schema_at(schema, ""); }

// The pointer becomes the prefix of the place named in a failure and is not escaped again, so its
// tokens must already be in escaped form.
std::expected<void, std::string> check_schema_at(const Value& schema, std::string pointer) {
  return MetaCheck(std::move(pointer)).schema(schema);
}

}  // namespace kit::json_schema
