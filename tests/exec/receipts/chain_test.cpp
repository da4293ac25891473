/*
 * Pins how receipts are hashed, linked, signed, written and read back, against fixed bytes,
 * digests and error texts. A fixed seed becomes a signer, a ReceiptChain turns operations into
 * receipts that each carry the hash of the one before, and a verifier built from the signer's
 * public key walks the finished log. Two text forms run through the tests: the canonical form,
 * which is hashed, and the JSON line, which also carries the hash and signature. The failure tests
 * damage a copy of a good log and compare the first error reported.
 */
#include "exec/receipts/chain.h"

#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>

#include "exec/receipts/hex.h"

namespace {

using namespace exec::receipts;

constexpr const char* kGenesis = "bebec53e9f0bbb5cd1ef5d55f5fed3c6fe350ef76085baa7c8be091ab397fd1a";

// The hex must decode to exactly as many bytes as a Seed holds: the copy is bounded by the input
// alone, and a shorter one would leave the rest of the seed zero.
crypto::Seed seed_of(std::string_view hex) {
  auto bytes = decode_hex(hex).value();
  crypto::Seed seed{};
  std::copy(bytes.begin(), bytes.end(), seed.begin());
  return seed;
}

ReceiptSigner signer_from(std::string_view seed_hex) {
  auto key = crypto::SigningKey::from_seed(seed_of(seed_hex));
  // Braced initializers run left to right, so the key id is derived from the public key before the
  // key is moved from.
  return ReceiptSigner{derive_key_id(key.public_key()), std::move(key)};
}

ReceiptVerifier verifier_for(const ReceiptSigner& signer) {
  return ReceiptVerifier::from_public_hex(kit::to_hex(signer.signing_key.public_key())).value();
}

// Built on first use and then shared by the tests; the key id expected in
// AppendLinksSignsAndRoundTrips follows from this seed.
const ReceiptSigner& test_signer() {
  static const ReceiptSigner signer = signer_from("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60");
  return signer;
}

SignedReceipt all_x() {
  return SignedReceipt{"x", "x", ReceiptOpType::Execute, "x", "x", "x", "x", "x", ReceiptStatus::Complete, "x", "x",
                       "x", "x"};
}

// Receipt i is named op-i, so an error text that names an operation also tells its place in the
// log. Even receipts are Pending and odd ones Complete, and all carry the same time. Receipt ids
// differ from call to call, and so do the hashes: tests must take them from the chain they built,
// not from constants.
std::vector<SignedReceipt> make_chain(size_t n) {
  ReceiptChain chain;
  std::vector<SignedReceipt> out;
  kit::Timestamp t{1735787045, 123456789};
  for (size_t i = 0; i < n; ++i) {
    ReceiptOp op{ReceiptOpType::Execute, "op-" + std::to_string(i), "plan-1", std::string(64, 'a'), "",
                 i % 2 ? ReceiptStatus::Complete : ReceiptStatus::Pending};
    out.push_back(chain.append_at(op, test_signer(), t).value());
  }
  return out;
}

// The canonical form has its keys in alphabetical order, no spaces, and neither receipt_hash nor
// signature. A change to any of these bytes changes the digest below, and with it the hash of
// every receipt.
TEST(ReceiptChain, GoldenCanonicalFormAndGenesis) {
  std::string canonical = all_x().canonical_form();
  EXPECT_EQ(canonical,
            R"({"inputs_hash":"x","key_id":"x","op_id":"x","op_type":"execute","outputs_hash":"x","plan_id":"x",)"
            R"("prev_receipt_hash":"x","receipt_id":"x","schema_version":"x","status":"Complete","timestamp_utc":"x"})");
  EXPECT_EQ(canonical.size(), 199u);
  EXPECT_EQ(kit::to_hex(all_x().canonical_hash().value()),
            "b992b9ed964d6248703964876fb1af868129e0f2c59500bd2e7f513368a2c5f8");
  EXPECT_EQ(genesis_prev_hash(), kGenesis);
}

TEST(ReceiptChain, CanonicalEscapesOnlyWhatJsonRequires) {
  SignedReceipt r = all_x();
  r.op_id = "q\"b\\c\x01\t\n/\x7f\xc3\xa9";
  EXPECT_NE(r.canonical_form().find(R"("op_id":"q\"b\\c\u0001\t\n/)" "\x7f\xc3\xa9\""), std::string::npos);
  EXPECT_EQ(r.receipt_hash, "x");  // receipt_hash and signature stay outside the canonical form
  // The hash gets a value no other field holds; with "x" everywhere, a search could not tell whose
  // value it found.
  r.receipt_hash = "y";
  r.signature = "z";
  EXPECT_EQ(r.canonical_form().find("\"y\""), std::string::npos);
}

// The line form and the canonical form keep the bytes of earlier versions
// for escapes and text that is not ASCII (a receipt hash and signature made
// then must still verify), and a line reads back to the same receipt.
TEST(ReceiptChain, GoldenLineFormWithEscapes) {
  const SignedReceipt r{"vd-receipts/1", "id\xc3\xa9", ReceiptOpType::Rollback, "op\"\\\n\x02", "plan/\xe2\x82\xac",
                        "2025-01-02T03:04:05.123456Z", "in", "out", ReceiptStatus::RolledBack, "prev", "hash\t", "key",
                        "sig"};
  const std::string line = r.to_jsonl().value();
  EXPECT_EQ(line,
            R"({"schema_version":"vd-receipts/1","receipt_id":"id)" "\xc3\xa9"
            R"(","op_type":"rollback","op_id":"op\"\\\n\u0002","plan_id":"plan/)" "\xe2\x82\xac"
            R"(","timestamp_utc":"2025-01-02T03:04:05.123456Z","inputs_hash":"in","outputs_hash":"out",)"
            R"("status":"RolledBack","prev_receipt_hash":"prev","receipt_hash":"hash\t","key_id":"key","signature":"sig"})");
  EXPECT_EQ(r.canonical_form(),
            R"({"inputs_hash":"in","key_id":"key","op_id":"op\"\\\n\u0002","op_type":"rollback","outputs_hash":"out",)"
            R"("plan_id":"plan/)" "\xe2\x82\xac" R"(","prev_receipt_hash":"prev","receipt_id":"id)" "\xc3\xa9"
            R"(","schema_version":"vd-receipts/1","status":"RolledBack","timestamp_utc":"2025-01-02T03:04:05.123456Z"})");
  auto back = SignedReceipt::from_jsonl(line);
  ASSERT_TRUE(back.has_value()) << back.error().display();
  EXPECT_EQ(back->to_jsonl().value(), line);
  EXPECT_EQ(back->canonical_form(), r.canonical_form());
}

