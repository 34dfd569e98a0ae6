// `qel mail read`, `raw` and `attachment` through the binary: grammar, output
// paths, download limits and what is left on disk after each outcome. The
// grammar table runs in-process, with one row through the binary.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "mail_fixture.h"
#include "support/double_numbers.h"
#include "support/raw_server.h"

namespace qel::test {
namespace {

const std::string kUnsafe =
    "Unsafe Mail output path; use a regular local file without traversal or symlink directories\n";
const std::string kExists = "Mail output exists; choose a new path or explicitly use --overwrite\n";
const std::string kTooLong = "Mail content exceeds download limit; no file saved\n";
const std::string kIncomplete = "Mail content incomplete or exceeds download limit; no file saved\n";

std::string rawHttp(const std::string& type, const std::string& body, std::optional<std::size_t> declared) {
  std::string head = "HTTP/1.1 200 OK\r\nContent-Type: " + type + "\r\n";
  if (declared) head += "Content-Length: " + std::to_string(*declared) + "\r\n";
  return head + "Connection: close\r\n\r\n" + body;
}

// The answer naming the saved file as the program names it, in JSON.
std::string saved(std::size_t bytes, const std::string& path) {
  std::string shown;
  for (char c : programPath(path)) shown += c == '\\' ? std::string("\\\\") : std::string(1, c);
  return "{\"bytes\":" + std::to_string(bytes) + ",\"path\":\"" + shown + "\",\"status\":\"saved\"}\n";
}

class MailRead : public MailTest {
 protected:
  void serve(const std::string& path, const std::string& body, const std::string& type = "application/octet-stream",
             int status = 200) {
    Reply reply;
    reply.status = status;
    reply.body = body;
    reply.contentType = type;
    service.on("GET", path, reply);
  }
  static constexpr const char* kRawPath = "/api/mail/agent/mailboxes/box/messages/m1/raw";
  static constexpr const char* kAttachmentPath = "/api/mail/agent/mailboxes/box/messages/m1/attachments/a1";
  static constexpr const char* kReadPath = "/api/mail/agent/mailboxes/box/messages/m1";

  RunResult raw(const std::string& output, bool overwrite = false, const std::string& cwd = "") {
    std::vector<std::string> words = {"raw", "box", "m1", "--binding", "bind", "--output", output};
    if (overwrite) words.push_back("--overwrite");
    return mail(words, "", false, cwd);
  }
};

TEST_F(MailRead, GrammarSentences) {
  const std::string usage = "Use qel mail read BOX MESSAGE --binding ID; raw/attachment also require --output FILE\n";
  const std::string ids = "Explicit safe mailbox, message and attachment IDs required\n";
  const std::string binary = "Binary downloads and --overwrite require an explicit --output FILE\n";
  struct Case {
    std::vector<std::string> words;
    std::string err;
  };
  const std::string f = work("f");
  const Case cases[] = {
      {{"read"}, usage},
      {{"raw", "box"}, usage},
      {{"attachment", "box", "m1"}, "Attachment ID required\n"},
      {{"read", "b/x", "m1", "--binding", "b"}, ids},
      {{"read", "box", "m:1", "--binding", "b"}, ids},
      {{"read", "..", "m1", "--binding", "b"}, ids},
      {{"attachment", "box", "m1", "..", "--bogus"}, ids},
      {{"attachment", "box", "m1", "a/b", "--binding", "b", "--output", f}, ids},
      {{"read", "box", "m1", "--binding", "x", "--binding", "x"}, "Duplicate Mail read flag\n"},
      {{"read", "box", "m1", "--overwrite", "--overwrite"}, "Duplicate Mail read flag\n"},
      {{"read", "box", "m1", "--binding", "--output", f}, "Missing Mail read flag value\n"},
      {{"read", "box", "m1", "--binding"}, "Missing Mail read flag value\n"},
      {{"read", "box", "m1", "--binding=x"}, "Unknown Mail read flag\n"},
      {{"read", "box", "m1", "--binding", "x", "extra"}, "Unknown Mail read flag\n"},
      {{"raw", "box", "m1", "--output", f, "--to", "x"}, "Unknown Mail read flag\n"},
      {{"read", "box", "m1"}, "Explicit owner-selected binding ID required\n"},
      {{"read", "box", "m1", "--binding", "a b"}, "Explicit owner-selected binding ID required\n"},
      {{"raw", "box", "m1", "--binding", "b"}, binary},
      {{"attachment", "box", "m1", "a1", "--binding", "b"}, binary},
      {{"read", "box", "m1", "--binding", "b", "--overwrite"}, binary},
      {{"raw", "box", "m1", "--binding", "b", "--output", "-"}, kUnsafe},
      {{"raw", "box", "m1", "--binding", "b", "--output", ""}, kUnsafe},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    auto r = row(i, c.words);
    EXPECT_EQ(r.exitCode, 1) << c.words[0] << " " << testing::PrintToString(c.words);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err) << testing::PrintToString(c.words);
  }
  EXPECT_EQ(service.requests().size(), 0u);

