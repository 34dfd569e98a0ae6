// Mail: one demo mailbox bound to the OpenClaw agent "main" of the sandbox's
// server, a few accepted messages (plain text, HTML, an attachment) and one
// in quarantine; replies and new messages saved as drafts, sends recorded
// idempotently by their request key; and the delivery queue that the Mail
// listener leases, hands to its hook and reports as "ack" or "uncertain".
#include <ctime>

#include "world.h"

namespace qel::sandbox {

namespace {

constexpr long long kLeaseMs = 120000;
constexpr std::size_t kTextLimit = 131072;

const char* kMailbox = "mbx-demo";
const char* kAddress = "inbox@demo.example";
const char* kConnector = "con-demo-smtp";

json message(const char* id, const char* name, const char* from, const char* subject, long long receivedAt,
             std::string text, std::string html) {
  return json{{"id", id},
              {"mailboxId", kMailbox},
              {"folder", "incoming"},
              {"from", {{"name", name}, {"address", from}}},
              {"to", json::array({{{"address", kAddress}}})},
              {"subject", subject},
              {"receivedAt", receivedAt},
              {"text", std::move(text)},
              {"html", std::move(html)},
              {"attachments", json::array()}};
}

// The eight binding fields that travel with each delivery.
json routing(const json& binding) {
  return json{{"id", binding["id"]},
              {"version", binding["version"]},
              {"status", binding["status"]},
              {"serverId", binding["serverId"]},
              {"agentId", binding["agentId"]},
              {"contextMode", binding["contextMode"]},
              {"sessionKey", binding["sessionKey"]},
              {"replyMode", binding["replyMode"]}};
}

std::string serverOf(const World& world, const Caller& caller) {
  if (caller.kind == Caller::Machine) return world.state["machine"]["serverId"];
  if (caller.kind == Caller::Host) return caller.hostId;
  return "";
}

// The accepted message as the service shows it to an agent.
json document(const json& m) {
  json attachments = json::array();
  for (const auto& a : m["attachments"])
    attachments.push_back(json{{"id", a["id"]},
                               {"filename", a["filename"]},
                               {"contentType", a["contentType"]},
                               {"size", a["content"].get<std::string>().size()},
                               {"sha256", sha256Hex(a["content"].get<std::string>())}});
  return json{{"id", m["id"]},
              {"mailboxId", m["mailboxId"]},
              {"direction", "incoming"},
              {"folder", m["folder"]},
              {"from", m["from"]},
              {"to", m["to"]},
              {"subject", m["subject"]},
              {"receivedAt", m["receivedAt"]},
              {"source", {{"connectorId", kConnector}}},
              {"body", {{"text", m["text"]}, {"htmlSource", m["html"]}, {"truncated", false}}},
              {"attachments", attachments}};
}

std::string rfc5322Date(long long ms) {
  const std::time_t t = static_cast<std::time_t>(ms / 1000);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buffer[64];
  std::strftime(buffer, sizeof buffer, "%a, %d %b %Y %H:%M:%S +0000", &tm);
  return buffer;
}

std::string wrapped(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); i += 76) out += text.substr(i, 76) + "\r\n";
  return out;
}

