#include "http/time_scale.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <string>

#include "common/trace.h"

namespace qel::http {

namespace {

std::atomic<int> divisor{1};

}  // namespace

bool testTimeScaleBuilt() {
#if defined(QEL_TEST_SETTINGS)
  return true;
#else
  return false;
#endif
}

int testTimeScale([[maybe_unused]] const Environment& env) {
#if defined(QEL_TEST_SETTINGS)
  const auto text = env.get("QEL_TEST_TIME_SCALE");
  if (!text) return 1;
  int value = 0;
  const char* end = text->data() + text->size();
  auto [stop, ec] = std::from_chars(text->data(), end, value);
  if (ec != std::errc() || stop != end || value < 2 || value > 1000) return 1;
  return value;
#else
  return 1;
#endif
}

std::chrono::milliseconds effectiveLimit(std::chrono::milliseconds limit) {
  return std::max(limit / divisor.load(std::memory_order_relaxed), std::chrono::milliseconds(1));
}

TestTimeScale::TestTimeScale(const Environment& env) : previous_(divisor.load()) {
  const int scale = testTimeScale(env);
  divisor.store(scale);
#if defined(QEL_TEST_SETTINGS)
  if (scale > 1 && trace::on()) {
    trace::write("time limit of every exchange divided by " + std::to_string(scale) +
                 " (QEL_TEST_TIME_SCALE of a test build)");
  }
#endif
}

TestTimeScale::~TestTimeScale() { divisor.store(previous_); }

}  // namespace qel::http
