/*
 * Tests the Gmail argument check, the 8 MiB bound on a message body, the plans the HTTP adapter
 * builds for Gmail rows, and the exact text of two schemas. The table test decodes each case's
 * JSON under the manifest's request byte limit. It then runs validateGmailArguments against the
 * named row and asserts that the check leaves the argument map unchanged. The plan test goes
 * through NewHTTPAdapterWithOptions with a scripted doer and only inspects the plans that
 * buildPlan returns.
 */
#include "services/portlatch/internal/providers/gmail.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "libs/base/strcat.hpp"
#include "libs/crypto/base64.hpp"
#include "services/portlatch/internal/domain/errors.hpp"
#include "services/portlatch/internal/providers/adapter.hpp"
#include "services/portlatch/internal/providers/plan.hpp"
#include "services/portlatch/internal/providers/test_calls.hpp"
#include "services/portlatch/internal/providers/test_outcomes.hpp"

namespace portlatch::providers {
namespace {

using qor::crypto::Base64Encode;
using qor::crypto::Base64Form;

// kTopic is byte for byte the "gmail_topic_name" of kGmailConfig, so watch cases that keep the
// default configuration pass the topic comparison.
constexpr std::string_view kTopic = "projects/qor-mail-1/topics/gmail-push";
constexpr std::string_view kGmailConfig =
    R"({"gmail_topic_name":"projects/qor-mail-1/topics/gmail-push"})";

// The default kRawUrl form produces the text that the plain message cases send; the "padded
// base64url" case passes kUrl instead to reach the decoder's second attempt.
std::string Raw(std::string_view message, Base64Form form = Base64Form::kRawUrl) {
  return Base64Encode(message, form);
}

// extra goes right after the closing quote of raw, so it must start with a comma: Send("abc",
// R"(,"threadId":"t")") gives {"body":{"raw":"abc","threadId":"t"}}. raw is not escaped, so a
// "\\n" suffix reaches the JSON as the escape \n and decodes to a newline inside the raw text.
std::string Send(std::string_view raw, std::string_view extra = "") {
  return qor::StrCat(R"({"body":{"raw":")", raw, "\"", extra, "}}");
}

// Joins n copies of item with commas, so GmailItems(3, R"("a")") gives ["a","a","a"] and n of 0
// gives [].
std::string GmailItems(std::size_t n, std::string_view item) {
  std::string out = "[";
  for (std::size_t i = 0; i < n; ++i) out += qor::StrCat(i == 0 ? "" : ",", item);
  return out + "]";
}

using testing::Outcome;

// Each row names an operation, the argument JSON, the expected outcome and, for watch rows, the
// connection configuration.
TEST(ValidateGmailArguments, Cases) {
  const Manifest m = gmailManifest();
  // Has a non-empty To field, CRLF line ends and a body, so it meets every rule of a raw message
  // and serves as the baseline the failing message cases vary.
  const std::string message = "To: ann@example.com\r\nSubject: Hello\r\n\r\nBody\r\n";
  // 2048 and 2049 bytes sit on either side of the length limit that page_token and query share.
  const std::string long2048(2048, 'p');
  const std::string long2049(2049, 'p');
  struct Case {
    const char* name;
    std::string operation;
    std::string arguments;
    Outcome want;
    // Only watch rows override this. They use a topic differing in letter case, a configuration
    // without the key, an empty string, or a bare topic name.
    std::string_view config = kGmailConfig;
  };
  // Some outcomes below are not obvious. The first row has a capitalised provider and an extra key
  // yet expects kUnsupported, because the operation is judged before any argument. A provider that
  // is not a string passes, but a string must be exactly "gmail". A "format" of 3 passes on
  // threads while "raw" fails there. Only the first To field counts, even when a later one is
  // filled. A body key differing only in letter case is accepted.
  const Case kCases[] = {
      // Operations.
      {"unknown operation with bad arguments", "outreach.gmail.labels.list",
       R"({"provider":"Gmail","extra":1})", Outcome::kUnsupported},
      {"raw row with anything", "outreach.gmail.raw", R"({"anything":[1,2],"provider":"x"})",
       Outcome::kAccepted},
      // Provider.
      {"provider", "outreach.gmail.messages.list", R"({"provider":"gmail"})", Outcome::kAccepted},
      {"provider with a capital", "outreach.gmail.messages.list", R"({"provider":"Gmail"})",
       Outcome::kInvalid},
      {"provider as a number", "outreach.gmail.messages.list", R"({"provider":7})",
       Outcome::kAccepted},
      {"provider empty", "outreach.gmail.messages.list", R"({"provider":""})", Outcome::kAccepted},
      {"connection id of any form", "outreach.gmail.messages.list", R"({"connection_id":5})",
       Outcome::kAccepted},
      // History.
      {"history", "outreach.gmail.history.list", R"({"start_history_id":"123"})",
       Outcome::kAccepted},
      {"history id as a number", "outreach.gmail.history.list", R"({"start_history_id":123})",
       Outcome::kInvalid},
      {"history id of 33 digits", "outreach.gmail.history.list",
       qor::StrCat(R"({"start_history_id":")", std::string(33, '1'), R"("})"), Outcome::kInvalid},
      {"four history types, repeated", "outreach.gmail.history.list",
       R"({"start_history_id":"1","history_types":)"
       R"(["labelAdded","labelAdded","messageAdded","messageDeleted"]})",
       Outcome::kAccepted},
      {"five history types", "outreach.gmail.history.list",
       qor::StrCat(R"({"start_history_id":"1","history_types":)", GmailItems(5, R"("labelAdded")"),
                   "}"),
       Outcome::kInvalid},
      {"unknown history type", "outreach.gmail.history.list",
       R"({"start_history_id":"1","history_types":["messageChanged"]})", Outcome::kInvalid},
      {"label id", "outreach.gmail.history.list", R"({"start_history_id":"1","label_id":"INBOX"})",
       Outcome::kAccepted},
      {"label id null", "outreach.gmail.history.list",
       R"({"start_history_id":"1","label_id":null})", Outcome::kInvalid},
      {"label list on history", "outreach.gmail.history.list",
       R"({"start_history_id":"1","label_ids":["INBOX"]})", Outcome::kInvalid},
      // Result counts.
      {"500 results", "outreach.gmail.messages.list", R"({"max_results":500})", Outcome::kAccepted},
      {"501 results", "outreach.gmail.messages.list", R"({"max_results":501})", Outcome::kInvalid},
      {"no results", "outreach.gmail.messages.list", R"({"max_results":0})", Outcome::kInvalid},
      {"fractional results", "outreach.gmail.messages.list", R"({"max_results":10.5})",
       Outcome::kInvalid},
      {"quoted results", "outreach.gmail.messages.list", R"({"max_results":"10"})",
       Outcome::kInvalid},
      {"null results", "outreach.gmail.messages.list", R"({"max_results":null})",
       Outcome::kInvalid},
      // Tokens and queries.
      {"empty page token", "outreach.gmail.messages.list", R"({"page_token":""})",
       Outcome::kInvalid},
      {"page token of 2048 bytes", "outreach.gmail.messages.list",
       qor::StrCat(R"({"page_token":")", long2048, R"("})"), Outcome::kAccepted},
      {"page token of 2049 bytes", "outreach.gmail.messages.list",
       qor::StrCat(R"({"page_token":")", long2049, R"("})"), Outcome::kInvalid},
      {"empty query", "outreach.gmail.messages.list", R"({"query":""})", Outcome::kInvalid},
      {"query of 2048 bytes", "outreach.gmail.messages.list",
       qor::StrCat(R"({"query":")", long2048, R"("})"), Outcome::kAccepted},
      {"query of 2049 bytes", "outreach.gmail.messages.list",
       qor::StrCat(R"({"query":")", long2049, R"("})"), Outcome::kInvalid},
      {"spam and trash", "outreach.gmail.messages.list", R"({"include_spam_trash":true})",
       Outcome::kAccepted},
      {"spam and trash as text", "outreach.gmail.messages.list", R"({"include_spam_trash":"true"})",
       Outcome::kInvalid},
      {"label with a full stop", "outreach.gmail.messages.list", R"({"label_ids":["a.b"]})",
       Outcome::kInvalid},
      // Formats and headers.
      {"raw message format", "outreach.gmail.messages.get",
       R"({"message_id":"18c2","format":"raw"})", Outcome::kAccepted},
      {"raw thread format", "outreach.gmail.threads.get", R"({"thread_id":"18c2","format":"raw"})",
       Outcome::kInvalid},
      {"format not a string", "outreach.gmail.threads.get", R"({"thread_id":"18c2","format":3})",
       Outcome::kAccepted},
      {"header of 128 bytes", "outreach.gmail.messages.get",
       qor::StrCat(R"({"message_id":"m1","metadata_headers":[")", std::string(128, 'H'), R"("]})"),
       Outcome::kAccepted},
      {"header of 129 bytes", "outreach.gmail.messages.get",
       qor::StrCat(R"({"message_id":"m1","metadata_headers":[")", std::string(129, 'H'), R"("]})"),
       Outcome::kInvalid},
      {"header with a tab", "outreach.gmail.messages.get",
       R"({"message_id":"m1","metadata_headers":["X\tY"]})", Outcome::kInvalid},
      {"message id with a slash", "outreach.gmail.messages.get", R"({"message_id":"a/b"})",
       Outcome::kInvalid},
      {"attachment", "outreach.gmail.attachments.get",
       R"({"message_id":"m1","attachment_id":"ANGjdJ_1"})", Outcome::kAccepted},
      {"attachment without its id", "outreach.gmail.attachments.get", R"({"message_id":"m1"})",
       Outcome::kInvalid},
      // Messages.
      {"message", "outreach.gmail.messages.send", Send(Raw(message)), Outcome::kAccepted},
      {"raw text ending in a newline", "outreach.gmail.messages.send", Send(Raw(message) + "\\n"),
       Outcome::kInvalid},
      {"padded base64url", "outreach.gmail.messages.send",
       Send(Raw("To: ann@example.com\r\n\r\nHi", Base64Form::kUrl)), Outcome::kAccepted},
      {"standard alphabet", "outreach.gmail.messages.send", Send("VG86+YQ/"), Outcome::kInvalid},
      {"only a subject", "outreach.gmail.messages.send", Send(Raw("Subject: Hello\r\n\r\nBody")),
       Outcome::kInvalid},
      {"only BCC in capitals", "outreach.gmail.messages.send",
       Send(Raw("BCC: bob@example.com\r\n\r\nBody")), Outcome::kAccepted},
      {"recipient on a continuation line", "outreach.gmail.messages.send",
       Send(Raw("To:\r\n ann@example.com\r\n\r\nBody")), Outcome::kAccepted},
      {"first To empty, second filled", "outreach.gmail.messages.send",
       Send(Raw("To:\r\nTo: ann@example.com\r\n\r\nBody")), Outcome::kInvalid},
      {"headers without a body", "outreach.gmail.messages.send", Send(Raw("Cc: ann@example.com")),
       Outcome::kAccepted},
      {"line without a colon", "outreach.gmail.messages.send",
       Send(Raw("To: ann@example.com\r\nnot a field\r\n\r\nBody")), Outcome::kInvalid},
      {"first line indented", "outreach.gmail.messages.send",
       Send(Raw(" To: ann@example.com\r\n\r\nBody")), Outcome::kInvalid},
      {"empty thread", "outreach.gmail.messages.send", Send(Raw(message), R"(,"threadId":"")"),
       Outcome::kAccepted},
      {"thread with a full stop", "outreach.gmail.messages.send",
       Send(Raw(message), R"(,"threadId":"a.b")"), Outcome::kInvalid},
      {"key in another letter case", "outreach.gmail.messages.send",
       qor::StrCat(R"({"body":{"RAW":")", Raw(message), R"("}})"), Outcome::kAccepted},
      {"undeclared body key", "outreach.gmail.messages.send", Send(Raw(message), R"(,"x":1)"),
       Outcome::kInvalid},
      {"empty raw", "outreach.gmail.messages.send", Send(""), Outcome::kInvalid},
      {"deeply nested body", "outreach.gmail.messages.send",
       qor::StrCat(R"({"body":{"raw":)", std::string(9997, '['), std::string(9997, ']'), "}}"),
       Outcome::kInvalid},
      // Drafts.
      {"draft", "outreach.gmail.drafts.create",
       qor::StrCat(R"({"body":{"message":{"raw":")", Raw(message), R"("}}})"), Outcome::kAccepted},
      {"draft with raw at the top", "outreach.gmail.drafts.create", Send(Raw(message)),
       Outcome::kInvalid},
      {"send draft", "outreach.gmail.drafts.send", R"({"body":{"id":"r-123"}})",
       Outcome::kAccepted},
      {"send draft with a message", "outreach.gmail.drafts.send",
       R"({"body":{"id":"r-123","message":{}}})", Outcome::kInvalid},
      // Watch.
      {"watch", "outreach.gmail.watch",
       qor::StrCat(R"({"body":{"topicName":")", kTopic,
                   R"(","labelIds":["INBOX"],"labelFilterBehavior":"include"}})"),
       Outcome::kAccepted},
      {"watch topic in other case", "outreach.gmail.watch",
       R"({"body":{"topicName":"projects/qor-mail-1/topics/Gmail-push"}})", Outcome::kInvalid,
       R"({"gmail_topic_name":"projects/qor-mail-1/topics/Gmail-Push"})"},
      {"watch without the configured topic", "outreach.gmail.watch",
       qor::StrCat(R"({"body":{"topicName":")", kTopic, R"("}})"), Outcome::kInvalid,
       R"({"other":"x"})"},
      {"watch on an empty configuration", "outreach.gmail.watch",
       qor::StrCat(R"({"body":{"topicName":")", kTopic, R"("}})"), Outcome::kInvalid, ""},
      {"watch filter in capitals", "outreach.gmail.watch",
       qor::StrCat(R"({"body":{"topicName":")", kTopic, R"(","labelFilterBehavior":"Include"}})"),
       Outcome::kInvalid},
      {"watch topic not a topic path", "outreach.gmail.watch",
       R"({"body":{"topicName":"gmail-push"}})", Outcome::kInvalid,
       R"({"gmail_topic_name":"gmail-push"})"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // Decoding must succeed for every row, including the 9997-deep nesting, so each rejection in
    // the table comes from validateGmailArguments itself.
    auto args = decodeArguments(c.arguments, m.MaxRequestBytes);
    ASSERT_TRUE(args);
    // A copy taken before the check, so the next comparison proves that validation only reads the
    // arguments.
    const ArgumentMap before = *args;
    // The labels.list row reaches the check through the row this helper returns, which is how it
    // yields ErrUnsupported instead of a decoding error.
    qor::Status st = validateGmailArguments(*args, c.config, testing::RowOrBare(m, c.operation));
    EXPECT_EQ(*args, before);
    testing::ExpectOutcome(st, c.want);
  }
}

