/*
 * Checks Ed25519 signing and verification, SHA-256 and hex decoding against fixed expected values.
 * Hex literals go through decode_hex to become seeds, keys and messages, and results come back
 * through kit::to_hex to be compared as text. A fault in either conversion therefore also shows up
 * in the signature tests, so look at the Hex test first when several fail together.
 */
#include "exec/receipts/crypto.h"

#include <gtest/gtest.h>

#include "exec/receipts/hex.h"
#include "kit/blake3.h"

namespace {

using namespace exec::receipts;

std::vector<std::uint8_t> bytes_of(std::string_view hex) { return decode_hex(hex).value(); }

// The hex must decode to at most N bytes, because the copy runs over every decoded byte. Fewer
// bytes leave the tail zero; N = 32 takes 64 digits.
template <size_t N>
std::array<std::uint8_t, N> array_of(std::string_view hex) {
  auto v = bytes_of(hex);
  std::array<std::uint8_t, N> out{};
  std::copy(v.begin(), v.end(), out.begin());
  return out;
}

struct Rfc8032Vector {
  const char* seed;
  const char* public_key;
  const char* message;
  const char* signature;
};

// RFC 8032 section 7.1, tests 1 to 3.
const Rfc8032Vector kVectors[] = {
    {"9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
     "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
     "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b"},
    {"4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
     "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
     "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb00d291612bb0c00"},
    {"c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",
     "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
     "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760984dc6594a7c15e9716ed28dc027beceea1ec40a"},
};

TEST(Ed25519, Rfc8032Vectors) {
  for (const auto& v : kVectors) {
    SCOPED_TRACE(v.seed);
    auto key = crypto::SigningKey::from_seed(array_of<32>(v.seed));
    auto message = bytes_of(v.message);
    EXPECT_EQ(kit::to_hex(key.public_key()), v.public_key);
    EXPECT_EQ(key.seed_hex(), v.seed);
    auto sig = key.sign(message);
    EXPECT_EQ(kit::to_hex(sig), v.signature);
    EXPECT_TRUE(crypto::verify(key.public_key(), message, sig));

    // Altered in a copy, since the untouched signature is needed again below. XOR with 1 changes
    // the byte whatever its value.
    auto flipped = sig;
    flipped[10] ^= 0x01;
    EXPECT_FALSE(crypto::verify(key.public_key(), message, flipped));
    // Even the empty message changes here, becoming the single byte 00, so the signature must stop
    // matching for each vector.
    message.push_back(0);
    EXPECT_FALSE(crypto::verify(key.public_key(), message, sig));
  }
}

TEST(Ed25519, PublicKeyValidity) {
  EXPECT_TRUE(crypto::is_valid_public_key(array_of<32>(kVectors[0].public_key)));
  // The neutral element (small order) and an encoding of y above the field prime.
  EXPECT_FALSE(crypto::is_valid_public_key(
      array_of<32>("0100000000000000000000000000000000000000000000000000000000000000")));
  // Read little-endian, these bytes are 2^255 - 19, the prime itself, which would be a second
  // encoding of y = 0.
  EXPECT_FALSE(crypto::is_valid_public_key(
      array_of<32>("edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f")));
}

TEST(Ed25519, MovedFromKeyIsWiped) {
  auto key = crypto::SigningKey::from_seed(array_of<32>(kVectors[0].seed));
  auto moved = std::move(key);
  // Reading the moved-from key is deliberate: its 32 seed bytes must all be zero, hence 64 '0'
  // digits.
  EXPECT_EQ(key.seed_hex(), std::string(64, '0'));  // NOLINT(bugprone-use-after-move)
  EXPECT_EQ(moved.seed_hex(), kVectors[0].seed);
}

TEST(Sha256, KnownDigest) {
  std::string_view abc = "abc";
  // The length comes from the string_view, so no terminating zero is hashed.
  auto digest = crypto::sha256({reinterpret_cast<const std::uint8_t*>(abc.data()), abc.size()});
  EXPECT_EQ(kit::to_hex(digest), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(Hex, DecodeErrors) {
  EXPECT_EQ(decode_hex("00Ff").value(), (std::vector<std::uint8_t>{0x00, 0xff}));
  // All three digits are valid, so only the length can be refused.
  EXPECT_EQ(decode_hex("abc").error(), "Odd number of digits");
  EXPECT_EQ(decode_hex("0g").error(), "Invalid character 'g' at position 1");
  EXPECT_EQ(decode_hex("0x10").error(), "Invalid character 'x' at position 1");
  // Positions count from zero, and the even length leaves the space as the only error.
  EXPECT_EQ(decode_hex(" 1").error(), "Invalid character ' ' at position 0");
}

}  // namespace
