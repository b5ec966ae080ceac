/*
 * Tests the mail adapter without a real server. A dialer that counts calls and always fails checks
 * validation order and error kinds, showing that Preview and Invoke reject the same inputs before
 * any dial; operation listing, previews and credential decoding are checked directly. The read
 * path runs imapClient over the guarded stream against serveMailbox, a scripted loopback server
 * that records each command in a shared Mailbox under its mutex. listIMAPMessages is then checked
 * for search windows, newest-first paging, skipped and malformed results, and exact JSON output.
 * The wire helpers are tested for quoting, modified UTF-7, encoded words and dates.
 */
#include "services/portlatch/internal/providers/imap.hpp"

#include <gtest/gtest.h>

#include <map>
#include <set>

#include "libs/base/strcat.hpp"
#include "libs/crypto/base64.hpp"
#include "libs/json/value.hpp"
#include "services/portlatch/internal/domain/errors.hpp"
#include "services/portlatch/internal/providers/mail_test_support.hpp"

namespace portlatch::providers {
namespace {

using qor::StrCat;
using testing::LoopbackServer;
using testing::PeerSocket;

// Holds both the IMAP and the SMTP sections, each with implicit TLS, so read and send operations
// validate against it.
constexpr std::string_view kConfig =
    R"({"imap_host":"mail.example.com","imap_port":993,"username":"agent@example.com",)"
    R"("mailbox":"INBOX","tls_mode":"implicit_tls","smtp_host":"smtp.example.com",)"
    R"("smtp_port":465,"smtp_tls_mode":"implicit_tls"})";

// Unpadded base64url of the JSON bundle after the qor_imap_v1. prefix; MailCredential.Checks shows
// the padded form rejected.
std::string mailSecret(std::string_view bundle) {
  return StrCat("qor_imap_v1.", qor::crypto::Base64UrlRaw(bundle));
}

// The credential holds both passwords, so every operation gets past the credential checks.
domain::Invocation mailCall(std::string_view operation, std::string_view arguments,
                            std::string_view config = kConfig) {
  return testing::MailInvocation(operation, arguments, config,
                                 R"({"imap_password":"pw-imap","smtp_password":"pw-smtp"})");
}

// Empty for errors that carry no provider kind.
std::string imapKindOf(const qor::Error& e) {
  const domain::ProviderError* p = domain::AsProviderError(e);
  return p ? p->Kind : "";
}

// What Preview and Invoke must both show for one validation case.
enum class ImapOutcome { kPasses, kDenied, kUnsupported, kInvalid };

TEST(ImapAdapterValidate, OrderAndKinds) {
  const std::string send = R"({"to":["a@example.com"],"subject":"Hi","text":"Hello"})";
  const std::string starttls993 = R"({"imap_host":"mail.example.com","imap_port":993,)"
                                  R"("username":"u","mailbox":"INBOX","tls_mode":"starttls"})";
  const std::string longUser = StrCat(R"({"imap_host":"mail.example.com","imap_port":993,)",
                                      R"("username":")", std::string(321, 'u'),
                                      R"(","mailbox":"INBOX","tls_mode":"implicit_tls"})");
  struct Case {
    const char* name;
    std::string provider;
    std::string operation;
    std::string arguments;
    std::string config;
    ImapOutcome outcome;
  };
  // The provider is checked before the operation, so "gmail" with an unknown operation is denied,
  // not unsupported. limit must lie in 1..50, before_uid needs uid_validity, and 4294967296 is one
  // past the 32-bit range. Reads deny an empty, null or foreign connection_id, while send accepts
  // an empty one and calls a foreign one invalid.
  const Case cases[] = {
      {"another provider before the operation", "gmail", "no.such.op", "{}", std::string(kConfig),
       ImapOutcome::kDenied},
      {"unknown operation", "imap_smtp", "outreach.imap.folders.delete", "{}", std::string(kConfig),
       ImapOutcome::kUnsupported},
      {"starttls on 993", "imap_smtp", "outreach.imap.mailboxes.list", "{}", starttls993,
       ImapOutcome::kInvalid},
      {"321-byte username", "imap_smtp", "outreach.imap.mailboxes.list", "{}", longUser,
       ImapOutcome::kInvalid},
      {"config with an unknown member", "imap_smtp", "outreach.imap.mailboxes.list", "{}",
       R"({"imap_host":"mail.example.com","imap_port":993,"username":"u","mailbox":"INBOX",)"
       R"("tls_mode":"implicit_tls","extra":1})",
       ImapOutcome::kInvalid},
      {"config host is an address", "imap_smtp", "outreach.imap.mailboxes.list", "{}",
       R"({"imap_host":"93.184.216.34","imap_port":993,"username":"u","mailbox":"INBOX",)"
       R"("tls_mode":"implicit_tls"})",
       ImapOutcome::kInvalid},
      {"leading blank", "imap_smtp", "outreach.imap.mailboxes.list", " {}", std::string(kConfig),
       ImapOutcome::kInvalid},
      {"array", "imap_smtp", "outreach.imap.mailboxes.list", "[]", std::string(kConfig),
       ImapOutcome::kInvalid},
      {"mailboxes with a member", "imap_smtp", "outreach.imap.mailboxes.list", R"({"limit":5})",
       std::string(kConfig), ImapOutcome::kInvalid},
      {"mailboxes plain", "imap_smtp", "outreach.imap.mailboxes.list", "{}", std::string(kConfig),
       ImapOutcome::kPasses},
      {"list empty", "imap_smtp", "outreach.imap.messages.list", "{}", std::string(kConfig),
       ImapOutcome::kPasses},
      {"list limit 0", "imap_smtp", "outreach.imap.messages.list", R"({"limit":0})",
       std::string(kConfig), ImapOutcome::kInvalid},
      {"list limit null", "imap_smtp", "outreach.imap.messages.list", R"({"limit":null})",
       std::string(kConfig), ImapOutcome::kInvalid},
      {"list limit 51", "imap_smtp", "outreach.imap.messages.list", R"({"limit":51})",
       std::string(kConfig), ImapOutcome::kInvalid},
      {"list limit 50", "imap_smtp", "outreach.imap.messages.list", R"({"limit":50})",
       std::string(kConfig), ImapOutcome::kPasses},
      {"before_uid alone", "imap_smtp", "outreach.imap.messages.list", R"({"before_uid":5})",
       std::string(kConfig), ImapOutcome::kInvalid},
      {"before_uid with uid_validity", "imap_smtp", "outreach.imap.messages.list",
       R"({"before_uid":5,"uid_validity":7})", std::string(kConfig), ImapOutcome::kPasses},
      {"uid_validity alone", "imap_smtp", "outreach.imap.messages.list", R"({"uid_validity":7})",
       std::string(kConfig), ImapOutcome::kPasses},
      {"uid_validity null", "imap_smtp", "outreach.imap.messages.list", R"({"uid_validity":null})",
       std::string(kConfig), ImapOutcome::kInvalid},
      {"before_uid 0", "imap_smtp", "outreach.imap.messages.list",
       R"({"before_uid":0,"uid_validity":7})", std::string(kConfig), ImapOutcome::kInvalid},
      {"uid on list", "imap_smtp", "outreach.imap.messages.list", R"({"uid":3})",
       std::string(kConfig), ImapOutcome::kInvalid},
      {"uid over 32 bits", "imap_smtp", "outreach.imap.messages.list",
       R"({"uid_validity":4294967296})", std::string(kConfig), ImapOutcome::kInvalid},
      {"get", "imap_smtp", "outreach.imap.messages.get", R"({"uid":3,"uid_validity":7})",
       std::string(kConfig), ImapOutcome::kPasses},
      {"get with limit", "imap_smtp", "outreach.imap.messages.get",
       R"({"uid":3,"uid_validity":7,"limit":1})", std::string(kConfig), ImapOutcome::kInvalid},
      {"get without uid_validity", "imap_smtp", "outreach.imap.messages.get", R"({"uid":3})",
       std::string(kConfig), ImapOutcome::kInvalid},
      {"read with empty connection_id", "imap_smtp", "outreach.imap.mailboxes.list",
       R"({"connection_id":""})", std::string(kConfig), ImapOutcome::kDenied},
      {"read with null connection_id", "imap_smtp", "outreach.imap.mailboxes.list",
       R"({"connection_id":null})", std::string(kConfig), ImapOutcome::kDenied},
      {"read with another connection", "imap_smtp", "outreach.imap.mailboxes.list",
       R"({"connection_id":"conn-2"})", std::string(kConfig), ImapOutcome::kDenied},
      {"read with its own connection", "imap_smtp", "outreach.imap.messages.get",
       R"({"connection_id":"conn-1","uid":3,"uid_validity":7})", std::string(kConfig),
       ImapOutcome::kPasses},
      {"send", "imap_smtp", "outreach.imap.messages.send", send, std::string(kConfig),
       ImapOutcome::kPasses},
      {"send with empty connection_id", "imap_smtp", "outreach.imap.messages.send",
       R"({"connection_id":"","to":["a@example.com"],"subject":"Hi","text":"Hello"})",
       std::string(kConfig), ImapOutcome::kPasses},
      {"send with another connection", "imap_smtp", "outreach.imap.messages.send",
       R"({"connection_id":"conn-2","to":["a@example.com"],"subject":"Hi","text":"Hello"})",
       std::string(kConfig), ImapOutcome::kInvalid},
      {"send on port 25", "imap_smtp", "outreach.imap.messages.send", send,
       R"({"imap_host":"mail.example.com","imap_port":993,"username":"agent@example.com",)"
       R"("mailbox":"INBOX","tls_mode":"implicit_tls","smtp_host":"smtp.example.com",)"
       R"("smtp_port":25,"smtp_tls_mode":"implicit_tls"})",
       ImapOutcome::kInvalid},
  };
  // Counts connection attempts; the TLS factory is null since no dial ever succeeds.
  int dials = 0;
  imapAdapter adapter(
      [&](const qor::Ctx&, std::string_view, std::string_view) -> qor::Result<MailConnPtr> {
        ++dials;
        return qor::Fail(qor::ErrorKind::kUnavailable, "no network in this test");
      },
      nullptr);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    domain::Invocation inv = mailCall(c.operation, c.arguments, c.config);
    inv.Connection.Provider = c.provider;
    // Preview runs first, and dials is reset after it so the count below covers Invoke alone.
    auto preview = adapter.Preview(inv);
    dials = 0;
    auto result = adapter.Invoke(qor::Ctx::Background(), inv);
    // The dialer always fails, so even passing cases end in an error, which must be a connection
    // failure after exactly one dial.
    ASSERT_FALSE(result);
    switch (c.outcome) {
      case ImapOutcome::kPasses:
        EXPECT_TRUE(preview) << preview.error().Message();
        EXPECT_EQ(dials, 1);
        EXPECT_TRUE(imapKindOf(result.error()) == "imap_connection_failed" ||
                    imapKindOf(result.error()) == "smtp_connection_failed")
            << result.error().Message();
        break;
      case ImapOutcome::kDenied:
        EXPECT_TRUE(preview.error().Is(domain::ErrDenied)) << preview.error().Message();
        EXPECT_TRUE(result.error().Is(domain::ErrDenied)) << result.error().Message();
        break;
      case ImapOutcome::kUnsupported:
        // Only Invoke is checked here; the preview's error is not compared.
        EXPECT_TRUE(result.error().Is(domain::ErrUnsupported)) << result.error().Message();
        break;
      case ImapOutcome::kInvalid:
        EXPECT_TRUE(preview.error().Is(domain::ErrInvalidArguments)) << preview.error().Message();
        EXPECT_TRUE(result.error().Is(domain::ErrInvalidArguments)) << result.error().Message();
        break;
    }
    // Rejected inputs must be turned away before any dial.
    if (c.outcome != ImapOutcome::kPasses) {
      EXPECT_EQ(dials, 0);
    }
  }
}

