// JSON Schema validator, draft 2020-12, with format assertion.
//
// Validator::build prepares a schema document (already checked with
// check_schema_document, json_schema_meta.h): it indexes the embedded
// resources ("$id") and anchors, resolves every "$ref" inside the document,
// compiles the patterns and looks up the formats. It refuses references to
// other documents (there is no network and no file lookup), keywords that
// would change validation but that this validator does not implement
// ("$dynamicRef", "dependencies", "additionalItems", "$recursiveRef", ...),
// vocabularies it does not know, and format names it cannot assert.
// Keywords of no vocabulary are annotations and do not affect validation.
//
// Validator::validate checks an instance and returns the errors in the order
// the schema's keywords are met (each object's keywords in text order,
// "unevaluatedProperties" and "unevaluatedItems" last), at most `max_errors`.
// Errors below "anyOf", "oneOf", "not", "if", "contains" and "propertyNames"
// are summarised as one error at the instance location they apply to.
//
// Both trees must hold each key once per object (keep_last_of_repeated_keys);
// the validator keeps its own copy of the schema.
//
// Thread rules: a built Validator is immutable; validate may run on any
// number of threads at once.
#pragma once

#include <cstddef>
#include <expected>
#include <map>
#include <memory>
#include <regex>
#include <string>
#include <unordered_map>
#include <vector>

#include "kit/json_read.h"

namespace kit::json_schema {

struct ValidationError {
  std::string location;     // JSON Pointer into the instance; empty for the instance itself
  std::string description;  // what is wrong there
};

// Leaves one member per key in every object of the tree: the value of the
// last occurrence, at the place of the first.
void keep_last_of_repeated_keys(kit::json::Value& tree);

// JSON equality: numbers by value (1 equals 1.0), objects regardless of
// member order.
bool json_equal(const kit::json::Value& a, const kit::json::Value& b);

class Validator {
 public:
  // A validator for `schema`, or the reason it cannot be built.
  static std::expected<Validator, std::string> build(kit::json::Value schema);

  std::vector<ValidationError> validate(const kit::json::Value& instance, std::size_t max_errors) const;

  // Internal tables, shared with the evaluation code.
  struct Tables {
    std::unordered_map<const kit::json::Value*, const kit::json::Value*> ref_targets;  // "$ref" text -> schema
    std::map<std::string, std::regex, std::less<>> patterns;
  };

 private:
  Validator(std::shared_ptr<const kit::json::Value> root, std::shared_ptr<const Tables> tables)
      : root_(std::move(root)), tables_(std::move(tables)) {}

  std::shared_ptr<const kit::json::Value> root_;
  std::shared_ptr<const Tables> tables_;
};

}  // namespace kit::json_schema
