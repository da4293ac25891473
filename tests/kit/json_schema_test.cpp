/*
 * Takes schemas through three stages and tests each for what it must refuse. check_schema_document
 * rejects schemas that are malformed, Validator::build rejects those it cannot resolve or support,
 * and validate returns the errors of one instance, up to a given number, with an empty result
 * meaning valid. The tests share no state: each parses its schema and instance texts with tree()
 * and builds its own validator. Tables of small cases cover keywords and formats, while separate
 * tests cover error locations, reference loops and repeated keys.
 */
#include "kit/json_schema.h"

#include <gtest/gtest.h>

#include "kit/json_schema_format.h"
#include "kit/json_schema_meta.h"

namespace kit::json_schema {
namespace {

// Parses text that is expected to be valid. The check is an EXPECT because a fatal assertion needs
// a function returning void; on failure the test goes on with a default Value. Repeated keys are
// reduced here, so the tests see the same kind of tree the suite runner uses. The move avoids
// copying the whole tree out of the result.
kit::json::Value tree(std::string_view text) {
  auto v = kit::json::parse(text);
  EXPECT_TRUE(v) << text << ": " << (v ? "" : v.error().to_string());
  if (!v) return {};
  keep_last_of_repeated_keys(*v);
  return std::move(*v);
}

// Schema and instance are both JSON text, so a string instance needs its own quotation marks
// inside the literal.
struct Case {
  const char* schema;
  const char* instance;
  bool valid;
};

// A property or item counts as evaluated only through a subschema that succeeded. With `kind`
// equal to "y" the `then` branch is not applied, so `x` is left over and refused. In the anyOf
// case `a` is not a string, so that branch fails and `a` stays unevaluated although the other
// branch passes. Whatever is seen under `not` is dropped as well, even when doubly negated.
TEST(JsonSchema, DraftTwentyTwentyKeywords) {
  // The number cases need exact comparison. As doubles, 2^64 - 1 and 2^64 are the same value, yet
  // the second must exceed a maximum of the first. -1.0 counts as an integer, and 2.0 equals 2
  // inside an enum. For `multipleOf`, neither 19.99 nor 0.01 has an exact binary form, and a plain
  // floating-point remainder would not be zero although 19.99 is 1999 times 0.01.
  const Case cases[] = {
      // prefixItems, then items for the rest
      {R"({"prefixItems": [{"type": "integer"}, {"type": "string"}], "items": false})", R"([1, "a"])", true},
      {R"({"prefixItems": [{"type": "integer"}, {"type": "string"}], "items": false})", R"([1, "a", 2])", false},
      {R"({"prefixItems": [{"type": "integer"}], "items": {"type": "string"}})", R"([1, "a", "b"])", true},
      {R"({"prefixItems": [{"type": "integer"}], "items": {"type": "string"}})", R"(["a"])", false},
      {R"({"prefixItems": [{"type": "integer"}]})", R"([])", true},
      // $defs and $ref; siblings of $ref apply
      {R"({"$defs": {"n": {"type": "integer"}}, "properties": {"a": {"$ref": "#/$defs/n"}}})", R"({"a": 1})", true},
      {R"({"$defs": {"n": {"type": "integer"}}, "properties": {"a": {"$ref": "#/$defs/n"}}})", R"({"a": "x"})", false},
      {R"({"$defs": {"n": {"type": "integer"}}, "$ref": "#/$defs/n", "minimum": 5})", "3", false},
      {R"({"$defs": {"n": {"$anchor": "num", "type": "integer"}}, "items": {"$ref": "#num"}})", "[1, 2.5]", false},
      {R"({"$id": "https://example.test/root", "$defs": {"n": {"$id": "leaf", "type": "string"}},
          "items": {"$ref": "leaf"}})", R"(["a"])", true},
      {R"({"$id": "https://example.test/root", "$defs": {"n": {"$id": "leaf", "type": "string"}},
          "items": {"$ref": "https://example.test/leaf"}})", "[1]", false},
      {R"({"$defs": {"node": {"type": "object", "properties": {"next": {"$ref": "#/$defs/node"}},
          "additionalProperties": false}}, "$ref": "#/$defs/node"})", R"({"next": {"next": {}}})", true},
      {R"({"$defs": {"node": {"type": "object", "properties": {"next": {"$ref": "#/$defs/node"}},
          "additionalProperties": false}}, "$ref": "#/$defs/node"})", R"({"next": {"next": {"x": 1}}})", false},
      // unevaluatedProperties sees through allOf, $ref, if/then and dependentSchemas
      {R"({"allOf": [{"properties": {"a": true}}], "unevaluatedProperties": false})", R"({"a": 1})", true},
      {R"({"allOf": [{"properties": {"a": true}}], "unevaluatedProperties": false})", R"({"a": 1, "b": 2})", false},
      {R"({"$defs": {"d": {"properties": {"a": true}}}, "$ref": "#/$defs/d", "unevaluatedProperties": false})",
       R"({"a": 1})", true},
      {R"({"if": {"properties": {"kind": {"const": "x"}}}, "then": {"properties": {"x": true}},
          "properties": {"kind": true}, "unevaluatedProperties": false})", R"({"kind": "x", "x": 1})", true},
      {R"({"if": {"properties": {"kind": {"const": "x"}}}, "then": {"properties": {"x": true}},
          "properties": {"kind": true}, "unevaluatedProperties": false})", R"({"kind": "y", "x": 1})", false},
      {R"({"anyOf": [{"properties": {"a": {"type": "string"}}}, {"properties": {"b": true}}],
          "unevaluatedProperties": false})", R"({"a": 1, "b": 1})", false},
      {R"({"not": {"not": {"properties": {"a": true}}}, "unevaluatedProperties": false})", R"({"a": 1})", false},
      {R"({"unevaluatedProperties": {"type": "integer"}})", R"({"a": 1, "b": 2})", true},
      {R"({"unevaluatedProperties": {"type": "integer"}})", R"({"a": 1, "b": "2"})", false},
      // unevaluatedItems
      {R"({"allOf": [{"prefixItems": [true]}], "unevaluatedItems": false})", "[1]", true},
      {R"({"allOf": [{"prefixItems": [true]}], "unevaluatedItems": false})", "[1, 2]", false},
      {R"({"contains": {"type": "string"}, "unevaluatedItems": {"type": "integer"}})", R"(["a", 1])", true},
      {R"({"contains": {"type": "string"}, "unevaluatedItems": {"type": "integer"}})", R"(["a", 1.5])", false},
      // dependentRequired and dependentSchemas
      {R"({"dependentRequired": {"card": ["billing"]}})", R"({"card": 1, "billing": 2})", true},
      {R"({"dependentRequired": {"card": ["billing"]}})", R"({"card": 1})", false},
      {R"({"dependentRequired": {"card": ["billing"]}})", R"({"billing": 1})", true},
      {R"({"dependentSchemas": {"card": {"required": ["billing"]}}})", R"({"card": 1})", false},
      // minContains and maxContains
      {R"({"contains": {"const": 1}, "minContains": 2})", "[1, 2, 1]", true},
      {R"({"contains": {"const": 1}, "minContains": 2})", "[1, 2]", false},
      {R"({"contains": {"const": 1}, "maxContains": 1})", "[1, 1]", false},
      {R"({"contains": {"const": 1}, "minContains": 0})", "[]", true},
      // numbers compared exactly across integer and real forms
      {R"({"maximum": 18446744073709551615})", "18446744073709551615", true},
      {R"({"maximum": 18446744073709551615})", "18446744073709551616", false},
      {R"({"type": "integer", "minimum": -1})", "-1.0", true},
      {R"({"enum": [1, [2, {"a": 3}]]})", R"([2.0, {"a": 3.0}])", true},
      {R"({"multipleOf": 0.01})", "19.99", true},
      // schemas of no vocabulary are annotations
      {R"({"x-note": {"type": "integer"}, "$comment": "c", "deprecated": true})", R"("text")", true},
  };
  for (const Case& c : cases) {
    const kit::json::Value schema = tree(c.schema);
    // A case must first be a well-formed schema that builds; only then does a refusal say
    // something about the instance.
    ASSERT_TRUE(check_schema_document(schema)) << c.schema;
    auto validator = Validator::build(schema);
    ASSERT_TRUE(validator) << c.schema << ": " << validator.error();
    EXPECT_EQ(validator->validate(tree(c.instance), 1).empty(), c.valid) << c.schema << " with " << c.instance;
  }
}

