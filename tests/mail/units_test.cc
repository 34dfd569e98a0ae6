// Dense logic of the Mail commands, checked in process.
#include <gtest/gtest.h>

#include "common/build_config.h"
#include "json/json.h"
#include "mail/command.h"
#include "service/mail_guidance.h"
#include "mail/media_type.h"
#include "mail/output_path.h"
#include "mail/read.h"
#include "mail/status.h"

namespace qel::mail {
namespace {

const std::string kGuide = std::string("\nGuide: ") + QEL_MAIL_GUIDE_URL;

TEST(Guidance, SetupLinkPointsAtSafeMailboxesOnly) {
  EXPECT_EQ(service::mailSetupURL("https://c.example", "box_1"), "https://c.example/mail/box_1/settings");
  EXPECT_EQ(service::mailSetupURL("https://c.example", ""), "https://c.example/mail");
  EXPECT_EQ(service::mailSetupURL("https://c.example", "../x"), "https://c.example/mail");
  EXPECT_EQ(service::mailSetupURL("https://c.example", "a:b"), "https://c.example/mail");
  EXPECT_EQ(service::mailSetupURL("https://c.example", std::string(129, 'a')), "https://c.example/mail");
  EXPECT_EQ(service::mailSetupURL("", "b"), std::string(QEL_CONSOLE_ORIGIN) + "/mail/b/settings");
}

TEST(Guidance, StatusErrorsAreThreeLines) {
  struct Case {
    long status;
    const char* message;
  };
  const Case cases[] = {
      {401, "Managed server identity is missing or revoked. Do not copy another server's token"},
      {403, "Mail action is not permitted. Check this host/binding and the owner's reply or new-message permission"},
      {404, "Mail binding or accepted message is unavailable. Connect this server in mailbox Settings"},
      {409,
       "Mail state changed or requires explicit recovery. Check Settings and the existing attempt; do not create "
       "another send"},
      {503, "Mail is currently unavailable. Existing delivery may need reconciliation; do not automatically resend"},
      {500, "Mail request failed (500). Check the current connection and permissions"},
      {429, "Mail request failed (429). Check the current connection and permissions"},
  };
  for (const auto& c : cases) {
    Error e = service::mailStatusError(c.status, "http://127.0.0.1:9", "box");
    EXPECT_EQ(e.text, std::string(c.message) + "\nConfigure Mail: http://127.0.0.1:9/mail/box/settings" + kGuide);
    EXPECT_EQ(e.code, c.status);
  }
}

TEST(MediaType, ParsesLikeAContentTypeHeader) {
  EXPECT_TRUE(mediaTypeIs("application/json", "application/json"));
  EXPECT_TRUE(mediaTypeIs("Application/JSON; charset=utf-8", "application/json"));
  EXPECT_TRUE(mediaTypeIs("application/json;charset=\"utf-8\";", "application/json"));
  EXPECT_TRUE(mediaTypeIs(" application/octet-stream ", "application/octet-stream"));
  EXPECT_FALSE(mediaTypeIs("", "application/json"));
  EXPECT_FALSE(mediaTypeIs("text/plain", "application/json"));
  EXPECT_FALSE(mediaTypeIs("application/json5", "application/json"));
  EXPECT_FALSE(mediaTypeIs("application", "application/json"));
  EXPECT_FALSE(mediaTypeIs("application/json; charset", "application/json"));
  EXPECT_FALSE(mediaTypeIs("application/json; a=1; A=2", "application/json"));
  EXPECT_FALSE(mediaTypeIs("application/json x", "application/json"));
  EXPECT_FALSE(mediaTypeIs("application/json; charset=\"utf-8", "application/json"));
}

TEST(OutputPath, NameRules) {
  struct Case {
    const char* path;
    bool ok;
  };
  const Case cases[] = {
      {"out.eml", true},       {".hidden", true},          {"C:/x/out.eml", false},   {"COM10", true},
      {"CONSOLE.txt", true},   {"dir/sub/file", true},     {"a..b", true},           {"", false},
      {"-", false},            {"//server/share/x", false}, {"\\\\server\\x", false}, {"../x", false},
      {"a/../x", false},       {"a\\..\\x", false},         {"./x", false},           {"x.", false},
      {"x ", false},           {"dir./x", false},           {"a/b:c", false},         {"x:stream", false},
      {"NUL", false},          {"nul.txt", false},          {"Com1", false},          {"lpt9.log", false},
      {"COM0", false},         {"CONIN$", false},           {"conout$.x", false},     {"PRN", false},
      {"aux", false},          {"dir/CON/x", false},        {"a\nb", false},          {"a\rb", false},
  };
  for (const auto& c : cases) EXPECT_EQ(outputNameAcceptable(c.path), c.ok) << c.path;
  EXPECT_FALSE(outputNameAcceptable(std::string("a\0b", 3)));
}

TEST(Decimal, SignedIntegersOnly) {
  EXPECT_EQ(parseDecimal("+3"), 3);
  EXPECT_EQ(parseDecimal("-2"), -2);
  EXPECT_EQ(parseDecimal("0012"), 12);
  for (const char* bad : {"", "+", "1.5", "1e3", " 1", "0x1", "99999999999999999999"}) {
    EXPECT_FALSE(parseDecimal(bad)) << bad;
  }
}

TEST(ReadDocument, ChecksAndSortsTheDocument) {
  MailReadRequest request;
  request.command = "read";
  request.mailbox = "box";
  request.message = "m1";
  const std::string good =
      R"({"z":1.50,"message":{"mailboxId":"box","id":"m1","body":{"truncated":false,"text":"<a&b>","htmlSource":""}},"a":[3,2]})";
  auto out = mailReadDocument(good, request);
  ASSERT_TRUE(out) << out.error().text;
  EXPECT_EQ(*out,
            R"({"a":[3,2],"message":{"body":{"htmlSource":"","text":"\u003ca\u0026b\u003e","truncated":false},)"
            R"("id":"m1","mailboxId":"box"},"z":1.5})"
            "\n");

  const char* invalid[] = {
      R"({"message":{"mailboxId":"box","id":"m2","body":{"truncated":false,"text":"","htmlSource":""}}})",
      R"({"message":{"mailboxId":"other","id":"m1","body":{"truncated":false,"text":"","htmlSource":""}}})",
      R"({"message":{"mailboxId":"box","id":"m1","body":{"truncated":true,"text":"","htmlSource":""}}})",
      R"({"message":{"mailboxId":"box","id":"m1","body":{"text":"","htmlSource":""}}})",
      R"({"message":{"mailboxId":"box","id":"m1","body":{"truncated":false,"text":"","htmlSource":null}}})",
      R"({"message":{"mailboxId":"box","id":"m1","body":{"truncated":false,"htmlSource":""}}})",
      R"({"message":{"mailboxId":"box","id":"m1"}})",
      R"({"message":null})",
      R"({"message":{"mailboxId":"box","id":1,"body":{"truncated":false,"text":"","htmlSource":""}}})",
      R"({"message":{"mailboxId":"box","id":"m1","body":{"truncated":"false","text":"","htmlSource":""}}})",
      R"({"message":{"mailboxId":"box","id":"m1","body":{"truncated":false,"text":"","htmlSource":""}})",
      R"([])",
      "",
  };
  for (const char* body : invalid) {
    auto r = mailReadDocument(body, request);
    ASSERT_FALSE(r) << body;
    EXPECT_EQ(r.error().text, "Invalid complete Mail content") << body;
  }
}

// Members are matched as a struct decoder matches them: names ignoring letter
// case, later duplicates overriding earlier ones, null keeping a string and
// clearing the body's members. What passes prints as its generic value does.
TEST(ReadDocument, DecodesMembersAsAStructDecoderDoes) {
  MailReadRequest request;
  request.command = "read";
  request.mailbox = "box";
  request.message = "m1";
  const std::string body = R"("body":{"truncated":false,"text":"","htmlSource":""})";
  struct Case {
    std::string document;
    bool complete;
  } cases[] = {
      {R"({"MESSAGE":{"ID":"m1","MailboxID":"box","Body":{"TEXT":"t","htmlsource":"","Truncated":false}}})", true},
      {R"({"message":{"id":"m1","mailboxId":"box","id":null,)" + body + "}}", true},
      {R"({"message":null,"message":{"id":"m1","mailboxId":"box",)" + body + "}}", true},
      {R"({"message":{"id":"m2","mailboxId":"box","id":"m1",)" + body + R"(},"b":[1,{"b":2,"b":1.50}],"a":"x"})", true},
      {R"({"message":{"id":"m1","mailboxId":"box",)" + body + R"(},"message":null})", false},
      {R"({"message":{"id":"m1","mailboxId":"box",)" + body + R"(,"body":null}})", false},
      {R"({"message":{"id":"m1","mailboxId":"box",)" + body + R"(,"Body":[]}})", false},
      {R"({"message":{"id":"m1","mailboxId":"box","body":{"truncated":false,"text":"","htmlSource":"","TRUNCATED":null}}})", false},
      {R"({"message":{"id":"m1","mailboxId":"box","body":{"truncated":false,"text":"","htmlSource":"","text":null}}})", false},
      {R"({"message":{"id":"m1","mailboxId":"box","body":{"truncated":false,"text":"","htmlSource":"","text":3}}})", false},
      {R"({"message":{"id":"m1","mailboxId":"box","ID":{},)" + body + "}}", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.document);
    auto r = mailReadDocument(c.document, request);
    if (!c.complete) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().text, "Invalid complete Mail content");
      continue;
    }
    ASSERT_TRUE(r) << r.error().text;
    auto held = json::generic(*json::parse(c.document));
    ASSERT_TRUE(held);
    EXPECT_EQ(*r, *json::write(*held, {.indent = 0, .sortKeys = true}) + "\n");
  }
}

}  // namespace
}  // namespace qel::mail
