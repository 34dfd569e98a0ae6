#include <cstring>
#include <sys/stat.h>

#include "mail/text.h"

namespace qel::mail {

bool characterDevice(const io::Reader& in) {
  struct stat st {};
  if (::fstat(in.fd, &st) != 0) return false;
  return S_ISCHR(st.st_mode);
}

std::string systemError(std::string_view op, std::string_view path, int err) {
  std::string reason = std::strerror(err);
  if (!reason.empty() && reason[0] >= 'A' && reason[0] <= 'Z' && !(reason.size() > 1 && reason[1] >= 'A' && reason[1] <= 'Z')) {
    reason[0] = static_cast<char>(reason[0] - 'A' + 'a');
  }
  std::string text(op);
  text += " ";
  text += path;
  text += ": ";
  text += reason;
  return text;
}

}  // namespace qel::mail