TEST(JsonSchema, FormatAssertions) {
  struct FormatCase {
    const char* format;
    const char* text;
    bool valid;
  };
  // Second 60 is valid only where the time in UTC is 23:59:60: 15:59:60 at -08:00 is that moment,
  // 22:59:60Z is not. 2024 is a leap year and 2026 is not, which decides the two dates of 29
  // February. In IPv6, `::` may stand for a single group, as after seven written ones, but may
  // appear only once. The IPv4 part 087 is refused for its leading zero.
  const FormatCase cases[] = {
      {"date-time", "2026-03-01T09:15:00Z", true},
      {"date-time", "2026-03-01T11:15:00.250+02:00", true},
      {"date-time", "2026-13-01T00:00:00Z", false},
      {"date-time", "2026-02-29T00:00:00Z", false},
      {"date-time", "2024-02-29T00:00:00Z", true},
      {"date-time", "2026-03-01 09:15:00Z", false},
      {"date-time", "2026-03-01T09:15:00", false},
      {"date-time", "1998-12-31T23:59:60Z", true},
      {"date-time", "1998-12-31T15:59:60-08:00", true},
      {"date-time", "1998-12-31T22:59:60Z", false},
      {"date-time", "2026-03-01T24:00:00Z", false},
      {"date", "2026-03-01", true},
      {"date", "2026-3-1", false},
      {"time", "09:15:00.5+01:00", true},
      {"time", "09:15:00", false},
      {"email", "joe.bloggs@example.com", true},
      {"email", "joe..bloggs@example.com", false},
      {"email", ".joe@example.com", false},
      {"email", "joe@[127.0.0.1]", true},
      {"email", "joe@[IPv6:::1]", true},
      {"email", "joe@-example.com", false},
      {"uri", "https://user@example.com:8080/a/b?c=d#e", true},
      {"uri", "urn:isbn:0451450523", true},
      {"uri", "http://[2001:db8::1]/", true},
      {"uri", "//example.com/a", false},
      {"uri", "http://example.com/a b", false},
      {"uri", "http://example.com:80a/", false},
      {"uri", "http://example.com/%zz", false},
      {"uuid", "2EB8AA08-AA98-11EA-B4AA-73B441D16380", true},
      {"uuid", "2eb8aa08-aa98-11ea-b4aa-73b441d1638", false},
      {"uuid", "2eb8aa08aa9811eab4aa73b441d16380", false},
      {"ipv4", "192.168.0.1", true},
      {"ipv4", "087.10.0.1", false},
      {"ipv4", "1.2.3.256", false},
      {"ipv6", "::ffff:192.168.0.1", true},
      {"ipv6", "1:2:3:4:5:6:7:8", true},
      {"ipv6", "1:2:3:4:5:6:7::", true},
      {"ipv6", "1:2:3:4:5:6:7:8:9", false},
      {"ipv6", "1::2::3", false},
      {"ipv6", "fe80::1%eth0", false},
  };
  for (const FormatCase& c : cases) {
    const FormatCheck check = find_format_check(c.format);
    // An unknown format name yields a null function pointer, so this must stop the test before the
    // call below.
    ASSERT_NE(check, nullptr) << c.format;
    EXPECT_EQ(check(c.text), c.valid) << c.format << " " << c.text;
  }
  // Formats are asserted, also for strings only; other kinds pass.
  auto validator = Validator::build(tree(R"({"format": "date-time"})"));
  // The schema tree passed to build was a temporary and is gone by now, so the calls below rely on
  // a validator that does not need the caller's tree.
  ASSERT_TRUE(validator);
  EXPECT_FALSE(validator->validate(tree(R"("2026-13-01T00:00:00Z")"), 1).empty());
  EXPECT_TRUE(validator->validate(tree("12"), 1).empty());
}