TEST(ReceiptChain, AppendLinksSignsAndRoundTrips) {
  auto receipts = make_chain(3);
  EXPECT_EQ(receipts[0].prev_receipt_hash, kGenesis);
  EXPECT_EQ(receipts[1].prev_receipt_hash, receipts[0].receipt_hash);
  EXPECT_EQ(receipts[2].prev_receipt_hash, receipts[1].receipt_hash);
  const SignedReceipt& r = receipts[1];
  EXPECT_EQ(r.schema_version, "vd-receipts/1");
  // The chain's time has 123456789 nanoseconds; the text keeps six digits by cutting, not
  // rounding, which would give .123457.
  EXPECT_EQ(r.timestamp_utc, "2025-01-02T03:04:05.123456Z");
  EXPECT_EQ(r.key_id, "21fe31dfa154a261");
  EXPECT_EQ(r.receipt_hash, kit::to_hex(r.canonical_hash().value()));
  EXPECT_EQ(r.signature.size(), 128u);
  EXPECT_EQ(r.receipt_id.size(), 36u);
  // In the 36-character form 8-4-4-4-12 the version digit follows 8 + 1 + 4 + 1 = 14 characters,
  // so index 14 must be '4', a random UUID.
  EXPECT_EQ(r.receipt_id[14], '4');
  EXPECT_NE(receipts[0].receipt_id, receipts[1].receipt_id);

  std::string line = r.to_jsonl().value();
  std::vector<std::string> keys;
  // The ordered variant keeps the keys as the line has them; plain nlohmann::json would sort them
  // and hide a change of order.
  auto parsed = nlohmann::ordered_json::parse(line);
  for (auto& [k, v] : parsed.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"schema_version", "receipt_id", "op_type", "op_id", "plan_id",
                                            "timestamp_utc", "inputs_hash", "outputs_hash", "status",
                                            "prev_receipt_hash", "receipt_hash", "key_id", "signature"}));
  EXPECT_EQ(line.find(' '), std::string::npos);
  // Blanks before the line and a CRLF after it are accepted and do not alter the receipt.
  auto back = SignedReceipt::from_jsonl(" \t" + line + "\r\n");
  ASSERT_TRUE(back.has_value()) << back.error().display();
  EXPECT_EQ(back->to_jsonl().value(), line);

  ReceiptChain chain;
  auto first = chain.append_at(ReceiptOp{ReceiptOpType::Purge, "p", "", "", "", ReceiptStatus::Failed},
                               test_signer(), kit::Timestamp{});
  EXPECT_EQ(first->timestamp_utc, "1970-01-01T00:00:00.000000Z");
  EXPECT_EQ(chain.count, 1u);
  EXPECT_EQ(chain.last_receipt_hash, first->receipt_hash);
  EXPECT_TRUE(ReceiptChain::verify_all(receipts, verifier_for(test_signer())).has_value());
}

