/*
 * Builds the header pieces of an upload that carries one file as multipart/form-data.
 * formatMediaType renders a type with sorted parameters and writes each value as a bare token, a
 * quoted string or a percent-encoded utf-8 form. It returns an empty string when the type or a
 * parameter name is not a token. fileForm uses it for the Content-Disposition line and takes its
 * boundary from 30 random bytes. The head it builds is written before the file bytes and the tail
 * after them.
 */
#include "ai/multipart.h"

#include <algorithm>

#include "crypto/crypto.h"

namespace qel::ai {
namespace {

bool tspecial(char c) { return std::string_view("()<>@,;:\\\"/[]?=").find(c) != std::string_view::npos; }

bool tokenChar(char c) {
  auto b = static_cast<unsigned char>(c);
  // Printable ASCII other than space and the tspecials.
  return b > 0x20 && b < 0x7F && !tspecial(c);
}

bool token(std::string_view s) { return !s.empty() && std::ranges::all_of(s, tokenChar); }

// Control bytes (tab aside) and bytes outside printable ASCII cannot stand
// in a quoted string.
bool needsEncoding(std::string_view s) {
  return std::ranges::any_of(s, [](char c) {
    auto b = static_cast<unsigned char>(c);
    return (b < 0x20 || b > 0x7E) && b != '\t';
  });
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace

// params is taken by value because it is sorted in place.
std::string formatMediaType(std::string_view type, std::vector<std::pair<std::string, std::string>> params) {
  std::string out;
  if (auto slash = type.find('/'); slash == std::string_view::npos) {
    if (!token(type)) return "";
    out = lower(type);
  } else {
    std::string_view major = type.substr(0, slash), minor = type.substr(slash + 1);
    if (!token(major) || !token(minor)) return "";
    out = lower(major) + "/" + lower(minor);
  }

  // Sorting by name makes the output independent of the caller's order. Example: name and filename
  // come out as filename, then name.
  std::ranges::sort(params, {}, &std::pair<std::string, std::string>::first);
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (const auto& [name, value] : params) {
    if (!token(name)) return "";
    out += "; ";
    out += lower(name);
    // Example: "na\xC3\xAFve.txt" has bytes above 0x7E and becomes
    // filename*=utf-8''na%C3%AFve.txt.
    if (needsEncoding(value)) {
      out += "*=utf-8''";
      for (char c : value) {
        auto b = static_cast<unsigned char>(c);
        // Besides control, space and non-ASCII bytes, "*", "'", "%" and the tspecials are escaped,
        // because they would end or confuse the extended form.
        if (b <= ' ' || b >= 0x7F || c == '*' || c == '\'' || c == '%' || tspecial(c)) {
          out += '%';
          out += kHex[b >> 4];
          out += kHex[b & 0x0F];
        } else {
          out += c;
        }
      }
      continue;
    }
    out += '=';
    // Example: "report.txt" is a token and is written bare; "a b" holds a space, so it is quoted
    // as "a b".
    if (token(value)) {
      out += value;
      continue;
    }
    out += '"';
    for (char c : value) {
      // Only quotes and backslashes get a backslash; tab and space stay as they are inside the
      // quotes.
      if (c == '"' || c == '\\') out += '\\';
      out += c;
    }
    out += '"';
  }
  return out;
}

Result<FileForm> fileForm(std::string_view field, std::string_view filename, std::string_view partType) {
  auto random = crypto::randomBytes(30);
  // A failure of the random source becomes the generic upload error.
  if (!random) return fail("Invalid upload");
  std::string disposition = formatMediaType("form-data", {{"filename", std::string(filename)}, {"name", std::string(field)}});
  if (disposition.empty()) return fail("Invalid upload");

  FileForm form;
  form.boundary = crypto::hex(*random);
  form.contentType = "multipart/form-data; boundary=" + form.boundary;
  form.head = "--" + form.boundary + "\r\nContent-Disposition: " + disposition + "\r\nContent-Type: " +
              std::string(partType) + "\r\n\r\n";
  // The tail begins with CRLF, so the part's content ends before the closing delimiter, which
  // carries the final "--".
  form.tail = "\r\n--" + form.boundary + "--\r\n";
  return form;
}

}  // namespace qel::ai
