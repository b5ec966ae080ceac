// portlatch's mail adapter up to and through TLS: a whole SMTP send or IMAP mailbox read
// against a server played from the input, implicit TLS or STARTTLS, so the greeting, EHLO and
// STARTTLS replies and then the TLS handshake (over the bounded stream and the connection
// glue) read the input's bytes. Input: a byte whose low five bits give how many bytes the
// server hands out per read (plus one), bit 32 picks SMTP and bit 64 STARTTLS; then the
// server's bytes. Properties: the call fails (no input can complete a verified handshake);
// its failure is the adapter's own; no password and no AUTH or LOGIN command ever leaves in
// clear; after the STARTTLS command only TLS records go out.

#include <memory>
#include <string>

#include "fuzz/check.hpp"
#include "fuzz/mail_conn.hpp"
#include "libs/base/strcat.hpp"
#include "libs/crypto/base64.hpp"
#include "services/portlatch/internal/domain/errors.hpp"
#include "services/portlatch/internal/providers/imap.hpp"

namespace providers = portlatch::providers;

namespace {

constexpr std::string_view kIMAPPassword = "fuzz-imap-password";
constexpr std::string_view kSMTPPassword = "fuzz-smtp-password";
// A root of the target's own (no key is kept): reading the system's roots for every input
// would cost more than the rest of the call.
constexpr std::string_view kRoot = R"(-----BEGIN CERTIFICATE-----
MIIBiTCCAS+gAwIBAgIUHkQKDPe/O/vhoZ1+oxR0DqaSryUwCgYIKoZIzj0EAwIw
GTEXMBUGA1UEAwwOZnV6eiBtYWlsIHJvb3QwIBcNMjYxMjE2MTEzNzA0WhgPMjEy
NjExMjIxMTM3MDRaMBkxFzAVBgNVBAMMDmZ1enogbWFpbCByb290MFkwEwYHKoZI
zj0CAQYIKoZIzj0DAQcDQgAEfXTzw25Rt5dCleoutXPKsM8kXi6J1HyMZVCrH15F
amiL+sm1sb5hZo5pYJT4j8GKD1l4DmEdmB7kiUo4c0GaZKNTMFEwHQYDVR0OBBYE
FIDgnMeXVT9s9G9BHHtTzI24noxdMB8GA1UdIwQYMBaAFIDgnMeXVT9s9G9BHHtT
zI24noxdMA8GA1UdEwEB/wQFMAMBAf8wCgYIKoZIzj0EAwIDSAAwRQIhAIGrbgzd
WtxD0gIyfGNtHneaGx0CnYOHY1Y+2hM9qF2vAiAhtzDwxdI72GAlWFMxvMwfuw5J
OGL3qvOWeEVT2EkLnA==
-----END CERTIFICATE-----
)";

// Hands the call a connection to the one server of the input, which the target keeps.
class Forward final : public providers::MailConn {
 public:
  explicit Forward(qor::fuzz::MailServer& server) : server_(server) {}
  qor::Result<std::size_t> Read(std::span<char> p) override { return server_.Read(p); }
  qor::Status Write(std::string_view data) override { return server_.Write(data); }
  void SetDeadline(std::optional<qor::SteadyTime> d) override { server_.SetDeadline(d); }
  void Close() override { server_.Close(); }

 private:
  qor::fuzz::MailServer& server_;
};

portlatch::domain::Invocation Call(bool smtp, bool starttls) {
  portlatch::domain::Invocation inv;
  inv.ID = "inv-1";
  inv.Principal.WorkspaceID = "ws-1";
  inv.Connection.ID = "conn-1";
  inv.Connection.WorkspaceID = "ws-1";
  inv.Connection.Capability = "outreach";
  inv.Connection.Provider = "imap_smtp";
  inv.Connection.Enabled = true;
  inv.Connection.Config =
      qor::StrCat(R"({"imap_host":"mail.test","imap_port":)", starttls ? 143 : 993,
                  R"(,"username":"agent@mail.test","mailbox":"INBOX","tls_mode":")",
                  starttls ? "starttls" : "implicit_tls",
                  R"(","smtp_host":"smtp.test","smtp_port":)", starttls ? 587 : 465,
                  R"(,"smtp_tls_mode":")", starttls ? "starttls" : "implicit_tls", R"("})");
  if (smtp) {
    inv.Operation.Name = "outreach.imap.messages.send";
    inv.Arguments = R"({"to":["someone@example.com"],"subject":"Hello","text":"Hi there"})";
  } else {
    inv.Operation.Name = "outreach.imap.mailboxes.list";
    inv.Arguments = "{}";
  }
  const std::string bundle = qor::StrCat(R"({"imap_password":")", kIMAPPassword,
                                         R"(","smtp_password":")", kSMTPPassword, R"("})");
  if (!inv.Credential.UnmarshalJSON(qor::StrCat(R"({"kind":"api_token","secret":"qor_imap_v1.)",
                                                qor::crypto::Base64UrlRaw(bundle),
                                                R"(","version":"v1"})"))) {
    std::abort();
  }
  return inv;
}

bool Contains(std::string_view haystack, std::string_view needle) {
  return haystack.find(needle) != std::string_view::npos;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) { return 0; }

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t chunk = (data[0] & 31) + 1;
  const bool smtp = (data[0] & 32) != 0;
  const bool starttls = (data[0] & 64) != 0;
  qor::fuzz::MailServer server(qor::fuzz::Bytes(data + 1, size - 1), chunk);
  providers::imapAdapter adapter(
      [&server](const qor::Ctx&, std::string_view, std::string_view)
          -> qor::Result<providers::MailConnPtr> { return std::make_unique<Forward>(server); },
      [](std::string_view) {
        providers::MailTLSConfig tls;
        tls.RootCAsPEM = kRoot;
        return tls;
      });
  auto result = adapter.Invoke(qor::Ctx::Background(), Call(smtp, starttls));
  QOR_FUZZ_CHECK(!result);
  QOR_FUZZ_CHECK(portlatch::domain::AsProviderError(result.error()) != nullptr);

  const std::string& out = server.written;
  QOR_FUZZ_CHECK(!Contains(out, kIMAPPassword) && !Contains(out, kSMTPPassword));
  const std::string plain = qor::StrCat(std::string_view("\0", 1), "agent@mail.test",
                                        std::string_view("\0", 1), kSMTPPassword);
  QOR_FUZZ_CHECK(!Contains(out, qor::crypto::Base64Std(plain)));
  QOR_FUZZ_CHECK(!Contains(out, "AUTH ") && !Contains(out, "LOGIN"));
  if (starttls) {
    const std::string_view command = smtp ? "STARTTLS\r\n" : " STARTTLS\r\n";
    const std::size_t at = out.find(command);
    if (at != std::string::npos) {
      const std::string_view after = std::string_view(out).substr(at + command.size());
      // A ClientHello record first, then records only (an alert at most).
      QOR_FUZZ_CHECK(after.empty() || after.front() == '\x16');
    }
  }
  return 0;
}
