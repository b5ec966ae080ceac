/*
 * Tests the sender's construction checks and the exact requests it sends. Construction cases call
 * NewResendWithClient directly with a default client. The fixture's tests build the sender through
 * NewResend against a local HTTP server started in SetUp, then read back what it received: method,
 * target, headers and JSON body. A shared factory gives one valid invitation that tests change one
 * field at a time, and the reply each test configures decides the status the sender sees.
 */
#include "services/keelhouse/internal/mailer/resend.hpp"

#include <gtest/gtest.h>

#include <optional>

#include "libs/json/value.hpp"
#include "libs/testkit/standin_http.hpp"

namespace keelhouse::mailer {
namespace {

using namespace std::chrono_literals;
using qor::testkit::StandinHttp;
using qor::testkit::StandinReply;

// The key has 18 characters and the expected prefix, so it passes the key checks. Its digit run is
// searched for in error messages and bodies to show the key never appears there.
constexpr const char* kKey = "re_test_0123456789";

// 2026-11-10T23:00:00Z, a Tuesday.
const qor::Time kExpiry =
    qor::Time(std::chrono::sys_days(std::chrono::year(2026) / std::chrono::November / 10) + 23h);

// Every field passes ValidInvitation; each test changes at most the fields it examines.
WorkspaceInvitation Invitation() {
  return {.id = "8d6c2f3e-0000-4000-8000-000000000001",
          .recipient = "ann@example.com",
          .workspace_name = "Acme",
          .inviter_name = "Bob",
          .token = "qor_inv_abc-DEF_123",
          .expires_at = kExpiry};
}

TEST(NewResend, Construction) {
  struct Case {
    const char* name;
    const char* key;
    const char* from;
    const char* app;
    const char* endpoint;
    bool client;
    const char* error;  // nullptr: built
  };
  // Each failing case changes one argument from an otherwise valid set, so the message shows which
  // check fired, in the order NewResendWithClient runs them.
  const Case kCases[] = {
      {"valid", kKey, "QOR <invites@qor.example>", "https://app.qor.example",
       kResendEndpoint.data(), true, nullptr},
      {"key trimmed", "  re_test_0123456789 ", "invites@qor.example", "https://app.example/app/",
       "http://127.0.0.1:1/emails", true, nullptr},
      {"key without prefix", "rx_test_0123456789", "a@b.c", "https://a.example", "https://e/x",
       true, "invalid Resend API key"},
      {"key too short", "re_0123456789ab", "a@b.c", "https://a.example", "https://e/x", true,
       "invalid Resend API key"},
      {"empty key", "", "a@b.c", "https://a.example", "https://e/x", true,
       "invalid Resend API key"},
      {"sender not a mailbox", kKey, "QOR invites", "https://a.example", "https://e/x", true,
       "invalid invitation sender"},
      {"sender with line break", kKey, "a@b.c\nBcc: x@y.z", "https://a.example", "https://e/x",
       true, "invalid invitation sender"},
      {"http app URL", kKey, "a@b.c", "http://127.0.0.1:7440", "https://e/x", true,
       "invitation app URL must be an HTTPS origin"},
      {"app URL with query", kKey, "a@b.c", "https://a.example/?x=1", "https://e/x", true,
       "invitation app URL must be an HTTPS origin"},
      {"app URL with user", kKey, "a@b.c", "https://u@a.example", "https://e/x", true,
       "invitation app URL must be an HTTPS origin"},
      {"app URL in capitals", kKey, "a@b.c", "HTTPS://a.example", "https://e/x", true, nullptr},
      {"endpoint without host", kKey, "a@b.c", "https://a.example", "https:///emails", true,
       "invalid Resend endpoint"},
      {"ftp endpoint", kKey, "a@b.c", "https://a.example", "ftp://e/x", true,
       "invalid Resend endpoint"},
      {"no client", kKey, "a@b.c", "https://a.example", "https://e/x", false,
       "Resend HTTP client is required"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<qor::net::Client> client;
    // Create({}) gives a working client; a case with client set to false passes a null pointer
    // instead.
    if (c.client) client = qor::net::Client::Create({}).value();
    auto sender = NewResendWithClient(c.key, c.from, c.app, c.endpoint, std::move(client));
    if (c.error == nullptr) {
      EXPECT_TRUE(sender) << sender.error().Message();
    } else {
      ASSERT_FALSE(sender);
      EXPECT_EQ(sender.error().Message(), c.error);
      // No error message may contain the key's digits, even the key-format errors where the key
      // itself is the bad input.
      EXPECT_EQ(sender.error().Message().find("0123456789"), std::string::npos);
    }
  }
}

TEST(NewResend, ProxyErrorsComeFromTheEgressClient) {
  // A socks5 proxy URL is refused by the egress client, and that client's own message comes back
  // unchanged. An empty proxy URL is accepted because the proxy is optional.
  auto sender = NewResend(kKey, "a@b.c", "https://a.example", "socks5://h:1");
  ASSERT_FALSE(sender);
  EXPECT_EQ(sender.error().Message(), "egress proxy URL is invalid");
  EXPECT_TRUE(NewResend(kKey, "a@b.c", "https://a.example", ""));
}

class ResendTest : public ::testing::Test {
 protected:
  // An ASSERT in SetUp stops the test before any case runs against a server that did not start.
  void SetUp() override { ASSERT_TRUE(standin_.Start()); }

  std::unique_ptr<Resend> Sender(std::string_view app = "https://app.qor.example") {
    // The sender uses no proxy, and its endpoint is the local server's /emails path, so every
    // request arrives there.
    auto s = NewResend(kKey, "QOR <invites@qor.example>", app, "", standin_.base_url() + "/emails");
    EXPECT_TRUE(s) << s.error().Message();
    // Returning nullptr after a failed EXPECT lets callers ASSERT on the pointer instead of
    // dereferencing a failed result.
    return s ? std::move(*s) : nullptr;
  }

  StandinHttp standin_;
};

TEST_F(ResendTest, RequestShape) {
  // A 202 reply with a JSON body counts as success, as any 2xx status does.
  standin_.SetDefaultReply(StandinReply::Text(202, R"({"id":"em_1"})"));
  auto sender = Sender();
  WorkspaceInvitation inv = Invitation();
  // A name with &, < and > shows where escaping applies: the name stays raw in the subject and
  // text and becomes character references in the HTML.
  inv.workspace_name = "R&D <Lab>";
  ASSERT_TRUE(sender->SendWorkspaceInvitation(qor::Ctx::Background(), inv));

  ASSERT_EQ(standin_.request_count(), 1u);
  const auto req = standin_.requests()[0];
  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(req.target, "/emails");
  EXPECT_EQ(req.Header("Authorization").value_or(""), std::string("Bearer ") + kKey);
  EXPECT_EQ(req.Header("Content-Type").value_or(""), "application/json");
  EXPECT_EQ(req.Header("Accept").value_or(""), "application/json");
  EXPECT_EQ(req.Header("Idempotency-Key").value_or(""),
            "workspace-invitation/8d6c2f3e-0000-4000-8000-000000000001");

  auto body = qor::json::Parse(req.body);
  ASSERT_TRUE(body) << req.body;
  ASSERT_TRUE(body->is_object());
  std::vector<std::string> keys;
  for (const auto& m : body->members()) keys.push_back(m.name);
  // Member order is compared too, so the writer's key order is part of the tested output.
  EXPECT_EQ(keys, (std::vector<std::string>{"from", "to", "subject", "html", "text"}));
  EXPECT_EQ(body->Find("from")->string_value(), "QOR <invites@qor.example>");
  ASSERT_EQ(body->Find("to")->elements().size(), 1u);
  EXPECT_EQ(body->Find("to")->elements()[0].string_value(), "ann@example.com");
  EXPECT_EQ(body->Find("subject")->string_value(), "Join R&D <Lab> on QOR");
  const std::string link = "https://app.qor.example/onboarding?invitation=qor_inv_abc-DEF_123";
  EXPECT_EQ(body->Find("text")->string_value(),
            "Bob invited you to join R&D <Lab> on QOR. Open " + link +
                " before Tue, 10 Nov 2026 23:00:00 UTC. This invitation is single-use and bound "
                "to your email.");
  EXPECT_EQ(
      body->Find("html")->string_value(),
      "<div style=\"font-family:Inter,Arial,sans-serif;color:#171a2b;line-height:1.6\">"
      "<h1 style=\"font-size:24px\">You\u2019re invited to R&amp;D &lt;Lab&gt;</h1>"
      "<p>Bob invited you to collaborate in QOR.</p>"
      "<p><a href=\"" +
          link +
          "\" style=\"display:inline-block;padding:12px 18px;"
          "border-radius:10px;background:#7185f4;color:#ffffff;text-decoration:none;"
          "font-weight:700\">Join workspace</a></p>"
          "<p style=\"font-size:12px;color:#687087\">This single-use invitation is bound to your "
          "email and expires at Tue, 10 Nov 2026 23:00:00 UTC.</p></div>");
  // The key travels only in the Authorization header.
  EXPECT_EQ(req.body.find("0123456789"), std::string::npos);
}

TEST_F(ResendTest, LinksAndWording) {
  struct Case {
    const char* name;
    const char* app;
    std::string inviter;
    std::string token;
    const char* link;
    const char* inviter_text;
  };
  const Case kCases[] = {
      {"path prefix", "https://app.qor.example/app/", "Bob", "qor_inv_x",
       "https://app.qor.example/app/onboarding?invitation=qor_inv_x", "Bob"},
      {"no path", "https://app.qor.example", "  Bob  ", "qor_inv_x",
       "https://app.qor.example/onboarding?invitation=qor_inv_x", "Bob"},
      {"port kept", "https://app.qor.example:8443//", "Bob", "qor_inv_x",
       "https://app.qor.example:8443/onboarding?invitation=qor_inv_x", "Bob"},
      {"empty inviter", "https://app.qor.example", "", "qor_inv_x",
       "https://app.qor.example/onboarding?invitation=qor_inv_x", "A QOR workspace administrator"},
      {"token query-encoded", "https://app.qor.example", "Bob", "qor_inv_a+b/c d",
       "https://app.qor.example/onboarding?invitation=qor_inv_a%2Bb%2Fc+d", "Bob"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // The server keeps every request across cases, so each case compares against the count taken
    // before it and reads the last request.
    const std::size_t before = standin_.request_count();
    // Each case gets a fresh sender, because the app URL is fixed at construction.
    auto sender = Sender(c.app);
    ASSERT_TRUE(sender);
    WorkspaceInvitation inv = Invitation();
    inv.inviter_name = c.inviter;
    inv.token = c.token;
    ASSERT_TRUE(sender->SendWorkspaceInvitation(qor::Ctx::Background(), inv));
    ASSERT_EQ(standin_.request_count(), before + 1);
    auto body = qor::json::Parse(standin_.requests().back().body);
    ASSERT_TRUE(body);
    const std::string text = body->Find("text")->string_value();
    // Everything before " invited" in the text is the inviter wording. A name with blanks around
    // it appears trimmed, and an empty name gives the fixed default wording.
    EXPECT_EQ(text.substr(0, text.find(" invited")), c.inviter_text);
    EXPECT_NE(text.find(std::string("Open ") + c.link + " before"), std::string::npos) << text;
    const std::string html = body->Find("html")->string_value();
    EXPECT_NE(html.find(std::string("<p>") + c.inviter_text + " invited you"), std::string::npos);
  }
}

TEST_F(ResendTest, InvalidInvitationsSendNothing) {
  struct Case {
    const char* name;
    std::function<void(WorkspaceInvitation&)> change;
  };
  const Case kCases[] = {
      {"empty id", [](WorkspaceInvitation& i) { i.id.clear(); }},
      {"recipient with display name", [](WorkspaceInvitation& i) { i.recipient = "Ann <a@b.c>"; }},
      {"recipient in brackets", [](WorkspaceInvitation& i) { i.recipient = "<a@b.c>"; }},
      {"recipient with blank", [](WorkspaceInvitation& i) { i.recipient = " a@b.c"; }},
      {"workspace name of 121",
       [](WorkspaceInvitation& i) { i.workspace_name = std::string(121, 'w'); }},
      {"workspace name with control",
       [](WorkspaceInvitation& i) { i.workspace_name = "Ac\x01me"; }},
      {"workspace name blank", [](WorkspaceInvitation& i) { i.workspace_name = "  "; }},
      {"inviter of blanks", [](WorkspaceInvitation& i) { i.inviter_name = "   "; }},
      {"inviter of 121", [](WorkspaceInvitation& i) { i.inviter_name = std::string(121, 'b'); }},
      {"token without prefix", [](WorkspaceInvitation& i) { i.token = "qor_at_abc"; }},
      {"zero expiry", [](WorkspaceInvitation& i) { i.expires_at = qor::Time{}; }},
  };
  // One sender serves all cases, and none of them may reach the server.
  auto sender = Sender();
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    WorkspaceInvitation inv = Invitation();
    c.change(inv);
    auto st = sender->SendWorkspaceInvitation(qor::Ctx::Background(), inv);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), "invalid workspace invitation email");
  }
  // A count of zero shows that validation refused each case before anything was sent.
  EXPECT_EQ(standin_.request_count(), 0u);
  WorkspaceInvitation ok = Invitation();
  // 120 characters is the limit itself and passes, next to the 121-character case above, which
  // fails.
  ok.workspace_name = std::string(120, 'w');
  EXPECT_TRUE(sender->SendWorkspaceInvitation(qor::Ctx::Background(), ok));
}

TEST_F(ResendTest, Statuses) {
  struct Case {
    int status;
    const char* error;  // nullptr: sent
  };
  const Case kCases[] = {{200, nullptr},
                         {202, nullptr},
                         {299, nullptr},
                         {301, "invitation email provider returned status 301"},
                         {400, "invitation email provider returned status 400"},
                         {500, "invitation email provider returned status 500"}};
  auto sender = Sender();
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.status);
    // The 301 case replies as a redirect with a location, yet the test expects the failure message
    // with status 301. The sender must therefore report the redirect status rather than reach a
    // success behind it.
    standin_.SetDefaultReply(c.status == 301 ? StandinReply::Redirect(301, "https://x/")
                                             : StandinReply::Text(c.status, "{}"));
    auto st = sender->SendWorkspaceInvitation(qor::Ctx::Background(), Invitation());
    if (c.error == nullptr) {
      EXPECT_TRUE(st) << st.error().Message();
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().Message(), c.error);
    }
  }
}