  // A single hyphen is a safe binding identifier and reaches the service,
  // whose 404 points at the mailbox's Settings page.
  expectFailure(mail({"read", "box", "m1", "--binding", "-"}),
                guidance("Mail binding or accepted message is unavailable. Connect this server in mailbox Settings",
                         origin() + "/mail/box/settings"));
  auto requests = service.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].path, kReadPath);
  EXPECT_EQ(requests[0].query, "bindingId=-");
}

TEST_F(MailRead, OutputPathTable) {
  const std::string base = out.path();
  ::mkdir((base + "/real").c_str(), 0700);
  ::symlink((base + "/real").c_str(), (base + "/link").c_str());
  ::mkdir((base + "/real/sub").c_str(), 0700);
  writeFile(base + "/one", "1");
  ::link((base + "/one").c_str(), (base + "/two").c_str());
  writeFile(base + "/target", "t");
  ::symlink((base + "/target").c_str(), (base + "/filelink").c_str());
  ::mkdir((base + "/C:").c_str(), 0700);
  // A special file of the test's own stands for devices: a fault here must
  // never be able to replace a real one such as /dev/null.
  ASSERT_EQ(::mkfifo((base + "/fifo").c_str(), 0600), 0);
  serve(kRawPath, "MIME");

  // Wine opens the target of a symbolic link, blocks opening a named pipe,
  // and a doubled slash names a network share on Windows.
  constexpr auto Linux = Platform::Linux;
  constexpr auto Both = Platform::Both;
  struct Case {
    std::string path;
    bool overwrite;
    std::string err;  // empty: accepted
    Platform platform = Both;
  };
  const Case cases[] = {
      {base + "/link/f", false, kUnsafe, Linux},
      {base + "/link/sub/f", false, kUnsafe, Linux},
      {base + "/filelink", true, kUnsafe, Linux},
      {base + "/two", true, kUnsafe},
      {base + "/one", true, kUnsafe},
      {base + "/real", true, kUnsafe},
      {base + "/", true, kUnsafe},
      {base + "/fifo", true, kUnsafe, Linux},
      {base + "/real/../f", false, kUnsafe},
      {base + "/NUL", false, kUnsafe},
      {base + "/com1.txt", false, kUnsafe},
      {base + "/Lpt9", false, kUnsafe},
      {base + "/f.", false, kUnsafe},
      {base + "/f ", false, kUnsafe},
      {base + "/f:stream", false, kUnsafe},
      {base + "/missing/f", false, kUnsafe},
      {"//" + base + "/f", false, kUnsafe, Linux},
      {base + "/target", false, kExists},
      {base + "/COM10", false, ""},
      {base + "/CONSOLE.txt", false, ""},
      {base + "/.hidden", false, ""},
      {base + "/real/sub/f", false, ""},
      {base + "/target", true, ""},
  };
  for (const auto& c : cases) {
    if (!runsOn(c.platform)) continue;
    auto r = raw(c.path, c.overwrite);
    if (c.err.empty()) {
      EXPECT_EQ(r.exitCode, 0) << c.path << ": " << r.err;
      EXPECT_EQ(readFile(c.path), "MIME") << c.path;
    } else {
      EXPECT_EQ(r.exitCode, 1) << c.path;
      EXPECT_EQ(r.out, "") << c.path;
      EXPECT_EQ(r.err, c.err) << c.path;
    }
  }
  EXPECT_EQ(readFile(base + "/one"), "1");
  struct stat st {};
  ASSERT_EQ(::lstat((base + "/filelink").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_EQ(service.count("GET", kRawPath), 5u);
  EXPECT_TRUE(mailTemporaries(base).empty());
}

TEST_F(MailRead, RelativePathsResolveAgainstTheWorkingDirectory) {
  serve(kRawPath, "MIME");
  ::mkdir(work("C:").c_str(), 0700);
  auto r = raw("f.eml", false, out.path());
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, saved(4, work("f.eml")));
  // Drive designators mean nothing on Linux: "C:" is a name with a colon.
  if (runsOn(Platform::Linux)) expectFailure(raw("C:/g.eml", false, out.path()), kUnsafe);
  expectFailure(raw("./h.eml", false, out.path()), kUnsafe);
}

TEST_F(MailRead, SavedFileIsPrivateAndReplacedOnlyWithOverwrite) {
  serve(kRawPath, "first");
  const std::string path = work("m.eml");
  auto r = raw(path);
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, saved(5, path));
  EXPECT_EQ(protection(path), "private");

  serve(kRawPath, "second!");
  expectFailure(raw(path), kExists);
  EXPECT_EQ(readFile(path), "first");
  r = raw(path, true);
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, saved(7, path));
  EXPECT_EQ(readFile(path), "second!");

  auto request = service.requests().back();
  EXPECT_EQ(request.path, kRawPath);
  EXPECT_EQ(request.query, "bindingId=bind");
  EXPECT_EQ(request.header("Authorization"), "Bearer tok-123");
  EXPECT_TRUE(request.header("User-Agent").starts_with("QEL-CLI/"));
}