TEST(ImapAdapter, OperationsAndPreviews) {
  // Both factories are null; listing operations and previewing must work without them.
  imapAdapter adapter(nullptr, nullptr);
  const std::vector<domain::Operation> ops = adapter.Operations();
  ASSERT_EQ(ops.size(), 4u);
  const char* names[] = {"outreach.imap.mailboxes.list", "outreach.imap.messages.list",
                         "outreach.imap.messages.get", "outreach.imap.messages.send"};
  // Four operations in this order, each with a valid definition, a parseable input schema and a
  // single attempt.
  for (std::size_t i = 0; i < ops.size(); ++i) {
    SCOPED_TRACE(names[i]);
    EXPECT_EQ(ops[i].Name, names[i]);
    EXPECT_TRUE(ops[i].Validate()) << ops[i].Validate().error().Message();
    EXPECT_TRUE(qor::json::Parse(ops[i].InputSchema));
    EXPECT_EQ(ops[i].Retry.MaxAttempts, 1);
  }
  EXPECT_EQ(ops[3].Risk, "publish");
  auto preview = adapter.Preview(mailCall(
      "outreach.imap.messages.send",
      R"({"to":["a@example.com","b@example.com"],"bcc":["c@example.com"],"subject":"Hi","text":"x"})"));
  ASSERT_TRUE(preview) << preview.error().Message();
  EXPECT_EQ(preview->Method, "SMTP");
  EXPECT_EQ(preview->Path, "configured-mailbox/send");
  // Only send has risk "publish"; its preview counts every recipient, two in to and one in bcc
  // giving 3.
  EXPECT_EQ(preview->Summary, "Send one email from the configured mailbox to 3 recipients");
  auto read = adapter.Preview(mailCall("outreach.imap.messages.list", "{}"));
  ASSERT_TRUE(read);
  EXPECT_EQ(read->Method, "IMAP");
  EXPECT_EQ(read->Path, "configured-mailbox");
}

