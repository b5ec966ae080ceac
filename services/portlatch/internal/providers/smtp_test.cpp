// Sending: the message text, the argument rules, and whole sends against aiosmtpd.

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "libs/base/strcat.hpp"
#include "libs/crypto/base64.hpp"
#include "libs/json/value.hpp"
#include "libs/json/writer.hpp"
#include "libs/proc/testing/child_process.hpp"
#include "libs/text/utf8.hpp"
#include "services/portlatch/internal/domain/errors.hpp"
#include "services/portlatch/internal/providers/imap.hpp"
#include "services/portlatch/internal/providers/mail_test_support.hpp"

namespace portlatch::providers {
namespace {

namespace fs = std::filesystem;
using qor::StrCat;

// Tests the SMTP send path from three sides: the exact text buildSMTPMessage produces (headers,
// subject encoded words, base64 body), the accept and reject rules of decodeSMTPArguments and
// readSMTPReply, and whole Invoke calls through an imapAdapter against a Python aiosmtpd peer. The
// fixed clock and fixed random bytes defined first make Date and Message-ID deterministic, so the
// DATA a peer records can be compared byte for byte with a message built locally from the same
// arguments. The end-to-end fixture makes one certificate directory per suite, and each SMTPPeer
// runs one child server in a named mode whose record file lists, in order, the events it saw.
qor::Time fixedTime() {
  using namespace std::chrono;
  // 2024-03-05 is a Tuesday, which the Date header expectation below relies on, and the time is
  // expected back with a +0000 offset.
  return qor::Time(sys_days(2024y / March / 5) + hours(7) + minutes(8) + seconds(9));
}

RandomFunc fixedRandom() {
  // Every requested byte is 0x5a, so anything derived from the random source is predictable; the
  // Message-ID expectations below show 32 hex digits, i.e. sixteen such bytes.
  return [](std::size_t n) { return qor::Result<std::string>(std::string(n, '\x5a')); };
}

// Fills smtpArguments directly without decodeSMTPArguments, so the message-building tests do not
// depend on the argument rules.
smtpArguments args(std::vector<std::string> to, std::vector<std::string> cc,
                   std::vector<std::string> bcc, std::string subject, std::string text) {
  smtpArguments a;
  a.to = std::move(to);
  a.cc = std::move(cc);
  a.bcc = std::move(bcc);
  a.subject = std::move(subject);
  a.text = std::move(text);
  return a;
}

TEST(BuildSMTPMessage, Headers) {
  auto m = buildSMTPMessage("agent@example.com",
                            args({"a@example.com", "b@example.com"}, {}, {"hidden@example.com"},
                                 "Hello", std::string(57, 'x')),
                            fixedTime(), fixedRandom());
  ASSERT_TRUE(m);
  // The local part is the hex of the random bytes and the domain comes from the sender address.
  EXPECT_EQ(m->messageID, "<5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a@example.com>");
  // Each further To address goes on a folded continuation line that starts with a space; 57 body
  // bytes encode to exactly 76 base64 characters, so the body is a single line.
  EXPECT_EQ(m->bytes,
            "From: agent@example.com\r\n"
            "To: a@example.com,\r\n b@example.com\r\n"
            "Subject: Hello\r\n"
            "Date: Tue, 05 Mar 2024 07:08:09 +0000\r\n"
            "Message-ID: <5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a@example.com>\r\n"
            "MIME-Version: 1.0\r\n"
            "Content-Type: text/plain; charset=UTF-8\r\n"
            "Content-Transfer-Encoding: base64\r\n"
            "\r\n" +
                qor::crypto::Base64Std(std::string(57, 'x')) + "\r\n");
  // Bcc addresses belong to the envelope only and must not appear anywhere in the message text.
  EXPECT_EQ(m->bytes.find("hidden"), std::string::npos);
}

TEST(BuildSMTPMessage, CcLineEndsAndSubjectWords) {
  // Mixes multi-byte UTF-8 with a 40-character run so that the encoded subject has to be split
  // into several encoded words.
  const std::string subject = StrCat("Grüße aus Köln ", std::string(40, 'a'), " ünd weiter so");
  auto m = buildSMTPMessage("agent@example.com",
                            args({"a@example.com"}, {"c@example.com", "d@example.com"}, {},
                                 subject, "one\r\ntwo\rthree\nfour"),
                            fixedTime(), fixedRandom());
  ASSERT_TRUE(m);
  EXPECT_NE(m->bytes.find("Cc: c@example.com,\r\n d@example.com\r\n"), std::string::npos);
  // The 9 skips "Subject: "; only the text up to the first CR LF is read, so the decoded result
  // can match only if every encoded word sits on the Subject line itself.
  const std::size_t start = m->bytes.find("Subject: ") + 9;
  const std::string line = m->bytes.substr(start, m->bytes.find("\r\n", start) - start);
  std::string decoded;
  std::istringstream words(line);
  for (std::string word; words >> word;) {
    EXPECT_LE(word.size(), 75u);
    // The 10-character prefix and the 2-character suffix are what substr(10, size - 12) strips
    // below to leave the base64 payload.
    ASSERT_TRUE(word.starts_with("=?UTF-8?b?") && word.ends_with("?=")) << word;
    auto bytes = qor::crypto::Base64Decode(word.substr(10, word.size() - 12),
                                           qor::crypto::Base64Form::kStd);
    ASSERT_TRUE(bytes);
    EXPECT_TRUE(qor::text::IsValidUtf8(*bytes)) << "a word splits a character";
    decoded += *bytes;
  }
  EXPECT_EQ(decoded, subject);
  const std::string body = m->bytes.substr(m->bytes.find("\r\n\r\n") + 4);
  // The body is short enough for one base64 line, and dropping its final CR LF leaves the payload;
  // the mixed CR, LF and CR LF breaks in the text must all come back as CR LF.
  EXPECT_EQ(*qor::crypto::Base64Decode(body.substr(0, body.size() - 2),
                                       qor::crypto::Base64Form::kStd),
            "one\r\ntwo\r\nthree\r\nfour");
  // every line of the whole message ends in CR LF
  for (std::size_t i = 0; i < m->bytes.size(); ++i) {
    if (m->bytes[i] == '\n') {
      EXPECT_TRUE(i > 0 && m->bytes[i - 1] == '\r');
    }
    if (m->bytes[i] == '\r') {
      EXPECT_TRUE(i + 1 < m->bytes.size() && m->bytes[i + 1] == '\n');
    }
  }
  // A random source that fails must make buildSMTPMessage return an error.
  auto failed = buildSMTPMessage("agent@example.com", args({"a@example.com"}, {}, {}, "s", "t"),
                                 fixedTime(), [](std::size_t) -> qor::Result<std::string> {
                                   return qor::Fail(qor::ErrorKind::kInternal, "no entropy");
                                 });
  EXPECT_FALSE(failed);
}

TEST(BuildSMTPMessage, BodyLines) {
  auto m = buildSMTPMessage("agent@example.com",
                            args({"a@example.com"}, {}, {}, "s", std::string(200, 'q')),
                            fixedTime(), fixedRandom());
  ASSERT_TRUE(m);
  const std::string body = m->bytes.substr(m->bytes.find("\r\n\r\n") + 4);
  std::istringstream lines(body);
  std::vector<std::size_t> sizes;
  // getline splits at LF and keeps the CR, so each size counts one extra character; 200 bytes are
  // three 57-byte lines of 76 characters plus 29 bytes, which pad out to 40.
  for (std::string l; std::getline(lines, l);) sizes.push_back(l.size());
  EXPECT_EQ(sizes, (std::vector<std::size_t>{77, 77, 77, 41}));  // 76 + CR, last 40 + CR
}

TEST(DecodeSMTPArguments, Table) {
  struct Case {
    const char* name;
    std::string raw;
    bool valid;
  };
  // Builds an argument object with the given to list, a fixed subject and text, and any extra
  // members spliced in before the closing brace.
  auto send = [](std::string to, std::string extra = "") {
    return StrCat(R"({"to":[)", to, R"(],"subject":"Hi","text":"Hello")", extra, "}");
  };
  // The rejected address forms are anything other than a bare addr-spec, a local part over 64
  // bytes, an IP-literal or single-label domain, and an address repeated across lists even when
  // its case differs.
  const Case cases[] = {
      {"plain", send(R"("a@example.com")"), true},
      {"cc absent", send(R"("a@example.com")"), true},
      {"cc empty", send(R"("a@example.com")", R"(,"cc":[])"), true},
      {"cc null", send(R"("a@example.com")", R"(,"cc":null)"), false},
      {"same address in bcc in another case", send(R"("a@example.com")", R"(,"bcc":["A@Example.COM"])"), false},
      {"display name", send(R"("Ann <a@example.com>")"), false},
      {"angle brackets", send(R"("<a@example.com>")"), false},
      {"space", send(R"("a b@example.com")"), false},
      {"non-ASCII", send(R"("ä@example.com")"), false},
      {"64-byte local part", send(StrCat("\"", std::string(64, 'l'), "@example.com\"")), true},
      {"65-byte local part", send(StrCat("\"", std::string(65, 'l'), "@example.com\"")), false},
      {"IP-literal domain", send(R"("a@[192.0.2.1]")"), false},
      {"single-label domain", send(R"("a@localhost")"), false},
      {"quoted local part", send(R"("\"a\"@example.com")"), false},
      {"comment", send(R"x("a@example.com(c)")x"), false},
      {"no to", R"({"to":[],"subject":"Hi","text":"Hello"})", false},
      {"51 recipients", send(R"("a@example.com")", [] {
         // One to address plus 50 distinct bcc addresses gives 51 recipients in total, and the
         // case expects that to be rejected.
         std::string bcc = R"(,"bcc":[)";
         for (int i = 0; i < 50; ++i) bcc += StrCat(i ? "," : "", "\"b", i, "@example.com\"");
         return bcc + "]";
       }()),
       false},
      {"subject with a tab", R"({"to":["a@example.com"],"subject":"a\tb","text":"x"})", false},
      {"empty text", R"({"to":["a@example.com"],"subject":"s","text":""})", false},
      {"text with NUL", R"({"to":["a@example.com"],"subject":"s","text":"a\u0000b"})", false},
      {"bad connection id", send(R"("a@example.com")", R"(,"connection_id":"-x")"), false},
      {"unknown member", send(R"("a@example.com")", R"(,"reply_to":"x")"), false},
      {"trailing data", send(R"("a@example.com")") + " {}", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto decoded = decodeSMTPArguments(c.raw);
    EXPECT_EQ(decoded.has_value(), c.valid);
    if (!decoded) {
      // Every rejection, whatever its cause, is reported as ErrInvalidArguments.
      EXPECT_TRUE(decoded.error().Is(domain::ErrInvalidArguments));
    }
  }
}

// A server whose bytes are all given at once.
class cannedConn final : public MailConn {
 public:
  explicit cannedConn(std::string bytes) : bytes_(std::move(bytes)) {}
  // Hands out the canned bytes in chunks of at most p.size() and returns errMailEOF once they are
  // used up, which lets tests check replies that stop early.
  qor::Result<std::size_t> Read(std::span<char> p) override {
    if (bytes_.empty()) return qor::Fail(errMailEOF);
    const std::size_t n = std::min(p.size(), bytes_.size());
    std::memcpy(p.data(), bytes_.data(), n);
    bytes_.erase(0, n);
    return n;
  }
  // Writes succeed and are dropped, since only the reply reader is under test.
  qor::Status Write(std::string_view) override { return qor::Ok(); }
  void SetDeadline(std::optional<qor::SteadyTime>) override {}
  void Close() override {}

 private:
  std::string bytes_;
};

TEST(ReadSMTPReply, Table) {
  struct Case {
    const char* name;
    const char* wire;
    int code;  // 0: refused
    std::vector<std::string> lines;
  };
  // Continuation lines put '-' after the code and the last line puts a space. A three-digit code
  // alone with a bare LF is accepted with one empty text line. A code that changes, another
  // separator, a short or signed code, or EOF after a continuation line is refused.
  const Case cases[] = {
      {"one line", "220 mail.example.com ready\r\n", 220, {"mail.example.com ready"}},
      {"continued", "250-mail.example.com\r\n250-AUTH PLAIN LOGIN\r\n250 STARTTLS\r\n", 250,
       {"mail.example.com", "AUTH PLAIN LOGIN", "STARTTLS"}},
      {"bare code, bare LF", "354\n", 354, {""}},
      {"code changes", "250-a\r\n251 b\r\n", 0, {}},
      {"other separator", "250+a\r\n", 0, {}},
      {"two digits", "25\r\n", 0, {}},
      {"signed code", "-25 x\r\n", 0, {}},
      {"ends inside", "250-a\r\n", 0, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    cannedConn conn(c.wire);
    mailLineReader reader(&conn, 4096);
    auto reply = readSMTPReply(reader);
    ASSERT_EQ(reply.has_value(), c.code != 0);
    if (!reply) continue;
    EXPECT_EQ(reply->code, c.code);
    EXPECT_EQ(reply->lines, c.lines);
  }
}

TEST(ReadSMTPReply, ExtensionsAndPlain) {
  // The first EHLO line is the greeting and yields no extension; keywords are uppercased, while
  // parameters keep their case and inner spacing.
  const smtpReply ehlo{250, {"mail.example.com", "auth login  PLAIN", "STARTTLS", "SIZE 1000"}};
  const std::map<std::string, std::string> want = {
      {"AUTH", "login  PLAIN"}, {"SIZE", "1000"}, {"STARTTLS", ""}};
  EXPECT_EQ(smtpExtensions(ehlo), want);
  // PLAIN must appear as its own whitespace-separated token and is matched case-sensitively: tabs
  // separate tokens, but PLAINX and lowercase plain do not count.
  EXPECT_TRUE(smtpOffersPlain("login  PLAIN"));
  EXPECT_TRUE(smtpOffersPlain("\tPLAIN\t"));
  EXPECT_FALSE(smtpOffersPlain("PLAINX LOGIN"));
  EXPECT_FALSE(smtpOffersPlain("plain"));
  EXPECT_FALSE(smtpOffersPlain(""));
}

TEST(SMTPSendSchema, IsOneSortedObject) {
  auto v = qor::json::Parse(smtpSendSchema());
  ASSERT_TRUE(v);
  // Re-encoding with sorted members must reproduce the schema text exactly, so the text has to be
  // written in the very form the encoder emits.
  EXPECT_EQ(qor::json::Encode(*v, {.member_order = qor::json::MemberOrder::kSorted}),
            smtpSendSchema());
}

// ---- Whole sends against aiosmtpd.

constexpr std::string_view kSMTPPassword = "smtp-\"pässword\\1";


// Runs SMTP_PEER_SCRIPT under python3 as a child server in one mode and reads back the JSON-lines
// record it writes; the constructor starts the server and the destructor stops it.
class SMTPPeer {
 public:
  SMTPPeer(std::string_view mode, const testing::TestCertificates& certs, const fs::path& dir)
      : record_(dir / StrCat("record-", mode)) {
    const fs::path passwordFile = dir / "smtp-password";
    // Written in binary so the quote, backslash and non-ASCII bytes reach the peer unchanged; the
    // client gets the same password through the JSON-quoted credential in call().
    std::ofstream(passwordFile, std::ios::binary) << kSMTPPassword;
    port_ = qor::proc::testing::FreePort();
    child_ = qor::proc::testing::ChildProcess::Start(
        "/usr/bin/python3",
        {std::string(SMTP_PEER_SCRIPT), "--port",
         std::to_string(port_), "--mode", std::string(mode), "--cert", certs.certFile, "--key",
         certs.keyFile, "--record", record_.string(), "--user", "agent@smtp.test",
         "--password-file", passwordFile.string()},
        {"PATH=/usr/bin:/bin"});
    // Waits up to 20 s for a line starting with "listening". On failure it records the child's
    // stderr but still builds the object, so later steps run against a peer that may be absent.
    if (!child_ || !child_->WaitForLine([](const std::string& l) { return l.starts_with("listening"); },
                                        std::chrono::seconds(20))) {
      ADD_FAILURE() << "smtp peer did not start: " << (child_ ? child_->err() : "");
    }
  }
  // SIGTERM followed by up to 10 s of waiting stops each peer before the next case starts its own.
  ~SMTPPeer() {
    if (child_) {
      child_->Signal(SIGTERM);
      child_->Wait(std::chrono::seconds(10));
    }
  }
  int port() const { return port_; }
  // The recorded events in order.
  std::vector<qor::json::Value> events() const {
    std::vector<qor::json::Value> out;
    std::ifstream in(record_);
    for (std::string line; std::getline(in, line);) {
      // Lines that do not parse as JSON are skipped instead of failing the test.
      if (auto v = qor::json::Parse(line)) out.push_back(std::move(*v));
    }
    return out;
  }

 private:
  fs::path record_;
  int port_ = 0;
  std::unique_ptr<qor::proc::testing::ChildProcess> child_;
};

class SMTPSendTest : public ::testing::Test {
 protected:
  // Certificates for smtp.test are made once per suite and shared through the static pointers; if
  // that fails, certs_ stays null and SetUp fails every test.
  static void SetUpTestSuite() {
    dir_ = new fs::path(testing::TestDirectory("smtp"));
    auto certs = testing::MakeTestCertificates(*dir_, "smtp.test");
    if (certs) certs_ = new testing::TestCertificates(*certs);
  }
  static void TearDownTestSuite() {
    std::error_code ec;
    // Errors from removal are caught through ec, so teardown does not throw.
    fs::remove_all(*dir_, ec);
    delete dir_;
    delete certs_;
    certs_ = nullptr;
  }
  void SetUp() override { ASSERT_NE(certs_, nullptr); }

  static imapAdapter adapter(int port) {
    const std::string ca = certs_->caPEM;
    imapAdapter a(
        [port](const qor::Ctx& ctx, std::string_view network,
               std::string_view address) -> qor::Result<MailConnPtr> {
          // The dialer refuses anything other than TCP to smtp.test and redirects to the local
          // peer's port, so the 587 or 465 in the config never reaches a socket.
          if (network != "tcp" || !address.starts_with("smtp.test:")) {
            return qor::Fail(domain::ErrDenied);
          }
          return tcpMailConnect(ctx, StrCat("127.0.0.1:", port), std::chrono::seconds(5));
        },
        [ca](std::string_view host) {
          // The peer's certificate is checked only against the test CA, under the host name the
          // adapter asked for.
          MailTLSConfig c;
          c.ServerName = std::string(host);
          c.RootCAsPEM = ca;
          return c;
        });
    // The same clock and random source as in the buildSMTPMessage calls, so the sent message can
    // be rebuilt exactly.
    a.WithClock(fixedTime);
    a.WithRandom(fixedRandom());
    return a;
  }

  static domain::Invocation call(std::string_view arguments, bool implicit = false) {
    // implicit selects port 465 with implicit_tls; otherwise port 587 with starttls.
    const std::string config = StrCat(
        R"({"imap_host":"mail.smtp.test","imap_port":993,"username":"agent@smtp.test",)",
        R"("mailbox":"INBOX","tls_mode":"implicit_tls","smtp_host":"smtp.test","smtp_port":)",
        implicit ? 465 : 587, R"(,"smtp_tls_mode":")", implicit ? "implicit_tls" : "starttls",
        R"("})");
    return testing::MailInvocation(
        "outreach.imap.messages.send", arguments, config,
        StrCat(R"({"imap_password":"x","smtp_password":)", qor::json::Quote(kSMTPPassword), "}"));
  }

  static fs::path* dir_;
  static testing::TestCertificates* certs_;
};

fs::path* SMTPSendTest::dir_ = nullptr;
testing::TestCertificates* SMTPSendTest::certs_ = nullptr;

std::string smtpKindOf(const qor::Error& e) {
  // Returns an empty kind for errors that are not provider errors, so a mismatch shows up as a
  // failed comparison.
  const domain::ProviderError* p = domain::AsProviderError(e);
  return p ? p->Kind : "";
}

// Two to addresses and one bcc, with a non-ASCII subject and a bare LF in the text.
constexpr std::string_view kSend =
    R"({"to":["a@example.com","b@example.com"],"bcc":["hidden@example.com"],)"
    R"("subject":"Grüße","text":"line one\nline two"})";

TEST_F(SMTPSendTest, DeliversOverStartTLSAndImplicitTLS) {
  for (bool implicit : {false, true}) {
    SCOPED_TRACE(implicit ? "implicit" : "starttls");
    SMTPPeer peer(implicit ? "implicit" : "starttls", *certs_, *dir_);
    auto result = adapter(peer.port()).Invoke(qor::Ctx::Background(), call(kSend, implicit));
    ASSERT_TRUE(result) << result.error().Message();
    auto data = qor::json::Parse(result->Data);
    ASSERT_TRUE(data);
    EXPECT_EQ(data->Find("status")->string_value(), "accepted");
    // The 3 counts every envelope recipient, the bcc address included.
    EXPECT_EQ(data->Find("accepted_recipients")->number_text(), "3");
    const std::string id = data->Find("message_id")->string_value();
    EXPECT_EQ(id, "<5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a@smtp.test>");
    EXPECT_EQ(result->ProviderID, id);
    EXPECT_EQ(result->Metadata.at("retry_safe"), "false");
    auto expected = buildSMTPMessage("agent@smtp.test", *decodeSMTPArguments(kSend), fixedTime(),
                                     fixedRandom());
    ASSERT_TRUE(expected);
    // RequestBytes is the size of the message text itself, as rebuilt locally from the same
    // arguments.
    EXPECT_EQ(result->RequestBytes, static_cast<std::int64_t>(expected->bytes.size()));
    const auto events = peer.events();
    ASSERT_FALSE(events.empty());
    // The peer records the AUTH exchange first and the delivered message last.
    const qor::json::Value& auth = events.front();
    EXPECT_EQ(auth.Find("mechanism")->string_value(), "PLAIN");
    EXPECT_TRUE(auth.Find("accepted")->bool_value());
    const qor::json::Value& sent = events.back();
    ASSERT_EQ(sent.Find("event")->string_value(), "message");
    EXPECT_EQ(sent.Find("mail_from")->string_value(), "agent@smtp.test");
    std::vector<std::string> rcpts;
    for (const auto& r : sent.Find("rcpt_tos")->elements()) rcpts.push_back(r.string_value());
    // The envelope carries the bcc address even though the message text leaves it out.
    EXPECT_EQ(rcpts, (std::vector<std::string>{"a@example.com", "b@example.com",
                                               "hidden@example.com"}));
    auto data64 = qor::crypto::Base64Decode(sent.Find("data")->string_value(),
                                            qor::crypto::Base64Form::kStd);
    ASSERT_TRUE(data64);
    // The recorded DATA is base64 and must decode to exactly the locally built bytes.
    EXPECT_EQ(*data64, expected->bytes);
  }
}

TEST_F(SMTPSendTest, Failures) {
  struct Case {
    const char* mode;
    std::string arguments;
    const char* kind;
    bool permission;
    bool authAttempted;
  };
  // Only a refused password maps to ErrProviderPermission. With no STARTTLS, or with a server that
  // offers only LOGIN, the send stops before any AUTH attempt.
  const Case cases[] = {
      {"no-starttls", std::string(kSend), "smtp_tls_required", false, false},
      {"login-only", std::string(kSend), "smtp_authentication_unsupported", false, false},
      {"refuse-password", std::string(kSend), "smtp_authentication_failed", true, true},
      {"refuse-recipient",
       R"({"to":["a@example.com","refused@example.com","c@example.com"],"subject":"s","text":"t"})",
       "smtp_recipient_rejected", false, true},
      {"drop-after-data", std::string(kSend), "smtp_delivery_unknown", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    SMTPPeer peer(c.mode, *certs_, *dir_);
    auto result = adapter(peer.port()).Invoke(qor::Ctx::Background(), call(c.arguments));
    ASSERT_FALSE(result);
    EXPECT_EQ(smtpKindOf(result.error()), c.kind) << result.error().Message();
    EXPECT_EQ(result.error().Is(domain::ErrProviderPermission), c.permission);
    const auto events = peer.events();
    bool authed = false;
    std::vector<std::string> rcpts;
    for (const auto& e : events) {
      if (e.Find("event")->string_value() == "auth") authed = true;
      if (e.Find("event")->string_value() == "rcpt") rcpts.push_back(e.Find("address")->string_value());
    }
    EXPECT_EQ(authed, c.authAttempted);
    if (std::string_view(c.mode) == "refuse-recipient") {
      EXPECT_EQ(rcpts, (std::vector<std::string>{"a@example.com", "refused@example.com"}));
    }
  }
}

}  // namespace
}  // namespace portlatch::providers
