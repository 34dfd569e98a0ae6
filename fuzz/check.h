// Shared pieces of the fuzz targets: a property check that makes libFuzzer
// keep the input, and a private scratch file for decoders that read files.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <source_location>
#include <string>
#include <string_view>
#include <vector>

namespace qel::fuzz {

// A broken property is a finding just like a crash: print it and abort, so
// that libFuzzer saves the input that broke it.
inline void require(bool ok, const char* what, std::source_location where = std::source_location::current()) {
  if (ok) return;
  std::fprintf(stderr, "fuzz property broken at %s:%u: %s\n", where.file_name(), static_cast<unsigned>(where.line()),
               what);
  std::abort();
}

inline std::string_view bytes(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// Splits the input at NUL bytes into at most `parts` pieces (the last keeps
// any further NUL bytes); missing pieces are empty.
std::vector<std::string_view> split(std::string_view input, std::size_t parts);

// A file in a private scratch directory of this process (0700, removed at
// exit), replaced with `content` (mode 0600) at every call; returns its path.
const std::string& scratchFile(std::string_view content);
// Another path in the same directory, for decoders that take their path from
// the environment.
std::string scratchPath(std::string_view name);
// Writes content to the path (mode 0600), replacing it.
void writeScratch(const std::string& path, std::string_view content);

}  // namespace qel::fuzz
