// The models census: identity keys, roots, noise, tiers, duplicate marking
// and the census's JSON form.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <limits>

#include "packs/models_pack.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using packs::models::ModelTier;

// Checks the models inventory from single path rules up to the finished move plan. The early tests
// cover the helpers that name a file's identity, match roots, filter noise and find default
// folders. The census tests then run nodes through selection, tiering and duplicate marking, with
// a fixed clock and no noise prefixes. The last test feeds ready-made items to the plan generator
// and uses a real temporary folder, because target names depend on which files exist there.
constexpr std::int64_t kDay = 86'400;
const kit::Timestamp kNow{1'800'000'000, 0};
// Passed to each census built by census_of, so no file drops out because of its folder name; the
// noise rule is tested by itself.
const std::vector<std::string> kNoNoise;

// Leaves the hash unset, so identity falls back to the file name, with or without the size. The
// defaults describe a file changed at kNow that takes up 4096 bytes.
graph::FileNode node(const std::string& path, std::int64_t age_days = 0, std::uint64_t allocated = 4096) {
  graph::FileNode n;
  n.path = path;
  n.allocated_size = allocated;
  n.modified_at = kit::Timestamp{kNow.seconds - age_days * kDay, 0};
  n.volume_id = "v";
  return n;
}

// Two nodes given the same hash text count as copies of each other, whatever their names, unless a
// blob name takes precedence.
graph::FileNode hashed(const std::string& path, const std::string& hash, std::int64_t age_days = 0) {
  graph::FileNode n = node(path, age_days);
  n.blake3_hash = hash;
  return n;
}

// The usual root is /m, so a test that places nodes elsewhere must pass its own roots or those
// nodes are not selected.
packs::models::ModelsCensus census_of(const std::vector<graph::FileNode>& nodes, const packs::models::PinSet& pins = {},
                                      std::vector<fs::path> roots = {"/m"}) {
  return packs::models::models_census_from_nodes(nodes, roots, kNow, pins, kNoNoise);
}

// The key comes from the first rule that fits: a name starting with lower-case "sha256-" is used
// as it is, then the content hash, then size and name. The blob here has a hash as well, and its
// name still wins. The upper-case variant fails the first rule and has no hash, so it becomes
// "77:SHA256-abc".
TEST(ModelsPack, IdentityKeys) {
  graph::FileNode blob = hashed("/m/blobs/sha256-abc", "h1");
  graph::FileNode upper = node("/m/blobs/SHA256-abc", 0, 77);
  graph::FileNode hashed_file = hashed("/m/a.gguf", "h2");
  graph::FileNode plain = node("/m/b.gguf", 0, 123);
  graph::FileNode short_name = node("/m/sha256-", 0, 5);  // exactly 7 bytes: still a blob name
  EXPECT_EQ(packs::models::model_identity_key(blob), "sha256-abc");
  EXPECT_EQ(packs::models::model_identity_key(upper), "77:SHA256-abc");
  EXPECT_EQ(packs::models::model_identity_key(hashed_file), "blake3:h2");
  EXPECT_EQ(packs::models::model_identity_key(plain), "123:b.gguf");
  EXPECT_EQ(packs::models::model_identity_key(short_name), "sha256-");
  // A name that is not valid UTF-8 adds nothing to the key, so only the size is left in front of
  // the colon.
  graph::FileNode bad_name = node("/m/\xff.bin", 0, 9);
  EXPECT_EQ(packs::models::model_identity_key(bad_name), "9:");
}

// On macOS /tmp and /var are links into /private, so one folder can be written in two ways. The
// prefix is added only where the whole first component matches, which leaves /tmpx alone, and
// relative paths stay unchanged.
TEST(ModelsPack, RootsMatchThroughThePrivateLinks) {
  EXPECT_EQ(packs::models::normalize_private_prefix("/tmp/a"), fs::path("/private/tmp/a"));
  EXPECT_EQ(packs::models::normalize_private_prefix("/var"), fs::path("/private/var"));
  EXPECT_EQ(packs::models::normalize_private_prefix("/tmpx/a"), fs::path("/tmpx/a"));
  EXPECT_EQ(packs::models::normalize_private_prefix("tmp/a"), fs::path("tmp/a"));

  // Either side may carry the /private form, so both must be normalized before they are compared.
  // Doubled slashes, "." parts and a trailing slash make no difference, and a root counts as lying
  // under itself.
  const std::vector<std::pair<std::string, std::vector<fs::path>>> under = {
      {"/private/var/models/x.gguf", {"/var/models"}},
      {"/var/models/x.gguf", {"/private/var/models"}},
      {"/home/u/Models/gguf/a/b.gguf", {"/nowhere", "/home/u/Models/gguf"}},
      {"/home/u/Models/gguf", {"/home/u/Models/gguf/"}},
      {"/m//x/./y.gguf", {"/m/x"}},
      {"/tmp/m/y.gguf", {"/private/tmp//m/"}},
  };
  for (const auto& [path, roots] : under) EXPECT_TRUE(packs::models::is_under_model_root(path, roots)) << path;
  // Roots match by whole components, not by leading characters: /m/xy is not below /m/x. An empty
  // list of roots contains nothing.
  const std::vector<std::pair<std::string, std::vector<fs::path>>> outside = {
      {"/home/u/Models/ggufx/b.gguf", {"/home/u/Models/gguf"}},
      {"/var/models/x", {}},
      {"/etc/models/x", {"/var/models"}},
      {"/m/xy/z.gguf", {"/m/x"}},
      {"/private/tmpx/m", {"/tmpx"}},
  };
  for (const auto& [path, roots] : outside) EXPECT_FALSE(packs::models::is_under_model_root(path, roots)) << path;
}

TEST(ModelsPack, NoiseAndWeightLooks) {
  // The list is split at commas, the blanks around each entry are trimmed, and entries left empty
  // are dropped. Here " kvr , ,lab " yields two prefixes.
  const std::vector<std::string> prefixes = packs::models::parse_noise_prefixes(" kvr , ,lab ");
  ASSERT_EQ(prefixes, (std::vector<std::string>{"kvr", "lab"}));
  // The folder below Models has to continue with a separator after the prefix: kvr_runs and lab-2
  // are excluded, kvrx is not.
  EXPECT_TRUE(packs::models::is_excluded_model_noise("/h/Models/kvr_runs/w.bin", prefixes));
  EXPECT_TRUE(packs::models::is_excluded_model_noise("/h/Models/lab-2/w.bin", prefixes));
  EXPECT_FALSE(packs::models::is_excluded_model_noise("/h/Models/kvrx/w.bin", prefixes));
  EXPECT_FALSE(packs::models::is_excluded_model_noise("/h/models/kvr_runs/w.bin", prefixes));  // case kept
  EXPECT_FALSE(packs::models::is_excluded_model_noise("/h/Models/kvr_runs/w.bin", {}));
  EXPECT_EQ(packs::models::parse_noise_prefixes(packs::models::kDefaultNoisePrefixes),
            (std::vector<std::string>{"kvr"}));

  // Case is ignored here for the blob prefix as well as for the extension, unlike in
  // model_identity_key, where SHA256- is not taken as a blob name.
  for (const char* weight : {"/a/SHA256-x", "/a/m.GGUF", "/a/m.safetensors", "/a/m.pt", "/a/x.onnx", "/a/y.bin"}) {
    EXPECT_TRUE(packs::models::looks_like_weight_file(weight)) << weight;
  }
  // None of these has a weight extension at the end. In ".bin" the dot begins the name, so there
  // is no extension, and in "m.gguf.txt" the last one decides. "sha256" lacks the hyphen of a blob
  // name.
  for (const char* other : {"/a/sha256", "/a/readme.md", "/a/gguf", "/a/.bin", "/a/m.gguf.txt"}) {
    EXPECT_FALSE(packs::models::looks_like_weight_file(other)) << other;
  }
}

// The home folder is taken from HOME, otherwise built as /home/ plus a user name. With USER gone
// too, LOGNAME supplies that name.
TEST(ModelsPack, DefaultRootsFollowTheEnvironment) {
  const char* saved[] = {std::getenv("HOME"), std::getenv("USER"), std::getenv("LOGNAME")};
  // The text has to be copied before the first setenv, since changing the environment may
  // invalidate the pointers getenv returned. After that, saved only tells whether a variable was
  // set.
  const std::string kept[] = {saved[0] ? saved[0] : "", saved[1] ? saved[1] : "", saved[2] ? saved[2] : ""};
  ::setenv("HOME", "/h/ann", 1);
  EXPECT_EQ(packs::models::default_model_roots(), (std::vector<fs::path>{"/h/ann/.ollama/models", "/h/ann/Models/gguf",
                                                                         "/h/ann/Models/mlx", "/h/ann/Models/sdxl"}));
  ::unsetenv("HOME");
  ::unsetenv("USER");
  ::setenv("LOGNAME", "bob", 1);
  EXPECT_EQ(packs::models::default_model_roots().front(), fs::path("/home/bob/.ollama/models"));
  ::unsetenv("LOGNAME");
  // With all three variables gone no home can be derived, and the default folders sit directly
  // below the root.
  EXPECT_EQ(packs::models::default_model_roots().back(), fs::path("/Models/sdxl"));
  const char* names[] = {"HOME", "USER", "LOGNAME"};
  // The environment belongs to the whole process, so later tests would see the changes. All three
  // variables are unset at this point, so one that was missing at the start needs no further step.
  // The names must keep the order used in saved.
  for (int i = 0; i < 3; ++i) {
    if (saved[i]) ::setenv(names[i], kept[i].c_str(), 1);
  }
}

TEST(ModelsPack, TiersPinsAndSelection) {
  graph::FileNode secret = node("/m/secret.bin", 400);
  // The optional assessment must be given a value before its classification can be set through the
  // arrow.
  secret.assessment = graph::NodeAssessment{};
  secret.assessment->classification = graph::Classification::SecuritySensitive;
  graph::FileNode sacred = node("/m/sacred.bin", 400);
  sacred.is_sacred = true;
  const std::vector<graph::FileNode> nodes = {
      node("/m/hot.gguf", 1),        node("/m/warm.gguf", 100),     node("/m/cold.gguf", 200),
      node("/m/frozen.gguf", 400),   node("/m/keep/pinned.bin", 400), node("/m/old/byname.bin", 400),
      node("/elsewhere/x.gguf", 400), secret, sacred,
  };
  // The two pins show both forms: a bare file name matches in whatever folder the file lies, and a
  // path covers what is below it, with the trailing slash allowed. Both pinned files are 400 days
  // old and would otherwise be cold.
  const auto census = census_of(nodes, {"byname.bin", "/m/keep/"});
  std::vector<std::pair<std::string, ModelTier>> got;
  for (const auto& item : census.items) got.emplace_back(item.path.native(), item.tier);
  // Items stay in node order. The scores behind the tiers are about 0.00 for 1 day, 0.27 for 100,
  // 0.55 for 200 and 1.00 for 400. The file outside /m and the sacred one are missing, while the
  // security-sensitive one is listed but kept.
  const std::vector<std::pair<std::string, ModelTier>> expected = {
      {"/m/hot.gguf", ModelTier::Keep},         {"/m/warm.gguf", ModelTier::Warm},
      {"/m/cold.gguf", ModelTier::Cold},        {"/m/frozen.gguf", ModelTier::Cold},
      {"/m/keep/pinned.bin", ModelTier::Keep},  {"/m/old/byname.bin", ModelTier::Keep},
      {"/m/secret.bin", ModelTier::Keep},
  };
  EXPECT_EQ(got, expected);
  EXPECT_EQ(census.items[1].reason, "bucket=Warm score=0.27");
  // A protected file scores 0.00 despite its 400 days, so its age cannot push it towards a move.
  EXPECT_EQ(census.items[6].reason, "bucket=Protected score=0.00");
  EXPECT_EQ(census.total_files, 7u);
  EXPECT_EQ(census.total_allocated_bytes, 7u * 4096);
  // The four kept files are the fresh one, the two pinned ones and the security-sensitive one.
  EXPECT_EQ(census.by_tier, (std::map<std::string, std::uint64_t>{{"keep", 4}, {"warm", 1}, {"cold", 2}}));

  // An empty pin keeps everything; no roots select nothing.
  for (const auto& item : census_of(nodes, {""}).items) EXPECT_EQ(item.tier, ModelTier::Keep);
  EXPECT_TRUE(census_of(nodes, {}, {}).items.empty());
}

// The first inventoried node with a given key is the original, and later ones point back to it.
// Order in the input decides, not age: second.gguf is 99 days newer than first.gguf and is still
// the duplicate.
TEST(ModelsPack, LaterCopiesBecomeDuplicatesOfTheFirst) {
  graph::FileNode sacred_copy = hashed("/m/0-sacred.gguf", "same", 100);
  sacred_copy.is_sacred = true;
  // This one file already fills the 64-bit total, so adding the others would wrap around if the
  // sum did not stop at the maximum.
  graph::FileNode big = node("/m/huge/a.bin", 100, std::numeric_limits<std::uint64_t>::max());
  const std::vector<graph::FileNode> nodes = {
      sacred_copy,                               // never the first copy: not inventoried
      hashed("/m/a/first.gguf", "same", 100),
      node("/m/ollama/sha256-77", 100),
      hashed("/m/b/second.gguf", "same", 1),
      node("/n/sha256-77", 100),                 // same blob name under another root
      hashed("/m/pin/third.gguf", "same", 1),    // pinned, still a copy
      node("/m/x/plain.bin", 100, 10),
      node("/m/y/plain.bin", 100, 10),          // no hash: same size and name
      node("/m/z/plain.bin", 100, 11),          // other size: its own identity
      big,
      node("/m/huge2/a.bin", 100, 1),
  };
  const auto census = census_of(nodes, {"/m/pin"}, {"/m", "/n"});
  // Eleven nodes go in and the sacred copy drops out, so each index below is one less than the
  // node's place in the list above.
  ASSERT_EQ(census.items.size(), 10u);
  const auto& items = census.items;
  EXPECT_EQ(items[0].tier, ModelTier::Warm);
  EXPECT_EQ(items[2].tier, ModelTier::Dup);
  EXPECT_EQ(items[2].reason, "duplicate of /m/a/first.gguf");
  EXPECT_EQ(items[3].identity_key, "sha256-77");
  EXPECT_EQ(items[3].reason, "duplicate of /m/ollama/sha256-77");
  // Being a copy outranks being pinned: the pin alone would have given Keep.
  EXPECT_EQ(items[4].tier, ModelTier::Dup);
  EXPECT_EQ(items[4].reason, "duplicate of /m/a/first.gguf");
  EXPECT_EQ(items[5].tier, ModelTier::Warm);
  EXPECT_EQ(items[6].tier, ModelTier::Dup);
  EXPECT_EQ(items[6].reason, "duplicate of /m/x/plain.bin");
  EXPECT_EQ(items[7].tier, ModelTier::Warm);
  EXPECT_EQ(census.total_allocated_bytes, std::numeric_limits<std::uint64_t>::max());
  // The four are second.gguf, the blob under /n, the pinned third.gguf and /m/y/plain.bin. The two
  // a.bin files differ in size and so are not copies.
  EXPECT_EQ(census.by_tier.at("dup"), 4u);
}

TEST(ModelsPack, CensusJsonKeepsRecordOrder) {
  const auto census = census_of({hashed("/m/a.gguf", "h", 100)});
  auto text = packs::models::census_to_json(census, false);
  ASSERT_TRUE(text.has_value()) << text.error();
  // The score is 100 / 365 in full precision, while the reason rounds it to 0.27. The keys follow
  // a fixed order, not the alphabet.
  EXPECT_EQ(*text,
            "{\"roots\":[\"/m\"],\"total_files\":1,\"total_allocated_bytes\":4096,\"by_tier\":{\"warm\":1},"
            "\"items\":[{\"path\":\"/m/a.gguf\",\"allocated_bytes\":4096,\"tier\":\"warm\","
            "\"stale_score\":0.273972602739726,\"identity_key\":\"blake3:h\",\"reason\":\"bucket=Warm score=0.27\"}]}");

  const auto bad = census_of({node("/m/\xff.gguf", 100)});
  EXPECT_EQ(packs::models::census_to_json(bad, true).error(), "path contains invalid UTF-8 characters");
}

TEST(ModelsPack, PlanTakesTiersByTheFlagsOntoTheirShelves) {
  const vd_test::TempDir tmp("vd-models-plan");
  const fs::path& dest = tmp.path();
  // The folder has to exist first, because opening an output stream does not create it. The stream
  // is a temporary, so the file is closed before the plan looks for it.
  fs::create_directories(dest / "models/warm");
  std::ofstream(dest / "models/warm/w.gguf") << "already shelved";
  packs::models::ModelsCensus census;
  const auto item = [](std::string path, ModelTier tier) {
    return packs::models::ModelInventoryItem{std::move(path), 10, tier, 0.5, "k", "why"};
  };
  // Each tier appears once, and the positions 0 to 3 are what the action ids and numbered names
  // refer to.
  census.items = {item("/m/k.gguf", ModelTier::Keep), item("/m/c.gguf", ModelTier::Cold),
                  item((dest / "models/warm/w.gguf").string(), ModelTier::Warm), item("/m/d.gguf", ModelTier::Dup)};

  // The last two arguments ask for the cold and the duplicate tier, in that order. With both
  // false, only the warm item at position 2 is planned.
  auto warm_only = packs::models::generate_models_structure_plan(census, dest, std::nullopt, "v", false, false);
  ASSERT_TRUE(warm_only.has_value()) << warm_only.error().display();
  ASSERT_EQ(warm_only->actions.size(), 1u);
  // Already on its shelf: no folder test, so a numbered name beside itself,
  // and no collision note in the rationale.
  const auto& warm = warm_only->actions[0];
  EXPECT_EQ(warm.action_id, "models-move:2:" + (dest / "models/warm/w.gguf").string());
  EXPECT_EQ(*warm.target_path, dest / "models/warm/w_2.gguf");
  EXPECT_EQ(warm.rationale, "Models pack Warm: why (score=0.50)");
  EXPECT_EQ(warm.risk_level, plan::RiskLevel::Medium);
  EXPECT_EQ(warm.confidence, 0.8);
  EXPECT_EQ(warm_only->bundle_id, "kvr.dorrik.models.v1");

  auto all = packs::models::generate_models_structure_plan(census, dest, std::nullopt, "v", true, true);
  ASSERT_TRUE(all.has_value());
  // Even with both flags set, the kept item gets no action. The others follow in item order, so
  // cold comes first, then warm, then the duplicate.
  ASSERT_EQ(all->actions.size(), 3u);
  EXPECT_EQ(*all->actions[0].target_path, dest / "models/_cold/c.gguf");
  EXPECT_EQ(all->actions[0].risk_level, plan::RiskLevel::High);
  EXPECT_EQ(*all->actions[2].target_path, dest / "models/_dup/d.gguf");
  EXPECT_EQ(all->actions[2].rationale, "Models pack Dup: why (score=0.50)");
  EXPECT_EQ(all->volume_root, fs::path("/"));  // sources under /m and the shelf under the temp folder

  census.items.erase(census.items.begin() + 2, census.items.end());  // keep and cold only
  // The duplicate flag is on, but no duplicate remains, and the cold item was not asked for. The
  // message adds it to the kept one, hence 2 of 2.
  auto none = packs::models::generate_models_structure_plan(census, dest, std::nullopt, "v", false, true);
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().display(),
            "plan validation failed: models-plan: no WARM/COLD/DUP moves: 2 item(s) in the inventory, 2 kept (KEEP) "
            "or in a tier not asked for (--include-cold, --include-dup)");
}

}  // namespace
