/*
 * Checks that one list of a record's fields drives writing, reading from a parsed tree and reading
 * straight from text. A codec's `fields` names each member with a rule for when it is absent, and
 * the writer and both readers take their behaviour from those calls. Text goes through `parse` and
 * `read_value` on the tree side, and through `pull_record` followed by `finish` on the pull side.
 * The tests compare the two outcomes, values and messages alike, so a change to one reader has to
 * be matched in the other.
 */
#include "kit/json_fields.h"

#include <gtest/gtest.h>

#include <optional>
#include <span>
#include <string>
#include <vector>

#include "kit/json_pull.h"
#include "kit/json_write.h"

namespace {

using kit::json::OneOf;

struct Leaf {
  std::uint64_t size = 0;
};

// One member for each rule that `Codec` applies to it, with two required. The label's default is a
// word and not an empty string, so a test can tell a restored default from a blank.
struct Node {
  std::uint64_t id = 0;
  std::string label = "none";
  std::optional<std::string> note;
  std::optional<std::uint64_t> weight;
  std::vector<Leaf> leaves;
};

struct Place {
  std::string where;
  std::string label;
};

enum class Colour { Red, Green };
// Indexed by the enumerator's value, Red at 0 and Green at 1, so the order here must follow the
// enum.
constexpr std::string_view kColourNames[] = {"Red", "Green"};

struct Swatch {
  Colour colour = Colour::Red;
  std::optional<Colour> second;
};

// Unknown members are refused here, which is why `colour` in a Node's text is an error and not
// skipped.
struct Codec : kit::json::FieldCodec<Codec> {
  static constexpr kit::json::UnknownFields unknown_fields = kit::json::UnknownFields::Refuse;
  // Lets a record also come as an array of its members by position: `[2]` reads as a Leaf of size
  // 2.
  template <typename T>
  static constexpr bool array_form = true;

  static constexpr std::string_view name(std::type_identity<Leaf>) { return "Leaf"; }
  template <typename F, OneOf<Leaf> R>
  static void fields(F& f, R& leaf) {
    f.required("size", leaf.size);
  }

  static constexpr std::string_view name(std::type_identity<Node>) { return "Node"; }
  // R is the record const when writing and mutable when reading, so one list serves both. The
  // order of the calls matters: it is the order of the written members, the positions in the array
  // form and the bit numbers in the `required` mask.
  template <typename F, OneOf<Node> R>
  static void fields(F& f, R& node) {
    f.required("id", node.id);
    // Written even when it holds its default; a text without it is accepted and gives "none".
    f.defaulted("label", node.label);
    // An empty value is still written, as null, where the `omitted` rule below drops the member
    // altogether.
    f.nullable("note", node.note);
    f.omitted("weight", node.weight);
    f.required("leaves", node.leaves);
  }

  static constexpr std::string_view name(std::type_identity<Place>) { return "Place"; }
  template <typename F, OneOf<Place> R>
  static void fields(F& f, R& place) {
    // Required on reading like `label`, but bytes that are not UTF-8 make the write fail.
    f.path("where", place.where);
    f.required("label", place.label);
  }

  static constexpr std::string_view name(std::type_identity<Swatch>) { return "Swatch"; }
  template <typename F, OneOf<Swatch> R>
  static void fields(F& f, R& swatch) {
    f.required("colour", swatch.colour);
    f.nullable("second", swatch.second);
  }

