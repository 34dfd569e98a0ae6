/*
 * Signs, verifies and derives public keys for Ed25519 through OpenSSL's raw-key EVP calls, and
 * encodes and decodes unpadded URL-safe base64. Each crypto function checks lengths first: 32-byte
 * keys and seeds, 64-byte signatures. Failures come back as false or an empty string, never as an
 * exception. Keys and contexts sit in unique_ptr with the OpenSSL free functions, so every early
 * return releases them. Both base64 directions run a bit accumulator: the encoder emits a
 * character per 6 bits and the decoder a byte per 8 bits. The decoder refuses text the encoder
 * could not produce.
 */
#include "fake/ed25519_verify.h"

#include <openssl/evp.h>

#include <memory>

namespace qel::fake {

namespace {

using Key = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

// The key of a 32-byte seed; empty for a seed of another length.
Key privateKey(const std::string& seed) {
  // A null Key is the failure signal that callers test with !key.
  if (seed.size() != 32) return Key(nullptr, &EVP_PKEY_free);
  return Key(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr,
                                          reinterpret_cast<const unsigned char*>(seed.data()), seed.size()),
             &EVP_PKEY_free);
}

}  // namespace

bool opensslVerifyEd25519(const std::string& publicKey, const std::string& message, const std::string& signature) {
  // Wrong sizes are rejected here, before OpenSSL sees them.
  if (publicKey.size() != 32 || signature.size() != 64) return false;
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(publicKey.data()),
                                  publicKey.size()),
      &EVP_PKEY_free);
  if (!key) return false;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  // Ed25519 is one-shot: no digest is given to Init and the whole message goes to
  // EVP_DigestVerify. Only a return of 1 counts as valid, so a bad signature and an internal error
  // both give false.
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1) return false;
  return EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                          reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
}

std::string opensslSignEd25519(const std::string& seed, const std::string& message) {
  auto key = privateKey(seed);
  if (!key) return "";
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1) return "";
  // The buffer is sized to 64 and the reported length is checked afterwards, so exactly 64 bytes
  // must have been written.
  std::string signature(64, '\0');
  std::size_t length = signature.size();
  if (EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(signature.data()), &length,
                     reinterpret_cast<const unsigned char*>(message.data()), message.size()) != 1 ||
      length != 64)
    return "";
  return signature;
}

std::string opensslPublicKeyEd25519(const std::string& seed) {
  auto key = privateKey(seed);
  if (!key) return "";
  // The same pattern applies to the key: a 32-byte buffer, then a check that exactly 32 bytes were
  // filled.
  std::string publicKey(32, '\0');
  std::size_t length = publicKey.size();
  if (EVP_PKEY_get_raw_public_key(key.get(), reinterpret_cast<unsigned char*>(publicKey.data()), &length) != 1 ||
      length != 32)
    return "";
  return publicKey;
}

std::string encodeBase64Url(const std::string& bytes) {
  static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  unsigned acc = 0;
  int bits = 0;
  for (unsigned char c : bytes) {
    // Fewer than 6 bits stay pending after each inner loop, and masking with 63 reads only low
    // bits. Bits shifted off the top of acc therefore never matter.
    acc = (acc << 8) | c;
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      out.push_back(alphabet[(acc >> bits) & 63]);
    }
  }
  // The last partial group is padded on the right with zero bits, and no '=' is added. For one
  // byte 0xFF, the loop emits '_' (63) with 2 bits left; (acc << 4) & 63 = 48 gives 'w', so the
  // result is "_w".
  if (bits > 0) out.push_back(alphabet[(acc << (6 - bits)) & 63]);
  return out;
}

bool decodeBase64Url(const std::string& text, std::string* out) {
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '-') return 62;
    if (c == '_') return 63;
    return -1;
  };
  // A remainder of one character carries only 6 bits, less than a byte, so the encoder never makes
  // such a length.
  if (text.size() % 4 == 1) return false;
  std::string result;
  unsigned acc = 0;
  int bits = 0;
  for (char c : text) {
    const int v = value(c);
    if (v < 0) return false;
    acc = (acc << 6) | static_cast<unsigned>(v);
    bits += 6;
    // A byte is emitted each time 8 bits have gathered. Anything under 8 bits at the end is
    // padding.
    if (bits >= 8) {
      bits -= 8;
      result.push_back(static_cast<char>((acc >> bits) & 0xff));
    }
  }
  // Leftover bits must be zero, so that each text has one decoding.
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return false;
  *out = std::move(result);
  // Empty text decodes to an empty string. *out is written only on success. "_w" decodes to 0xFF
  // with four zero bits left over; "_x" differs only in those bits and is refused above.
  return true;
}

}  // namespace qel::fake