TEST(ReceiptChain, ParseLineStrictly) {
  std::string line = make_chain(1)[0].to_jsonl().value();
  auto doc = nlohmann::ordered_json::parse(line);

  auto extra = doc;
  // A field the reader does not know is ignored and stays out of the canonical form, so the hash
  // still matches.
  extra["note"] = nlohmann::json::array({1, 2});
  auto with_extra = SignedReceipt::from_jsonl(extra.dump());
  ASSERT_TRUE(with_extra.has_value());
  EXPECT_EQ(kit::to_hex(with_extra->canonical_hash().value()), doc["receipt_hash"].get<std::string>());

  // Each edit must make the line unreadable, since error() is taken without asking whether parsing
  // failed.
  auto change = [&](const std::function<void(nlohmann::ordered_json&)>& edit) {
    auto copy = doc;
    edit(copy);
    return SignedReceipt::from_jsonl(copy.dump()).error().display();
  };
  const std::string prefix = "receipt canonicalization failed: jsonl parse: ";
  // Columns count from 1. Without the signature the line is 501 characters long, so a missing
  // field is reported at the closing brace. The wrong op_type below is reported at the closing
  // quote of its value: 86 characters come before the field, 10 are "op_type": and 6 are "move",
  // which gives 102. A field added, renamed or resized ahead of these places moves the numbers.
  EXPECT_EQ(change([](auto& d) { d.erase("signature"); }), prefix + "missing field `signature` at line 1 column 501");
  EXPECT_EQ(change([](auto& d) { d["op_type"] = "move"; }),
            prefix + "unknown variant `move`, expected one of `execute`, `rollback`, `scan`, `plan`, `offload`, "
                     "`purge` at line 1 column 102");
  EXPECT_TRUE(change([](auto& d) { d["status"] = "complete"; }).starts_with(prefix + "unknown variant `complete`"));
  EXPECT_TRUE(change([](auto& d) { d["plan_id"] = 7; }).starts_with(prefix + "invalid type: integer `7`"));
  EXPECT_TRUE(change([](auto& d) { d = nlohmann::ordered_json::array({d["op_id"]}); })
                  .starts_with(prefix + "invalid type: sequence"));
  std::string twice = line;
  // The second op_id is inserted as text, right after the opening brace, because a parsed object
  // cannot hold the same key twice.
  twice.insert(1, R"("op_id":"again",)");
  EXPECT_TRUE(SignedReceipt::from_jsonl(twice).error().display().starts_with(prefix + "duplicate field `op_id`"));
  EXPECT_NE(SignedReceipt::from_jsonl(line.substr(0, 40)).error().display().find("at line 1 column"),
            std::string::npos);
}