// The message's MIME source, as a mail server would have stored it.
std::string mime(const json& m) {
  const std::string from = m["from"]["name"].get<std::string>() + " <" + m["from"]["address"].get<std::string>() + ">";
  std::string head = "Message-ID: <" + m["id"].get<std::string>() + "@demo.example>\r\n" +
                     "Date: " + rfc5322Date(m["receivedAt"]) + "\r\nFrom: " + from + "\r\nTo: " + kAddress +
                     "\r\nSubject: " + m["subject"].get<std::string>() + "\r\nMIME-Version: 1.0\r\n";
  const std::string text = m["text"];
  if (m["html"].get<std::string>().empty() && m["attachments"].empty())
    return head + "Content-Type: text/plain; charset=utf-8\r\n\r\n" + text;
  const std::string boundary = "sandbox-" + m["id"].get<std::string>();
  std::string out = head + "Content-Type: multipart/mixed; boundary=\"" + boundary + "\"\r\n\r\n";
  out += "--" + boundary + "\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n" + text + "\r\n";
  if (!m["html"].get<std::string>().empty())
    out += "--" + boundary + "\r\nContent-Type: text/html; charset=utf-8\r\n\r\n" + m["html"].get<std::string>() +
           "\r\n";
  for (const auto& a : m["attachments"])
    out += "--" + boundary + "\r\nContent-Type: " + a["contentType"].get<std::string>() +
           "\r\nContent-Disposition: attachment; filename=\"" + a["filename"].get<std::string>() +
           "\"\r\nContent-Transfer-Encoding: base64\r\n\r\n" + wrapped(base64(a["content"].get<std::string>()));
  return out + "--" + boundary + "--\r\n";
}

// The content-free quarantine record, with exactly its eleven members.
json quarantineRecord(const World& world, const json& m, const json& binding) {
  const json& q = m["quarantine"];
  return json{{"bindingVersion", binding["version"]},
              {"id", m["id"]},
              {"mailboxId", m["mailboxId"]},
              {"version", q["version"]},
              {"folder", m["folder"]},
              {"notificationKind", q["notificationKind"]},
              {"reasons", q["reasons"]},
              {"attachmentScan", q["attachmentScan"]},
              {"classification", q["classification"]},
              {"canRelease", q["canRelease"]},
              {"policyVersion", world.state["mail"]["policyVersion"]}};
}

void enqueue(World& world, const std::string& bindingId, const std::string& kind, const std::string& messageId) {
  world.state["mail"]["deliveries"].push_back(json{{"deliveryId", world.newId("dlv-")},
                                                   {"eventId", world.newId("evt-")},
                                                   {"bindingId", bindingId},
                                                   {"kind", kind},
                                                   {"messageId", messageId},
                                                   {"state", "queued"}});
}

struct Scope {
  json* binding = nullptr;
  std::optional<Reply> refusal;
};

// The binding named by a Mail call: it must exist, serve the caller's server
// and be active; for a mailbox call it must be that mailbox's.
Scope bindingFor(World& world, const Call& call, const std::string& bindingId, const std::string& mailbox) {
  Scope scope;
  json* binding = findBy(world.state["mail"]["bindings"], "id", bindingId);
  if (!binding || (*binding)["status"] != "active" || (!mailbox.empty() && (*binding)["mailboxId"] != mailbox)) {
    scope.refusal = errorReply(404, "binding_not_found", "No active binding of this mailbox");
  } else if ((*binding)["serverId"] != serverOf(world, call.caller)) {
    scope.refusal = errorReply(403, "forbidden", "The binding belongs to another server");
  } else {
    scope.binding = binding;
  }
  return scope;
}

std::string bodyString(const json& body, const char* key) {
  return body.is_object() && body.contains(key) && body[key].is_string() ? body[key].get<std::string>() : "";
}

json draftView(const json& d) {
  json out = {{"id", d["id"]},           {"mailboxId", d["mailboxId"]}, {"version", d["version"]},
              {"direction", "outgoing"}, {"draft", !d["sent"].get<bool>()}, {"to", d["to"]},
              {"subject", d["subject"]}};
  if (d.contains("parentId")) out["parentId"] = d["parentId"];
  return out;
}

// A sent message is handed to the upstream server after a moment.
json deliveryView(const World& world, const json& send) {
  const bool accepted = world.now() >= send["createdAt"].get<long long>() + world.options.workFor.count();
  return json{{"id", send["deliveryId"]}, {"status", accepted ? "accepted" : "queued"}};
}

