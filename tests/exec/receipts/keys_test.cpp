/*
 * Checks how a signing key's path is resolved, how the key file is parsed, validated and written,
 * and how it becomes a signer or a verifier, mostly by comparing error texts. One fixed Ed25519
 * pair feeds key_json, so a case can spoil a single field and leave the others consistent. Tests
 * that write files do so below a TempDir of their own, and environment changes sit in ScopedEnv
 * objects whose destructors put the old values back, so they must stay in scope until the call
 * under test has returned.
 */
#include "exec/receipts/keys.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "exec/receipts/test_support.h"
#include "support/temp_dir.h"
#include "kit/blake3.h"

namespace {

using namespace exec::receipts;
using receipts_test::ScopedEnv;
using vd_test::TempDir;

// RFC 8032 test 1 key pair; its SHA-256 starts 21fe31dfa154a261.
constexpr const char* kSeed = "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60";
constexpr const char* kPublic = "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";
// Sixteen hex digits, the first eight bytes of that digest. The id depends on the public key
// alone, so a verifier built without the seed must arrive at the same one.
constexpr const char* kKeyId = "21fe31dfa154a261";
// RFC 8032 test 2 public key: valid, but not derived from kSeed.
constexpr const char* kOtherPublic = "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c";

// Checks nothing, so callers can pass fields that contradict each other. Insertion order and the
// two-space indent put each field on a line of its own, and the line number expected for the
// repeated key relies on that layout.
std::string key_json(const std::string& private_key, const std::string& public_key, const std::string& key_id,
                     const std::string& algorithm = "Ed25519") {
  nlohmann::ordered_json doc;
  doc["private_key"] = private_key;
  doc["public_key"] = public_key;
  doc["key_id"] = key_id;
  doc["created_at"] = "2025-01-02T03:04:05.000000Z";
  doc["algorithm"] = algorithm;
  return doc.dump(2);
}

std::string upper(std::string s) {
  // toupper is undefined for negative values, which a plain char can hold, hence the step through
  // unsigned char.
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

TEST(KeyConfig, Resolve) {
  {
    // The spaces must survive: the variable's value is used as the path without trimming. HOME is
    // unset to show that it is not needed here.
    ScopedEnv key(std::string(kSigningKeyEnv), " /tmp/k.json ");
    ScopedEnv home("HOME", std::nullopt);
    EXPECT_EQ(KeyConfig::resolve()->path, " /tmp/k.json ");
  }
  {
    // Set but empty is an error of its own and does not fall back to the default path below HOME.
    ScopedEnv key(std::string(kSigningKeyEnv), "");
    EXPECT_EQ(KeyConfig::resolve().error().display(), "signing key file not found: VD_SIGNING_KEY_FILE is set but empty");
  }
  {
    ScopedEnv key(std::string(kSigningKeyEnv), std::nullopt);
    ScopedEnv home("HOME", "/Users/operator");
    EXPECT_EQ(KeyConfig::resolve()->path, "/Users/operator/.config/vantrel-dorrik/signing_key.json");
  }
  // An unset and an empty HOME must end in the same error, since joining an empty home would give
  // a path starting at the root.
  for (auto home_value : {std::optional<std::string>(), std::optional<std::string>("")}) {
    ScopedEnv key(std::string(kSigningKeyEnv), std::nullopt);
    ScopedEnv home("HOME", home_value);
    EXPECT_EQ(KeyConfig::resolve().error().display(),
              "signing key file not found: cannot determine home directory for default key path");
  }
}

TEST(KeyFile, ParseAndValidate) {
  struct Case {
    const char* name;
    std::string json;
    const char* error;  // nullptr: loads; otherwise the start of the message
  };
  std::string good = key_json(kSeed, kPublic, kKeyId);
  std::string with_extra = good;
  // Position 1 is just after the opening brace, so the added field comes first and the rest stays
  // valid JSON.
  with_extra.insert(1, "\n  \"comment\": {\"any\": [1, 2]},");
  nlohmann::json without_created = nlohmann::json::parse(good);
  without_created.erase("created_at");
  std::string twice = good;
  twice.insert(1, "\n  \"key_id\": \"21fe31dfa154a261\",");
  // Some rows fix the order of the checks: "algorithm before keys" also has a private key that is
  // not hex, yet the algorithm must be reported. The foreign public key carries its own matching
  // id, so only the comparison with the private key can refuse it. Key hex may be upper case
  // because it is decoded to bytes, while an upper-case key_id is refused. Lengths count bytes: 64
  // digits less two give 31, and two more give 33.
  const Case cases[] = {
      {"valid", good, nullptr},
      {"upper-case keys", key_json(upper(kSeed), upper(kPublic), kKeyId), nullptr},
      {"extra key", with_extra, nullptr},
      {"upper-case key id", key_json(kSeed, kPublic, upper(kKeyId)), "key_id does not match public_key"},
      {"foreign public key with its own id", key_json(kSeed, kOtherPublic, derive_key_id(decode_hex_key(kOtherPublic, "x").value())),
       "public_key does not match private_key"},
      {"lower-case algorithm", key_json(kSeed, kPublic, kKeyId, "ed25519"), "unsupported algorithm: expected Ed25519"},
      {"algorithm before keys", key_json("zz", kPublic, kKeyId, "RSA"), "unsupported algorithm: expected Ed25519"},
      {"short private key", key_json(std::string(kSeed).substr(2), kPublic, kKeyId), "private_key must be 32 bytes, got 31"},
      {"long public key", key_json(kSeed, std::string(kPublic) + "00", kKeyId), "public_key must be 32 bytes, got 33"},
      {"odd public key", key_json(kSeed, std::string(kPublic).substr(1), kKeyId),
       "public_key is not valid hex: Odd number of digits"},
      {"bad digit", key_json("q" + std::string(kSeed).substr(1), kPublic, kKeyId),
       "private_key is not valid hex: Invalid character 'q' at position 0"},
      {"missing created_at", without_created.dump(), "invalid key JSON: missing field `created_at`"},
      {"repeated key", twice, "invalid key JSON: duplicate field `key_id` at line 5"},
      {"not an object", "[]", "invalid key JSON: invalid type: sequence, expected struct KeyFile"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto file = KeyFile::from_json_bytes(c.json);
    if (c.error == nullptr) {
      ASSERT_TRUE(file.has_value()) << file.error().display();
      EXPECT_EQ(file->key_id, kKeyId);
    } else {
      ASSERT_FALSE(file.has_value());
      EXPECT_EQ(file.error().kind, ReceiptErrorKind::KeyMalformed);
      // Only the start is compared, so detail after the expected text may vary.
      EXPECT_TRUE(file.error().display().starts_with(std::string("signing key is malformed: ") + c.error))
          << file.error().display();
    }
  }
  auto syntax = KeyFile::from_json_bytes("{\n  \"private_key\": ");
  EXPECT_NE(syntax.error().message.find("line 2"), std::string::npos) << syntax.error().message;
}

// The key file keeps the bytes earlier versions wrote, escapes included,
// and reads back to the same record.
TEST(KeyFile, PrettyFormKeepsItsBytes) {
  const auto key = crypto::SigningKey::from_seed(decode_hex_key(kSeed, "seed").value());
  const KeyFile file = KeyFile::from_keypair(key, "a\"b\n\xc3\xa9\x01");
  const std::string text = file.to_json();
  EXPECT_EQ(text, std::string("{\n"
                              "  \"private_key\": \"") + kSeed + "\",\n"
                              "  \"public_key\": \"" + kPublic + "\",\n"
                              "  \"key_id\": \"" + kKeyId + "\",\n"
                              "  \"created_at\": \"a\\\"b\\n\xc3\xa9\\u0001\",\n"
                              "  \"algorithm\": \"Ed25519\"\n"
                              "}");
  auto back = KeyFile::from_json_bytes(text);
  ASSERT_TRUE(back.has_value()) << back.error().display();
  // Comparing the text written again covers all five fields at once.
  EXPECT_EQ(back->to_json(), text);
}

TEST(KeyFile, GenerateWritesOwnerOnlyFileOnce) {
  TempDir dir;
  // Neither folder exists yet, so generation has to create both.
  std::string path = dir / "nested/dir/k.json";
  auto made = generate_key_file(path, "2025-01-02T03:04:05.123456Z");
  ASSERT_TRUE(made.has_value()) << made.error().display();
  EXPECT_EQ(receipts_test::file_mode(path), 0600);

  std::string text = receipts_test::read_file(path);
  EXPECT_NE(text.back(), '\n');
  // The ordered type keeps the order in the file; plain nlohmann::json would sort the names and
  // hide a change of order.
  auto doc = nlohmann::ordered_json::parse(text);
  std::vector<std::string> keys;
  for (auto& [k, v] : doc.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"private_key", "public_key", "key_id", "created_at", "algorithm"}));
  EXPECT_EQ(text, made->to_json());
  EXPECT_TRUE(text.starts_with("{\n  \"private_key\": \""));
  // The key is not known in advance, so only the shape is checked: 32 bytes make 64 lower-case
  // digits, the id's 8 bytes make 16.
  for (const char* k : {"private_key", "public_key", "key_id"}) {
    std::string v = doc[k];
    EXPECT_EQ(v.size(), std::string_view(k) == "key_id" ? 16u : 64u);
    EXPECT_EQ(v.find_first_not_of("0123456789abcdef"), std::string::npos);
  }
  EXPECT_EQ(doc["created_at"], "2025-01-02T03:04:05.123456Z");

  // A different time is passed so that an overwrite would show in the file's bytes.
  auto again = generate_key_file(path, "later");
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().display(), "receipt write failed: refusing to overwrite existing key file: " + path);
  EXPECT_EQ(receipts_test::read_file(path), text);
  // Neither the successful write nor the refused one may leave a temporary file beside the key.
  EXPECT_EQ(receipts_test::dir_entries(dir / "nested/dir"), std::vector<std::string>{"k.json"});

