// Saving downloaded Mail content: the bytes go to a private temporary file
// ".qel-mail-<random>" beside the target, which is flushed, checked again and
// moved into place only when complete. The output path never holds partial
// content, and no temporary file survives a failure.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/error.h"
#include "privatefs/privatefs.h"

namespace qel::mail {

inline constexpr const char* kSaveIncomplete = "Mail content incomplete or exceeds download limit; no file saved";
inline constexpr const char* kTempPrefix = ".qel-mail-";

class MailOutput {
 public:
  // Checks the output path again and creates the temporary file, owner-only
  // before any byte is written. Errors: the output path errors, "Cannot create
  // private Mail output", or the permission error of the private-file layer.
  static Result<MailOutput> create(const std::string& path, bool overwrite, std::uint64_t limit);

  MailOutput(MailOutput&& other) noexcept = default;
  MailOutput& operator=(MailOutput&&) = delete;
  MailOutput(const MailOutput&) = delete;
  MailOutput& operator=(const MailOutput&) = delete;
  // The temporary file is closed and removed unless committed.

  // Appends bytes. False once a write fails or more than `limit` bytes came;
  // the content is then unusable and only the destructor remains.
  bool write(std::string_view chunk);
  std::uint64_t size() const { return written_; }

  // Flushes and closes the file, checks the output path once more and moves
  // the file into place (replacing only with overwrite). Once only. Errors:
  // the system's error for flush or close, the output path errors, "Cannot
  // commit Mail output; inspect the explicit output path before retrying".
  Result<std::uint64_t> commit();

 private:
  MailOutput(std::string path, bool overwrite, std::uint64_t limit, privatefs::TempFile temp)
      : path_(std::move(path)), overwrite_(overwrite), limit_(limit), temp_(std::move(temp)) {}

  std::string path_;
  bool overwrite_ = false;
  std::uint64_t limit_ = 0;
  privatefs::TempFile temp_;
  std::uint64_t written_ = 0;
  bool failed_ = false;
  bool committed_ = false;
};

// Saves content held in memory the same way. Errors as above, and
// kSaveIncomplete when the content is longer than the limit.
Result<std::uint64_t> saveMailContent(std::string_view content, std::uint64_t limit, const std::string& path,
                                      bool overwrite);

// The printed save result {"bytes":N,"path":"...","status":"saved"} and a line feed.
std::string saveResult(std::uint64_t bytes, const std::string& path);

}  // namespace qel::mail