TEST_F(MailRead, AttachmentLimitWithDeclaredLength) {
  const std::string path = work("a.bin");
  std::string body(5242880, 'a');
  body.back() = 'z';
  serve(kAttachmentPath, body);
  auto r = mail({"attachment", "box", "m1", "a1", "--binding", "bind", "--output", path});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, saved(5242880, path));
  EXPECT_EQ(readFile(path), body);

  serve(kAttachmentPath, body + "!");
  const std::string next = work("b.bin");
  expectFailure(mail({"attachment", "box", "m1", "a1", "--binding", "bind", "--output", next}), kTooLong);
  EXPECT_FALSE(exists(next));
  EXPECT_TRUE(mailTemporaries(out.path()).empty());
}

TEST_F(MailRead, LimitsWithoutDeclaredLength) {
  struct Case {
    std::vector<std::string> words;
    std::size_t size;
    bool ok;
  };
  const std::string path = work("u.bin");
  const Case cases[] = {
      {{"attachment", "box", "m1", "a1"}, 5242880, true},
      {{"attachment", "box", "m1", "a1"}, 5242881, false},
      {{"raw", "box", "m1"}, 10485760, true},
      {{"raw", "box", "m1"}, 10485761, false},
  };
  for (const auto& c : cases) {
    RawServer peer(RawReply{rawHttp("application/octet-stream", std::string(c.size, 'r'), std::nullopt)});
    writeIdentity(peer.origin(), "tok");
    ::unlink(path.c_str());
    auto words = c.words;
    words.insert(words.end(), {"--binding", "bind", "--output", path});
    auto r = mail(words);
    if (c.ok) {
      ASSERT_EQ(r.exitCode, 0) << r.err;
      EXPECT_EQ(r.out, saved(c.size, path));
      EXPECT_EQ(readFile(path).size(), c.size);
    } else {
      expectFailure(r, kIncomplete);
      EXPECT_FALSE(exists(path));
    }
    EXPECT_TRUE(mailTemporaries(out.path()).empty());
  }
}

TEST_F(MailRead, DeclaredLengthOverTheLimitIsRefusedBeforeReading) {
  // The peer declares one byte too many and then sends nothing while holding
  // the connection: only a refusal from the head alone ends this quickly.
  RawServer peer(RawReply{rawHttp("application/octet-stream", "", 10485761), std::chrono::milliseconds(0), true});
  writeIdentity(peer.origin(), "tok");
  const std::string path = work("r.eml");
  expectFailure(raw(path), kTooLong);
  EXPECT_FALSE(exists(path));
  EXPECT_TRUE(mailTemporaries(out.path()).empty());
}

TEST_F(MailRead, ResponsesThatLie) {
  const std::string path = work("l.eml");
  struct Case {
    std::string reply;
    std::string err;
  };
  const Case cases[] = {
      // Shorter than declared, then the connection closes.
      {rawHttp("application/octet-stream", std::string(50, 'x'), 100), kIncomplete},
      // Wrong media type for a binary download.
      {rawHttp("application/json", "{}", 2), "Invalid Mail content response\n"},
      {rawHttp("text/html; charset=utf-8", "<html>", 6), "Invalid Mail content response\n"},
      // Not HTTP at all.
      {"garbage\r\n\r\n", "Mail read failed; no content saved\n"},
      // Dropped without an answer.
      {"", "Mail read failed; no content saved\n"},
  };
  for (const auto& c : cases) {
    RawServer peer(RawReply{c.reply});
    writeIdentity(peer.origin(), "tok");
    expectFailure(raw(path), c.err);
    EXPECT_FALSE(exists(path));
    EXPECT_TRUE(mailTemporaries(out.path()).empty());
  }
  // An existing file is left as it was when the download fails.
  writeFile(path, "keep");
  RawServer peer(RawReply{rawHttp("application/octet-stream", std::string(10, 'x'), 20)});
  writeIdentity(peer.origin(), "tok");
  expectFailure(raw(path, true), kIncomplete);
  EXPECT_EQ(readFile(path), "keep");
  EXPECT_TRUE(mailTemporaries(out.path()).empty());
}

