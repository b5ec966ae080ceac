#pragma once
// The mail adapter (provider "imap_smtp", capability "outreach"): reads one configured mailbox
// over IMAP and sends plain-text mail over SMTP, both through the guarded connections of
// mail_net.hpp and always under TLS. Built once; holds only its dial and TLS functions, so
// any number of calls may run at once. Every provider failure is a ProviderError carrying only
// its kind; server and network texts are dropped.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "libs/base/clock.hpp"
#include "libs/base/ctx.hpp"
#include "libs/base/result.hpp"
#include "services/portlatch/internal/domain/interfaces.hpp"
#include "services/portlatch/internal/providers/adapter.hpp"
#include "services/portlatch/internal/providers/imap_client.hpp"
#include "services/portlatch/internal/providers/mail_net.hpp"

namespace portlatch::providers {

using IMAPDialFunc = std::function<qor::Result<MailConnPtr>(
    const qor::Ctx&, std::string_view network, std::string_view address)>;
using IMAPTLSConfigFunc = std::function<MailTLSConfig(std::string_view host)>;

struct imapConfig {
  std::string imap_host;
  std::int64_t imap_port = 0;
  std::string username;
  std::string mailbox;
  std::string tls_mode;
  std::string smtp_host;
  std::int64_t smtp_port = 0;
  std::string smtp_tls_mode;
  std::string smtp_from;
};

struct imapArguments {
  std::string connection_id = {};
  std::int64_t limit = 0;
  std::uint32_t before_uid = 0;
  std::uint32_t uid_validity = 0;
  std::uint32_t uid = 0;
};

struct smtpArguments {
  std::string connection_id = {};
  std::vector<std::string> to;
  std::vector<std::string> cc;
  std::vector<std::string> bcc;
  std::string subject;
  std::string text;
};

// The decoded password bundle of a mail credential.
struct mailPasswords {
  std::string imap_password;
  std::string smtp_password;
};
// Checks the credential's kind, prefix and bundle and the password that the side needs
// (send: smtp_password, else imap_password); ErrDenied for any fault. Wipes the decoded bytes.
qor::Result<mailPasswords> decodeMailCredential(const domain::CredentialKind& kind,
                                                std::string_view secret, bool send);

// Non-empty, at most maximum bytes, no CR, LF or NUL.
bool validIMAPText(std::string_view value, std::size_t maximum);

class imapAdapter final : public domain::Adapter, public domain::ActionPreviewer {
 public:
  imapAdapter(IMAPDialFunc dial, IMAPTLSConfigFunc tlsConfig)
      : dial_(std::move(dial)), tlsConfig_(std::move(tlsConfig)) {}

  std::string Provider() const override { return "imap_smtp"; }
  domain::Capability Capability() const override;
  std::vector<domain::Operation> Operations() const override;
  qor::Result<domain::ActionPreview> Preview(const domain::Invocation& invocation) const override;
  qor::Result<domain::Result> Invoke(const qor::Ctx& ctx,
                                     const domain::Invocation& invocation) const override;

  // Replace the clock and the random source; only before the adapter serves (tests).
  void WithClock(NowFunc now) { now_ = std::move(now); }
  void WithRandom(RandomFunc random) { random_ = std::move(random); }

  struct validated {
    imapConfig config;
    imapArguments arguments;
    domain::Operation operation;
  };
  qor::Result<validated> validate(const domain::Invocation& invocation) const;
  qor::Result<domain::Result> sendSMTP(const qor::Ctx& ctx, const domain::Invocation& invocation,
                                       const imapConfig& config) const;

 private:
  qor::Time now() const;
  // tlsConfig(host) with the host as server name and at least TLS 1.2.
  MailTLSConfig tlsFor(std::string_view host) const;

  IMAPDialFunc dial_;
  IMAPTLSConfigFunc tlsConfig_;
  NowFunc now_;
  RandomFunc random_;
};

// The catalog's adapter: dial as given, TLS 1.2 or later with the host as server name and the
// system's roots.
std::shared_ptr<imapAdapter> newIMAPAdapter(IMAPDialFunc dial);

// The mailbox reads, on a logged-in client with the mailbox open read-only. Values are JSON
// texts. A page's arguments are validated ones (limit 1 to 50).
qor::Result<std::string> listIMAPMessages(imapClient& client, std::string_view mailbox,
                                          const imapMailboxStatus& status,
                                          const imapArguments& arguments);
// ErrNotFound when no message has the UID; imap_fetch_failed for anything but one message of
// that UID. section is an item such as "BODY.PEEK[]<0.1048577>", or empty.
qor::Result<imapMessage> fetchIMAPMessage(imapClient& client, std::uint32_t uid,
                                          std::string_view section);
qor::Result<std::string> getIMAPMessage(imapClient& client, std::string_view mailbox,
                                        const imapMailboxStatus& status, std::uint32_t uid);

// Sending (smtp.cpp).
std::string smtpSendSchema();
qor::Result<smtpArguments> decodeSMTPArguments(std::string_view raw);
bool validSMTPAddress(std::string_view address);
bool validSMTPConfig(const imapConfig& config);
qor::Result<domain::ActionPreview> smtpSendPreview(const domain::Invocation& invocation,
                                                   const imapConfig& config);
struct smtpMessage {
  std::string bytes;
  std::string messageID;
};
qor::Result<smtpMessage> buildSMTPMessage(std::string_view sender, const smtpArguments& arguments,
                                          qor::Time now, const RandomFunc& random);
void writeSMTPAddressHeader(std::string& buffer, std::string_view name,
                            const std::vector<std::string>& addresses);

// One server reply: its three-digit code and the text of each line (after "250-" or "250 ").
struct smtpReply {
  int code = 0;
  std::vector<std::string> lines;
};
// Reads one reply, continuation lines included. Plain errors "malformed SMTP reply" (no
// three digits, a changed code, another separator) and "SMTP reply too long" (1,000 lines);
// the reader's errors, a line over 65,536 bytes among them.
qor::Result<smtpReply> readSMTPReply(mailLineReader& reader);
// The extensions an EHLO reply announces, by upper-case keyword, with their parameters.
std::map<std::string, std::string> smtpExtensions(const smtpReply& ehlo);
// Whether the parameters of the AUTH extension name the PLAIN mechanism.
bool smtpOffersPlain(std::string_view auth);

}  // namespace portlatch::providers
