// Metadata printing: responses of the secrets commands shown without any
// member that could hold a secret, at every depth.
#pragma once

#include "common/error.h"
#include "common/io.h"
#include "json/json.h"

namespace qel::service {

// A copy without the members value, token, privateKey, contact, contactLink,
// signature, ticket, installation and installationLink, at every depth.
json::Value metadata(const json::Value& v);

// Two-space indented, keys sorted by bytes, one final newline.
// Error: "Invalid Qel metadata", or the writer's error.
Status printMetadata(io::Writer& out, const json::Value& v);

}  // namespace qel::service
