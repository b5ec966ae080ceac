// The mail adapter's reads against a real IMAP server: a dovecot of our own on loopback with
// a test CA, seeded through Maildir files.

#include <gtest/gtest.h>
#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iostream>

#include "libs/base/strcat.hpp"
#include "libs/crypto/base64.hpp"
#include "libs/json/value.hpp"
#include "libs/json/writer.hpp"
#include "libs/proc/testing/child_process.hpp"
#include "services/portlatch/internal/domain/errors.hpp"
#include "services/portlatch/internal/providers/imap.hpp"
#include "services/portlatch/internal/providers/mail_test_support.hpp"

namespace portlatch::providers {
namespace {

namespace fs = std::filesystem;
using qor::StrCat;

// The dialer in adapter() maps only this host's ports 993 and 143 to the loopback listeners, and
// the test certificate is issued for this name, so it must match the configs' imap_host.
constexpr std::string_view kHost = "mail.test";
// Must equal the passwd-file entry and the username in config(), since dovecot authenticates
// exactly this login.
constexpr std::string_view kUser = "agent@mail.test";
// A quote, a backslash and a non-ASCII letter.
constexpr std::string_view kPassword = "p\"w\\ördchen-42";
// A quote and a non-ASCII letter, so EXAMINE needs both quoting and modified UTF-7; the list reply
// must echo this UTF-8 form back.
constexpr std::string_view kOddMailbox = "My \"Entwürfe\" box";
// The Maildir++ folder dovecot maps to kOddMailbox: a leading dot, and ü written in modified UTF-7
// as encodeMailboxUTF7 produces it for "Entwürfe".
constexpr std::string_view kOddMailboxOnDisk = ".My \"Entw&APw-rfe\" box";

// Builds a fixed message with CRLF line ends; the subject also forms the Message-ID, and the get
// test compares the fetched rfc822 text byte for byte against this output.
std::string message(std::string_view subject, std::string_view body) {
  return StrCat("From: Ann <ann@example.com>\r\nTo: agent@mail.test\r\nSubject: ", subject,
                "\r\nDate: Tue, 1 Jul 2003 10:52:37 +0200\r\nMessage-ID: <", subject,
                "@example.com>\r\n\r\n", body, "\r\n");
}

// A message of exactly size bytes.
std::string sizedMessage(std::string_view subject, std::size_t size) {
  // Starts from the message with an empty body, whose text ends in the blank separator line plus
  // the empty body's CRLF.
  std::string head = message(subject, "");
  head.resize(head.size() - 2);  // the body's line end comes with the filler
  std::string body;
  while (head.size() + body.size() + 1002 <= size) body += StrCat(std::string(1000, 'z'), "\r\n");
  // With a 139-byte head and size 3000, two lines give 2143 bytes, rest is 857, and 855 'y' plus
  // CRLF bring the total to exactly 3000.
  const std::size_t rest = size - head.size() - body.size();
  if (rest >= 2) body += StrCat(std::string(rest - 2, 'y'), "\r\n");
  else body += std::string(rest, 'y');
  return head + body;
}

// Runs a private dovecot in the foreground from a generated config in a temporary directory,
// listening on loopback with one implicit-TLS port and one plain port for STARTTLS; the destructor
// stops it and deletes the directory.
class Dovecot {
 public:
  // Returns nullptr when any setup step fails; the caller owns the result and must delete it,
  // while the unique_ptr lets a failed start still run the destructor's cleanup.
  static Dovecot* Start() {
    auto d = std::unique_ptr<Dovecot>(new Dovecot());
    if (!d->start()) return nullptr;
    return d.release();
  }
  // Stops the server with SIGTERM and waits up to 10 seconds; its stderr is printed only when the
  // current test has failed.
  ~Dovecot() {
    if (child_) {
      child_->Signal(SIGTERM);
      child_->Wait(std::chrono::seconds(10));
      if (::testing::Test::HasFailure()) std::cerr << child_->err();
    }
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    fs::remove_all(dir_, ec);
  }

  int implicitPort() const { return implicit_; }
  int starttlsPort() const { return starttls_; }
  const std::string& caPEM() const { return certs_.caPEM; }

