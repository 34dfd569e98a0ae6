// A second, independent Ed25519 implementation (OpenSSL's libcrypto), so that
// the fake service really checks the signatures qel makes with libsodium.
#pragma once

#include <string>

namespace qel::test {

bool opensslVerifyEd25519(const std::string& publicKey, const std::string& message, const std::string& signature);
// URL-safe base64 without padding, decoded independently of the program's code.
bool decodeBase64Url(const std::string& text, std::string* out);

}  // namespace qel::test
