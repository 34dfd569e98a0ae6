// Content-Type checks: a header value parsed as a media type with optional
// parameters (RFC 2045 tokens and quoted strings).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace qel::mail {

// The media type in lower case ("type/subtype"), or nullopt when the value is
// empty or not a well-formed media type with well-formed, distinct parameters.
std::optional<std::string> parseMediaType(std::string_view value);

// True when the value parses and its media type equals `expected` (lower case).
bool mediaTypeIs(std::string_view value, std::string_view expected);

}  // namespace qel::mail