  // Creates the Maildir's cur, new and tmp folders and writes each message into new, where dovecot
  // takes it as newly delivered; n keeps file names unique, the first being
  // "1700001000.M0P1.test".
  void seed(const fs::path& maildir, const std::vector<std::string>& messages) {
    for (const char* sub : {"cur", "new", "tmp"}) fs::create_directories(maildir / sub);
    int n = 0;
    for (const std::string& m : messages) {
      std::ofstream(maildir / "new" / StrCat("170000", 1000 + n, ".M", n, "P1.test"),
                    std::ios::binary)
          << m;
      ++n;
    }
    // The parent is chowned too, so the home, or the Maildir holding a subfolder, belongs to the
    // mail user when running as root.
    chownTree(maildir.parent_path());
  }
  // Matches mail_location maildir:~/Maildir with the userdb home at dir_/home.
  fs::path maildir() const { return dir_ / "home" / "Maildir"; }

 private:
  bool start() {
    // dovecot's own users must traverse every parent, which a private test directory may
    // not allow; the system's temporary directory does.
    dir_ = testing::TestDirectory("dovecot", ::getuid() == 0);
    // The certificate is issued for kHost and served by dovecot; caPEM() hands its CA to the
    // adapter's TLS config.
    auto certs = testing::MakeTestCertificates(dir_, kHost);
    if (!certs) return false;
    certs_ = *certs;
    // Two distinct free ports: the loop re-picks the second until it differs from the first.
    implicit_ = qor::proc::testing::FreePort();
    starttls_ = qor::proc::testing::FreePort();
    while (starttls_ == implicit_) starttls_ = qor::proc::testing::FreePort();
    uid_t uid = ::getuid();
    gid_t gid = ::getgid();
    std::string internalUser;
    std::string loginUser;
    // As root, internal processes run as the system's dovecot user, logins as dovenull, and mail
    // files belong to dovecot's uid, so both accounts must exist; otherwise everything runs as the
    // current user.
    if (uid == 0) {
      const passwd* dovecot = ::getpwnam("dovecot");
      const passwd* dovenull = ::getpwnam("dovenull");
      if (!dovecot || !dovenull) return false;
      uid = dovecot->pw_uid;
      gid = dovecot->pw_gid;
      internalUser = "dovecot";
      loginUser = "dovenull";
    } else {
      internalUser = loginUser = ::getpwuid(uid)->pw_name;
    }
    // Kept for chownTree, which gives the home tree to this uid and gid.
    uid_ = uid;
    gid_ = gid;
    fs::create_directories(dir_ / "home");
    fs::create_directories(dir_ / "run");
    fs::create_directories(dir_ / "state");
    // A passwd-file entry in the PLAIN scheme, so the odd password is stored as given and compared
    // verbatim.
    std::ofstream(dir_ / "passwd") << kUser << ":{PLAIN}" << kPassword << "\n";
    // Loopback only, runtime and state files inside dir_, logs to the child's stdout and stderr
    // where WaitForLine and err() read them, and plaintext auth forbidden so the port-143 listener
    // needs STARTTLS before LOGIN; ssl_dh is added only when its file exists.
    std::ofstream(dir_ / "dovecot.conf")
        << "protocols = imap\nlisten = 127.0.0.1\n"
        << "base_dir = " << (dir_ / "run").string() << "\n"
        << "state_dir = " << (dir_ / "state").string() << "\n"
        << "log_path = /dev/stderr\ninfo_log_path = /dev/stdout\n"
        << "default_internal_user = " << internalUser << "\n"
        << "default_internal_group = " << ::getgrgid(gid)->gr_name << "\n"
        << "default_login_user = " << loginUser << "\n"
        << "first_valid_uid = " << uid << "\nfirst_valid_gid = " << gid << "\n"
        << "ssl = yes\nssl_cert = <" << certs_.certFile << "\nssl_key = <" << certs_.keyFile
        << "\nssl_min_protocol = TLSv1.2\n"
        << (fs::exists("/usr/share/dovecot/dh.pem") ? "ssl_dh = </usr/share/dovecot/dh.pem\n" : "")
        << "disable_plaintext_auth = yes\nauth_mechanisms = plain login\n"
        << "passdb {\n  driver = passwd-file\n  args = scheme=PLAIN " << (dir_ / "passwd").string()
        << "\n}\nuserdb {\n  driver = static\n  args = uid=" << uid << " gid=" << gid
        << " home=" << (dir_ / "home").string() << "\n}\n"
        << "mail_location = maildir:~/Maildir\n"
        << "service imap-login {\n  inet_listener imap {\n    port = " << starttls_
        << "\n  }\n  inet_listener imaps {\n    port = " << implicit_
        << "\n    ssl = yes\n  }\n}\n"
        << "service anvil {\n  chroot =\n}\nservice imap-login {\n  chroot =\n}\n";
    // Home must belong to the mail uid before the server starts using it.
    chownTree(dir_ / "home");
    // Owner-only apart from traverse bits, so dovecot's other users can reach home below dir_
    // without listing it.
    fs::permissions(dir_, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    // -F keeps dovecot in the foreground, so this child is the master process the destructor
    // signals and waits for.
    child_ = qor::proc::testing::ChildProcess::Start(
        "/usr/sbin/dovecot", {"-F", "-c", (dir_ / "dovecot.conf").string()},
        {"PATH=/usr/sbin:/usr/bin:/bin"});
    if (!child_) return false;
    // Startup counts as done once a log line containing "starting up" appears within 20 seconds;
    // otherwise the failure is recorded with dovecot's stderr.
    auto up = child_->WaitForLine(
        [](const std::string& line) { return line.find("starting up") != std::string::npos; },
        std::chrono::seconds(20));
    if (!up) {
      ADD_FAILURE() << "dovecot did not start: " << child_->err();
      return false;
    }
    return true;
  }

  // A no-op unless running as root; chown results are not checked.
  void chownTree(const fs::path& root) {
    if (::getuid() != 0) return;
    ::chown(root.c_str(), uid_, gid_);
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
      ::chown(entry.path().c_str(), uid_, gid_);
    }
  }

