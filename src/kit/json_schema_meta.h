// Checks a JSON Schema document against the rules of the draft 2020-12
// meta-schema before a validator is built from it: every schema is an object
// or a boolean, and every keyword of the core, applicator, unevaluated,
// validation, meta-data, format and content vocabularies (plus the
// meta-schema's deprecated "definitions" and "dependencies") has a value of
// the kind the meta-schema demands. Keywords outside those vocabularies are
// annotations here; whether they may be used is the validator's decision.
//
// A document that names a "$schema" other than draft 2020-12 is refused.
//
// Thread rules: pure function; any thread may call it.
#pragma once

#include <expected>
#include <string>

#include "kit/json_read.h"

namespace kit::json_schema {

// The meta-schema's identifier.
inline constexpr std::string_view kDraft202012 = "https://json-schema.org/draft/2020-12/schema";

// Success, or the first problem found: "{problem} at #{pointer}", the
// pointer leading from the document's root to the offending value.
std::expected<void, std::string> check_schema_document(const kit::json::Value& schema);

// The same check for a schema that stands at `pointer` inside a document.
std::expected<void, std::string> check_schema_at(const kit::json::Value& schema, std::string pointer);

// "/a~1b/0": appends one JSON Pointer reference token to `pointer`.
void append_pointer_token(std::string& pointer, std::string_view token);

}  // namespace kit::json_schema
