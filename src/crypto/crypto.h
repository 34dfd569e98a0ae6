// Cryptography and encodings over libsodium.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"

namespace qel::crypto {

// Starts the library and answers whether it is ready. Every other call
// starts it itself on first use, so calling this first is optional; safe to
// call again.
bool init();

// Fills `n` bytes from the system's secure random source.
Result<std::string> randomBytes(std::size_t n);
// A random non-negative decimal number (for temporary file names).
std::string randomDecimal();

std::string sha256(std::string_view data);      // 32 raw bytes
std::string sha256Hex(std::string_view data);   // 64 lowercase hex digits
std::string hex(std::string_view bytes);         // lowercase hex

// SHA-256 over data that arrives in pieces, such as a streamed download.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void update(std::string_view data);
  std::string hexDigest();  // 64 lowercase hex digits; ends the computation

 private:
  struct State;
  std::unique_ptr<State> state_;
};

struct KeyPair {
  std::string seed;        // 32 bytes
  std::string publicKey;   // 32 bytes
  std::string privateKey;  // 64 bytes: seed followed by the public key
};

// A new key pair from a fresh random seed.
Result<KeyPair> generateKeyPair();
// The key pair of a 32-byte seed; nullopt for a wrong length.
std::optional<KeyPair> keyPairFromSeed(std::string_view seed);
// Ed25519 (RFC 8032) signature of `message` with a 64-byte private key.
std::optional<std::string> sign(std::string_view privateKey, std::string_view message);
bool verify(std::string_view publicKey, std::string_view message, std::string_view signature);

// URL-safe base64 without padding, and its strict decoding.
std::string base64url(std::string_view bytes);
std::optional<std::string> base64urlDecode(std::string_view text);

}  // namespace qel::crypto