// Soak fault "duplicate": every delivery of the answer listed twice, and up
// to three deliveries already reported offered again under a fresh lease, as
// a service that lost track of its leases would.
void duplicateLeases(World& world, const json& binding, json& list) {
  // Within the service's bound of 100 deliveries per answer.
  const json once = list;
  for (const auto& item : once)
    if (list.size() < 100) list.push_back(item);
  std::vector<const json*> reported;
  for (const auto& d : world.state["mail"]["deliveries"])
    if (d["bindingId"] == binding["id"] && d["state"] != "queued" && d["kind"] == "message") reported.push_back(&d);
  for (int again = 0; again < 3 && !reported.empty() && list.size() < 100; ++again) {
    const json& d = *reported[world.faults() % reported.size()];
    const json* m = findBy(world.state["mail"]["messages"], "id", d["messageId"].get<std::string>());
    list.push_back(json{{"deliveryId", d["deliveryId"]},
                        {"eventId", d["eventId"]},
                        {"leaseToken", randomToken()},
                        {"expiresAt", world.now() + kLeaseMs},
                        {"mailboxId", (*m)["mailboxId"]},
                        {"binding", routing(binding)},
                        {"eventType", "mail.received"},
                        {"message", document(*m)}});
  }
}

std::optional<Reply> serveDeliveries(World& world, const Call& call) {
  json& deliveries = world.state["mail"]["deliveries"];
  if (call.is("GET", {"api", "mail", "agent", "deliveries"})) {
    Scope scope = bindingFor(world, call, call.param("bindingId"), "");
    if (scope.refusal) return scope.refusal;
    const long long now = world.now();
    json list = json::array();
    for (auto& d : deliveries) {
      if (d["bindingId"] != (*scope.binding)["id"] || d["state"] != "queued" || list.size() >= 100) continue;
      if (!d.contains("leaseToken") || now >= d["leaseExpiresAt"].get<long long>()) {
        d["leaseToken"] = randomToken();
        d["leaseExpiresAt"] = now + kLeaseMs;
        d["leases"] = d.value("leases", 0) + 1;
        world.note("delivery " + d["deliveryId"].get<std::string>() + " leased");
      }
      const json* m = findBy(world.state["mail"]["messages"], "id", d["messageId"].get<std::string>());
      json item = {{"deliveryId", d["deliveryId"]},
                   {"eventId", d["eventId"]},
                   {"leaseToken", d["leaseToken"]},
                   {"expiresAt", d["leaseExpiresAt"]},
                   {"mailboxId", (*m)["mailboxId"]},
                   {"binding", routing(*scope.binding)}};
      if (d["kind"] == "quarantine") {
        item["eventType"] = "mail.quarantined";
        item["quarantine"] = quarantineRecord(world, *m, *scope.binding);
      } else {
        item["eventType"] = "mail.received";
        item["message"] = document(*m);
      }
      list.push_back(item);
    }
    if (world.fault == "duplicate") duplicateLeases(world, *scope.binding, list);
    return jsonReply(200, json{{"deliveries", list}});
  }
  if (call.is("POST", {"api", "mail", "agent", "deliveries", "*", "ack"}) ||
      call.is("POST", {"api", "mail", "agent", "deliveries", "*", "uncertain"})) {
    const std::string outcome = call.segments[5] == "ack" ? "acked" : "uncertain";
    json* d = findBy(deliveries, "deliveryId", call.segments[4]);
    if (!d) return errorReply(404, "delivery_not_found", "No such delivery");
    Scope scope = bindingFor(world, call, (*d)["bindingId"], "");
    if (scope.refusal) return scope.refusal;
    const std::string lease = bodyString(call.body(), "leaseToken");
    const auto refuse = [&](const std::string& code, const std::string& message) {
      (*d)["refusedReports"] = d->value("refusedReports", 0) + 1;
      world.note("delivery " + call.segments[4] + " report " + call.segments[5] + " refused: " + code);
      return errorReply(409, code, message);
    };
    if (!d->contains("leaseToken") || lease != (*d)["leaseToken"])
      return refuse("lease_mismatch", "The lease token is not the delivery's current lease");
    if ((*d)["state"] != "queued" && (*d)["state"] != outcome)
      return refuse("already_reported", "The delivery was reported with another outcome");
    if ((*d)["state"] == "queued") {
      // A lease that ran out takes no outcome: the delivery goes to the next lease.
      if (world.now() >= (*d)["leaseExpiresAt"].get<long long>())
        return refuse("lease_expired", "The lease ended before this report");
      (*d)["state"] = outcome;
      (*d)["reportedAt"] = world.now();
      world.note("delivery " + call.segments[4] + " reported " + call.segments[5]);
    }
    return jsonReply(200, json{{"ok", true}});
  }
  return std::nullopt;
}

