/*
 * Makes a random version-4 UUID from 16 secure random bytes, written as lowercase 8-4-4-4-12 hex.
 */
#include "crypto/uuid.h"

#include "crypto/crypto.h"

namespace qel::crypto {

Result<std::string> uuid() {
  auto bytes = randomBytes(16);
  if (!bytes) return fail("Cannot create request identifier");
  std::string b = std::move(*bytes);
  // The high nibble of byte 6 becomes 4 (the version), and the top bits of byte 8 become 10 (the
  // variant).
  b[6] = static_cast<char>((static_cast<unsigned char>(b[6]) & 0x0F) | 0x40);
  b[8] = static_cast<char>((static_cast<unsigned char>(b[8]) & 0x3F) | 0x80);
  std::string h = hex(b);
  return h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) + "-" + h.substr(20);
}

}  // namespace qel::crypto