  static std::span<const std::string_view> names(Colour) { return kColourNames; }
};

std::string written(const Node& node) {
  kit::json::Writer w;
  kit::json::write_value<Codec>(w, node);
  return w.take().value();
}

// Folds a parse failure and a refused record into one string, so a test can compare "ok" or the
// message without caring which step said no.
std::string read(std::string_view text, Node& out) {
  auto tree = kit::json::parse(text);
  if (!tree) return tree.error().to_string();
  auto s = kit::json::read_value<Codec>(*tree, out);
  return s ? "ok" : s.error().to_string();
}

TEST(JsonFields, AbsentMembersAreWrittenAsTheirRuleSays) {
  Node node;
  node.id = 7;
  EXPECT_EQ(written(node), R"({"id":7,"label":"none","note":null,"leaves":[]})");
  node.note = "n";
  node.weight = 3;
  node.leaves = {{1}, {2}};
  EXPECT_EQ(written(node), R"({"id":7,"label":"none","note":"n","weight":3,"leaves":[{"size":1},{"size":2}]})");
}

TEST(JsonFields, ReadingFollowsTheSameRules) {
  Node node;
  node.label = "stale";
  node.note = "stale";
  node.weight = 9;
  // The members come in another order than `fields` lists them: objects are matched by name, not
  // by position.
  ASSERT_EQ(read(R"({"leaves":[{"size":4}],"id":2})", node), "ok");
  // A record is read into a fresh value: what the text leaves out is the
  // record's default, never what the target held before.
  EXPECT_EQ(node.id, 2u);
  EXPECT_EQ(node.label, "none");
  EXPECT_FALSE(node.note.has_value());
  EXPECT_FALSE(node.weight.has_value());
  ASSERT_EQ(node.leaves.size(), 1u);
  EXPECT_EQ(node.leaves[0].size, 4u);

  ASSERT_EQ(read(R"({"id":1,"note":null,"weight":5,"leaves":[]})", node), "ok");
  EXPECT_FALSE(node.note.has_value());
  EXPECT_EQ(node.weight, 5u);

  // The third text has its `leaves` but an empty Leaf inside, so the rule for required members is
  // seen to reach nested records.
  const std::pair<std::string_view, std::string_view> refused[] = {
      {R"({"leaves":[]})", "missing field `id`"},
      {R"({"id":1})", "missing field `leaves`"},
      {R"({"id":1,"leaves":[{}]})", "missing field `size`"},
      {R"({"id":1,"leaves":[],"colour":1})", "unknown field `colour`"},
  };
  for (const auto& [text, message] : refused) {
    EXPECT_NE(read(text, node).find(message), std::string::npos) << text << " -> " << read(text, node);
  }
}

// A path that is not UTF-8 fails the writer instead of being altered the
// way other texts are; on reading it is required like any member.
TEST(JsonFields, PathMembers) {
  // Hands back the result of `take` unopened, so the test can look at a failed write.
  auto write = [](const Place& place) {
    kit::json::Writer w;
    kit::json::write_value<Codec>(w, place);
    return w.take();
  };
  EXPECT_EQ(write({"/a", "x"}).value(), R"({"where":"/a","label":"x"})");
  EXPECT_FALSE(write({"/a\xff", "x"}));
  // The label's stray byte becomes U+FFFD, the bytes EF BF BD, and the write succeeds.
  EXPECT_EQ(write({"/a", "x\xff"}).value(), "{\"where\":\"/a\",\"label\":\"x\xEF\xBF\xBD\"}");

  Place place;
  auto tree = kit::json::parse(R"({"label":"x"})").value();
  auto s = kit::json::read_value<Codec>(tree, place);
  ASSERT_FALSE(s);
  EXPECT_NE(s.error().to_string().find("missing field `where`"), std::string::npos);
  tree = kit::json::parse(R"({"where":"/b","label":"y"})").value();
  ASSERT_TRUE(kit::json::read_value<Codec>(tree, place));
  EXPECT_EQ(place.where, "/b");
  // Bit 0 is `where` and bit 1 is `label`: a path counts as required in the mask too.
  const std::uint32_t required = kit::json::field_names<Codec, Place>().required;
  EXPECT_EQ(required, 0b11u);
}

// The pull reader reads what the tree reader reads, to the same values, and
// refuses what it refuses with the same message.
TEST(JsonFields, PullReaderAgreesWithTheTreeReader) {
  const std::string_view texts[] = {
      R"({"id":3,"label":"x","note":"n","weight":4,"leaves":[{"size":1},[2]]})",
      R"({"leaves":[],"weight":null,"id":1,"extra":{"a":[1]}})",
      R"([5,"y",null,7,[]])",
      R"([5,"y",null,7])",
      R"([])",
      R"([5,"y",null,7,[],1])",
      R"({"leaves":[]})",
      R"({"id":1,"id":2,"leaves":[]})",
      R"({"id":1,"leaves":[{}]})",
      R"({"id":-1,"leaves":[]})",
      R"({"id":1,"leaves":{}})",
      R"({"id":1,"label":7,"leaves":[]})",
      R"("node")",
  };
  for (std::string_view text : texts) {
    Node by_tree;
    const std::string tree_said = read(text, by_tree);
    Node by_pull;
    kit::json::PullReader in(text);
    // `finish` runs only once the record has been read; either failure leaves its message in
    // `in.error()`.
    const bool pulled = kit::json::pull_record<Codec>(in, by_pull) && in.finish();
    if (tree_said == "ok") {
      ASSERT_TRUE(pulled) << text << " -> " << in.error().to_string();
      // Node has no equality of its own, so the two values are compared by their written form.
      EXPECT_EQ(written(by_pull), written(by_tree)) << text;
    } else {
      ASSERT_FALSE(pulled) << text;
      // The tree side's text may go on after the message, so only its beginning, as long as the
      // pull reader's message, is compared.
      EXPECT_EQ(tree_said.substr(0, in.error().message.size()), in.error().message) << text << " -> " << tree_said;
    }
  }
}

TEST(JsonFields, NamesAndMembersByPosition) {
  const kit::json::FieldNames& names = kit::json::field_names<Codec, Node>();
  EXPECT_EQ(names.names, (std::vector<std::string_view>{"id", "label", "note", "weight", "leaves"}));
  // Bits 0 and 4, `id` and `leaves`; the three members between them may be absent.
  EXPECT_EQ(names.required, 0b10001u);

  Node node;
  std::string seen;
  auto visit = [&](auto& member) {
    // The visitor is compiled for each member type, and a vector of leaves cannot be assigned to a
    // string, so the assignment is kept to plain strings.
    if constexpr (std::same_as<std::remove_cvref_t<decltype(member)>, std::string>) seen = member;
    return true;
  };
  EXPECT_TRUE(kit::json::visit_field<Codec>(node, 1, visit));
  EXPECT_EQ(seen, "none");
  // Positions run from 0 to 4, so 5 is the first one past the end.
  EXPECT_FALSE(kit::json::visit_field<Codec>(node, 5, visit));
}

// The base writes an enumeration by its name and reads it back by name
// through either reader, refusing an unknown name alike; a value of another
// type is refused under the record's name.
TEST(JsonFields, TheBaseCodecTakesEnumerationsByName) {
  kit::json::Writer w;
  kit::json::write_value<Codec>(w, Swatch{Colour::Green, Colour::Red});
  EXPECT_EQ(w.take().value(), R"({"colour":"Green","second":"Red"})");

  // An enumeration may also come as an object whose one key is the name, with null as its value.
  // The last text is a bare string where a record is expected, so the message names the record and
  // not the enumeration.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {R"({"colour":"Green","second":null})", "ok"},
      {R"({"colour":{"Green":null}})", "ok"},
      {R"({"colour":"Blue"})", "unknown variant `Blue`"},
      {R"("Green")", "struct Swatch"},
  };
  for (const auto& [text, want] : cases) {
    Swatch by_tree;
    auto tree = kit::json::parse(text).value();
    auto s = kit::json::read_value<Codec>(tree, by_tree);
    Swatch by_pull;
    kit::json::PullReader in(text);
    const bool pulled = kit::json::pull_record<Codec>(in, by_pull) && in.finish();
    if (want == "ok") {
      ASSERT_TRUE(s) << text << " -> " << s.error().to_string();
      ASSERT_TRUE(pulled) << text << " -> " << in.error().to_string();
      EXPECT_EQ(by_tree.colour, Colour::Green) << text;
      EXPECT_EQ(by_pull.colour, Colour::Green) << text;
      EXPECT_FALSE(by_pull.second.has_value()) << text;
    } else {
      ASSERT_FALSE(s) << text;
      ASSERT_FALSE(pulled) << text;
      EXPECT_NE(s.error().to_string().find(want), std::string::npos) << text << " -> " << s.error().to_string();
      EXPECT_NE(in.error().message.find(want), std::string::npos) << text << " -> " << in.error().message;
    }
  }
}

