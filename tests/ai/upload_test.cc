// 'qel ai upload': the multipart form as the peer receives it, parsed back
// part by part, and the refusals of unsuitable files.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>

#include "ai/fixture.h"
#include "support/raw_server.h"

namespace qel::ai::testing {
namespace {

using namespace std::string_literals;
using test::writeFile;

struct Part {
  std::map<std::string, std::string> headers;
  std::string content;
};

struct Received {
  std::string requestLine;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
  std::string boundary;
  std::vector<Part> parts;
  bool closed = false;  // the closing delimiter ends the body
};

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::map<std::string, std::string> parseHeaders(const std::string& block) {
  std::map<std::string, std::string> headers;
  std::size_t at = 0;
  while (at < block.size()) {
    std::size_t end = block.find("\r\n", at);
    if (end == std::string::npos) end = block.size();
    std::string line = block.substr(at, end - at);
    std::size_t colon = line.find(':');
    if (colon != std::string::npos) {
      std::size_t v = line.find_first_not_of(' ', colon + 1);
      headers[lower(line.substr(0, colon))] = v == std::string::npos ? "" : line.substr(v);
    }
    at = end + 2;
  }
  return headers;
}

// An independent reading of the request: head, body, and the form's parts
// between "--boundary" delimiter lines.
Received parseRequest(const std::string& raw) {
  Received r;
  std::size_t headEnd = raw.find("\r\n\r\n");
  if (headEnd == std::string::npos) return r;
  std::size_t lineEnd = raw.find("\r\n");
  r.requestLine = raw.substr(0, lineEnd);
  r.headers = parseHeaders(raw.substr(lineEnd + 2, headEnd - lineEnd - 2));
  r.body = raw.substr(headEnd + 4);
  const std::string& type = r.headers["content-type"];
  const std::string marker = "multipart/form-data; boundary=";
  if (!type.starts_with(marker)) return r;
  r.boundary = type.substr(marker.size());
  const std::string delimiter = "--" + r.boundary;
  if (!r.body.starts_with(delimiter + "\r\n")) return r;
  std::size_t at = delimiter.size() + 2;
  while (true) {
    std::size_t next = r.body.find("\r\n" + delimiter, at);
    if (next == std::string::npos) return r;
    std::string part = r.body.substr(at, next - at);
    std::size_t split = part.find("\r\n\r\n");
    if (split == std::string::npos) return r;
    r.parts.push_back({parseHeaders(part.substr(0, split)), part.substr(split + 4)});
    at = next + 2 + delimiter.size();
    if (r.body.compare(at, 4, "--\r\n") == 0) {
      r.closed = at + 4 == r.body.size();
      return r;
    }
    if (r.body.compare(at, 2, "\r\n") != 0) return r;
    at += 2;
  }
}

std::string okReply(const std::string& json) {
  return "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(json.size()) +
         "\r\nConnection: close\r\n\r\n" + json;
}

class Upload : public EndToEnd {
 protected:
  test::RawServer peer{test::RawReply{.bytes = okReply(R"({"uploadId":"up_1","size":12345678901234567890123})")}};
  Env at() const { return {{"QEL_AI_API_KEY", kAIKey}, {"QEL_AI_ORIGIN", peer.origin()}}; }

