/*
 * Formats the trace lines for refused private files and for replacement retries, writing them only
 * when the trace is on.
 */
#include "privatefs/refusal.h"

#include "common/trace.h"
#include "privatefs/hooks.h"

namespace qel::privatefs::detail {

void refused(const std::string& path, std::string_view rule) {
  if (trace::on()) trace::write("private file " + trace::quote(path) + " refused: " + std::string(rule));
}

// Other, and any value outside the enum, falls out of the switch to "a special file".
std::string fileType(const FileStatus& status) {
  switch (status.type) {
    case FileStatus::Type::Regular:
      return "a regular file";
    case FileStatus::Type::Directory:
      return "a directory";
    case FileStatus::Type::SymbolicLink:
      return kLinkType;
    case FileStatus::Type::Other:
      break;
  }
  return "a special file";
}

// attempt counts from 1 in both callers: were kSafeFileLooks 3, attempts 1 and 2 would return true
// and attempt 3 false.
bool lookAgain(const std::string& path, int attempt) {
  if (attempt >= kSafeFileLooks) {
    if (trace::on()) {
      trace::write("private file " + trace::quote(path) + " was replaced at each of " +
                   std::to_string(kSafeFileLooks) + " looks");
    }
    return false;
  }
  if (trace::on()) trace::write("private file " + trace::quote(path) + " was replaced while it was checked; looking again");
  return true;
}

}  // namespace qel::privatefs::detail