TEST(ReceiptChain, VerificationErrors) {
  const auto good = make_chain(4);
  const auto verifier = verifier_for(test_signer());
  auto recomputed = [](SignedReceipt r) { return kit::to_hex(r.canonical_hash().value()); };

  struct Case {
    const char* name;
    std::function<void(std::vector<SignedReceipt>&)> tamper;
    // Compared as a prefix, so a case may leave out the hashes that follow.
    std::string error;
  };
  // The cases also fix which error wins when several apply: schema comes before a missing
  // signature, and a missing signature before a broken link. In "rehashed edit" receipt 1 has a
  // hash that fits its new content, so its old signature fails before receipt 2's stale link is
  // reached. In "deleted line" good[2] moves to place 1, where its link still names good[1]
  // instead of good[0].
  const Case cases[] = {
      {"edited op_id", [](auto& l) { l[1].op_id = "op-x"; },
       "receipt_hash mismatch at receipt 1: expected " + good[1].receipt_hash + ", got " +
           [&] { auto r = good[1]; r.op_id = "op-x"; return recomputed(r); }()},
      {"edited key_id", [](auto& l) { l[2].key_id = "0000000000000000"; }, "receipt_hash mismatch at receipt 2"},
      {"edited timestamp", [](auto& l) { l[0].timestamp_utc[5] = '9'; }, "receipt_hash mismatch at receipt 0"},
      {"edited receipt_hash", [](auto& l) { l[3].receipt_hash[0] ^= 1; }, "receipt_hash mismatch at receipt 3"},
      {"rehashed edit", [&](auto& l) { l[1].plan_id = "other"; l[1].receipt_hash = recomputed(l[1]); },
       "invalid signature for op op-1"},
      {"deleted line", [](auto& l) { l.erase(l.begin() + 1); },
       "chain break at receipt 1: expected prev " + good[0].receipt_hash + ", got " + good[2].prev_receipt_hash},
      {"swapped lines", [](auto& l) { std::swap(l[1], l[2]); },
       "chain break at receipt 1: expected prev " + good[0].receipt_hash + ", got " + good[1].receipt_hash},
      {"empty signature before link", [](auto& l) { l[2].signature = ""; l[2].prev_receipt_hash = "z"; },
       "missing signature for op op-2"},
      {"blank signature", [](auto& l) { l[2].signature = " \t "; }, "missing signature for op op-2"},
      {"126-digit signature", [](auto& l) { l[1].signature.resize(126); }, "malformed signature for op op-1"},
      {"130-digit signature", [](auto& l) { l[1].signature += "00"; }, "malformed signature for op op-1"},
      {"non-hex signature", [](auto& l) { l[1].signature[7] = 'g'; }, "malformed signature for op op-1"},
      {"padded signature", [](auto& l) { l[1].signature = " " + l[1].signature.substr(1); },
       "malformed signature for op op-1"},
      {"other signature digit", [](auto& l) { l[3].signature[0] = l[3].signature[0] == '0' ? '1' : '0'; }, "invalid signature for op op-3"},
      {"schema first", [](auto& l) { l[1].schema_version = "vd-receipts/2"; l[1].signature = ""; },
       "schema mismatch at receipt 1: expected vd-receipts/1, got vd-receipts/2"},
      {"restarted chain", [&](auto& l) { auto again = make_chain(1); l.push_back(again[0]); },
       "chain break at receipt 4: expected prev " + good[3].receipt_hash + ", got " + kGenesis},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto log = good;
    c.tamper(log);
    auto result = ReceiptChain::verify_all(log, verifier);
    ASSERT_FALSE(result.has_value());
    EXPECT_TRUE(result.error().display().starts_with(c.error)) << result.error().display();
  }
  // The signatures of receipts verified before are checked for form only;
  // every other check stays, and so do the signatures after them.
  auto flipped = good;
  // Swaps in another hex digit, so the signature keeps its form and fails only when it is really
  // verified.
  flipped[1].signature[0] = flipped[1].signature[0] == '0' ? '1' : '0';
  // The last argument counts the receipts verified before: with 2, receipts 0 and 1 are exempt and
  // the flipped signature passes; with 1, receipt 1 is verified and fails.
  EXPECT_TRUE(ReceiptChain::verify_all_after(flipped, verifier, 2).has_value());
  EXPECT_EQ(ReceiptChain::verify_all_after(flipped, verifier, 1).error().display(), "invalid signature for op op-1");
  auto relinked = good;
  relinked[1].op_id = "op-x";
  EXPECT_TRUE(ReceiptChain::verify_all_after(relinked, verifier, 4).error().display().starts_with(
      "receipt_hash mismatch at receipt 1"));
  EXPECT_TRUE(ReceiptChain::verify_all_after(good, verifier, 4).has_value());

  auto foreign = signer_from("4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb");
  EXPECT_EQ(ReceiptChain::verify_all(good, verifier_for(foreign)).error().display(), "invalid signature for op op-0");
  // The start of a chain is a valid chain itself, and so is an empty log: verification does not
  // tell that later receipts are absent.
  EXPECT_TRUE(ReceiptChain::verify_all(std::span(good).first(2), verifier).has_value());
  EXPECT_TRUE(ReceiptChain::verify_all({}, verifier).has_value());
}