TEST(JsonSchema, MetaSchemaRulesRefuseMalformedSchemas) {
  // Each entry breaks one rule of form. Some are valid in older drafts, such as the array form of
  // `items`. A schema must be an object or a boolean, so 3 is refused both at the root and under
  // `properties`.
  const char* schemas[] = {
      R"({"type": 5})",
      R"({"type": ["string", "string"]})",
      R"({"properties": {"a": {"type": "text"}}})",
      R"({"items": [{"type": "integer"}]})",
      R"({"required": ["a", "a"]})",
      R"({"minLength": -1})",
      R"({"maxItems": 1.5})",
      R"({"prefixItems": []})",
      R"({"allOf": {}})",
      R"({"multipleOf": 0})",
      R"({"properties": {"a": 3}})",
      R"({"$schema": "http://json-schema.org/draft-07/schema#"})",
      R"({"$id": "https://example.test/a#b"})",
      R"({"$anchor": "1bad"})",
      R"({"dependentRequired": {"a": "b"}})",
      "3",
  };
  for (const char* text : schemas) EXPECT_FALSE(check_schema_document(tree(text))) << text;
  // The error names the place in the schema as a JSON pointer behind `#`. The slash in the key
  // `a/b` is written `~1`, since a bare one would read as two steps.
  const auto located = check_schema_document(tree(R"({"properties": {"a/b": {"type": 5}}})"));
  ASSERT_FALSE(located);
  EXPECT_NE(located.error().find("#/properties/a~1b/type"), std::string::npos) << located.error();
  EXPECT_TRUE(check_schema_document(tree(R"({"$schema": "https://json-schema.org/draft/2020-12/schema"})")));
}

// Building fails outright on anything that would otherwise be silently left unenforced, such as an
// unknown format or a keyword of an older draft. The `items` case shows that nested schemas are
// searched too.
TEST(JsonSchema, BuildRefusesWhatItCannotHonour) {
  // In the last case `x-target` is only an annotation until `$ref` points at it. From then on its
  // content is used as a schema, and the bad `type` inside it makes the build fail.
  const struct {
    const char* schema;
    const char* message_part;
  } cases[] = {
      {R"({"$ref": "https://example.test/other.json"})", "remote references are not supported"},
      {R"({"$ref": "other.json#/a"})", "remote references are not supported"},
      {R"({"$ref": "#/$defs/missing"})", "cannot be resolved"},
      {R"({"$ref": "#nowhere"})", "cannot be resolved"},
      {R"({"dependencies": {"a": ["b"]}})", "keyword `dependencies` is not supported"},
      {R"({"items": {"additionalItems": false}})", "keyword `additionalItems` is not supported"},
      {R"({"$dynamicRef": "#meta"})", "keyword `$dynamicRef` is not supported"},
      {R"({"format": "color"})", "format `color` is not supported"},
      {R"({"pattern": "(unclosed"})", "not a valid regular expression"},
      {R"({"patternProperties": {"[": true}})", "not a valid regular expression"},
      {R"({"$vocabulary": {"https://example.test/vocab": true}})", "vocabulary"},
      {R"({"x-target": {"type": 5}, "$ref": "#/x-target"})", "invalid schema"},
  };
  for (const auto& c : cases) {
    auto validator = Validator::build(tree(c.schema));
    ASSERT_FALSE(validator) << c.schema;
    // Only part of the message is compared, so the surrounding wording may change without breaking
    // the test.
    EXPECT_NE(validator.error().find(c.message_part), std::string::npos) << c.schema << ": " << validator.error();
  }
}

TEST(JsonSchema, ErrorsCarryLocationsInKeywordOrder) {
  // The expected errors follow the order in which this schema writes its keywords: `required`,
  // then `additionalProperties`, then `properties`. In the array, 1 passes, 5 exceeds the maximum,
  // and "x" fails the type alone because `maximum` applies to numbers only. With the string
  // property that makes five errors.
  auto validator = Validator::build(tree(R"({
    "type": "object", "required": ["a", "z"], "additionalProperties": false,
    "properties": {"a": {"type": "array", "items": {"type": "integer", "maximum": 3}}, "b~/c": {"type": "string"}}})"));
  ASSERT_TRUE(validator);
  const auto errors = validator->validate(tree(R"({"a": [1, 5, "x"], "b~/c": 1, "extra": true})"), 10);
  // Fatal, because the lines below index up to errors[4].
  ASSERT_EQ(errors.size(), 5u);
  // An empty location is the instance root. Missing and extra properties are reported on the
  // object that should or should not hold them, with the property name in the description.
  EXPECT_EQ(errors[0].location, "");
  EXPECT_NE(errors[0].description.find("\"z\""), std::string::npos) << errors[0].description;
  EXPECT_EQ(errors[1].location, "");
  EXPECT_NE(errors[1].description.find("\"extra\""), std::string::npos) << errors[1].description;
  EXPECT_EQ(errors[2].location, "/a/1");
  EXPECT_EQ(errors[3].location, "/a/2");
  // In a pointer `~` is written `~0` and `/` is written `~1`, so the key `b~/c` becomes `b~0~1c`.
  EXPECT_EQ(errors[4].location, "/b~0~1c");
  // The limit cuts the same five errors down to the first two.
  EXPECT_EQ(validator->validate(tree(R"({"a": [1, 5, "x"], "b~/c": 1, "extra": true})"), 2).size(), 2u);
}

TEST(JsonSchema, ReferenceLoopsEndWithAnError) {
  // A schema that refers to itself, two that refer to each other, and one that refers to itself
  // twice. In the third, each visit to `a` starts two more, so a bare depth limit would let the
  // work double at every level before it ended.
  const char* loops[] = {
      R"({"$ref": "#"})",
      R"({"$defs": {"a": {"$ref": "#/$defs/b"}, "b": {"$ref": "#/$defs/a"}}, "$ref": "#/$defs/a"})",
      R"({"$defs": {"a": {"anyOf": [{"$ref": "#/$defs/a"}, {"$ref": "#/$defs/a"}]}}, "$ref": "#/$defs/a"})",
  };
  for (const char* text : loops) {
    auto validator = Validator::build(tree(text));
    // A loop is no build error, because whether a reference loops without progress shows only when
    // a value is validated.
    ASSERT_TRUE(validator) << text;
    const auto errors = validator->validate(tree("1"), 3);
    ASSERT_FALSE(errors.empty()) << text;
  }
  // Recursion that descends into the value is no loop.
  auto list = Validator::build(tree(R"({"type": "array", "items": {"$ref": "#"}})"));
  // Each pass through `$ref` moves one array level down, so the depth of the value bounds the
  // recursion. The second instance fails because its innermost element is a number, not an array.
  ASSERT_TRUE(list);
  EXPECT_TRUE(list->validate(tree("[[[], [[]]], []]"), 1).empty());
  EXPECT_FALSE(list->validate(tree("[[[], [[1]]], []]"), 1).empty());
}

TEST(JsonSchema, RepeatedKeysKeepTheLastValue) {
  // The key keeps its first place and takes its last value: `a` stays ahead of `b` but holds 3.
  // The same is done in nested objects, where `c` ends up as 2.
  kit::json::Value v = tree(R"({"a": 1, "b": {"c": 1, "c": 2}, "a": 3})");
  ASSERT_EQ(v.members.size(), 2u);
  EXPECT_EQ(v.members[0].key, "a");
  EXPECT_EQ(v.members[0].value.uint, 3u);
  ASSERT_EQ(v.members[1].value.members.size(), 1u);
  EXPECT_EQ(v.members[1].value.members[0].value.uint, 2u);
}

}  // namespace
}  // namespace kit::json_schema