  // The identifier agrees whether derived at generation, loading or from the public key alone.
  auto signer = ReceiptSigner::load(KeyConfig{path});
  ASSERT_TRUE(signer.has_value()) << signer.error().display();
  EXPECT_EQ(signer->key_id, made->key_id);
  EXPECT_EQ(ReceiptVerifier::from_public_hex(made->public_key)->key_id, made->key_id);
}

TEST(KeyFile, RefusedWritesLeaveNothingBehind) {
  TempDir dir;
  std::string path = dir / "k.json";
  // The link dangles: a check that follows links would find nothing at the path, and a plain
  // create would write the key through to the link's target. The link itself has to count as an
  // existing file.
  std::filesystem::create_symlink(dir / "elsewhere.json", path);
  auto made = generate_key_file(path, "t");
  ASSERT_FALSE(made.has_value());
  EXPECT_EQ(made.error().display(), "receipt write failed: refusing to overwrite existing key file: " + path);
  EXPECT_FALSE(std::filesystem::exists(dir / "elsewhere.json"));

  // A regular file stands where the key's folder should be, so creating the folder must fail.
  receipts_test::write_file(dir / "plain", "");
  auto no_dir = generate_key_file(dir / "plain/k.json", "t");
  ASSERT_FALSE(no_dir.has_value());
  EXPECT_TRUE(no_dir.error().display().starts_with("receipt write failed: create key dir " + (dir / "plain") + ": "))
      << no_dir.error().display();
  EXPECT_EQ(receipts_test::dir_entries(dir.path()), (std::vector<std::string>{"k.json", "plain"}));
}

