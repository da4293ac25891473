#include "exec/receipts/context.h"

#include <functional>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "exec/journal_bounds.h"
#include "exec/receipts/test_support.h"
#include "support/temp_dir.h"

namespace {

using namespace exec::receipts;
using receipts_test::read_file;
using receipts_test::ScopedEnv;
using vd_test::TempDir;
using receipts_test::write_file;

// A scratch directory with a fresh signing key named by VD_SIGNING_KEY_FILE.
struct KeyedDir {
  TempDir dir;
  std::string key_path = dir / "key/signing_key.json";
  ScopedEnv env{std::string(kSigningKeyEnv), key_path};
  KeyFile key = generate_key_file(key_path, "2025-01-02T03:04:05.000000Z").value();

  ReceiptVerifier verifier() const { return ReceiptVerifier::from_public_hex(key.public_key).value(); }
  std::string journal() const { return dir / "runs/r1/journal.json"; }
  std::string log() const { return dir / "runs/r1/journal.receipts.jsonl"; }
};

void emit_steps(ReceiptContext& ctx, int steps, const std::string& prefix) {
  for (int i = 0; i < steps; ++i) {
    auto r = ctx.emit(ReceiptOpType::Execute, prefix + std::to_string(i), "plan-1", std::string(64, 'b'), "",
                      i % 2 ? ReceiptStatus::Complete : ReceiptStatus::Pending);
    ASSERT_TRUE(r.has_value()) << r.error().display();
  }
}

// The context of a run that continues the journal, its log read as the
// journal's own bound would allow any log.
std::expected<ReceiptContext, ReceiptError> resume(const std::string& journal) {
  auto ctx = ReceiptContext::resume_from_env_for(journal);
  if (!ctx) return ctx;
  if (auto read = ctx->reread(exec::executor::kUnboundReceiptLogLimit); !read) return std::unexpected(read.error());
  return ctx;
}

std::vector<SignedReceipt> receipts_in(const std::string& log_path) {
  return parse_receipt_log(read_file(log_path)).value();
}

TEST(ReceiptContext, ReceiptPathForJournal) {
  EXPECT_EQ(receipt_path_for_journal("/runs/r1/journal.json"), "/runs/r1/journal.receipts.jsonl");
  EXPECT_EQ(receipt_path_for_journal("j.json"), "j.receipts.jsonl");
  EXPECT_EQ(receipt_path_for_journal("d/archive.tar.gz"), "d/archive.tar.receipts.jsonl");
  EXPECT_EQ(receipt_path_for_journal("d/noext"), "d/noext.receipts.jsonl");
  EXPECT_EQ(receipt_path_for_journal("d/\xff.json"), "d/journal.receipts.jsonl");
}

TEST(ReceiptContext, EmittedLogVerifiesAndLaterRunsContinueIt) {
  KeyedDir k;
  {
    auto ctx = ReceiptContext::from_env_for(k.journal());
    ASSERT_TRUE(ctx.has_value()) << ctx.error().display();
    EXPECT_EQ(ctx->receipt_path, k.log());
    emit_steps(*ctx, 5, "op-");
    EXPECT_EQ(ctx->chain.count, 5u);
  }
  std::string text = read_file(k.log());
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 5);
  EXPECT_EQ(text.back(), '\n');
  auto first = receipts_in(k.log());
  EXPECT_EQ(first[0].prev_receipt_hash, genesis_prev_hash());
  EXPECT_EQ(first[0].key_id, k.key.key_id);
  EXPECT_TRUE(ReceiptChain::verify_all(first, k.verifier()).has_value());

  // A second execution into the same journal continues the chain, as do rollback and purge.
  auto again = ReceiptContext::from_env_for(k.journal());
  ASSERT_TRUE(again.has_value()) << again.error().display();
  EXPECT_EQ(again->chain.count, 5u);
  emit_steps(*again, 2, "second-");
  auto resumed = resume(k.journal());
  ASSERT_TRUE(resumed.has_value());
  ASSERT_TRUE(resumed->emit(ReceiptOpType::Rollback, "r", "plan-1", "", "", ReceiptStatus::RolledBack).has_value());