TEST_F(ResendTest, LargeAnswerIsReadOnlyToTheLimit) {
  // The oversized reply is requested with size 1 << 20, sixteen times the 65536-byte read limit.
  // The test expects success, which rests on the cut rule the sender sets for its response limit.
  standin_.SetDefaultReply(StandinReply::Oversized(1 << 20));
  auto sender = Sender();
  EXPECT_TRUE(sender->SendWorkspaceInvitation(qor::Ctx::Background(), Invitation()));
}

TEST_F(ResendTest, TransportFailures) {
  // With hold set, the server is expected to keep the request open, so the 300 ms context deadline
  // ends it and the sender reports delivery failed.
  StandinReply held;
  held.hold = true;
  standin_.SetDefaultReply(held);
  auto sender = Sender();
  auto ctx = qor::Ctx::Background().WithTimeout(300ms);
  auto st = sender->SendWorkspaceInvitation(ctx, Invitation());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "invitation email delivery failed");

  // A context cancelled before the call fails with the same fixed message, and no cause is passed
  // on.
  auto [cancelled, cancel] = qor::Ctx::Background().WithCancel();
  cancel();
  st = sender->SendWorkspaceInvitation(cancelled, Invitation());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "invitation email delivery failed");

  // This endpoint points at port 1 on the loopback address, where the test expects the connection
  // itself to fail.
  auto closed = NewResend(kKey, "a@b.c", "https://a.example", "", "http://127.0.0.1:1/emails");
  ASSERT_TRUE(closed);
  st = (*closed)->SendWorkspaceInvitation(qor::Ctx::Background(), Invitation());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "invitation email delivery failed");
}

}  // namespace
}  // namespace keelhouse::mailer