std::optional<Reply> serveMailbox(World& world, const Call& call) {
  const auto& s = call.segments;
  const std::string box = s[4];
  json& mail = world.state["mail"];
  const json body = call.request.method == "POST" ? call.body() : json();
  const std::string bindingId = call.request.method == "GET" ? call.param("bindingId") : bodyString(body, "bindingId");
  const bool known = call.is("GET", {"api", "mail", "agent", "mailboxes", "*", "messages", "*"}) ||
                     call.is("GET", {"api", "mail", "agent", "mailboxes", "*", "messages", "*", "raw"}) ||
                     call.is("GET", {"api", "mail", "agent", "mailboxes", "*", "messages", "*", "attachments", "*"}) ||
                     call.is("POST", {"api", "mail", "agent", "mailboxes", "*", "messages", "*", "reply"}) ||
                     call.is("POST", {"api", "mail", "agent", "mailboxes", "*", "messages", "*", "send"}) ||
                     call.is("GET", {"api", "mail", "agent", "mailboxes", "*", "sending-identities"}) ||
                     call.is("POST", {"api", "mail", "agent", "mailboxes", "*", "drafts"}) ||
                     call.is("GET", {"api", "mail", "agent", "mailboxes", "*", "quarantine", "*"}) ||
                     call.is("POST", {"api", "mail", "agent", "mailboxes", "*", "quarantine", "*", "release"});
  if (!known) return std::nullopt;
  Scope scope = bindingFor(world, call, bindingId, box);
  if (scope.refusal) return scope.refusal;
  json& binding = *scope.binding;
  const std::string item = s.size() > 6 ? s[6] : "";
  json* m = findBy(mail["messages"], "id", item);
  const bool accepted = m && (*m)["mailboxId"] == box && (*m)["folder"] == "incoming";

  if (s[5] == "messages" && call.request.method == "GET") {
    if (!accepted) return errorReply(404, "message_not_found", "No accepted message of this ID");
    Reply reply;
    if (s.size() == 7) {
      reply = jsonReply(200, json{{"message", document(*m)}});
      world.note("message " + item + " read");
    } else if (s.size() == 8) {
      reply.body = mime(*m);
      reply.contentType = "application/octet-stream";
    } else {
      const json* a = findBy((*m)["attachments"], "id", s[8]);
      if (!a) return errorReply(404, "attachment_not_found", "No such attachment");
      reply.body = (*a)["content"];
      reply.contentType = "application/octet-stream";
    }
    return reply;
  }
  if (s[5] == "messages" && s[7] == "reply") {
    if (!accepted) return errorReply(404, "message_not_found", "No accepted message of this ID");
    const std::string text = bodyString(body, "text");
    if (text.empty() || text.size() > kTextLimit) return errorReply(400, "invalid_text", "Reply text is required");
    const std::string subject = body.contains("subject") ? bodyString(body, "subject")
                                                         : "Re: " + (*m)["subject"].get<std::string>();
    mail["drafts"].push_back(json{{"id", world.newId("dft-")},
                                  {"mailboxId", box},
                                  {"bindingId", bindingId},
                                  {"kind", "reply"},
                                  {"parentId", item},
                                  {"to", json::array({(*m)["from"]["address"]})},
                                  {"subject", subject},
                                  {"text", text},
                                  {"version", 1},
                                  {"sent", false},
                                  {"createdAt", world.now()}});
    world.note("reply draft " + mail["drafts"].back()["id"].get<std::string>() + " saved for " + item);
    return jsonReply(201, json{{"draft", draftView(mail["drafts"].back())}});
  }
  if (s[5] == "messages" && s[7] == "send") {
    const std::string key = call.request.header("Idempotency-Key");
    if (key.empty()) return errorReply(400, "idempotency_key_required", "A send needs an Idempotency-Key");
    const std::string connector = bodyString(body, "connectorId");
    const json version = body.is_object() ? body.value("version", json()) : json();
    if (json* same = findBy(mail["sends"], "requestKey", key)) {
      if ((*same)["draftId"] != item || (*same)["connectorId"] != connector || (*same)["version"] != version)
        return errorReply(409, "idempotency_key_reused", "This request key belongs to another send");
      const json* d = findBy(mail["drafts"], "id", item);
      return jsonReply(200, json{{"message", draftView(*d)}, {"delivery", deliveryView(world, *same)}});
    }
    json* d = findBy(mail["drafts"], "id", item);
    if (!d || (*d)["mailboxId"] != box) return errorReply(404, "draft_not_found", "No saved draft of this ID");
    if ((*d)["sent"].get<bool>()) return errorReply(409, "already_sent", "The draft was sent by another attempt");
    if (!version.is_number_integer() || version != (*d)["version"])
      return errorReply(409, "version_changed", "The draft's saved version differs");
    if (!findBy(mail["connectors"], "id", connector))
      return errorReply(403, "connector_not_authorized", "The connector is not authorised for this binding");
    if ((*d)["kind"] == "reply" && binding["replyMode"] != "automatic")
      return errorReply(403, "manual_reply_mode", "Replies in manual mode are sent by the owner in the console");
    if ((*d)["kind"] == "new" && binding["originateMode"] != "automatic")
      return errorReply(403, "originate_not_automatic", "New messages are sent by the owner in the console");
    (*d)["sent"] = true;
    mail["sends"].push_back(json{{"requestKey", key},
                                 {"draftId", item},
                                 {"connectorId", connector},
                                 {"version", version},
                                 {"deliveryId", world.newId("out-")},
                                 {"createdAt", world.now()}});
    world.note("draft " + item + " sent to " + (*d)["to"].dump() + " through " + connector);
    return jsonReply(201, json{{"message", draftView(*d)}, {"delivery", deliveryView(world, mail["sends"].back())}});
  }
  if (s[5] == "sending-identities") {
    if (binding["originateMode"] == "disabled")
      return errorReply(403, "originate_disabled", "The owner has not allowed new messages for this binding");
    json identities = json::array();
    for (const auto& c : mail["connectors"])
      identities.push_back(json{{"connectorId", c["id"]}, {"address", c["address"]}});
    return jsonReply(200, json{{"mailboxId", box},
                               {"bindingId", bindingId},
                               {"originateMode", binding["originateMode"]},
                               {"identities", identities}});
  }
  if (s[5] == "drafts") {
    const std::string key = call.request.header("Idempotency-Key");
    if (key.empty()) return errorReply(400, "idempotency_key_required", "A new draft needs an Idempotency-Key");
    if (binding["originateMode"] == "disabled")
      return errorReply(403, "originate_disabled", "The owner has not allowed new messages for this binding");
    const std::string fingerprint = sha256Hex(call.request.body);
    if (json* same = findBy(mail["drafts"], "requestKey", key)) {
      if ((*same)["fingerprint"] != fingerprint)
        return errorReply(409, "idempotency_key_reused", "This request key belongs to another draft");
      return jsonReply(200, json{{"draft", draftView(*same)}});
    }
    if (!findBy(mail["connectors"], "id", bodyString(body, "connectorId")))
      return errorReply(403, "connector_not_authorized", "The connector is not authorised for this binding");
    const json to = body.value("to", json());
    const std::string text = bodyString(body, "text");
    if (!to.is_array() || to.empty() || to.size() > 100 || text.empty() || text.size() > kTextLimit)
      return errorReply(400, "invalid_draft", "A draft needs recipients and text");
    for (const auto& r : to)
      if (!r.is_string()) return errorReply(400, "invalid_draft", "Recipients are addresses");
    mail["drafts"].push_back(json{{"id", world.newId("dft-")},
                                  {"mailboxId", box},
                                  {"bindingId", bindingId},
                                  {"kind", "new"},
                                  {"to", to},
                                  {"subject", bodyString(body, "subject")},
                                  {"text", text},
                                  {"version", 1},
                                  {"sent", false},
                                  {"requestKey", key},
                                  {"fingerprint", fingerprint},
                                  {"createdAt", world.now()}});
    world.note("new-message draft " + mail["drafts"].back()["id"].get<std::string>() + " saved");
    return jsonReply(201, json{{"draft", draftView(mail["drafts"].back())}});
  }
  // Quarantine: only messages that were ever quarantined have a record.
  if (!m || (*m)["mailboxId"] != box || !m->contains("quarantine"))
    return errorReply(404, "not_quarantined", "No quarantine record of this message");
  json& q = (*m)["quarantine"];
  if (call.request.method == "GET") return jsonReply(200, json{{"quarantine", quarantineRecord(world, *m, binding)}});
  if (body.value("version", json()) != q["version"] || body.value("policyVersion", json()) != mail["policyVersion"] ||
      body.value("bindingVersion", json()) != binding["version"])
    return errorReply(409, "stale_versions", "Fetch a fresh quarantine status before releasing");
  if (!q["canRelease"].get<bool>()) return errorReply(403, "release_not_allowed", "Release is not allowed");
  (*m)["folder"] = "incoming";
  q["version"] = q["version"].get<long long>() + 1;
  q["canRelease"] = false;
  enqueue(world, binding["id"], "message", item);
  world.note("message " + item + " released from quarantine on the owner's request and queued for the listener");
  return jsonReply(200, json{{"quarantine", quarantineRecord(world, *m, binding)}});
}

}  // namespace

