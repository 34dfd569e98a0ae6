#include "common/clock.h"

#include <thread>

namespace qel {

namespace {

class SystemClock final : public Clock {
 public:
  std::chrono::system_clock::time_point now() override { return std::chrono::system_clock::now(); }
  void sleep(std::chrono::milliseconds duration) override { std::this_thread::sleep_for(duration); }
};

}  // namespace

long long Clock::nowMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(now().time_since_epoch()).count();
}

Clock& systemClock() {
  static SystemClock clock;
  return clock;
}

}  // namespace qel