  Received upload(const std::string& name, const std::string& content) {
    writeFile(home.file(name), content);
    auto r = qel({"ai", "upload", home.file(name)}, at());
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, "{\n  \"size\": 12345678901234567890123,\n  \"uploadId\": \"up_1\"\n}\n");
    auto received = peer.received();
    EXPECT_FALSE(received.empty());
    return received.empty() ? Received{} : parseRequest(received.back());
  }
};

struct SniffedUpload {
  std::string name;
  std::string content;
  std::string type;
};

class UploadSniffing : public Upload, public ::testing::WithParamInterface<SniffedUpload> {};

TEST_P(UploadSniffing, SendsOnePartWithTheSniffedType) {
  const auto& c = GetParam();
  Received r = upload("upload.bin", c.content);
  EXPECT_EQ(r.requestLine, "POST /api/ai/v1/uploads HTTP/1.1");
  EXPECT_EQ(r.headers["authorization"], "Bearer " + kAIKey);
  EXPECT_TRUE(r.headers["user-agent"].starts_with("QEL-CLI/"));
  EXPECT_EQ(r.headers["content-length"], std::to_string(r.body.size()));
  EXPECT_EQ(r.headers.count("idempotency-key"), 0u);
  EXPECT_EQ(r.boundary.size(), 60u);
  ASSERT_EQ(r.parts.size(), 1u);
  EXPECT_TRUE(r.closed);
  EXPECT_EQ(r.parts[0].headers.size(), 2u);
  EXPECT_EQ(r.parts[0].headers["content-disposition"], "form-data; filename=upload.bin; name=file");
  EXPECT_EQ(r.parts[0].headers["content-type"], c.type);
  EXPECT_EQ(r.parts[0].content, c.content);
}

INSTANTIATE_TEST_SUITE_P(
    Table, UploadSniffing,
    ::testing::Values(
        SniffedUpload{"png", "\x89PNG\r\n\x1A\n\x00\x00\x00\rIHDR\x00\x00\x00\x01"s, "image/png"},
        SniffedUpload{"pdf", "%PDF-1.4\n%\xE2\xE3\xCF\xD3\n1 0 obj\n"s, "application/pdf"},
        SniffedUpload{"html", "\n  <!DOCTYPE html>\n<html><body>x</body></html>"s, "text/html; charset=utf-8"},
        SniffedUpload{"text", "line one\r\nline two\r\n--not a boundary\r\n"s, "text/plain; charset=utf-8"},
        SniffedUpload{"utf8_bom", "\xEF\xBB\xBFnaïve text"s, "text/plain; charset=utf-8"},
        SniffedUpload{"binary", "\x00\x01\x02\x03\xFF\xFE\xFD"s + std::string(600, '\0'), "application/octet-stream"},
        SniffedUpload{"empty", ""s, "text/plain; charset=utf-8"}),
    [](const auto& info) { return info.param.name; });

TEST_F(Upload, NonASCIIAndQuotedFileNames) {
  Received r = upload("r\xC3\xA9sum\xC3\xA9 (final).txt", "hello");
  ASSERT_EQ(r.parts.size(), 1u);
  EXPECT_EQ(r.parts[0].headers["content-disposition"], "form-data; filename*=utf-8''r%C3%A9sum%C3%A9%20%28final%29.txt; name=file");
  r = upload("my notes.txt", "hello");
  ASSERT_EQ(r.parts.size(), 1u);
  EXPECT_EQ(r.parts[0].headers["content-disposition"], "form-data; filename=\"my notes.txt\"; name=file");
}

TEST_F(Upload, BoundaryIsFreshForEveryUpload) {
  Received a = upload("a.txt", "same");
  Received b = upload("a.txt", "same");
  EXPECT_FALSE(a.boundary.empty());
  EXPECT_NE(a.boundary, b.boundary);
}

TEST_F(Upload, UnsuitableFilesAreRefusedWithoutARequest) {
  const std::string rule = "Upload requires a regular file up to 25 MiB";
  writeFile(home.file("real.txt"), "x");
  ASSERT_EQ(::symlink(home.file("real.txt").c_str(), home.file("link.txt").c_str()), 0);
  ASSERT_EQ(::link(home.file("real.txt").c_str(), home.file("hard.txt").c_str()), 0);
  ASSERT_EQ(::mkfifo(home.file("fifo").c_str(), 0600), 0);
  // A sparse file one byte over the limit: refused by its size, never read.
  int fd = ::open(home.file("big.bin").c_str(), O_CREAT | O_WRONLY, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::ftruncate(fd, 26214401), 0);
  ::close(fd);
  // Wine opens the target of a symbolic link and blocks opening a named pipe
  // (Windows: ai/input_file_win_test.cc).
  const std::pair<const char*, test::Platform> files[] = {{"link.txt", test::Platform::Linux},
                                                          {"hard.txt", test::Platform::Both},
                                                          {"fifo", test::Platform::Linux},
                                                          {"big.bin", test::Platform::Both},
                                                          {"missing.txt", test::Platform::Both}};
  for (const auto& [name, platform] : files) {
    if (!test::runsOn(platform)) continue;
    expectRefused(qel({"ai", "upload", home.file(name)}, at()), rule);
  }
  EXPECT_EQ(peer.connections(), 0u);
}

TEST_F(Upload, FileOfExactly25MiBIsSent) {
  int fd = ::open(home.file("full.bin").c_str(), O_CREAT | O_WRONLY, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::ftruncate(fd, 26214400), 0);
  ::close(fd);
  auto r = qel({"ai", "upload", home.file("full.bin")}, at());
  EXPECT_EQ(r.exitCode, 0) << r.err;
  ASSERT_EQ(peer.received().size(), 1u);
  Received got = parseRequest(peer.received()[0]);
  ASSERT_EQ(got.parts.size(), 1u);
  EXPECT_EQ(got.parts[0].headers["content-type"], "application/octet-stream");
  EXPECT_EQ(got.parts[0].content.size(), 26214400u);
}

}  // namespace
}  // namespace qel::ai::testing