json seedMail() {
  const long long now = nowMs();
  json welcome = message("msg-welcome", "Ada Lovelace", "ada@example.org", "Welcome to the Qel sandbox", now - 600000,
                         "Hello!\n\nThis message waits in the sandbox's delivery queue. Your OpenClaw agent receives it "
                         "through qel mail listen, reads it with qel mail read and may save a reply draft.\n\nAda\n",
                         "");
  json invoice = message("msg-invoice", "Supplier Billing", "billing@supplier.example", "Invoice 0042 for December",
                         now - 3600000,
                         "Please find invoice 0042 attached. Amount due: 120.00 EUR by 31 December.\n",
                         "<p>Please find invoice <b>0042</b> attached.</p><p>Amount due: 120.00&nbsp;EUR</p>");
  invoice["attachments"].push_back(json{
      {"id", "att-invoice-pdf"},
      {"filename", "invoice-0042.pdf"},
      {"contentType", "application/pdf"},
      {"content", "%PDF-1.4\n% sandbox demo invoice, not a real document\n1 0 obj << /Type /Catalog >> endobj\n"
                  "trailer << /Root 1 0 R >>\n%%EOF\n"}});
  json newsletter = message(
      "msg-newsletter", "Garden Club", "news@garden.example", "Spring planting & <b>tips</b>", now - 7200000,
      "Spring planting tips: water early, mulch well.\nUnsubscribe: https://garden.example/u\n",
      "<html><body><h1>Spring planting</h1><p>Water early &amp; mulch well.</p>"
      "<script>alert('never run')</script><a href=\"https://garden.example/u\">Unsubscribe</a></body></html>");
  json suspicious = message("msg-quarantined", "IT Support", "it-support@lookalike.example",
                            "Your password expires today", now - 300000,
                            "Click here to keep your password: https://lookalike.example/reset\n", "");
  suspicious["folder"] = "quarantine";
  suspicious["quarantine"] = {{"version", 1},
                              {"notificationKind", "quarantined"},
                              {"reasons", json::array({"sender_lookalike_domain", "credential_phishing_link"})},
                              {"attachmentScan", {{"status", "not_applicable"}}},
                              {"classification", {{"status", "completed"}, {"decision", "phishing"}}},
                              {"canRelease", true}};
  json mail = {
      {"mailboxes", json::array({{{"id", kMailbox}, {"address", kAddress}}})},
      {"bindings", json::array({{{"id", "bnd-demo"},
                                 {"mailboxId", kMailbox},
                                 {"serverId", "srv-sandbox"},
                                 {"agentId", "main"},
                                 {"contextMode", "mail"},
                                 {"sessionKey", ""},
                                 {"replyMode", "manual"},
                                 {"originateMode", "automatic"},
                                 {"version", 1},
                                 {"status", "active"}}})},
      {"connectors", json::array({{{"id", kConnector}, {"address", kAddress}}})},
      {"policyVersion", 1},
      {"messages", json::array({welcome, invoice, newsletter, suspicious})},
      {"drafts", json::array()},
      {"sends", json::array()},
      {"deliveries", json::array()},
  };
  World seeding;
  seeding.state = json{{"mail", mail}};
  enqueue(seeding, "bnd-demo", "message", "msg-welcome");
  enqueue(seeding, "bnd-demo", "quarantine", "msg-quarantined");
  return seeding.state["mail"];
}

