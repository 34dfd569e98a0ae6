// The opt-in diagnostic trace: with QEL_DEBUG set to anything but "" or "0",
// the transport, the process runner, the private-file checks and the
// configuration look-ups each write one line per event to standard error,
// every line beginning "qel debug: ". The trace never carries a secret
// value: callers pass it names, paths, sizes, statuses and times only, never
// a body, header value, token, key or file content.
//
// Off, it costs one load and one branch per event site (`on()`); a message is
// only built behind that branch.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "common/environment.h"
#include "common/io.h"

namespace qel::trace {

namespace detail {
extern io::Writer* sink;
}

// Whether a trace is being written.
inline bool on() { return detail::sink != nullptr; }

// Whether the environment asks for a trace: QEL_DEBUG set, not empty, not "0".
bool requested(const Environment& env);

// Writes the trace of one command to `err` while it lives, when `env` asks
// for one; restores the previous state when it goes.
class Session {
 public:
  Session(const Environment& env, io::Writer& err);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

 private:
  io::Writer* previous_;
};

// Writes one line "qel debug: <message>". Control characters in the message
// are written as \xNN escapes, so that one event stays one line. Does nothing
// when the trace is off.
void write(std::string_view message);

// Writes which file a configuration is read from and where that path came
// from ("default", "QEL_CONFIG_FILE", "--config", ...).
void configuration(std::string_view name, std::string_view path, std::string_view source);

// A text as one double-quoted word with \" \\ and control characters escaped,
// for arguments and paths that may hold spaces.
std::string quote(std::string_view text);

// "12 ms" for a duration.
std::string millis(std::chrono::nanoseconds duration);

}  // namespace qel::trace
