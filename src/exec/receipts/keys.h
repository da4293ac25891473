// The Ed25519 signing key file: where it lives, its JSON form, creating it
// once (never overwriting), loading it into a signer, and building a
// verifier from a public key. The private key never leaves the key file and
// the signer: nothing here prints or logs it, and every in-memory copy is
// wiped when it is destroyed. Single-threaded use per object.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "exec/receipts/crypto.h"
#include "exec/receipts/receipt_error.h"
#include "kit/own_files.h"

namespace exec::receipts {

inline constexpr std::string_view kSigningKeyEnv = kit::kSigningKeyVariable;
inline constexpr std::string_view kKeyAlgorithm = "Ed25519";

struct KeyConfig {
  std::string path;

  // VD_SIGNING_KEY_FILE when set (empty is an error), otherwise
  // $HOME/.config/vantrel-dorrik/signing_key.json. A path the system cannot
  // resolve (kit::resolved_place, its last name kept: a link loop, ".."
  // after a missing name or a file) is refused (KeyPathUnresolved:
  // "signing key file {path} cannot be resolved: {part} ... (named by
  // VD_SIGNING_KEY_FILE)").
  static std::expected<KeyConfig, ReceiptError> resolve();
};

// The key file record, in the order its keys are written.
struct KeyFile {
  crypto::SecretText private_key;  // 64 hex digits: the RFC 8032 seed
  std::string public_key;   // 64 hex digits
  std::string key_id;       // 16 hex digits
  std::string created_at;
  std::string algorithm;  // "Ed25519"

  static KeyFile from_keypair(const crypto::SigningKey& key, std::string created_at);
  // Parses (all five keys required once each, others ignored), then validates.
  static std::expected<KeyFile, ReceiptError> from_json_bytes(std::string_view bytes);
  std::expected<void, ReceiptError> validate() const;
  std::expected<crypto::SigningKey, ReceiptError> signing_key() const;
  // Pretty JSON, two-space indentation, no final newline. The caller wipes it.
  std::string to_json() const;
};

struct ReceiptSigner {
  std::string key_id;
  crypto::SigningKey signing_key;

  // Reads and validates the key file. Refuses a file that group or others
  // can access.
  static std::expected<ReceiptSigner, ReceiptError> load(const KeyConfig& config);
};

struct ReceiptVerifier {
  crypto::PublicKey verifying_key;
  std::string key_id;

  static std::expected<ReceiptVerifier, ReceiptError> from_public_hex(std::string_view hex);
};

// 32 bytes from hex text; `field` names the value in error messages.
std::expected<std::array<std::uint8_t, 32>, ReceiptError> decode_hex_key(std::string_view hex,
                                                                         std::string_view field);

// What an operator does when a journal's seal or receipt log was signed by
// another key than this user's: "use the key that signed it: set
// VD_SIGNING_KEY_FILE to that key's file, or run as the user it belongs to".
std::string other_key_remedy();

// First 16 hex digits of the SHA-256 digest of the bytes.
std::string derive_key_id(std::span<const std::uint8_t> bytes);

// Makes a fresh key pair and writes it with write_key_file_0600.
std::expected<KeyFile, ReceiptError> generate_key_file(const std::string& path, std::string created_at);

// Creates the key file with mode 0600, refusing an existing one. Its folder
// is opened as every folder the program writes into
// (policy::open_written_folder for a destination: the links on its path
// followed once, the place they lead to judged as opened and made there
// when missing), so a key folder that leads into a protected folder or a
// Git working tree is refused ("key folder {folder}: {refusal}") and
// nothing is written. The file is written in the folder opened under a
// temporary name created with mode 0600 and moved into place by a rename
// that cannot replace (or a hard link), so it never exists with looser
// rights and a file that appears meanwhile is kept.
std::expected<void, ReceiptError> write_key_file_0600(const std::string& path, const KeyFile& key_file);

}  // namespace exec::receipts
