// Checks that secret values ("canaries" planted in every secret-bearing
// place of a run) appear in none of the run's output, neither as they are
// nor base64, base64url or hex encoded.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "support/qel_runner.h"

namespace qel::test {

inline std::string base64(std::string_view data, bool urlSafe) {
  const char* alphabet = urlSafe ? "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"
                                 : "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  for (; i + 2 < data.size(); i += 3) {
    const unsigned v = static_cast<unsigned char>(data[i]) << 16 | static_cast<unsigned char>(data[i + 1]) << 8 |
                       static_cast<unsigned char>(data[i + 2]);
    for (int shift : {18, 12, 6, 0}) out += alphabet[(v >> shift) & 63];
  }
  // The unpadded tail: what a reader could find of it inside longer text.
  if (i + 1 == data.size()) {
    const unsigned v = static_cast<unsigned char>(data[i]) << 16;
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
  } else if (i + 2 == data.size()) {
    const unsigned v = static_cast<unsigned char>(data[i]) << 16 | static_cast<unsigned char>(data[i + 1]) << 8;
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
  }
  return out;
}

inline std::string hex(std::string_view data, bool upper) {
  const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  std::string out;
  for (unsigned char c : data) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// The forms in which a canary must not show.
inline std::vector<std::string> canaryForms(const std::string& canary) {
  return {canary, base64(canary, false), base64(canary, true), hex(canary, false), hex(canary, true)};
}

// A named secret value of a run.
struct Canary {
  std::string place;  // where it was planted ("machine token", ...)
  std::string value;
};

// Fails for every canary (of at least 8 bytes: shorter texts occur by chance)
// found in `text` in any of its forms.
inline void expectNoCanary(const std::string& what, const std::string& text, const std::vector<Canary>& canaries) {
  for (const auto& c : canaries) {
    if (c.value.size() < 8) {
      ADD_FAILURE() << c.place << ": a canary of " << c.value.size() << " bytes is too short to look for";
      continue;
    }
    for (const auto& form : canaryForms(c.value)) {
      EXPECT_EQ(text.find(form), std::string::npos) << c.place << " appears in " << what << ":\n" << text;
    }
  }
}

// Standard error and standard output of a run.
inline void expectNoCanary(const std::string& what, const RunResult& r, const std::vector<Canary>& canaries) {
  expectNoCanary(what + " (standard error)", r.err, canaries);
  expectNoCanary(what + " (standard output)", r.out, canaries);
}

}  // namespace qel::test