// A long log is checked by several threads at once and still reports the
// failure a check in order meets first; receipts signed together verify.
TEST(ReceiptChain, LongLogsSignTogetherAndReportTheFirstFailure) {
  ReceiptChain chain;
  std::vector<SignedReceipt> log;
  kit::Timestamp t{1735787045, 123456789};
  for (size_t i = 0; i < 9000; ++i) {
    ReceiptOp op{ReceiptOpType::Execute, "op-" + std::to_string(i), "plan-1", std::string(64, 'a'), "",
                 ReceiptStatus::Complete};
    // Receipts can be linked first and signed later because the signature is not part of the
    // hashed form. sign_all must run before verification, which reports an empty signature as
    // missing.
    log.push_back(chain.append_unsigned_at(op, test_signer(), t).value());
  }
  ReceiptChain::sign_all(log, test_signer());
  const auto verifier = verifier_for(test_signer());
  ASSERT_TRUE(ReceiptChain::verify_all(log, verifier).has_value());

  auto late = log;
  late[8500].signature[0] = late[8500].signature[0] == '0' ? '1' : '0';
  EXPECT_EQ(ReceiptChain::verify_all(late, verifier).error().display(), "invalid signature for op op-8500");
  // Each further damage lies ahead of those before it, which stay in the log: 8500, then 3100,
  // then 10. The error must move to the earliest each time.
  late[3100].op_id = "op-x";
  EXPECT_TRUE(ReceiptChain::verify_all(late, verifier).error().display().starts_with("receipt_hash mismatch at receipt 3100"));
  // Receipt op-11 now stands at place 10 and still links to the erased op-10, so the break is
  // reported there, ahead of the older damage, now at 3099 and 8499.
  late.erase(late.begin() + 10);
  EXPECT_TRUE(ReceiptChain::verify_all(late, verifier).error().display().starts_with("chain break at receipt 10"));
}

}  // namespace