// The last argument of decodeMailCredential selects send: reads need imap_password, send needs
// smtp_password, and any malformed secret (unknown member, trailing JSON, CR, padded base64, other
// prefix or credential kind) fails both.
TEST(MailCredential, Checks) {
  struct Case {
    const char* name;
    std::string kind;
    std::string secret;
    bool read;
    bool send;
  };
  const Case cases[] = {
      {"both", "api_token", mailSecret(R"({"imap_password":"a","smtp_password":"b"})"), true,
       true},
      {"no smtp password", "api_token", mailSecret(R"({"imap_password":"a"})"), true, false},
      {"no imap password", "api_token", mailSecret(R"({"smtp_password":"b"})"), false, true},
      {"extra member", "api_token",
       mailSecret(R"({"imap_password":"a","smtp_password":"b","x":1})"), false, false},
      {"trailing data", "api_token", mailSecret(R"({"imap_password":"a"} {})"), false, false},
      {"CR in password", "api_token", mailSecret(R"({"imap_password":"a\rb"})"), false, false},
      {"padded base64", "api_token",
       StrCat("qor_imap_v1.", qor::crypto::Base64Encode(R"({"imap_password":"ab"})",
                                                        qor::crypto::Base64Form::kUrl)),
       false, false},
      {"wrong prefix", "api_token", "qor_imap_v2.e30", false, false},
      {"wrong kind", "oauth2_bearer", mailSecret(R"({"imap_password":"a"})"), false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(decodeMailCredential(c.kind, c.secret, false).has_value(), c.read);
    EXPECT_EQ(decodeMailCredential(c.kind, c.secret, true).has_value(), c.send);
  }
}

// ---- Reads against a scripted server: the client runs over the guarded stream on a plain
// loopback connection.

struct Mailbox {
  // UIDs the mailbox holds; SEARCH answers those inside the requested range.
  std::set<std::uint32_t> uids;
  std::vector<std::uint32_t> searchOverride;  // answered instead when non-empty
  std::set<std::uint32_t> vanished;           // found by SEARCH, gone at FETCH
  std::uint32_t secondInFetch = 0;            // a FETCH of this UID also returns UID+1000
  // Each command without its tag and line end, in arrival order; the server thread appends and the
  // test reads, both under mu.
  std::vector<std::string> commands;
  std::mutex mu;
};

// One FETCH response with fixed flags, size and envelope, only UID and Message-ID varying; Sender,
// ReplyTo, Cc, Bcc and InReplyTo are NIL, which ItemShape expects as null and "".
std::string fetchResponse(std::uint32_t seq, std::uint32_t uid) {
  return StrCat("* ", seq, " FETCH (UID ", uid, R"( FLAGS (\Seen) RFC822.SIZE 120 ENVELOPE )",
                R"(("Tue, 1 Jul 2003 10:52:37 +0200" "=?UTF-8?B?SGFsbMO2?=" )",
                R"((("Ann" NIL "ann" "example.com")) NIL NIL (("Bob" NIL "bob" "example.org")) )",
                R"(NIL NIL NIL "<m)", uid, R"(@example.com>")))", "\r\n");
}

// Greets, then answers at most 200 commands, returning once ReadTag yields no tag.
void serveMailbox(PeerSocket& peer, Mailbox& box) {
  peer.Send("* OK scripted\r\n");
  for (int i = 0; i < 200; ++i) {
    std::string line;
    const std::string tag = peer.ReadTag(&line);
    if (tag.empty()) return;
    // Strips the tag, its space and the trailing CRLF: for "A1 NOOP\r\n" with tag "A1" it keeps 4
    // bytes from offset 3, "NOOP".
    const std::string command = line.substr(tag.size() + 1, line.size() - tag.size() - 3);
    {
      std::lock_guard lock(box.mu);
      box.commands.push_back(command);
    }
    unsigned first = 0, last = 0, uid = 0;
    // Lists the held UIDs inside first:last, or the override list unfiltered, so tests can send
    // UIDs outside the window or duplicates.
    if (std::sscanf(command.c_str(), "UID SEARCH UID %u:%u", &first, &last) == 2) {
      std::string answer = "* SEARCH";
      if (!box.searchOverride.empty()) {
        for (auto u : box.searchOverride) answer += StrCat(" ", u);
      } else {
        for (auto u : box.uids) {
          if (u >= first && u <= last) answer += StrCat(" ", u);
        }
      }
      peer.Send(StrCat(answer, "\r\n", tag, " OK done\r\n"));
    } else if (std::sscanf(command.c_str(), "UID FETCH %u", &uid) == 1) {
      std::string answer;
      if (box.uids.contains(uid) && !box.vanished.contains(uid)) answer = fetchResponse(1, uid);
      if (uid == box.secondInFetch) answer += fetchResponse(2, uid + 1000);
      peer.Send(StrCat(answer, tag, " OK done\r\n"));
    } else {
      // Any other command, LOGIN and EXAMINE included, is refused with BAD.
      peer.Send(StrCat(tag, " BAD unexpected\r\n"));
    }
  }
}

// Connects a client straight to the scripted server and reads its greeting; no login or EXAMINE is
// sent, since listIMAPMessages takes the mailbox status as an argument.
struct ScriptedSession {
  explicit ScriptedSession(Mailbox& box)
      : server([&box](PeerSocket& peer) { serveMailbox(peer, box); }) {
    auto conn = tcpMailConnect(qor::Ctx::Background(), server.address(), std::chrono::seconds(5));
    EXPECT_TRUE(conn);
    stream = newGuardedIMAPStream(std::move(*conn), "");
    client = std::make_unique<imapClient>(stream.get());
    EXPECT_TRUE(client->ReadGreeting());
  }
  // Closing the stream ends the server's read loop, letting its thread finish.
  ~ScriptedSession() { stream->Close(); }
  LoopbackServer server;
  std::unique_ptr<guardedIMAPStream> stream;
  std::unique_ptr<imapClient> client;
};

struct Page {
  std::vector<std::uint32_t> uids;
  std::optional<std::uint32_t> next;
};

// Collects the UIDs in order and the cursor; a missing or null next_before_uid gives nullopt.
Page pageOf(std::string_view json) {
  auto v = qor::json::Parse(json);
  EXPECT_TRUE(v) << json;
  Page p;
  if (!v) return p;
  for (const qor::json::Value& item : v->Find("items")->elements()) {
    p.uids.push_back(static_cast<std::uint32_t>(std::stoul(item.Find("uid")->number_text())));
  }
  const qor::json::Value* next = v->Find("next_before_uid");
  if (next && !next->is_null()) p.next = static_cast<std::uint32_t>(std::stoul(next->number_text()));
  return p;
}

// Inclusive from high down to low; u > 0 stops the unsigned counter from wrapping when low is 0.
std::vector<std::uint32_t> descending(std::uint32_t high, std::uint32_t low) {
  std::vector<std::uint32_t> out;
  for (std::uint32_t u = high; u >= low && u > 0; --u) out.push_back(u);
  return out;
}

// UIDs 1471-1500, limit 20, searches spanning at most 1000 UIDs below the cursor. Without a cursor
// the window 501:1500 ends at UIDNext-1; the 20 newest come back with cursor 1481. Window 481:1480
// holds the last ten, yet the cursor is 481, its floor, since lower UIDs were not searched; 1:480
// reaches UID 1 and ends with a null cursor.
TEST(ListIMAPMessages, PagesNewestFirst) {
  Mailbox box;
  for (std::uint32_t u = 1471; u <= 1500; ++u) box.uids.insert(u);
  const imapMailboxStatus status{.Messages = 30, .UIDNext = 1501, .UIDValidity = 7};
  struct Step {
    std::uint32_t before;
    std::vector<std::uint32_t> uids;
    std::optional<std::uint32_t> next;
    const char* search;
  };
  const Step steps[] = {
      {0, descending(1500, 1481), 1481, "UID SEARCH UID 501:1500"},
      {1481, descending(1480, 1471), 481, "UID SEARCH UID 481:1480"},
      {481, {}, std::nullopt, "UID SEARCH UID 1:480"},
  };
  ScriptedSession session(box);
  for (const Step& s : steps) {
    SCOPED_TRACE(s.before);
    {
      std::lock_guard lock(box.mu);
      box.commands.clear();
    }
    auto page = listIMAPMessages(*session.client, "INBOX", status,
                                 {.limit = 20, .before_uid = s.before, .uid_validity = 7});
    ASSERT_TRUE(page) << page.error().Message();
    const Page p = pageOf(*page);
    EXPECT_EQ(p.uids, s.uids);
    EXPECT_EQ(p.next, s.next);
    std::lock_guard lock(box.mu);
    // One SEARCH, then one FETCH per listed UID, the first for the newest.
    ASSERT_EQ(box.commands.size(), 1 + s.uids.size());
    EXPECT_EQ(box.commands.front(), s.search);
    if (!s.uids.empty()) {
      EXPECT_EQ(box.commands[1],
                StrCat("UID FETCH ", s.uids.front(), " (UID ENVELOPE FLAGS RFC822.SIZE)"));
    }
  }
}

// Mailbox UIDs are 995-999; UIDNext 1000 gives window 1:999, so all five return with a null
// cursor. before_uid 1, an empty mailbox or a missing UIDNext return without any command;
// out-of-window or repeated SEARCH results fail as imap_search_failed, a vanished UID is skipped,
// and an extra message in a FETCH fails as imap_fetch_failed.
TEST(ListIMAPMessages, WindowsAndFailures) {
  struct Case {
    const char* name;
    std::uint32_t messages;
    std::uint32_t uidNext;
    std::uint32_t before;
    std::vector<std::uint32_t> override_;
    std::set<std::uint32_t> vanished;
    std::uint32_t second;
    std::vector<std::uint32_t> uids;  // expected page
    std::optional<std::uint32_t> next;
    std::string failure;  // kind, or empty
    bool searched;
  };
  const Case cases[] = {
      {"uidnext 1000", 5, 1000, 0, {}, {}, 0, {999, 998, 997, 996, 995}, std::nullopt, "", true},
      {"before_uid 1", 5, 1000, 1, {}, {}, 0, {}, std::nullopt, "", false},
      {"empty mailbox", 0, 1000, 0, {}, {}, 0, {}, std::nullopt, "", false},
      {"no uidnext", 5, 0, 0, {}, {}, 0, {}, std::nullopt, "imap_uidnext_missing", false},
      {"vanished uid skipped", 5, 1000, 0, {}, {997}, 0, {999, 998, 996, 995}, std::nullopt, "",
       true},
      {"uid outside the window", 5, 1000, 0, {1000}, {}, 0, {}, std::nullopt,
       "imap_search_failed", true},
      {"duplicate uid", 5, 1000, 0, {999, 999}, {}, 0, {}, std::nullopt, "imap_search_failed",
       true},
      {"second message in a fetch", 5, 1000, 0, {}, {}, 998, {}, std::nullopt,
       "imap_fetch_failed", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Mailbox box;
    for (std::uint32_t u = 995; u <= 999; ++u) box.uids.insert(u);
    box.searchOverride = c.override_;
    box.vanished = c.vanished;
    box.secondInFetch = c.second;
    ScriptedSession session(box);
    auto page = listIMAPMessages(*session.client, "INBOX",
                                 {.Messages = c.messages, .UIDNext = c.uidNext, .UIDValidity = 7},
                                 {.limit = 20, .before_uid = c.before, .uid_validity = 7});
    if (c.failure.empty()) {
      ASSERT_TRUE(page) << page.error().Message();
      const Page p = pageOf(*page);
      EXPECT_EQ(p.uids, c.uids);
      EXPECT_EQ(p.next, c.next);
    } else {
      ASSERT_FALSE(page);
      EXPECT_EQ(imapKindOf(page.error()), c.failure) << page.error().Message();
    }
    std::lock_guard lock(box.mu);
    // searched tells whether any command reached the server.
    EXPECT_EQ(!box.commands.empty(), c.searched);
  }
}

TEST(ListIMAPMessages, ItemShape) {
  Mailbox box;
  box.uids = {5};
  ScriptedSession session(box);
  auto page = listIMAPMessages(*session.client, "Archive",
                               {.Messages = 1, .UIDNext = 6, .UIDValidity = 9}, {.limit = 20});
  ASSERT_TRUE(page) << page.error().Message();
  EXPECT_EQ(*page,
            R"({"mailbox":"Archive","uid_validity":9,"items":[{"uid":5,"uid_validity":9,)"
            R"("envelope":{"Date":"2003-07-01T08:52:37Z","Subject":"Hallö",)"
            R"("From":[{"PersonalName":"Ann","AtDomainList":"","MailboxName":"ann",)"
            R"("HostName":"example.com"}],"Sender":null,"ReplyTo":null,)"
            R"("To":[{"PersonalName":"Bob","AtDomainList":"","MailboxName":"bob",)"
            R"("HostName":"example.org"}],"Cc":null,"Bcc":null,"InReplyTo":"",)"
            R"("MessageId":"\u003cm5@example.com\u003e"},"flags":["\\Seen"],"size_bytes":120}],)"
            R"("next_before_uid":null})");
}

// Quote and backslash are escaped and 8-bit text becomes a literal; modified UTF-7 writes & as &-;
// Q words take _ as space, adjacent encoded words join without the space between them, an unknown
// charset stays as received, and a date without weekday or seconds still parses.
TEST(ImapClientWire, QuotesAndEncodes) {
  EXPECT_EQ(imapString(R"(pa"ss\word)").text, R"("pa\"ss\\word")");
  EXPECT_FALSE(imapString("plain").literal);
  EXPECT_TRUE(imapString("pässword").literal);
  EXPECT_EQ(encodeMailboxUTF7("Entwürfe"), "Entw&APw-rfe");
  EXPECT_EQ(encodeMailboxUTF7("A & B"), "A &- B");
  EXPECT_EQ(encodeMailboxUTF7("日本語"), "&ZeVnLIqe-");
  EXPECT_EQ(decodeMailWords("=?utf-8?q?caf=C3=A9_au_lait?= now"), "café au lait now");
  EXPECT_EQ(decodeMailWords("=?UTF-8?B?SGFs?= =?UTF-8?B?bMO2?="), "Hallö");
  EXPECT_EQ(decodeMailWords("=?koi8-r?B?abc?="), "=?koi8-r?B?abc?=");
  EXPECT_FALSE(parseMailDate("not a date"));
  EXPECT_TRUE(parseMailDate("1 Jul 2003 10:52 GMT"));
}

// The +0200 offset is subtracted, giving 08:52:37 UTC; year 03 means 2003; a sign inside any field
// or after the zone's sign makes the whole date fail.
TEST(ImapClientWire, MailDates) {
  using namespace std::chrono;
  struct Case {
    const char* name;
    const char* text;
    std::optional<sys_seconds> want;
  };
  const Case cases[] = {
      {"full", "Tue, 1 Jul 2003 10:52:37 +0200", sys_days(2003y / July / 1) + 8h + 52min + 37s},
      {"two-digit year", "1 Jul 03 10:52 GMT", sys_days(2003y / July / 1) + 10h + 52min},
      {"negative hour", "1 Jul 2003 -1:52 GMT", std::nullopt},
      {"negative minute", "1 Jul 2003 10:-5 GMT", std::nullopt},
      {"negative two-digit year", "1 Jul -1 10:52 GMT", std::nullopt},
      {"negative day", "-1 Jul 2003 10:52 GMT", std::nullopt},
      {"signed zone", "1 Jul 2003 10:52 +-100", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::optional<qor::Time> got = parseMailDate(c.text);
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (c.want) {
      // qor::Time is built here from nanoseconds since the epoch, so the expected seconds are
      // converted first.
      EXPECT_EQ(*got, qor::Time(duration_cast<nanoseconds>(c.want->time_since_epoch())));
    }
  }
}

// A Q-encoded =41 is one byte; a signed or cut hex pair leaves the whole word undecoded.
TEST(ImapClientWire, EncodedWordBytes) {
  struct Case {
    const char* name;
    const char* text;
    const char* want;
  };
  const Case cases[] = {
      {"hex byte", "=?utf-8?q?a=41?=", "aA"},
      {"signed hex is no byte", "=?utf-8?q?a=-1?=", "=?utf-8?q?a=-1?="},
      {"cut hex", "=?utf-8?q?a=4?=", "=?utf-8?q?a=4?="},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(decodeMailWords(c.text), c.want);
  }
}

}  // namespace
}  // namespace portlatch::providers