// A link: a path that may be absent (written null) and a folder left out
// while unknown, in a codec whose records come as objects only.
struct Link {
  std::optional<std::string> to;
  std::string root;
};

struct LinkCodec : kit::json::FieldCodec<LinkCodec> {
  static constexpr std::string_view name(std::type_identity<Link>) { return "Link"; }
  template <typename F, OneOf<Link> R>
  static void fields(F& f, R& link) {
    // The two rules differ in how absence is held and written: `to` is an empty optional written
    // as null, `root` an empty string left out of the text.
    f.nullable_path("to", link.to);
    f.omitted_path("root", link.root);
  }
  template <typename T>
  static constexpr bool objects_only = true;
};

// Optional paths are refused when not UTF-8 like required ones, and both
// readers agree on them: null or missing reads as absent or empty, and the
// array form is refused by the tree reader too.
TEST(JsonFields, OptionalPathsAndObjectsOnly) {
  auto write = [](const Link& link) {
    kit::json::Writer w;
    kit::json::write_value<LinkCodec>(w, link);
    return w.take();
  };
  EXPECT_EQ(write({}).value(), R"({"to":null})");
  EXPECT_EQ(write({"/t", "/r"}).value(), R"({"to":"/t","root":"/r"})");
  EXPECT_FALSE(write({"/t\xff", ""}));
  EXPECT_FALSE(write({std::nullopt, "/r\xff"}));

  const std::pair<std::string_view, std::string_view> cases[] = {
      {R"({"root":"/r","to":"/t"})", "/t|/r"},
      {R"({"to":null,"root":null})", "-|"},
      {R"({})", "-|"},
      {R"(["/t","/r"])", "invalid type: sequence, expected struct Link"},
      {R"({"to":1})", "invalid type: integer `1`, expected a string"},
      {R"({"root":false})", "invalid type: boolean `false`, expected a string"},
  };
  for (const auto& [text, want] : cases) {
    // Shows an absent `to` as "-", so an empty Link reads "-|" and a full one "/t|/r".
    auto shown = [](const Link& link) { return link.to.value_or("-") + "|" + link.root; };
    // Both targets start with stale values, so a reader that left a missing or null member
    // untouched would show "stale".
    Link by_tree{"stale", "stale"};
    auto tree = kit::json::parse(text).value();
    auto s = kit::json::read_value<LinkCodec>(tree, by_tree);
    Link by_pull{"stale", "stale"};
    kit::json::PullReader in(text);
    const bool pulled = kit::json::pull_record<LinkCodec>(in, by_pull) && in.finish();
    // The tree reader's outcome picks the branch, but `want` is checked in both, so a text wrongly
    // accepted or refused still fails.
    if (s) {
      EXPECT_EQ(shown(by_tree), want) << text;
      ASSERT_TRUE(pulled) << text << " -> " << in.error().to_string();
      EXPECT_EQ(shown(by_pull), want) << text;
    } else {
      EXPECT_TRUE(s.error().message.starts_with(want)) << text << " -> " << s.error().message;
      ASSERT_FALSE(pulled) << text;
      EXPECT_EQ(in.error().message, s.error().message) << text;
    }
  }
}

}  // namespace
