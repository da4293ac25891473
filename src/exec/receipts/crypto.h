// Ed25519 signatures (RFC 8032), SHA-256 and random bytes over libsodium.
// All functions are thread-safe once init() has run (each entry point calls
// it). Verification refuses non-canonical encodings and small-order points.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <utility>

#include "kit/blake3.h"

namespace exec::receipts::crypto {

using Sha256Digest = std::array<std::uint8_t, 32>;
using PublicKey = std::array<std::uint8_t, 32>;
using Seed = std::array<std::uint8_t, 32>;
using Signature = std::array<std::uint8_t, 64>;

// Initialises libsodium once per process; aborts if it cannot.
void init();

Sha256Digest sha256(std::span<const std::uint8_t> bytes);

// SHA-256 of a whole regular file, read through kit's file reader (a final
// link or anything but a regular file is refused as there).
std::expected<Sha256Digest, kit::Blake3FileError> sha256_file(const std::string& path);
// The same for what is left to read of an open file; `path` names it in
// the error.
std::expected<Sha256Digest, kit::Blake3FileError> sha256_fd(int fd, const std::string& path);

// Fills the buffer from the operating system's random source.
void random_bytes(std::span<std::uint8_t> out);

// Overwrites memory in a way the compiler does not optimise away.
void wipe(void* data, std::size_t size);
void wipe(std::string& text);

// A text that holds a secret (such as a private key in hex); its buffer is
// wiped when it is destroyed or overwritten.
struct SecretText {
  std::string value;

  SecretText() = default;
  SecretText(std::string text) : value(std::move(text)) {}
  SecretText(const SecretText&) = default;
  SecretText(SecretText&&) noexcept = default;
  SecretText& operator=(const SecretText& other);
  SecretText& operator=(SecretText&& other) noexcept;
  ~SecretText();
};

// An Ed25519 secret key. It holds the 32-byte seed and the derived public
// key, is move-only and wipes itself when destroyed or moved from.
class SigningKey {
 public:
  static SigningKey from_seed(const Seed& seed);
  static SigningKey generate();

  SigningKey(SigningKey&& other) noexcept;
  SigningKey& operator=(SigningKey&& other) noexcept;
  SigningKey(const SigningKey&) = delete;
  SigningKey& operator=(const SigningKey&) = delete;
  ~SigningKey();

  PublicKey public_key() const;
  // The seed as 64 lower-case hex digits; the caller wipes the text.
  std::string seed_hex() const;
  Signature sign(std::span<const std::uint8_t> message) const;

 private:
  SigningKey() = default;
  std::array<std::uint8_t, 64> secret_{};  // seed followed by public key
};

// Whether the bytes encode a canonical Ed25519 point of prime order.
bool is_valid_public_key(const PublicKey& key);

bool verify(const PublicKey& key, std::span<const std::uint8_t> message, const Signature& signature);

}  // namespace exec::receipts::crypto
