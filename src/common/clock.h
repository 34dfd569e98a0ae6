// The wall clock and the waits of a command. Commands read the time and pause
// only through a Clock: the entry point passes the system clock, which really
// sleeps; a test passes one that moves its own time forward by each wait, so
// that a poll loop or a lease check runs without waiting in real time.
#pragma once

#include <chrono>

namespace qel {

class Clock {
 public:
  virtual ~Clock() = default;
  virtual std::chrono::system_clock::time_point now() = 0;
  virtual void sleep(std::chrono::milliseconds duration) = 0;
  // Milliseconds since the Unix epoch.
  long long nowMillis();
};

// The system's wall clock; sleep blocks the calling thread.
Clock& systemClock();

}  // namespace qel
