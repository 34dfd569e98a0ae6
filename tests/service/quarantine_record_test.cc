#include "service/quarantine_record.h"

#include <gtest/gtest.h>

#include "json/decode.h"

namespace qel::service {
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
  auto q = service::decodeQuarantine(record());
  ASSERT_TRUE(q) << q.error().text;
  EXPECT_EQ(q->id, "msg-1");
  EXPECT_EQ(q->version, 7);
  EXPECT_EQ(json::decode::compact(service::quarantineValue(*q)).value(),
            R"({"bindingVersion":3,"id":"msg-1","mailboxId":"box_1","version":7,"folder":"quarantine",)"
            R"("notificationKind":"quarantined","reasons":["spam.score:high","av_pending-1"],)"
            R"("attachmentScan":{"status":"clean"},"classification":{"status":"done","decision":"spam"},)"
            R"("canRelease":true,"policyVersion":2})");
}

TEST(DecodeQuarantine, AbsentReasonsAndDecisionPrintAsNull) {
  const std::string minimal =
      R"({"POLICYVERSION":1,"Id":"m","mailboxid":"b","version":1,"bindingVersion":1,)"
      R"("folder":"incoming","notificationKind":"verification_delayed","classification":{"decision":null}})";
  auto q = service::decodeQuarantine(minimal);
  ASSERT_TRUE(q) << q.error().text;
  EXPECT_EQ(json::decode::compact(service::quarantineValue(*q)).value(),
            R"({"bindingVersion":1,"id":"m","mailboxId":"b","version":1,"folder":"incoming",)"
            R"("notificationKind":"verification_delayed","reasons":null,"attachmentScan":{"status":""},)"
            R"("classification":{"status":"","decision":null},"canRelease":false,"policyVersion":1})");
  // An explicit empty list stays a list.
  auto empty = service::decodeQuarantine(record("", "[]"));
  ASSERT_TRUE(empty);
  EXPECT_NE(json::decode::compact(service::quarantineValue(*empty))->find(R"("reasons":[])"), std::string::npos);
}

TEST(DecodeQuarantine, RefusesAnythingButTheKnownRecord) {
  std::string reasons32 = "[", reasons33;
  for (int i = 0; i < 32; ++i) reasons32 += std::string(i ? "," : "") + "\"r" + std::to_string(i) + "\"";
  reasons33 = reasons32 + ",\"r32\"]";
  reasons32 += "]";
  ASSERT_TRUE(service::decodeQuarantine(record("", reasons32)));

  struct Case {
    std::string bytes;
    const char* error;
  };
  const Case cases[] = {
      {record(R"(,"subject":"hello")"), service::kInvalidQuarantine},
      {record(R"(,"attachmentScan":{"status":"x","filename":"a.exe"})"), service::kInvalidQuarantine},
      {record(R"(,"classification":{"status":"x","decision":null,"Subject":"s"})"), service::kInvalidQuarantine},
      {record() + " {}", service::kInvalidQuarantine},
      {record() + "x", service::kInvalidQuarantine},
      {"", service::kInvalidQuarantine},
      {"null", service::kInvalidQuarantine},
      {"[]", service::kInvalidQuarantine},
      {record(R"(,"id":"a/b")"), service::kInvalidQuarantine},
      {record(R"(,"mailboxId":"..")"), service::kInvalidQuarantine},
      {record(R"(,"version":0)"), service::kInvalidQuarantine},
      {record(R"(,"version":1.0)"), service::kInvalidQuarantine},
      {record(R"(,"version":"7")"), service::kInvalidQuarantine},
      {record(R"(,"policyVersion":-1)"), service::kInvalidQuarantine},
      {[] {
         std::string r = record();
         return r.erase(r.find("\"version\":7,"), 12);
       }(),
       service::kInvalidQuarantine},
      {record(R"(,"canRelease":"yes")"), service::kInvalidQuarantine},
      {record(R"(,"classification":{"decision":5})"), service::kInvalidQuarantine},
      {record(R"(,"notificationKind":"Quarantined")"), service::kInvalidQuarantine},
      {record(R"(,"folder":"inbox")"), service::kInvalidQuarantine},
      {record("", reasons33), service::kInvalidQuarantine},
      {record("", R"(["has space"])"), service::kInvalidQuarantineReason},
      {record("", "[\"" + std::string(129, 'r') + "\"]"), service::kInvalidQuarantineReason},
      {record("", R"([""])"), service::kInvalidQuarantineReason},
      {record("", R"(["a/b"])"), service::kInvalidQuarantineReason},
  };
  for (const auto& c : cases) {
    auto q = service::decodeQuarantine(c.bytes);
    ASSERT_FALSE(q) << c.bytes;
    EXPECT_EQ(q.error().text, c.error) << c.bytes;
  }
  EXPECT_TRUE(service::decodeQuarantine(record("", "[\"" + std::string(128, 'r') + "\"]")));
}

}  // namespace
}  // namespace qel::service
