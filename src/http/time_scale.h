// Whole-exchange time limits as the transport applies them, and the one
// setting that exists for test builds only.
//
// A build configured with the CMake option QEL_TEST_SETTINGS (off by
// default; scripts/test turns it on, the release and package builds never do)
// reads the variable QEL_TEST_TIME_SCALE once per command: an integer from 2
// to 1000 that divides the time limit of every exchange (service calls, the
// report cycle's calls, the OpenClaw hook and its probes), so that a soak run
// sees a stalled service or a hanging hook cut by qel's own limits within
// seconds instead of the production 20, 30 or 35. It can only shorten a
// limit: any other value leaves every limit as it is. A build without the
// option neither reads the variable nor contains its name.
#pragma once

#include <chrono>

#include "common/environment.h"

namespace qel::http {

// Whether this build reads QEL_TEST_TIME_SCALE.
bool testTimeScaleBuilt();

// The divisor that `env` asks for: 1 unless this build reads the variable and
// it holds a decimal integer from 2 to 1000.
int testTimeScale(const Environment& env);

// The limit an exchange runs under: `limit` divided by the divisor in force,
// at least one millisecond.
std::chrono::milliseconds effectiveLimit(std::chrono::milliseconds limit);

// Puts the divisor that `env` asks for in force while it lives (the entry
// holds one for each command) and restores the previous one when it goes.
class TestTimeScale {
 public:
  explicit TestTimeScale(const Environment& env);
  ~TestTimeScale();
  TestTimeScale(const TestTimeScale&) = delete;
  TestTimeScale& operator=(const TestTimeScale&) = delete;

 private:
  int previous_;
};

}  // namespace qel::http
