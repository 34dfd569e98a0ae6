#include "mail/save.h"

#include "common/paths.h"
#include "json/decode.h"
#include "mail/output_path.h"

namespace qel::mail {

Result<MailOutput> MailOutput::create(const std::string& path, bool overwrite, std::uint64_t limit) {
  auto checked = mailOutputPath(path, overwrite);
  if (!checked) return std::unexpected(checked.error());
  auto temp = privatefs::TempFile::create(paths::dir(*checked), kTempPrefix, "Cannot create private Mail output");
  if (!temp) return std::unexpected(temp.error());
  return MailOutput(std::move(*checked), overwrite, limit, std::move(*temp));
}

bool MailOutput::write(std::string_view chunk) {
  if (failed_) return false;
  if (chunk.size() > limit_ - written_ || !temp_.write(chunk)) {
    failed_ = true;
    return false;
  }
  written_ += chunk.size();
  return true;
}

Result<std::uint64_t> MailOutput::commit() {
  if (failed_ || committed_) return fail(kSaveIncomplete);
  // Whatever happens next, the content is written no further.
  failed_ = true;
  if (auto finished = temp_.finish(); !finished) return std::unexpected(finished.error());
  auto checked = mailOutputPath(path_, overwrite_);
  if (!checked) return std::unexpected(checked.error());
  if (!privatefs::moveFile(temp_.path(), path_, overwrite_)) {
    return fail("Cannot commit Mail output; inspect the explicit output path before retrying");
  }
  temp_.keep();
  committed_ = true;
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
