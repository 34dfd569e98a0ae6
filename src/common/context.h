// What a command takes from the process that runs it: the standard streams,
// the environment (and through it the home and configuration directories),
// and the clock it reads and waits on. The entry point binds a context to the
// real process; tests build one in memory and run commands in-process.
#pragma once

#include "common/clock.h"
#include "common/environment.h"
#include "common/io.h"

namespace qel {

struct Context {
  const io::Reader& in;
  io::Writer& out;
  io::Writer& err;  // only the entry writes here: the sentence of a failed run
                    // (and, when asked for, the diagnostic trace before it)
  const Environment& env;
  Clock& clock;
};

}  // namespace qel