  fs::path dir_;
  testing::TestCertificates certs_;
  int implicit_ = 0;
  int starttls_ = 0;
  uid_t uid_ = 0;
  gid_t gid_ = 0;
  // Null until start() launches dovecot; the destructor stops only a started child.
  std::unique_ptr<qor::proc::testing::ChildProcess> child_;
};

// One dovecot serves the whole suite; it holds five INBOX messages, two of them 1 MiB and 1 MiB
// plus one byte around the size limit, and one message in the odd mailbox.
class DovecotTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server_ = Dovecot::Start();
    // On a failed start server_ stays null, and each test's SetUp fails instead of dereferencing
    // it.
    if (!server_) return;
    server_->seed(server_->maildir(),
                  {message("first", "hello one"), message("second", "hello two"),
                   message("secret", StrCat("the password is ", kPassword)),
                   sizedMessage("exact", 1 << 20), sizedMessage("over", (1 << 20) + 1)});
    server_->seed(server_->maildir() / std::string(kOddMailboxOnDisk),
                  {message("odd", "in the odd mailbox")});
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  void SetUp() override { ASSERT_NE(server_, nullptr) << "dovecot is required"; }

  // Builds a fresh adapter per call. The dialer sends kHost:993 to the implicit-TLS port and
  // kHost:143 to the STARTTLS port, rejecting any other network or address with ErrDenied; the TLS
  // config trusts only the test CA for the requested server name.
  imapAdapter adapter() const {
    const int implicit = server_->implicitPort();
    const int starttls = server_->starttlsPort();
    const std::string ca = server_->caPEM();
    imapAdapter a(
        [implicit, starttls](const qor::Ctx& ctx, std::string_view network,
                             std::string_view address) -> qor::Result<MailConnPtr> {
          if (network != "tcp") return qor::Fail(domain::ErrDenied);
          if (address == StrCat(kHost, ":993")) {
            return tcpMailConnect(ctx, StrCat("127.0.0.1:", implicit), std::chrono::seconds(5));
          }
          if (address == StrCat(kHost, ":143")) {
            return tcpMailConnect(ctx, StrCat("127.0.0.1:", starttls), std::chrono::seconds(5));
          }
          return qor::Fail(domain::ErrDenied);
        },
        [ca](std::string_view host) {
          MailTLSConfig c;
          c.ServerName = std::string(host);
          c.RootCAsPEM = ca;
          return c;
        });
    return a;
  }

  // Port 143 pairs with starttls and 993 with implicit_tls; the mailbox is JSON-quoted so
  // kOddMailbox's quotes stay valid.
  static std::string config(std::string_view mailbox = "INBOX", bool starttls = false) {
    return StrCat(R"({"imap_host":"mail.test","imap_port":)", starttls ? 143 : 993,
                  R"(,"username":"agent@mail.test","mailbox":)", qor::json::Quote(mailbox),
                  R"(,"tls_mode":")", starttls ? "starttls" : "implicit_tls", R"("})");
  }

  // The credential carries only imap_password, which is enough for reads; "wrong" as password
  // tests refused logins.
  static domain::Invocation call(std::string_view operation, std::string_view arguments,
                                 std::string_view cfg, std::string_view password = kPassword) {
    return testing::MailInvocation(
        operation, arguments, cfg, StrCat(R"({"imap_password":)", qor::json::Quote(password), "}"));
  }