  auto all = receipts_in(k.log());
  ASSERT_EQ(all.size(), 8u);
  EXPECT_EQ(all[5].prev_receipt_hash, all[4].receipt_hash);
  EXPECT_EQ(all[7].op_type, ReceiptOpType::Rollback);
  EXPECT_TRUE(ReceiptChain::verify_all(all, k.verifier()).has_value());
  EXPECT_EQ(receipts_test::dir_entries(k.dir / "runs/r1"), std::vector<std::string>{"journal.receipts.jsonl"});
}

TEST(ReceiptContext, ResumeToleratesBlankLinesCrlfAndMissingFinalNewline) {
  KeyedDir k;
  {
    auto ctx = ReceiptContext::from_env_for(k.journal());
    emit_steps(*ctx, 2, "op-");
  }
  auto lines = receipts_in(k.log());
  std::string edited = "\n" + lines[0].to_jsonl().value() + "\r\n  \n" + lines[1].to_jsonl().value();
  write_file(k.log(), edited);

  auto ctx = resume(k.journal());
  ASSERT_TRUE(ctx.has_value()) << ctx.error().display();
  EXPECT_EQ(ctx->chain.last_receipt_hash, lines[1].receipt_hash);
  emit_steps(*ctx, 1, "next-");
  std::string text = read_file(k.log());
  EXPECT_TRUE(text.starts_with(edited + "\n{")) << "the line feed is added before the new receipt";
  auto all = receipts_in(k.log());
  ASSERT_EQ(all.size(), 3u);
  EXPECT_TRUE(ReceiptChain::verify_all(all, k.verifier()).has_value());
}

TEST(ReceiptContext, RefusesLogsItCannotContinue) {
  KeyedDir k;
  {
    auto ctx = ReceiptContext::from_env_for(k.journal());
    emit_steps(*ctx, 3, "op-");
  }
  const std::string good = read_file(k.log());
  auto lines = receipts_in(k.log());

  // A complete line that is not a receipt is refused, naming file and line.
  write_file(k.log(), good + "{\"schema_version\":\n");
  auto bad_line = resume(k.journal());
  ASSERT_FALSE(bad_line.has_value());
  EXPECT_TRUE(bad_line.error().display().starts_with("receipt log could not be read: " + k.log() +
                                                     " line 4 is damaged: jsonl parse: "))
      << bad_line.error().display();
  EXPECT_EQ(context_error_text(bad_line.error()), bad_line.error().display()) << "the signer is not what failed";

  std::string tampered = good;
  tampered.replace(tampered.find("op-1"), 4, "op-9");
  write_file(k.log(), tampered);
  auto edited = ReceiptContext::from_env_for(k.journal());
  ASSERT_FALSE(edited.has_value());
  EXPECT_EQ(edited.error().kind, ReceiptErrorKind::LogDoesNotVerify);
  EXPECT_NE(edited.error().message.find(": line 2, the receipt of op op-9: receipt_hash mismatch at receipt 1"),
            std::string::npos)
      << edited.error().message;
  EXPECT_EQ(read_file(k.log()), tampered);

  write_file(k.log(), good + "\xff\xfe\n");
  EXPECT_EQ(resume(k.journal()).error().display(),
            "receipt log could not be read: " + k.log() + " line 4 is damaged: it is not valid UTF-8");

  // A log signed with another key is not continued under this one.
  write_file(k.log(), good);
  TempDir other;
  ScopedEnv other_key(std::string(kSigningKeyEnv), other / "k.json");
  ASSERT_TRUE(generate_key_file(other / "k.json", "t").has_value());
  auto foreign = ReceiptContext::from_env_for(k.journal());
  ASSERT_FALSE(foreign.has_value());
  // The key that signed the log is named, and how to use it.
  EXPECT_EQ(foreign.error().kind, ReceiptErrorKind::SignedByOtherKey);
  EXPECT_NE(foreign.error().message.find("was signed by key " + k.key.key_id + ", not by this user's signing key "),
            std::string::npos)
      << foreign.error().message;
  EXPECT_NE(foreign.error().message.find("set VD_SIGNING_KEY_FILE to that key's file, or run as the user it belongs to"),
            std::string::npos);
  // One that names this key but does not verify under it was changed.
  std::string forged = good;
  forged.replace(forged.rfind("\"signature\":\"") + 13, 8, "00000000");
  write_file(k.log(), forged);
  ScopedEnv own_key(std::string(kSigningKeyEnv), k.key_path);
  auto changed = ReceiptContext::from_env_for(k.journal());
  ASSERT_FALSE(changed.has_value());
  EXPECT_NE(changed.error().message.find("invalid signature for op "), std::string::npos) << changed.error().message;
}

