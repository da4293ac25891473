/*
 * Hashes, signs and verifies through libsodium and clears the memory that held secrets. Key
 * material flows one way: random_bytes fills a seed, from_seed expands it into a SigningKey, and
 * public_key, seed_hex and sign read from the array stored there. Those members do not call init,
 * because a key can only come out of from_seed, which has. wipe is the shared clean-up behind both
 * SecretText and SigningKey.
 */
#include "exec/receipts/crypto.h"

#include <sodium.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "kit/blake3.h"

namespace exec::receipts::crypto {

void init() {
  static std::once_flag once;
  std::call_once(once, [] {
    // sodium_init returns 1 when the library was already set up, so only a negative result is
    // fatal.
    if (sodium_init() < 0) {
      std::fputs("libsodium could not be initialised\n", stderr);
      std::abort();
    }
  });
}

Sha256Digest sha256(std::span<const std::uint8_t> bytes) {
  init();
  Sha256Digest out{};
  crypto_hash_sha256(out.data(), bytes.data(), bytes.size());
  return out;
}

std::expected<Sha256Digest, kit::Blake3FileError> sha256_file(const std::string& path) {
  init();
  crypto_hash_sha256_state state;
  crypto_hash_sha256_init(&state);
  auto read = kit::read_file_pieces(path, [&state](std::span<const std::uint8_t> piece) {
    crypto_hash_sha256_update(&state, piece.data(), piece.size());
  });
  // A failed read returns before the final step, so a digest of part of the file never reaches the
  // caller.
  if (!read) return std::unexpected(read.error());
  Sha256Digest out{};
  crypto_hash_sha256_final(&state, out.data());
  return out;
}

std::expected<Sha256Digest, kit::Blake3FileError> sha256_fd(int fd, const std::string& path) {
  init();
  crypto_hash_sha256_state state;
  crypto_hash_sha256_init(&state);
  auto read = kit::read_fd_pieces(fd, path, [&state](std::span<const std::uint8_t> piece) {
    crypto_hash_sha256_update(&state, piece.data(), piece.size());
  });
  if (!read) return std::unexpected(read.error());
  Sha256Digest out{};
  crypto_hash_sha256_final(&state, out.data());
  return out;
}

void random_bytes(std::span<std::uint8_t> out) {
  init();
  randombytes_buf(out.data(), out.size());
}

void wipe(void* data, std::size_t size) {
  // An empty buffer may have a null data pointer.
  if (size != 0) sodium_memzero(data, size);
}

void wipe(std::string& text) { wipe(text.data(), text.size()); }

SecretText& SecretText::operator=(const SecretText& other) {
  if (this != &other) {
    // Wiped first, since the assignment may free or reuse the old buffer; the self-check keeps a
    // text from erasing itself.
    wipe(value);
    value = other.value;
  }
  return *this;
}

SecretText& SecretText::operator=(SecretText&& other) noexcept {
  if (this != &other) {
    wipe(value);
    value = std::move(other.value);
  }
  return *this;
}

SecretText::~SecretText() { wipe(value); }

SigningKey SigningKey::from_seed(const Seed& seed) {
  init();
  SigningKey key;
  std::array<std::uint8_t, 32> pk{};
  // The 64 bytes written to secret_ end with the public key, so the separate copy in pk is not
  // kept.
  crypto_sign_seed_keypair(pk.data(), key.secret_.data(), seed.data());
  return key;
}

SigningKey SigningKey::generate() {
  Seed seed{};
  random_bytes(seed);
  SigningKey key = from_seed(seed);
  wipe(seed.data(), seed.size());
  return key;
}

SigningKey::SigningKey(SigningKey&& other) noexcept : secret_(other.secret_) {
  // Moving an array copies it, so the source must be cleared by hand.
  wipe(other.secret_.data(), other.secret_.size());
}

SigningKey& SigningKey::operator=(SigningKey&& other) noexcept {
  if (this != &other) {
    secret_ = other.secret_;
    wipe(other.secret_.data(), other.secret_.size());
  }
  return *this;
}

SigningKey::~SigningKey() { wipe(secret_.data(), secret_.size()); }

PublicKey SigningKey::public_key() const {
  PublicKey pk{};
  crypto_sign_ed25519_sk_to_pk(pk.data(), secret_.data());
  return pk;
}

std::string SigningKey::seed_hex() const {
  return kit::to_hex(std::span<const std::uint8_t>(secret_.data(), 32));
}

Signature SigningKey::sign(std::span<const std::uint8_t> message) const {
  Signature sig{};
  crypto_sign_detached(sig.data(), nullptr, message.data(), message.size(), secret_.data());
  return sig;
}

bool is_valid_public_key(const PublicKey& key) {
  init();
  return crypto_core_ed25519_is_valid_point(key.data()) == 1;
}

bool verify(const PublicKey& key, std::span<const std::uint8_t> message, const Signature& signature) {
  init();
  // libsodium returns 0 for a signature that matches and -1 otherwise.
  return crypto_sign_verify_detached(signature.data(), message.data(), message.size(), key.data()) == 0;
}

}  // namespace exec::receipts::crypto
