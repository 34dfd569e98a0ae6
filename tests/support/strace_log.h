// An strace output file ("strace -o FILE -y ...") read back, for tests that
// check the order of system calls: its lines, the first line from a given
// one on that holds every given piece, and how strace names a descriptor and
// the port of a loopback peer.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace qel::test {

class StraceLog {
 public:
  explicit StraceLog(const std::string& path);
  // Index of the first line at or after `from` that contains every piece;
  // end() when there is none.
  std::size_t after(std::size_t from, std::initializer_list<std::string_view> pieces) const;
  std::size_t end() const { return lines_.size(); }
  // The whole log, for failure messages.
  const std::string& text() const { return text_; }

 private:
  std::string text_;
  std::vector<std::string> lines_;
};

// "<resolved path>", as "-y" names a descriptor open on `path`; "" when the
// path cannot be resolved.
std::string straceDescriptor(const std::string& path);
// "htons(PORT)" for the port of an origin such as "http://127.0.0.1:PORT", as
// strace writes the address of a connect() call to it.
std::string stracePort(const std::string& origin);

}  // namespace qel::test
