/*
 * Wraps libsodium for random bytes, SHA-256, Ed25519 keys and signatures, and unpadded URL-safe
 * base64. ready starts the library once and caches the outcome. Calls that can report failure
 * return nullopt or an error when that outcome is false, randomDecimal aborts, and sha256, Sha256
 * and base64url call ready and go on regardless of its result. Secret stack buffers and seeds are
 * wiped with sodium_memzero once they are copied or used.
 */
#include "crypto/crypto.h"

#include <sodium.h>

#include <cstdlib>

namespace qel::crypto {

namespace {

bool ready() {
  // sodium_init returns 0 when it starts the library and 1 when it has already started, and both
  // count as success; only -1 is failure. The static is set once, so later calls cost only a load.
  static const bool ok = sodium_init() >= 0;
  return ok;
}

const unsigned char* bytes(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

}  // namespace

bool init() { return ready(); }

Result<std::string> randomBytes(std::size_t n) {
  if (!ready()) return fail("Secure random source unavailable");
  std::string out(n, '\0');
  // n == 0 gives an empty string without touching the random source.
  if (n > 0) randombytes_buf(out.data(), n);
  return out;
}

std::string randomDecimal() {
  // Without libsodium there is no secure source; abort rather than hand out
  // predictable names for private temporary files.
  if (!ready()) std::abort();
  std::uint64_t v = 0;
  randombytes_buf(&v, sizeof v);
  return std::to_string(v);
}

std::string sha256(std::string_view data) {
  ready();
  std::string out(crypto_hash_sha256_BYTES, '\0');
  crypto_hash_sha256(reinterpret_cast<unsigned char*>(out.data()), bytes(data), data.size());
  return out;
}

std::string hex(std::string_view b) {
  // A byte 0xAB becomes "ab": the high nibble indexes the first digit and the low nibble the
  // second.
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(b.size() * 2);
  for (unsigned char c : b) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

std::string sha256Hex(std::string_view data) { return hex(sha256(data)); }

// Defined here so that the header need not include sodium.h; state_ owns it.
struct Sha256::State {
  crypto_hash_sha256_state hash;
};

Sha256::Sha256() : state_(std::make_unique<State>()) {
  ready();
  crypto_hash_sha256_init(&state_->hash);
}

Sha256::~Sha256() = default;

void Sha256::update(std::string_view data) { crypto_hash_sha256_update(&state_->hash, bytes(data), data.size()); }

std::string Sha256::hexDigest() {
  std::string out(crypto_hash_sha256_BYTES, '\0');
  crypto_hash_sha256_final(&state_->hash, reinterpret_cast<unsigned char*>(out.data()));
  return hex(out);
}

std::optional<KeyPair> keyPairFromSeed(std::string_view seed) {
  if (seed.size() != crypto_sign_SEEDBYTES || !ready()) return std::nullopt;
  unsigned char pk[crypto_sign_PUBLICKEYBYTES];
  unsigned char sk[crypto_sign_SECRETKEYBYTES];
  if (crypto_sign_seed_keypair(pk, sk, bytes(seed)) != 0) return std::nullopt;
  KeyPair kp;
  kp.seed = std::string(seed);
  kp.publicKey.assign(reinterpret_cast<char*>(pk), sizeof pk);
  kp.privateKey.assign(reinterpret_cast<char*>(sk), sizeof sk);
  // The secret key now lives in kp, so the stack copy is wiped; the public key is not secret and
  // is left as it is.
  sodium_memzero(sk, sizeof sk);
  return kp;
}

Result<KeyPair> generateKeyPair() {
  auto seed = randomBytes(crypto_sign_SEEDBYTES);
  if (!seed) return std::unexpected(seed.error());
  auto kp = keyPairFromSeed(*seed);
  // The seed is wiped once used, but kp keeps its own copy in kp.seed.
  sodium_memzero(seed->data(), seed->size());
  if (!kp) return fail("Cannot create signing key");
  return std::move(*kp);
}

std::optional<std::string> sign(std::string_view privateKey, std::string_view message) {
  if (privateKey.size() != crypto_sign_SECRETKEYBYTES || !ready()) return std::nullopt;
  std::string sig(crypto_sign_BYTES, '\0');
  if (crypto_sign_detached(reinterpret_cast<unsigned char*>(sig.data()), nullptr, bytes(message), message.size(),
                           bytes(privateKey)) != 0)
    return std::nullopt;
  return sig;
}

bool verify(std::string_view publicKey, std::string_view message, std::string_view signature) {
  if (publicKey.size() != crypto_sign_PUBLICKEYBYTES || signature.size() != crypto_sign_BYTES || !ready())
    return false;
  return crypto_sign_verify_detached(bytes(signature), bytes(message), message.size(), bytes(publicKey)) == 0;
}

std::string base64url(std::string_view b) {
  ready();
  const int variant = sodium_base64_VARIANT_URLSAFE_NO_PADDING;
  std::string out(sodium_base64_encoded_len(b.size(), variant), '\0');
  sodium_bin2base64(out.data(), out.size(), bytes(b), b.size(), variant);
  // sodium_base64_encoded_len counts a terminating NUL: 32 bytes need 43 characters plus 1, and
  // the NUL is dropped here.
  out.resize(out.size() - 1);  // the terminating NUL
  return out;
}

std::optional<std::string> base64urlDecode(std::string_view text) {
  if (!ready()) return std::nullopt;
  // Room for the decoded bytes: 43 characters give 43 / 4 * 3 + 3 = 33 bytes, enough for the 32
  // bytes they encode, and len then gives the true size.
  std::string out(text.size() / 4 * 3 + 3, '\0');
  std::size_t len = 0;
  const char* end = nullptr;
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(), nullptr,
                        &len, &end, sodium_base64_VARIANT_URLSAFE_NO_PADDING) != 0)
    return std::nullopt;
  // sodium stops at the first character it cannot take; the whole text must be used.
  if (end != text.data() + text.size()) return std::nullopt;
  out.resize(len);
  return out;
}

}  // namespace qel::crypto
