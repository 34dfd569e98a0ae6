// Content type of unknown data, by the WHATWG MIME Sniffing rules for an
// unknown type (scriptable types allowed), with the additions a Go-style
// content detector makes (fonts, RAR 5, WebAssembly). Only the first 512
// bytes are considered.
#pragma once

#include <string>
#include <string_view>

namespace qel::ai {

inline constexpr std::size_t kSniffLength = 512;

// Always returns a type; "application/octet-stream" when nothing matches and
// the data holds binary bytes.
std::string sniffContentType(std::string_view data);

}  // namespace qel::ai