TEST_F(MailRead, StatusesAndTransport) {
  serve(kRawPath, "{}", "application/json", 404);
  expectFailure(raw(work("x")),
                guidance("Mail binding or accepted message is unavailable. Connect this server in mailbox Settings",
                         origin() + "/mail/box/settings"));
  serve(kRawPath, "{}", "application/json", 403);
  expectFailure(raw(work("x")), guidance("Mail action is not permitted. Check this host/binding and the owner's reply or "
                                         "new-message permission",
                                         origin() + "/mail/box/settings"));
  writeIdentity("http://127.0.0.1:1", "tok");
  expectFailure(raw(work("x")), "Mail read failed; no content saved\n");
  EXPECT_FALSE(exists(work("x")));
}

const std::string kDocument =
    R"({"message":{"id":"m1","mailboxId":"box","body":{"text":"Hi <b> & \u2028","htmlSource":"","truncated":false},)"
    R"("attachments":[{"id":"a1","size":1.0e3}]},"b":null,"a":1})";
const std::string kSorted =
    R"({"a":1,"b":null,"message":{"attachments":[{"id":"a1","size":1000}],)"
    R"("body":{"htmlSource":"","text":"Hi \u003cb\u003e \u0026 \u2028","truncated":false},"id":"m1","mailboxId":"box"}})"
    "\n";

TEST_F(MailRead, ReadPrintsOrSavesTheSortedDocument) {
  serve(kReadPath, kDocument, "application/json; charset=utf-8");
  auto r = mail({"read", "box", "m1", "--binding", "bind"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, kSorted);

  const std::string path = work("doc.json");
  r = mail({"read", "box", "m1", "--binding", "bind", "--output", path});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, saved(kSorted.size(), path));
  EXPECT_EQ(readFile(path), kSorted);
}

// The message check reads the document with exact numbers; the generic
// decoding after it holds doubles, so a number beyond their range passes the
// first and fails the second.
TEST_F(MailRead, ReadNumbersPassThroughDoubles) {
  const std::string message =
      R"({"body":{"htmlSource":"","text":"","truncated":false},"id":"m1","mailboxId":"box"})";
  for (const auto& c : test::kDoubleNumbers) {
    SCOPED_TRACE(c.number);
    serve(kReadPath, R"({"message":)" + message + R"(,"extra":[)" + c.number + "]}", "application/json");
    auto r = mail({"read", "box", "m1", "--binding", "bind"});
    if (c.printed.empty()) {
      expectFailure(r, "Invalid Mail JSON\n");
    } else {
      EXPECT_EQ(r.exitCode, 0) << c.number << ": " << r.err;
      EXPECT_EQ(r.out, R"({"extra":[)" + c.printed + R"(],"message":)" + message + "}\n") << c.number;
    }
  }
}

TEST_F(MailRead, ReadRefusals) {
  serve(kReadPath, kDocument, "application/octet-stream");
  expectFailure(mail({"read", "box", "m1", "--binding", "bind"}), "Invalid Mail content response\n");

  serve(kReadPath, R"({"message":{"id":"m2","mailboxId":"box","body":{"text":"","htmlSource":"","truncated":false}}})",
        "application/json");
  expectFailure(mail({"read", "box", "m1", "--binding", "bind"}), "Invalid complete Mail content\n");

  // Over 8 MiB, declared.
  serve(kReadPath, std::string(8388609, ' '), "application/json");
  expectFailure(mail({"read", "box", "m1", "--binding", "bind"}), kTooLong);

  // Cut short after the head.
  {
    RawServer peer(RawReply{rawHttp("application/json", R"({"message":)", 500)});
    writeIdentity(peer.origin(), "tok");
    expectFailure(mail({"read", "box", "m1", "--binding", "bind"}), "Mail content incomplete or exceeds read limit\n");
  }
  // Over 8 MiB, undeclared.
  {
    RawServer peer(RawReply{rawHttp("application/json", std::string(8388609, ' '), std::nullopt)});
    writeIdentity(peer.origin(), "tok");
    expectFailure(mail({"read", "box", "m1", "--binding", "bind"}), "Mail content incomplete or exceeds read limit\n");
  }
  // A document under the limit whose escaped form is over it.
  {
    std::string text(2 * 1024 * 1024, '<');
    std::string body = R"({"message":{"id":"m1","mailboxId":"box","body":{"text":")" + text +
                       R"(","htmlSource":"","truncated":false}}})";
    RawServer peer(RawReply{rawHttp("application/json", body, body.size())});
    writeIdentity(peer.origin(), "tok");
    const std::string path = work("big.json");
    expectFailure(mail({"read", "box", "m1", "--binding", "bind", "--output", path}),
                  "Complete Mail JSON exceeds read limit\n");
    EXPECT_FALSE(exists(path));
  }
  EXPECT_TRUE(mailTemporaries(out.path()).empty());
}

}  // namespace
}  // namespace qel::test