  // Every successful read must carry read_only metadata "true"; the data comes back parsed.
  qor::Result<qor::json::Value> invoke(const domain::Invocation& inv) {
    auto r = adapter().Invoke(qor::Ctx::Background(), inv);
    if (!r) return qor::Fail(r.error());
    EXPECT_EQ(r->Metadata.at("read_only"), "true");
    return qor::json::Parse(r->Data);
  }

  // Subject to UID of the INBOX.
  std::map<std::string, std::uint32_t> subjects() {
    // Relies on one default page covering all five INBOX messages; a failed list fails the test
    // and yields an empty map.
    std::map<std::string, std::uint32_t> out;
    auto page = invoke(call("outreach.imap.messages.list", "{}", config()));
    EXPECT_TRUE(page) << page.error().Message();
    if (!page) return out;
    for (const auto& item : page->Find("items")->elements()) {
      out[item.Find("envelope")->Find("Subject")->string_value()] =
          static_cast<std::uint32_t>(std::stoul(item.Find("uid")->number_text()));
    }
    return out;
  }

  // Returns 0 after a failed call, which also fails the test.
  std::uint32_t uidValidity() {
    auto status = invoke(call("outreach.imap.mailboxes.list", "{}", config()));
    EXPECT_TRUE(status);
    if (!status) return 0;
    return static_cast<std::uint32_t>(
        std::stoul(status->Find("items")->elements()[0].Find("uid_validity")->number_text()));
  }

  static Dovecot* server_;
};

Dovecot* DovecotTest::server_ = nullptr;

// Empty for errors that carry no provider kind.
std::string kindOf(const qor::Error& e) {
  const domain::ProviderError* p = domain::AsProviderError(e);
  return p ? p->Kind : "";
}

// Five messages were seeded into INBOX, and a real server reports a nonzero UIDVALIDITY.
TEST_F(DovecotTest, MailboxStatus) {
  auto status = invoke(call("outreach.imap.mailboxes.list", "{}", config()));
  ASSERT_TRUE(status) << status.error().Message();
  const auto& item = status->Find("items")->elements()[0];
  EXPECT_EQ(item.Find("name")->string_value(), "INBOX");
  EXPECT_EQ(item.Find("messages")->number_text(), "5");
  EXPECT_NE(item.Find("uid_validity")->number_text(), "0");
  EXPECT_EQ(status->Find("scope")->string_value(), "configured_mailbox");
}

// With five messages and limit 2, the first page holds the two newest and next_before_uid is the
// lower of them; paging before it yields the last three and a null cursor. A UIDVALIDITY other
// than the server's must fail with ErrConflict.
TEST_F(DovecotTest, PagesAndConflicts) {
  const std::uint32_t validity = uidValidity();
  auto first = invoke(call("outreach.imap.messages.list",
                           StrCat(R"({"limit":2,"uid_validity":)", validity, "}"), config()));
  ASSERT_TRUE(first) << first.error().Message();
  const auto& items = first->Find("items")->elements();
  ASSERT_EQ(items.size(), 2u);
  const std::uint32_t high = std::stoul(items[0].Find("uid")->number_text());
  const std::uint32_t low = std::stoul(items[1].Find("uid")->number_text());
  EXPECT_GT(high, low);
  EXPECT_EQ(first->Find("next_before_uid")->number_text(), std::to_string(low));
  auto rest = invoke(call("outreach.imap.messages.list",
                          StrCat(R"({"before_uid":)", low, R"(,"uid_validity":)", validity, "}"),
                          config()));
  ASSERT_TRUE(rest) << rest.error().Message();
  EXPECT_EQ(rest->Find("items")->elements().size(), 3u);
  EXPECT_TRUE(rest->Find("next_before_uid")->is_null());
  auto conflict = adapter().Invoke(
      qor::Ctx::Background(),
      call("outreach.imap.messages.list", StrCat(R"({"uid_validity":)", validity + 1, "}"),
           config()));
  ASSERT_FALSE(conflict);
  EXPECT_TRUE(conflict.error().Is(domain::ErrConflict));
}

// The get must return the message byte for byte and leave it unread; UID 999 lies beyond the five
// seeded messages and must map to ErrNotFound.
TEST_F(DovecotTest, GetsWholeMessagesWithoutMarkingThemRead) {
  const std::uint32_t validity = uidValidity();
  const auto uids = subjects();
  ASSERT_TRUE(uids.contains("first"));
  auto got = invoke(call("outreach.imap.messages.get",
                         StrCat(R"({"uid":)", uids.at("first"), R"(,"uid_validity":)", validity,
                                "}"),
                         config()));
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->Find("rfc822")->string_value(), message("first", "hello one"));
  // a second session still sees the message without \Seen
  const auto again = invoke(call("outreach.imap.messages.list", "{}", config()));
  ASSERT_TRUE(again);
  for (const auto& item : again->Find("items")->elements()) {
    for (const auto& flag : item.Find("flags")->elements()) {
      EXPECT_NE(flag.string_value(), "\\Seen");
    }
  }
  auto missing = adapter().Invoke(
      qor::Ctx::Background(),
      call("outreach.imap.messages.get", StrCat(R"({"uid":999,"uid_validity":)", validity, "}"),
           config()));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(domain::ErrNotFound));
}