// The key's folder reached through a link is judged where the link leads:
// into a home's ".ssh" or a Git working tree it is refused and nothing is
// written; to an ordinary folder (a ".config" kept with other dotfiles)
// the key is written there.
TEST(KeyFile, AKeyFolderIsJudgedWhereItsLinksLead) {
  struct Case {
    std::string name;
    std::string link;    // below the home, made a link to `target`
    std::string target;  // below the test folder
    std::string key;     // the key's path below the home
    std::string refusal; // "" when it is written, at `target` below
  };
  const std::vector<Case> cases = {
      {"the program's folder a link to .ssh", ".config/vantrel-dorrik", "home/.ssh", ".config/vantrel-dorrik/key.json",
       "which is protected"},
      {"a folder on the way a link to .ssh", "x/lnk", "home/.ssh", "x/lnk/sub/key.json", "which is protected"},
      {"a link into a Git tree", "x/lnk", "repo/notes", "x/lnk/key.json", "which is protected"},
      {"a .config kept with other dotfiles", ".config", "dotfiles/config", ".config/vantrel-dorrik/key.json", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::filesystem::path home = dir.path() / "home";
    std::filesystem::create_directories(home / ".ssh");
    std::filesystem::create_directories(dir.path() / "repo/.git");
    std::filesystem::create_directories(dir.path() / c.target);
    // Only the parent is made, because creating the link fails if its name is already taken.
    std::filesystem::create_directories((home / c.link).parent_path());
    std::filesystem::create_directory_symlink(dir.path() / c.target, home / c.link);
    ScopedEnv env("HOME", home.string());
    const std::string path = (home / c.key).string();
    auto made = generate_key_file(path, "t");
    if (c.refusal.empty()) {
      ASSERT_TRUE(made.has_value()) << made.error().display();
      // Looks at the link's target rather than the path given, to prove where the key landed. The
      // path is fixed, so another accepted case with a different target would need it changed.
      EXPECT_EQ(receipts_test::file_mode(dir / "dotfiles/config/vantrel-dorrik/key.json"), 0600);
      continue;
    }
    ASSERT_FALSE(made.has_value());
    EXPECT_NE(made.error().display().find(c.refusal), std::string::npos) << made.error().display();
    // An empty target also shows that the refusal came before any folder was made, such as "sub"
    // in the second case.
    EXPECT_TRUE(std::filesystem::is_empty(dir.path() / c.target));
  }
}

TEST(ReceiptSigner, LoadErrors) {
  TempDir dir;
  std::string path = dir / "k.json";
  EXPECT_EQ(ReceiptSigner::load(KeyConfig{path}).error().display(), "signing key file not found: " + path);

  // The content is valid, so the mode alone can be the reason for refusal; after the chmod below
  // the same bytes load.
  receipts_test::write_file(path, key_json(kSeed, kPublic, kKeyId), 0644);
  auto open = ReceiptSigner::load(KeyConfig{path});
  ASSERT_FALSE(open.has_value());
  EXPECT_EQ(open.error().kind, ReceiptErrorKind::KeyUnreadable);
  EXPECT_NE(open.error().message.find("mode 0644"), std::string::npos);
  EXPECT_NE(open.error().message.find("chmod 600 " + path), std::string::npos);

  chmod(path.c_str(), 0600);
  auto loaded = ReceiptSigner::load(KeyConfig{path});
  ASSERT_TRUE(loaded.has_value()) << loaded.error().display();
  EXPECT_EQ(loaded->key_id, kKeyId);
  EXPECT_EQ(kit::to_hex(loaded->signing_key.public_key()), kPublic);

  // write_file sets mode 0600 by default, so loading gets past the permission check and reaches
  // the parser.
  receipts_test::write_file(path, "not json");
  EXPECT_TRUE(ReceiptSigner::load(KeyConfig{path}).error().display().starts_with(
      "signing key is malformed: invalid key JSON: "));

  // A directory exists but cannot be read as a file, so it is reported as a failed read and not as
  // a missing key.
  EXPECT_TRUE(ReceiptSigner::load(KeyConfig{dir.path().string()}).error().display().starts_with(
      "signing key could not be read: read key " + dir.path().string() + ": "));
}

TEST(ReceiptVerifier, FromPublicHex) {
  auto ok = ReceiptVerifier::from_public_hex(upper(kPublic));
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->key_id, kKeyId);
  EXPECT_EQ(ReceiptVerifier::from_public_hex(std::string(kPublic).substr(2)).error().display(),
            "signing key is malformed: public_key must be 32 bytes, got 31");
  EXPECT_EQ(ReceiptVerifier::from_public_hex(std::string(kPublic).substr(1)).error().display(),
            "signing key is malformed: public_key is not valid hex: Odd number of digits");
  // Right length and valid hex, so only the check of the point itself can refuse it: a first byte
  // of 1 and 31 zero bytes encode the curve's identity, a point of small order.
  auto small_order = ReceiptVerifier::from_public_hex("01" + std::string(62, '0'));
  EXPECT_TRUE(small_order.error().display().starts_with("signing key is malformed: invalid public key: "));
}

}  // namespace