// Every receipt's signature is verified, as verify-receipts verifies them,
// when the log is opened and when it is read again: a signature flipped in
// the first, a middle or the last receipt is refused naming its line and op
// (a blank line counts as a line), also once the context was opened on the
// log as it was, and a log that grew is verified again past what was read.
TEST(ReceiptContext, EverySignatureIsVerifiedNamingTheReceipt) {
  KeyedDir k;
  {
    auto ctx = ReceiptContext::from_env_for(k.journal());
    emit_steps(*ctx, 3, "op-");
  }
  const std::string good = "\n" + read_file(k.log());
  write_file(k.log(), good);
  const auto receipts = receipts_in(k.log());
  auto flipped = [&](std::size_t n) {
    std::string text = good;
    std::size_t at = 0;
    for (std::size_t i = 0; i <= n; ++i) at = text.find("\"signature\":\"", at + 1);
    at += 13;
    text[at] = text[at] == '0' ? '1' : '0';
    return text;
  };
  for (std::size_t n = 0; n < receipts.size(); ++n) {
    SCOPED_TRACE("receipt " + std::to_string(n));
    const std::string says = fmt::format(": line {}, the receipt of op {}: invalid signature for op {}; nothing was changed",
                                         n + 2, receipts[n].op_id, receipts[n].op_id);
    write_file(k.log(), flipped(n));
    auto opened = resume(k.journal());
    ASSERT_FALSE(opened.has_value());
    EXPECT_EQ(opened.error().kind, ReceiptErrorKind::LogDoesNotVerify);
    EXPECT_TRUE(opened.error().display().starts_with("receipt log " + k.log() + " does not verify under signing key "))
        << opened.error().display();
    EXPECT_TRUE(opened.error().display().ends_with(says)) << opened.error().display();

    write_file(k.log(), good);
    auto ctx = resume(k.journal());
    ASSERT_TRUE(ctx.has_value()) << ctx.error().display();
    write_file(k.log(), flipped(n));
    auto again = ctx->reread();
    ASSERT_FALSE(again.has_value());
    EXPECT_TRUE(again.error().display().ends_with(says)) << again.error().display();
    EXPECT_EQ(ctx->chain.count, receipts.size()) << "a failed reread leaves the context as it was";
  }
  // Grown by another run and flipped in what it appended: refused on reread.
  write_file(k.log(), good);
  auto ctx = resume(k.journal());
  ASSERT_TRUE(ctx.has_value()) << ctx.error().display();
  {
    auto other = resume(k.journal());
    ASSERT_TRUE(other.has_value());
    emit_steps(*other, 1, "late-");
  }
  std::string grown = read_file(k.log());
  const std::size_t last = grown.rfind("\"signature\":\"") + 13;
  grown[last] = grown[last] == '0' ? '1' : '0';
  write_file(k.log(), grown);
  auto late = ctx->reread();
  ASSERT_FALSE(late.has_value());
  EXPECT_TRUE(late.error().display().ends_with(": line 5, the receipt of op late-0: invalid signature for op late-0; "
                                               "nothing was changed"))
      << late.error().display();
}

