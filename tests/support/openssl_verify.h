// Ed25519 with OpenSSL for the tests; shared with the sandbox (sandbox/fake).
#pragma once

#include "fake/ed25519_verify.h"

namespace qel::test {

using fake::decodeBase64Url;
using fake::encodeBase64Url;
using fake::opensslPublicKeyEd25519;
using fake::opensslSignEd25519;
using fake::opensslVerifyEd25519;

}  // namespace qel::test
