/*
 * Holds the process-wide trace sink that Session sets and restores, and turns each event into one
 * escaped "qel debug: " line written to that sink. write builds the whole line before taking the
 * shared lock, so lines from concurrent threads do not interleave. quote and millis format the
 * pieces that callers put into a message.
 */
#include "common/trace.h"

#include <mutex>

namespace qel::trace {

namespace detail {
// Null means the trace is off; a live Session points it at its error writer.
io::Writer* sink = nullptr;
}

namespace {

// A fake peer's thread in a test may share the process with a traced command.
std::mutex& writeMutex() {
  static std::mutex m;
  return m;
}

void appendEscaped(std::string& out, char c) {
  static constexpr char kHex[] = "0123456789abcdef";
  const auto u = static_cast<unsigned char>(c);
  out += "\\x";
  out += kHex[u >> 4];
  out += kHex[u & 15];
}

bool control(char c) {
  const auto u = static_cast<unsigned char>(c);
  return u < 0x20 || u == 0x7f;
}

}  // namespace

bool requested(const Environment& env) {
  auto value = env.get("QEL_DEBUG");
  // "1" or "true" turn the trace on; unset, "" and "0" leave it off.
  return value && !value->empty() && *value != "0";
}

// Keeping the earlier sink lets nested sessions unwind in reverse order.
Session::Session(const Environment& env, io::Writer& err) : previous_(detail::sink) {
  if (requested(env)) detail::sink = &err;
}

Session::~Session() { detail::sink = previous_; }

void write(std::string_view message) {
  if (!on()) return;
  std::string line = "qel debug: ";
  line.reserve(line.size() + message.size() + 1);
  for (char c : message) {
    if (control(c)) {
      appendEscaped(line, c);
    } else {
      line += c;
    }
  }
  line += '\n';
  std::lock_guard lock(writeMutex());
  // The trace is best effort: a failed write to standard error must not
  // change what the command does.
  (void)detail::sink->write(line);
}

void configuration(std::string_view name, std::string_view path, std::string_view source) {
  if (!on()) return;
  write("configuration " + std::string(name) + ": " + quote(path) + " (from " + std::string(source) + ")");
}

std::string quote(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (control(c)) {
      appendEscaped(out, c);
    } else {
      out += c;
    }
  }
  out += '"';
  return out;
}

std::string millis(std::chrono::nanoseconds duration) {
  // duration_cast truncates, so 1999999 ns gives "1 ms".
  return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(duration).count()) + " ms";
}

}  // namespace qel::trace