// A log larger than the piece it is read in (32 MiB of lines) is verified
// across its pieces as a whole: each receipt chained to the one before it
// in the piece before, a flipped signature or a damaged line named by its
// line in the whole log, and a log that grew verified again past what was
// read, whatever piece the change lies in.
TEST(ReceiptContext, ALogOfSeveralPiecesIsVerifiedAsOne) {
  KeyedDir k;
  constexpr int kReceipts = 200;  // 200 KiB op ids: about 40 MiB in all
  const std::string long_id(200 << 10, 'o');
  {
    auto ctx = ReceiptContext::from_env_for(k.journal());
    ASSERT_TRUE(ctx.has_value()) << ctx.error().display();
    emit_steps(*ctx, kReceipts, long_id);
  }
  const std::string good = read_file(k.log());
  ASSERT_GT(good.size(), std::size_t{36} << 20);
  auto opened = resume(k.journal());
  ASSERT_TRUE(opened.has_value()) << opened.error().display();
  EXPECT_EQ(opened->chain.count, static_cast<std::uint64_t>(kReceipts));
  EXPECT_EQ(opened->chain.last_receipt_hash, receipts_in(k.log()).back().receipt_hash);

  // The text with receipt n's line changed by `change`.
  const auto changed = [&](const std::string& text, int n, const std::function<void(std::string&, std::size_t)>& change) {
    std::string out = text;
    std::size_t at = 0;
    for (int i = 0; i < n; ++i) at = out.find('\n', at) + 1;
    change(out, at);
    return out;
  };
  const auto flip = [](std::string& text, std::size_t line) {
    const std::size_t at = text.find("\"signature\":\"", line) + 13;
    text[at] = text[at] == '0' ? '1' : '0';
  };
  const auto damage = [](std::string& text, std::size_t line) { text[line] = 'X'; };
  struct Case {
    std::string name;
    int receipt;
    std::function<void(std::string&, std::size_t)> change;
    std::string says;
  };
  const std::vector<Case> cases = {
      {"a signature flipped in the first piece", 10, flip, ": line 11, the receipt of op " + long_id + "10"},
      {"a signature flipped in the second piece", 190, flip, ": line 191, the receipt of op " + long_id + "190"},
      {"a line damaged in the second piece", 180, damage, " line 181 is damaged: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(k.log(), changed(good, c.receipt, c.change));
    auto refused = resume(k.journal());
    ASSERT_FALSE(refused.has_value());
    EXPECT_NE(refused.error().display().find(c.says), std::string::npos) << refused.error().display().substr(0, 300);
    // Read whole before, then changed: read again, refused the same way.
    write_file(k.log(), good);
    auto ctx = resume(k.journal());
    ASSERT_TRUE(ctx.has_value()) << ctx.error().display();
    write_file(k.log(), changed(good, c.receipt, c.change));
    auto again = ctx->reread();
    ASSERT_FALSE(again.has_value());
    EXPECT_NE(again.error().display().find(c.says), std::string::npos) << again.error().display().substr(0, 300);
  }
  // Grown by another run past what a context read: its new receipts are
  // verified after the ones it read, across the pieces.
  write_file(k.log(), good);
  auto ctx = resume(k.journal());
  ASSERT_TRUE(ctx.has_value()) << ctx.error().display();
  {
    auto other = resume(k.journal());
    ASSERT_TRUE(other.has_value());
    emit_steps(*other, 2, "late-");
  }
  const std::string grown = read_file(k.log());
  ASSERT_TRUE(ctx->reread().has_value());
  EXPECT_EQ(ctx->chain.count, static_cast<std::uint64_t>(kReceipts + 2));
  write_file(k.log(), changed(grown, kReceipts + 1, flip));
  auto late = ctx->reread();
  ASSERT_FALSE(late.has_value());
  EXPECT_TRUE(late.error().display().ends_with(": line 202, the receipt of op late-1: invalid signature for op late-1; "
                                               "nothing was changed"))
      << late.error().display().substr(0, 300);
}

TEST(ReceiptContext, ATornLastLineCountsAsNeverWrittenAndIsCutBeforeTheNextAppend) {
  KeyedDir k;
  {
    auto ctx = ReceiptContext::from_env_for(k.journal());
    emit_steps(*ctx, 3, "op-");
  }
  const std::string whole = read_file(k.log());
  const std::size_t last = whole.rfind('\n', whole.size() - 2) + 1;
  const auto kept = receipts_in(k.log());
  int aside = 0;
  for (const std::size_t cut : {std::size_t{1}, std::size_t{40}, whole.size() - last - 2}) {
    write_file(k.log(), whole.substr(0, last + cut));
    auto ctx = resume(k.journal());
    ASSERT_TRUE(ctx.has_value()) << cut << ": " << ctx.error().display();
    EXPECT_EQ(ctx->chain.count, 2u) << cut;
    EXPECT_EQ(ctx->chain.last_receipt_hash, kept[1].receipt_hash) << cut;
    emit_steps(*ctx, 1, "after-");
    auto all = receipts_in(k.log());
    ASSERT_EQ(all.size(), 3u) << cut;
    EXPECT_EQ(all[2].op_id, "after-0") << cut;
    EXPECT_TRUE(ReceiptChain::verify_all(all, k.verifier()).has_value()) << cut;
    // The torn line is set aside beside the log, never lost.
    EXPECT_EQ(read_file(k.log() + ".torn-" + std::to_string(++aside)), whole.substr(last, cut)) << cut;
  }
  // Only the torn line is cut: one that appears after the context opened
  // the log belongs to another writer.
  write_file(k.log(), whole.substr(0, last + 10));
  auto ctx = resume(k.journal());
  ASSERT_TRUE(ctx.has_value());
  write_file(k.log(), whole.substr(0, last + 20));
  auto refused = ctx->emit(ReceiptOpType::Rollback, "r", "plan-1", "", "", ReceiptStatus::RolledBack);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(read_file(k.log()), whole.substr(0, last + 20));
}

TEST(ReceiptContext, FailedEmitLeavesLogAndHeadUnchanged) {
  KeyedDir k;
  auto a = ReceiptContext::from_env_for(k.journal());
  auto b = ReceiptContext::from_env_for(k.journal());
  emit_steps(*a, 1, "a-");
  const std::string after_a = read_file(k.log());

  auto late = b->emit(ReceiptOpType::Execute, "b-0", "p", "", "", ReceiptStatus::Pending);
  ASSERT_FALSE(late.has_value());
  EXPECT_NE(late.error().display().find("was changed by another writer"), std::string::npos);
  EXPECT_EQ(b->chain.count, 0u);
  EXPECT_FALSE(b->chain.last_receipt_hash.has_value());
  EXPECT_EQ(read_file(k.log()), after_a);

  // The log's folder (the journal's, opened once for the run) cannot be
  // made where a file has taken its name.
  write_file(k.dir / "blocker", "");
  auto blocked = ReceiptContext::from_env_for(k.dir / "blocker/j.json");
  ASSERT_FALSE(blocked.has_value());
  EXPECT_TRUE(blocked.error().display().starts_with("receipt write failed: journal folder " + (k.dir / "blocker")))
      << blocked.error().display();
}

TEST(ReceiptContext, NeedsAUsableKey) {
  TempDir dir;
  ScopedEnv env(std::string(kSigningKeyEnv), dir / "missing.json");
  EXPECT_EQ(ReceiptContext::from_env_for(dir / "j.json").error().display(),
            "signing key file not found: " + (dir / "missing.json"));
  EXPECT_FALSE(std::filesystem::exists(dir / "j.receipts.jsonl"));
}

}  // namespace
