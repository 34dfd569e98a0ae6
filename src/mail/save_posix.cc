#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

#include "common/paths.h"
#include "crypto/crypto.h"
#include "json/decode.h"
#include "mail/output_path.h"
#include "mail/save.h"
#include "mail/text.h"
#include "privatefs/privatefs.h"

namespace qel::mail {

Result<MailOutput> MailOutput::create(const std::string& path, bool overwrite, std::uint64_t limit) {
  auto checked = mailOutputPath(path, overwrite);
  if (!checked) return std::unexpected(checked.error());
  std::string directory = paths::dir(*checked);
  // A name that already exists is never reused; a few fresh draws settle a
  // collision with a leftover or a concurrent save.
  for (int attempt = 0; attempt < 8; ++attempt) {
    std::string temp = paths::join(directory, std::string(kTempPrefix) + crypto::randomDecimal());
    int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      break;
    }
    MailOutput output(*checked, overwrite, limit, temp, fd);
    if (auto protect = privatefs::protectDescriptor(fd, false); !protect) return std::unexpected(protect.error());
    return output;
  }
  return fail("Cannot create private Mail output");
}

MailOutput::MailOutput(MailOutput&& other) noexcept
    : path_(std::move(other.path_)),
      overwrite_(other.overwrite_),
      limit_(other.limit_),
      temp_(std::move(other.temp_)),
      fd_(other.fd_),
      written_(other.written_),
      failed_(other.failed_),
      committed_(other.committed_) {
  other.fd_ = -1;
  other.temp_.clear();
  other.committed_ = true;
}

MailOutput::~MailOutput() { discard(); }

void MailOutput::discard() {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
  if (!committed_ && !temp_.empty()) {
    ::unlink(temp_.c_str());
    temp_.clear();
  }
}

bool MailOutput::write(std::string_view chunk) {
  if (failed_ || fd_ < 0) return false;
  if (chunk.size() > limit_ - written_) {
    failed_ = true;
    return false;
  }
  while (!chunk.empty()) {
    ssize_t n = ::write(fd_, chunk.data(), chunk.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      failed_ = true;
      return false;
    }
    chunk.remove_prefix(static_cast<std::size_t>(n));
    written_ += static_cast<std::uint64_t>(n);
  }
  return true;
}

Result<std::uint64_t> MailOutput::commit() {
  if (failed_ || fd_ < 0) return fail(kSaveIncomplete);
  if (::fsync(fd_) != 0) {
    int err = errno;
    return fail(systemError("sync", temp_, err));
  }
  int fd = fd_;
  fd_ = -1;
  if (::close(fd) != 0) {
    int err = errno;
    return fail(systemError("close", temp_, err));
  }
  auto checked = mailOutputPath(path_, overwrite_);
  if (!checked) return std::unexpected(checked.error());
  if (!privatefs::moveMailFile(temp_, path_, overwrite_)) {
    return fail("Cannot commit Mail output; inspect the explicit output path before retrying");
  }
  committed_ = true;
  temp_.clear();
  return written_;
}

Result<std::uint64_t> saveMailContent(std::string_view content, std::uint64_t limit, const std::string& path,
                                      bool overwrite) {
  auto output = MailOutput::create(path, overwrite, limit);
  if (!output) return std::unexpected(output.error());
  if (!output->write(content)) return fail(kSaveIncomplete);
  return output->commit();
}

std::string saveResult(std::uint64_t bytes, const std::string& path) {
  json::Value value(json::Object{
      {"bytes", json::decode::integerValue(static_cast<long long>(bytes))},
      {"path", json::Value(path)},
      {"status", json::Value("saved")},
  });
  return json::decode::compact(value).value_or("") + "\n";
}

}  // namespace qel::mail
