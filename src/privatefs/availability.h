// Whether access lists can be checked and set at all.
#pragma once

#include "common/error.h"

namespace qel::privatefs {

// On Windows access lists are read and set by the system's PowerShell, found
// through SystemRoot; with SystemRoot empty every check and protection fails
// with "Windows system directory is unavailable", and a reader that found a
// file unsafe gives that sentence in place of its own refusal. Always
// available on POSIX.
Status accessChecksAvailable();

}  // namespace qel::privatefs