// The head is 23 bytes, so the first message decodes to exactly 8 << 20 = 8388608 bytes and
// passes, while the second decodes to 8388609 and fails. Its base64url text is about 11.2 million
// characters, under the 12 MiB text bound. The rejection therefore comes from the decoded bound.
TEST(GmailMessageBody, DecodedSizeBound) {
  const std::string head = "To: ann@example.com\r\n\r\n";
  gmailMessageBody atLimit{Raw(head + std::string((8 << 20) - head.size(), 'x')), ""};
  EXPECT_TRUE(atLimit.valid());
  gmailMessageBody over{Raw(head + std::string((8 << 20) - head.size() + 1, 'x')), ""};
  EXPECT_FALSE(over.valid());
}

// The empty options passed after the doer are enough for these rows.
TEST(GmailPlan, RequestsOfTheRows) {
  testing::ScriptedDoer doer;
  auto adapter = NewHTTPAdapterWithOptions(gmailManifest(), &doer, {});
  ASSERT_TRUE(adapter) << adapter.error().Message();
  const Manifest& m = (*adapter)->manifest();
  // label_ids becomes one labelIds parameter per item, and max_results becomes maxResults. query
  // becomes q, with ":" percent-encoded and spaces written as "+". The parameters come out ordered
  // labelIds, maxResults, q.
  auto list = (*adapter)->buildPlan(testing::Call(
      m, "outreach.gmail.messages.list",
      R"({"query":"from:ann is:unread","label_ids":["INBOX","UNREAD"],"max_results":20})"));
  ASSERT_TRUE(list) << list.error().Message();
  EXPECT_EQ(list->method, "GET");
  EXPECT_EQ(list->target,
            "https://www.googleapis.com/gmail/v1/users/me/"
            "messages?labelIds=INBOX&labelIds=UNREAD"
            "&maxResults=20&q=from%3Aann+is%3Aunread");
  // The configuration must travel with the call, because the watch check compares the topic
  // against it. The spaces after the colons in the input body are absent from the planned body, so
  // the body is written out again in compact form.
  auto watch = (*adapter)->buildPlan(
      testing::Call(m, "outreach.gmail.watch",
                    qor::StrCat(R"({"body": {"topicName": ")", kTopic, R"("}})"), kGmailConfig));
  ASSERT_TRUE(watch) << watch.error().Message();
  EXPECT_EQ(watch->method, "POST");
  EXPECT_EQ(watch->target, "https://www.googleapis.com/gmail/v1/users/me/watch");
  EXPECT_EQ(watch->body, qor::StrCat(R"({"topicName":")", kTopic, R"("})"));
  // The raw row always passes the Gmail argument check, so the ErrInvalidArguments for this method
  // and path comes from a later step of plan building.
  auto raw = (*adapter)->buildPlan(testing::Call(
      m, "outreach.gmail.raw", R"({"method":"GET","path":"/gmail/v1/users/me/messages/m1"})"));
  ASSERT_FALSE(raw);
  EXPECT_TRUE(raw.error().Is(domain::ErrInvalidArguments));
  // Building the three plans sent nothing through the doer.
  EXPECT_TRUE(doer.requests().empty());
}

// Schemas are compact with keys in ascending byte order, so a whole schema can be compared as one
// string. For drafts.send, additionalProperties false on body admits only "id", which is why the
// table's "send draft with a message" row fails.
TEST(GmailSchemas, Shapes) {
  EXPECT_EQ(
      gmailDraftSendSchema(),
      R"({"additionalProperties":false,"properties":{"body":{"additionalProperties":false,)"
      R"("properties":{"id":{"pattern":"^[A-Za-z0-9_-]{1,256}$","type":"string"}},)"
      R"("required":["id"],"type":"object"},"connection_id":{"maxLength":128,"type":"string"},)"
      R"("provider":{"const":"gmail","type":"string"}},"required":["body"],"type":"object"})");
  // messages.list declares no required keys, which is why arguments holding only
  // {"provider":"gmail"} are accepted.
  EXPECT_EQ(gmailMessagesListSchema().find("\"required\""), std::string::npos);
  // Only object keys are sorted; the required array keeps message_id before attachment_id, not
  // byte order.
  EXPECT_NE(gmailAttachmentGetSchema().find(R"("required":["message_id","attachment_id"])"),
            std::string::npos);
}

}  // namespace
}  // namespace portlatch::providers