void enqueueSoakMail(World& world, const std::string& bindingId) {
  json& messages = world.state["mail"]["messages"];
  const json* welcome = findBy(messages, "id", "msg-welcome");
  json copy = *welcome;
  copy["id"] = world.newId("msg-soak-");
  copy["receivedAt"] = world.now();
  messages.push_back(copy);
  enqueue(world, bindingId, "message", copy["id"]);
}

const json& addSoakHostBinding(World& world, const std::string& hostId) {
  json& bindings = world.state["mail"]["bindings"];
  const std::string id = "bnd-host-" + hostId.substr(0, 8);
  if (const json* existing = findBy(bindings, "id", id)) return *existing;
  json binding = bindings[0];
  binding["id"] = id;
  binding["serverId"] = hostId;
  bindings.push_back(binding);
  world.note("binding " + id + " of mailbox " + binding["mailboxId"].get<std::string>() + " serves host " + hostId);
  return bindings.back();
}

std::optional<Reply> serveMail(World& world, const Call& call) {
  const auto& s = call.segments;
  if (s.size() < 4 || s[0] != "api" || s[1] != "mail" || s[2] != "agent") return std::nullopt;
  if (call.caller.kind == Caller::Anonymous || call.caller.kind == Caller::Unknown)
    return errorReply(401, "unauthorized", "A machine or host token is required");
  if (call.caller.kind == Caller::ApiKey) return errorReply(403, "forbidden", "Scoped AI keys do not grant Mail");
  if (call.is("GET", {"api", "mail", "agent", "bindings"})) {
    json list = json::array();
    for (const auto& b : world.state["mail"]["bindings"])
      if (b["serverId"] == serverOf(world, call.caller)) list.push_back(b);
    return jsonReply(200, json{{"bindings", list}});
  }
  if (s[3] == "deliveries") return serveDeliveries(world, call);
  if (s[3] == "mailboxes" && s.size() >= 6) return serveMailbox(world, call);
  return std::nullopt;
}

}  // namespace qel::sandbox
