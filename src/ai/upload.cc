#include "ai/commands.h"
#include "ai/input_file.h"
#include "ai/mime_sniff.h"
#include "ai/multipart.h"
#include "ai/print.h"
#include "ai/request.h"
#include "common/paths.h"

namespace qel::ai {
namespace {

constexpr std::size_t kUploadLimit = 26214400;  // 25 MiB

}  // namespace

Status runUpload(const service::Client& client, const AIArgs& args, io::Writer& out) {
  if (args.words.size() != 2) return fail("Upload requires one file");
  if (!args.flags.empty()) return fail(kUnsupportedFlag);
  const std::string& path = args.words[1];

  InputFile file;
  switch (InputFile::open(path, kUploadLimit, file)) {
    case InputFile::State::Refused:
      return fail("Upload requires a regular file up to 25 MiB");
    case InputFile::State::OpenFailed:
      return fail("Cannot read upload");
    case InputFile::State::Ok:
      break;
  }
  std::string first;
  if (!file.readUpTo(kSniffLength, first)) return fail("Cannot inspect upload");
  if (!file.rewind()) return fail("Cannot read upload");

  auto form = fileForm("file", paths::base(path), sniffContentType(first));
  if (!form) return std::unexpected(form.error());

  std::string body = std::move(form->head);
  std::size_t fileStart = body.size();
  body.reserve(fileStart + file.size() + 1 + form->tail.size());
  // One byte past the limit is read so that a file that grew since it was
  // measured is caught rather than cut short.
  if (!file.readUpTo(kUploadLimit + 1, body) || body.size() - fileStart > kUploadLimit) {
    return fail("Upload too large");
  }
  body += form->tail;

  auto value = aiRequest(client, {.method = "POST",
                                  .path = "/uploads",
                                  .contentType = form->contentType,
                                  .body = std::move(body)});
  if (!value) return std::unexpected(value.error());
  return aiPrint(out, *value);
}

}  // namespace qel::ai
