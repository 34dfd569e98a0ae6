// A second, independent Ed25519 implementation (OpenSSL's libcrypto), so that
// the fake service and the sandbox really check the signatures qel makes with
// libsodium, and tests can sign what qel must verify.
#pragma once

#include <string>

namespace qel::fake {

bool opensslVerifyEd25519(const std::string& publicKey, const std::string& message, const std::string& signature);
// Ed25519 signature by OpenSSL with a 32-byte seed; empty on failure.
std::string opensslSignEd25519(const std::string& seed, const std::string& message);
// The 32-byte public key of a 32-byte seed, by OpenSSL; empty on failure.
std::string opensslPublicKeyEd25519(const std::string& seed);
// URL-safe base64 without padding, encoded independently of the program's code.
std::string encodeBase64Url(const std::string& bytes);
// URL-safe base64 without padding, decoded independently of the program's code.
bool decodeBase64Url(const std::string& text, std::string* out);

}  // namespace qel::fake
