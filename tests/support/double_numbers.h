#pragma once

#include <string>
#include <vector>

namespace qel::test {

// JSON numbers as a peer may send them, and how they print after passing
// through a double-precision value: shortest form, underflow to zero, the
// sign of zero kept. An empty printed form means the number is beyond a
// double's range and the document holding it is refused.
struct DoubleNumber {
  std::string number;
  std::string printed;
};

inline const std::vector<DoubleNumber> kDoubleNumbers = {
    {"1e400", ""},
    {"-1e400", ""},
    {"1e-400", "0"},
    {"1E+2", "100"},
    {"-0", "-0"},
    {"0.0000010", "0.000001"},
    {"12345678901234567890123", "1.2345678901234568e+22"},
};

}  // namespace qel::test