TEST_F(DovecotTest, SizeLimitAndRedaction) {
  const std::uint32_t validity = uidValidity();
  const auto uids = subjects();
  // Looks messages up by subject through subjects(), so the test does not depend on the UIDs
  // dovecot assigned.
  auto get = [&](std::string_view subject) {
    return adapter().Invoke(qor::Ctx::Background(),
                            call("outreach.imap.messages.get",
                                 StrCat(R"({"uid":)", uids.at(std::string(subject)),
                                        R"(,"uid_validity":)", validity, "}"),
                                 config()));
  };
  auto exact = get("exact");
  ASSERT_TRUE(exact) << exact.error().Message();
  auto parsed = qor::json::Parse(exact->Data);
  ASSERT_TRUE(parsed);
  // Exactly 1 << 20 bytes is accepted whole, while "over", one byte larger, must fail with
  // imap_message_too_large.
  EXPECT_EQ(parsed->Find("rfc822")->string_value().size(), std::size_t{1} << 20);
  auto over = get("over");
  ASSERT_FALSE(over);
  EXPECT_EQ(kindOf(over.error()), "imap_message_too_large");
  auto secret = get("secret");
  ASSERT_TRUE(secret) << secret.error().Message();
  // Data is JSON in which the password's quote, backslash and ö may appear escaped, so the check
  // looks for its plain ASCII tail as well as the redaction marker.
  EXPECT_EQ(secret->Data.find("rdchen-42"), std::string::npos);
  EXPECT_NE(secret->Data.find("the password is [REDACTED]"), std::string::npos) << secret->Data;
}

TEST_F(DovecotTest, OddMailboxStartTLSAndRefusedLogin) {
  // The odd mailbox holds one message, and the reply names it in UTF-8, not in its wire form.
  auto odd = invoke(call("outreach.imap.messages.list", "{}", config(kOddMailbox)));
  ASSERT_TRUE(odd) << odd.error().Message();
  ASSERT_EQ(odd->Find("items")->elements().size(), 1u);
  EXPECT_EQ(odd->Find("mailbox")->string_value(), kOddMailbox);
  // Lower-case "inbox" over STARTTLS on port 143; IMAP treats INBOX case-insensitively.
  auto starttls = invoke(call("outreach.imap.mailboxes.list", "{}", config("inbox", true)));
  ASSERT_TRUE(starttls) << starttls.error().Message();
  // A wrong password must surface as imap_authentication_failed classed as ErrProviderPermission,
  // and an unknown mailbox as imap_mailbox_failed.
  auto refused = adapter().Invoke(qor::Ctx::Background(),
                                  call("outreach.imap.mailboxes.list", "{}", config(), "wrong"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(kindOf(refused.error()), "imap_authentication_failed");
  EXPECT_TRUE(refused.error().Is(domain::ErrProviderPermission));
  auto missing = adapter().Invoke(qor::Ctx::Background(),
                                  call("outreach.imap.mailboxes.list", "{}", config("Nope")));
  ASSERT_FALSE(missing);
  EXPECT_EQ(kindOf(missing.error()), "imap_mailbox_failed");
}

TEST_F(DovecotTest, UntrustedCertificateFailsTLS) {
  const int implicit = server_->implicitPort();
  // The dialer ignores the address and the TLS config sets no RootCAsPEM, so the test CA is not
  // trusted and the handshake must fail as imap_tls_failed.
  imapAdapter untrusting(
      [implicit](const qor::Ctx& ctx, std::string_view, std::string_view) {
        return tcpMailConnect(ctx, StrCat("127.0.0.1:", implicit), std::chrono::seconds(5));
      },
      [](std::string_view host) {
        MailTLSConfig c;
        c.ServerName = std::string(host);
        return c;
      });
  auto r = untrusting.Invoke(qor::Ctx::Background(),
                             call("outreach.imap.mailboxes.list", "{}", config()));
  ASSERT_FALSE(r);
  EXPECT_EQ(kindOf(r.error()), "imap_tls_failed");
}

}  // namespace
}  // namespace portlatch::providers
