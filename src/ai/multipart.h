// A multipart/form-data body with one file part, assembled in memory.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.h"

namespace qel::ai {

// A media type with parameters, as MIME writes it: "type; name=value; ...",
// parameters sorted by name, a value left bare when it is a token, quoted
// (with \ before " and \) when it is ASCII text, and written in the RFC 2231
// form name*=utf-8''%XX... when it holds control or non-ASCII bytes. Empty
// when the type or a name is not a token.
std::string formatMediaType(std::string_view type, std::vector<std::pair<std::string, std::string>> params);

// The parts of a form around one file's bytes: body = head + file + tail.
struct FileForm {
  std::string boundary;
  std::string contentType;  // "multipart/form-data; boundary=<boundary>"
  std::string head;         // opening boundary and the part's headers
  std::string tail;         // closing boundary
};

// A fresh random boundary; the part carries Content-Disposition form-data
// with filename and name, and the given Content-Type.
// Error: "Invalid upload" when no random boundary can be made.
Result<FileForm> fileForm(std::string_view field, std::string_view filename, std::string_view partType);

}  // namespace qel::ai
