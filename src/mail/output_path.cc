#include "mail/output_path.h"

#include <vector>

#include "common/paths.h"
#include "privatefs/privatefs.h"

namespace qel::mail {

namespace {

bool deviceName(std::string_view piece) {
  std::string stem(piece.substr(0, piece.find('.')));
  for (char& c : stem) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  if (stem == "CON" || stem == "PRN" || stem == "AUX" || stem == "NUL" || stem == "CONIN$" || stem == "CONOUT$") {
    return true;
  }
  return stem.size() == 4 && (stem.starts_with("COM") || stem.starts_with("LPT")) && stem[3] >= '0' && stem[3] <= '9';
}

}  // namespace

bool outputNameAcceptable(std::string_view path) {
  if (path.empty() || path == "-") return false;
  if (path.starts_with("\\\\") || path.starts_with("//")) return false;
  if (path.find_first_of(std::string_view("\0\r\n", 3)) != std::string_view::npos) return false;

  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= path.size(); ++i) {
    if (i == path.size() || path[i] == '/' || path[i] == '\\') {
      if (i > start) pieces.push_back(path.substr(start, i - start));
      start = i + 1;
    }
  }
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    std::string_view piece = pieces[i];
    if (piece == "..") return false;
    // A leading "X:" names a drive only on Windows; elsewhere it is an
    // ordinary name with a colon and refused like any other.
    if (i == 0 && paths::isDriveDesignator(piece)) continue;
    if (piece.find(':') != std::string_view::npos) return false;
    if (piece.back() == '.' || piece.back() == ' ') return false;
    if (deviceName(piece)) return false;
  }
  return true;
}

Result<std::string> mailOutputPath(std::string_view path, bool overwrite) {
  if (!outputNameAcceptable(path)) return fail(kUnsafeOutput);
  auto absolute = paths::absolute(path);
  if (!absolute || absolute->empty()) return fail(kUnsafeOutput);

  // Every directory above the target must be a real directory: a symbolic
  // link anywhere above would let the file land somewhere else.
  std::string directory = paths::dir(*absolute);
  for (;;) {
    auto st = privatefs::statNoFollow(directory);
    if (!st || !st->directory()) return fail(kUnsafeOutput);
    std::string parent = paths::dir(directory);
    if (parent == directory) break;
    directory = parent;
  }

  // Another qel process saving to the same file may replace it meanwhile by
  // its atomic move; that is looked through, anything unsafe is not.
  switch (privatefs::lookSafeFile(*absolute).state) {
    case privatefs::LookState::Missing:
      return *absolute;
    case privatefs::LookState::Safe:
      if (!overwrite) return fail(kOutputExists);
      return *absolute;
    case privatefs::LookState::Unsafe:
    case privatefs::LookState::Replaced:
    case privatefs::LookState::Failed:
      break;
  }
  return fail(kUnsafeOutput);
}

}  // namespace qel::mail
