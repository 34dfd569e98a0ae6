#include "listener/quarantine_record.h"

#include <gtest/gtest.h>

#include "mail/decode.h"

namespace qel::listener {
namespace {

// A complete record; `extra` is spliced in before the closing brace.
std::string record(const std::string& extra = "", const std::string& reasons = "[\"spam.score:high\",\"av_pending-1\"]") {
  return R"({"bindingVersion":3,"id":"msg-1","mailboxId":"box_1","version":7,"folder":"quarantine",)"
         R"("notificationKind":"quarantined","reasons":)" +
         reasons +
         R"(,"attachmentScan":{"status":"clean"},"classification":{"status":"done","decision":"spam"},)"
         R"("canRelease":true,"policyVersion":2)" +
         extra + "}";
}

TEST(DecodeQuarantine, DecodesAndPrintsInDeclaredOrder) {
  auto q = decodeQuarantine(record());
  ASSERT_TRUE(q) << q.error().text;
  EXPECT_EQ(q->id, "msg-1");
  EXPECT_EQ(q->version, 7);
  EXPECT_EQ(mail::decode::compact(quarantineValue(*q)).value(),
            R"({"bindingVersion":3,"id":"msg-1","mailboxId":"box_1","version":7,"folder":"quarantine",)"
            R"("notificationKind":"quarantined","reasons":["spam.score:high","av_pending-1"],)"
            R"("attachmentScan":{"status":"clean"},"classification":{"status":"done","decision":"spam"},)"
            R"("canRelease":true,"policyVersion":2})");
}

TEST(DecodeQuarantine, AbsentReasonsAndDecisionPrintAsNull) {
  const std::string minimal =
      R"({"POLICYVERSION":1,"Id":"m","mailboxid":"b","version":1,"bindingVersion":1,)"
      R"("folder":"incoming","notificationKind":"verification_delayed","classification":{"decision":null}})";
  auto q = decodeQuarantine(minimal);
  ASSERT_TRUE(q) << q.error().text;
  EXPECT_EQ(mail::decode::compact(quarantineValue(*q)).value(),
            R"({"bindingVersion":1,"id":"m","mailboxId":"b","version":1,"folder":"incoming",)"
            R"("notificationKind":"verification_delayed","reasons":null,"attachmentScan":{"status":""},)"
            R"("classification":{"status":"","decision":null},"canRelease":false,"policyVersion":1})");
  // An explicit empty list stays a list.
  auto empty = decodeQuarantine(record("", "[]"));
  ASSERT_TRUE(empty);
  EXPECT_NE(mail::decode::compact(quarantineValue(*empty))->find(R"("reasons":[])"), std::string::npos);
}

TEST(DecodeQuarantine, RefusesAnythingButTheKnownRecord) {
  std::string reasons32 = "[", reasons33;
  for (int i = 0; i < 32; ++i) reasons32 += std::string(i ? "," : "") + "\"r" + std::to_string(i) + "\"";
  reasons33 = reasons32 + ",\"r32\"]";
  reasons32 += "]";
  ASSERT_TRUE(decodeQuarantine(record("", reasons32)));

  struct Case {
    std::string bytes;
    const char* error;
  };
  const Case cases[] = {
      {record(R"(,"subject":"hello")"), kInvalidQuarantine},
      {record(R"(,"attachmentScan":{"status":"x","filename":"a.exe"})"), kInvalidQuarantine},
      {record(R"(,"classification":{"status":"x","decision":null,"Subject":"s"})"), kInvalidQuarantine},
      {record() + " {}", kInvalidQuarantine},
      {record() + "x", kInvalidQuarantine},
      {"", kInvalidQuarantine},
      {"null", kInvalidQuarantine},
      {"[]", kInvalidQuarantine},
      {record(R"(,"id":"a/b")"), kInvalidQuarantine},
      {record(R"(,"mailboxId":"..")"), kInvalidQuarantine},
      {record(R"(,"version":0)"), kInvalidQuarantine},
      {record(R"(,"version":1.0)"), kInvalidQuarantine},
      {record(R"(,"version":"7")"), kInvalidQuarantine},
      {record(R"(,"policyVersion":-1)"), kInvalidQuarantine},
      {[] {
         std::string r = record();
         return r.erase(r.find("\"version\":7,"), 12);
       }(),
       kInvalidQuarantine},
      {record(R"(,"canRelease":"yes")"), kInvalidQuarantine},
      {record(R"(,"classification":{"decision":5})"), kInvalidQuarantine},
      {record(R"(,"notificationKind":"Quarantined")"), kInvalidQuarantine},
      {record(R"(,"folder":"inbox")"), kInvalidQuarantine},
      {record("", reasons33), kInvalidQuarantine},
      {record("", R"(["has space"])"), kInvalidQuarantineReason},
      {record("", "[\"" + std::string(129, 'r') + "\"]"), kInvalidQuarantineReason},
      {record("", R"([""])"), kInvalidQuarantineReason},
      {record("", R"(["a/b"])"), kInvalidQuarantineReason},
  };
  for (const auto& c : cases) {
    auto q = decodeQuarantine(c.bytes);
    ASSERT_FALSE(q) << c.bytes;
    EXPECT_EQ(q.error().text, c.error) << c.bytes;
  }
  EXPECT_TRUE(decodeQuarantine(record("", "[\"" + std::string(128, 'r') + "\"]")));
}

}  // namespace
}  // namespace qel::listener
