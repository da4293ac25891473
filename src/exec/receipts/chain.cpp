/*
 * Builds, signs, stores as lines and verifies a chain of receipts. Each receipt's hash is taken
 * over its canonical form, which includes the hash of the receipt before it, so changing one
 * receipt breaks its own hash or the link of the next. The signature covers that hash and is not
 * part of it, so receipts are linked strictly in order but can be signed, and later checked, in
 * parallel. ReceiptChain carries the last hash from one append to the next. Verification
 * recomputes the hashes from the receipts and reports the failure with the lowest index.
 */
#include "exec/receipts/chain.h"

#include <algorithm>
#include <iterator>
#include <mutex>
#include <optional>
#include <span>

#include <fmt/format.h>

#include "exec/receipts/hex.h"
#include "kit/json_fields.h"
#include "kit/json_pull.h"
#include "kit/json_read.h"
#include "kit/json_write.h"
#include "kit/parallel.h"
#include "kit/text.h"
#include "kit/try.h"
#include "kit/uuid.h"

namespace exec::receipts {
namespace {

// Indexed by the enum's numeric value in both directions, so the order must match the enumerators.
// These texts also enter the canonical form: changing one changes the hash of every receipt that
// uses it.
constexpr std::string_view kOpTypes[] = {"execute", "rollback", "scan", "plan", "offload", "purge"};
constexpr std::string_view kStatuses[] = {"Complete", "Failed", "RolledBack", "Pending"};

ReceiptError canonicalization(std::string message) {
  return {ReceiptErrorKind::CanonicalizationFailed, std::move(message)};
}

std::span<const std::uint8_t> bytes_of(const kit::Blake3Digest& digest) { return {digest.data(), digest.size()}; }

// The members of a receipt in the order of its line form. A receipt is an
// object (never the array form) whose members are all texts.
struct ReceiptFields : kit::json::FieldCodec<ReceiptFields> {
  static constexpr std::string_view name(std::type_identity<SignedReceipt>) { return "SignedReceipt"; }
  template <typename F, kit::json::OneOf<SignedReceipt> R>
  static void fields(F& f, R& r) {
    // A member added here enters the canonical form as well as the line, unless canonical_members
    // leaves it out, and being required it makes lines without it unreadable.
    f.required("schema_version", r.schema_version);
    f.required("receipt_id", r.receipt_id);
    f.required("op_type", r.op_type);
    f.required("op_id", r.op_id);
    f.required("plan_id", r.plan_id);
    f.required("timestamp_utc", r.timestamp_utc);
    f.required("inputs_hash", r.inputs_hash);
    f.required("outputs_hash", r.outputs_hash);
    f.required("status", r.status);
    f.required("prev_receipt_hash", r.prev_receipt_hash);
    f.required("receipt_hash", r.receipt_hash);
    f.required("key_id", r.key_id);
    f.required("signature", r.signature);
  }
  template <typename T>
  static constexpr bool objects_only = true;
  static std::span<const std::string_view> names(ReceiptOpType) { return kOpTypes; }
  static std::span<const std::string_view> names(ReceiptStatus) { return kStatuses; }
};

// The canonical form's members, as indexes into the field list: all but
// the hash and the signature, keys in ascending byte order.
const std::vector<std::size_t>& canonical_members() {
  // Built once, on first use. The hash and signature are left out because both are made from this
  // form. Of the 13 members 11 remain, starting with inputs_hash (6), key_id (11), op_id (3) and
  // op_type (2).
  static const std::vector<std::size_t> order = [] {
    const auto& names = kit::json::field_names<ReceiptFields, SignedReceipt>().names;
    std::vector<std::size_t> kept;
    for (std::size_t k = 0; k < names.size(); ++k) {
      if (names[k] != "receipt_hash" && names[k] != "signature") kept.push_back(k);
    }
    std::ranges::sort(kept, [&names](std::size_t a, std::size_t b) { return names[a] < names[b]; });
    return kept;
  }();
  return order;
}

}  // namespace

std::string_view op_type_text(ReceiptOpType type) { return kOpTypes[static_cast<int>(type)]; }
std::string_view status_text(ReceiptStatus status) { return kStatuses[static_cast<int>(status)]; }

// The match is exact and case matters: "execute" is found, "Execute" is not.
std::optional<ReceiptOpType> parse_op_type(std::string_view text) {
  for (size_t i = 0; i < std::size(kOpTypes); ++i) {
    if (kOpTypes[i] == text) return static_cast<ReceiptOpType>(i);
  }
  return std::nullopt;
}

std::optional<ReceiptStatus> parse_status(std::string_view text) {
  for (size_t i = 0; i < std::size(kStatuses); ++i) {
    if (kStatuses[i] == text) return static_cast<ReceiptStatus>(i);
  }
  return std::nullopt;
}

// Gives the same text before and after the receipt is hashed and signed, which lets check_receipt
// recompute the hash from a finished receipt.
std::string SignedReceipt::canonical_form() const {
  const auto& names = kit::json::field_names<ReceiptFields, SignedReceipt>().names;
  kit::json::Writer w(kit::json::Style::Compact);
  w.begin_object();
  for (std::size_t k : canonical_members()) {
    kit::json::visit_field<ReceiptFields>(*this, k, [&](const auto& member) {
      w.key(names[k]);
      kit::json::write_value<ReceiptFields>(w, member);
      return true;
    });
  }
  w.end_object();
  return w.text();
}

std::expected<kit::Blake3Digest, ReceiptError> SignedReceipt::canonical_hash() const {
  // The text writer replaces invalid UTF-8 rather than failing, so the
  // canonical form can always be rendered.
  return kit::blake3(canonical_form());
}

std::expected<std::string, ReceiptError> SignedReceipt::to_jsonl() const {
  kit::json::Writer w(kit::json::Style::Compact);
  kit::json::write_value<ReceiptFields>(w, *this);
  auto text = w.take();
  if (!text) return std::unexpected(canonicalization(fmt::format("jsonl serialize: {}", text.error().message)));
  return std::move(*text);
}

// Checks the form only; hashes, links and signatures are left to the verify functions. Surrounding
// whitespace is dropped before either reading.
std::expected<SignedReceipt, ReceiptError> SignedReceipt::from_jsonl(std::string_view line) {
  line = kit::trim_unicode_whitespace(line);
  SignedReceipt r{};
  // Read without a value tree; a line that does not read so is read again
  // through the tree, whose report is the one given.
  kit::json::PullReader in(line);
  if (kit::json::pull_record<ReceiptFields>(in, r) && in.finish()) return r;
  auto parse_error = [](const kit::json::ReadError& e) {
    return std::unexpected(canonicalization(fmt::format("jsonl parse: {}", e.to_string())));
  };
  auto tree = kit::json::parse(line);
  if (!tree) return parse_error(tree.error());
  if (auto read = kit::json::read_value<ReceiptFields>(*tree, r); !read) return parse_error(read.error());
  return r;
}

std::string VerifyError::display() const {
  switch (kind) {
    case VerifyErrorKind::ChainBreak:
      return fmt::format("chain break at receipt {}: expected prev {}, got {}", index, expected, found);
    case VerifyErrorKind::ReceiptHashMismatch:
      return fmt::format("receipt_hash mismatch at receipt {}: expected {}, got {}", index, expected, found);
    case VerifyErrorKind::InvalidSignature:
      return fmt::format("invalid signature for op {}", op_id);
    case VerifyErrorKind::MissingSignature:
      return fmt::format("missing signature for op {}", op_id);
    case VerifyErrorKind::MalformedSignature:
      return fmt::format("malformed signature for op {}", op_id);
    case VerifyErrorKind::SchemaMismatch:
      return fmt::format("schema mismatch at receipt {}: expected {}, got {}", index, expected, found);
    // For this kind `found` holds the error's text, not a value from the receipt.
    case VerifyErrorKind::Canonicalization:
      return fmt::format("canonicalization failed at receipt {}: {}", index, found);
  }
  return {};
}

// Stands in for the previous hash of the first receipt, which has none before it. Changing the
// text would make the first link of every existing chain fail.
const std::string& genesis_prev_hash() {
  static const std::string genesis = kit::blake3_hex("VD_RECEIPTS_GENESIS_V1");
  return genesis;
}

// The text is stored and hashed as it is; verification does not format the time again.
std::string receipt_time_text(kit::Timestamp time) { return kit::format_rfc3339(time, kit::Fraction::Micros); }

// Links a receipt to the chain and leaves its signature empty, so that a batch can be linked one
// by one and then handed to sign_all. Until it is signed, verification reports it as missing its
// signature.
std::expected<SignedReceipt, ReceiptError> ReceiptChain::append_unsigned_at(const ReceiptOp& op,
                                                                            const ReceiptSigner& signer,
                                                                            kit::Timestamp time) {
  SignedReceipt receipt{std::string(kReceiptSchema),
                        kit::new_uuid_v4(),
                        op.op_type,
                        op.op_id,
                        op.plan_id,
                        receipt_time_text(time),
                        op.inputs_hash,
                        op.outputs_hash,
                        op.status,
                        last_receipt_hash.value_or(genesis_prev_hash()),
                        "",
                        signer.key_id,
                        ""};
  // Must come after every other member is filled in, the previous hash and key id included, since
  // the hash covers them. A failure returns here, before the chain's last hash and count have
  // moved.
  VD_TRY_ASSIGN(auto digest, receipt.canonical_hash());
  receipt.receipt_hash = kit::to_hex(digest);
  last_receipt_hash = receipt.receipt_hash;
  ++count;
  return receipt;
}

// Each step writes only its own receipt's signature, so no lock is needed. The receipts must
// already carry the hash append_unsigned_at gave them.
void ReceiptChain::sign_all(std::span<SignedReceipt> receipts, const ReceiptSigner& signer) {
  kit::parallel_ranges(receipts.size(), 32, [&](std::size_t begin, std::size_t end) {
    for (std::size_t n = begin; n < end; ++n) {
      auto digest = decode_hex(receipts[n].receipt_hash);
      // Signs the decoded digest bytes, not their hex text; check_receipt verifies over the same
      // bytes.
      receipts[n].signature = kit::to_hex(signer.signing_key.sign(std::span<const std::uint8_t>(*digest)));
    }
  });
}

std::expected<SignedReceipt, ReceiptError> ReceiptChain::append_at(const ReceiptOp& op, const ReceiptSigner& signer,
                                                                   kit::Timestamp time) {
  auto receipt = append_unsigned_at(op, signer, time);
  if (receipt) sign_all(std::span<SignedReceipt>(&*receipt, 1), signer);
  return receipt;
}

namespace {

// The checks of one receipt, in the order verify_all makes them; `prev` is
// the receipt_hash of the receipt before it (the genesis value for the
// first).
std::optional<VerifyError> check_receipt(const SignedReceipt& r, std::uint64_t n, const std::string& prev,
                                         const ReceiptVerifier& verifier, bool check_signature) {
  if (r.schema_version != kReceiptSchema) {
    return VerifyError{VerifyErrorKind::SchemaMismatch, n, r.op_id, std::string(kReceiptSchema), r.schema_version};
  }
  // Blank counts as missing; text that is present but is not hex, or has the wrong length, is
  // reported as malformed further down. Both are checked even when check_signature is false.
  if (kit::trim_unicode_whitespace(r.signature).empty()) {
    return VerifyError{VerifyErrorKind::MissingSignature, n, r.op_id, "", ""};
  }
  if (r.prev_receipt_hash != prev) return VerifyError{VerifyErrorKind::ChainBreak, n, r.op_id, prev, r.prev_receipt_hash};
  auto digest = r.canonical_hash();
  if (!digest) return VerifyError{VerifyErrorKind::Canonicalization, n, r.op_id, "", digest.error().display()};
  std::string digest_hex = kit::to_hex(*digest);
  if (digest_hex != r.receipt_hash) {
    // Here "expected" is the hash stored in the receipt and "found" the one recomputed from its
    // members.
    return VerifyError{VerifyErrorKind::ReceiptHashMismatch, n, r.op_id, r.receipt_hash, digest_hex};
  }
  auto sig_bytes = decode_hex(r.signature);
  // The length test also guards the copy below into the fixed-size signature: 64 bytes are 128 hex
  // digits.
  if (!sig_bytes || sig_bytes->size() != 64) return VerifyError{VerifyErrorKind::MalformedSignature, n, r.op_id, "", ""};
  crypto::Signature sig{};
  std::copy(sig_bytes->begin(), sig_bytes->end(), sig.begin());
  // The recomputed digest is verified, which by now is known to equal the stored hash.
  if (check_signature && !crypto::verify(verifier.verifying_key, bytes_of(*digest), sig)) {
    return VerifyError{VerifyErrorKind::InvalidSignature, n, r.op_id, "", ""};
  }
  return std::nullopt;
}

}  // namespace

namespace {

// Checks the receipts side by side, the signatures from receipt
// `signed_from` on.
std::expected<void, VerifyError> verify_chain(std::span<const SignedReceipt> receipts, const ReceiptVerifier& verifier,
                                              std::size_t signed_from, const std::string& first_prev,
                                              std::uint64_t first_index) {
  // Every receipt is checked against the stored hash of the one before it,
  // so the checks are independent and run side by side; the failure with
  // the lowest index is the one a check in order would have met first
  // (every receipt before it passed, so its expected previous hash is the
  // stored one).
  std::mutex lock;
  std::optional<VerifyError> first;
  // Without signatures to verify there is less work per receipt, so the ranges handed out are
  // larger.
  const std::size_t grain = signed_from < receipts.size() ? 2048 : 16384;
  kit::parallel_ranges(receipts.size(), grain, [&](std::size_t begin, std::size_t end) {
    for (std::size_t n = begin; n < end; ++n) {
      const std::string& prev = n == 0 ? first_prev : receipts[n - 1].receipt_hash;
      // `n` is the place in this span, and errors carry first_index + n. With first_index 100 and
      // signed_from 3, receipts 100 to 102 skip the signature check and a fault in the next one is
      // reported at 103.
      if (auto failed = check_receipt(receipts[n], first_index + n, prev, verifier, n >= signed_from)) {
        std::lock_guard held(lock);
        // Ranges can fail in any order: if receipt 7 fails first and receipt 3 later, 3 replaces
        // it.
        if (!first || failed->index < first->index) first = std::move(*failed);
        // Later receipts of this range could only fail at a higher index, so the range stops; the
        // others go on, as one may still hold a lower failure.
        return;
      }
    }
  });
  if (first) return std::unexpected(std::move(*first));
  return {};
}

}  // namespace

std::expected<void, VerifyError> ReceiptChain::verify_all(std::span<const SignedReceipt> receipts,
                                                          const ReceiptVerifier& verifier) {
  return verify_chain(receipts, verifier, 0, genesis_prev_hash(), 0);
}

// Checks a stretch that starts partway through a chain: `prev` is the hash of the receipt just
// before it, and `first_index` that stretch's place in the whole. The first `verified` receipts
// skip only the signature check; their hashes and links are checked again.
std::expected<void, VerifyError> ReceiptChain::verify_continued(std::span<const SignedReceipt> receipts,
                                                                const ReceiptVerifier& verifier,
                                                                const std::string& prev, std::uint64_t first_index,
                                                                std::size_t verified) {
  return verify_chain(receipts, verifier, verified, prev, first_index);
}

// The same shortcut for a chain read from its beginning: `verified` of 3 among 5 receipts checks
// the signatures of the last two alone.
std::expected<void, VerifyError> ReceiptChain::verify_all_after(std::span<const SignedReceipt> receipts,
                                                                const ReceiptVerifier& verifier, std::size_t verified) {
  return verify_chain(receipts, verifier, verified, genesis_prev_hash(), 0);
}

}  // namespace exec::receipts
