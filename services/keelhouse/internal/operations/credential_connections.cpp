// Connections made from a credential typed in for a token, ads or mail connector.
#include <arpa/inet.h>

#include "libs/base/strcat.hpp"
#include "libs/crypto/base64.hpp"
#include "libs/json/writer.hpp"
#include "libs/pattern/pattern.hpp"
#include "libs/text/text.hpp"
#include "services/keelhouse/internal/domain/errors.hpp"
#include "services/keelhouse/internal/operations/service.hpp"

namespace keelhouse::operations {
namespace {

using qor::Fail;
using qor::StrCat;

// The two vendors' key formats.
constexpr std::string_view kLedgerWhaleAdminPrefix = "lw_admin_";
// Byte caps on the mail fields; the host cap of 253 is the whole name, and each label is further
// held to 63 in validPublicMailHost.
constexpr std::size_t kMaxMailUsernameBytes = 320;
constexpr std::size_t kMaxMailboxBytes = 512;
constexpr std::size_t kMaxMailPasswordBytes = 16384;
constexpr std::size_t kMaxHostBytes = 253;
constexpr std::size_t kMaxSenderBytes = 254;
constexpr std::size_t kMaxLocalPartBytes = 64;

// Positions in kSpecs; the order here must match the array.
enum Index { kVantroToken, kLedgerWhaleToken, kLedgerWhaleProject };

// Token formats: "vtr_" followed by 32–128, or "lw_" followed by 16–256, characters of letters,
// digits, "_" and "-". A project id is 1–128 of the same characters.
constexpr qor::pattern::Spec kSpecs[] = {
    {"vantroTokenPattern", R"(^vtr_[A-Za-z0-9_-]{32,128}$)"},
    {"ledgerWhaleTokenPattern", R"(^lw_[A-Za-z0-9_-]{16,256}$)"},
    {"ledgerWhaleProjectPattern", R"(^[A-Za-z0-9_-]{1,128}$)"},
};

// Compiled once, on first use, as a function-local static.
const qor::pattern::Set& Patterns() {
  static const qor::pattern::Set set("operations credentials", kSpecs);
  return set;
}

// The text is the conflict message, ": " and the reason, e.g. "<conflict message>: IMAP endpoint".
qor::Error Refused(std::string_view why) {
  return qor::Error(domain::ErrConflict, StrCat(domain::ErrConflict.message, ": ", why));
}

struct CredentialProvider {
  std::string_view key;
  std::string_view category;
};
// Known credential providers and the category each connection is filed under; lookup is a linear
// scan.
constexpr CredentialProvider kCredentialProviders[] = {
    {"vantro", kCategoryOutreach},
    {"ledgerwhale", kCategoryCommerce},
    {"pipeboard", kCategoryAds},
    {"imap_smtp", kCategoryOutreach},
};

const CredentialProvider* FindCredentialProvider(std::string_view key) {
  for (const CredentialProvider& p : kCredentialProviders) {
    if (p.key == key) return &p;
  }
  return nullptr;
}

bool HasAny(std::string_view s, std::string_view chars) {
  return s.find_first_of(chars) != std::string_view::npos;
}
// The explicit length keeps the NUL in the set; a plain literal would end at it.
bool HasLineOrNul(std::string_view s) { return HasAny(s, std::string_view("\r\n\0", 3)); }

// The token must carry no surrounding whitespace and no NUL, and must pass validateSecret.
bool ValidToken(std::string_view token) {
  return token == qor::text::TrimSpace(token) && token.find('\0') == std::string_view::npos &&
         validateSecret(token);
}

// Spaces are allowed in a mail password, but CR, LF and NUL are not, and it may be at most 16384
// bytes.
bool ValidMailPassword(std::string_view password) {
  return !HasLineOrNul(password) && validateSecret(password) &&
         password.size() <= kMaxMailPasswordBytes;
}

// The characters of an unquoted local part (RFC 5322 atext), dots between atoms.
bool ValidDotAtom(std::string_view s) {
  // ".a" and "a." fail here; "a..b" fails in the loop at the second dot.
  if (s.empty() || s.front() == '.' || s.back() == '.') return false;
  char prev = 0;
  for (char c : s) {
    const bool atext = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       std::string_view("!#$%&'*+-/=?^_`{|}~").find(c) != std::string_view::npos;
    if (c == '.') {
      if (prev == '.') return false;
    } else if (!atext) {
      return false;
    }
    prev = c;
  }
  return true;
}

// Mail needs both the IMAP and SMTP parts and none of the token-provider fields. It checks the
// IMAP endpoint, the IMAP account, the SMTP endpoint and the sender in that order, then writes the
// settings into out.config and the passwords into out.material.secret.
Status MailSettings(const ConnectorCredentialInput& in, CredentialConnection& out) {
  if (!in.imap || !in.smtp || !in.token.empty() || !in.ads_provider.empty() ||
      !in.organization_id.empty() || !in.project_id.empty()) {
    return Fail(Refused("mail credential members"));
  }
  const IMAPConnectorCredentialInput& imap = *in.imap;
  const SMTPConnectorCredentialInput& smtp = *in.smtp;
  // Only 993 with implicit TLS or 143 with STARTTLS pass; for example, 993 with starttls is
  // refused.
  if (!validPublicMailHost(imap.host) || !((imap.port == 993 && imap.tls_mode == "implicit_tls") ||
                                           (imap.port == 143 && imap.tls_mode == "starttls"))) {
    return Fail(Refused("IMAP endpoint"));
  }
  // Username and mailbox must be non-empty, untrimmed, within their caps and free of line breaks
  // and NUL.
  if (imap.username != qor::text::TrimSpace(imap.username) || imap.username.empty() ||
      imap.username.size() > kMaxMailUsernameBytes || imap.mailbox.empty() ||
      imap.mailbox != qor::text::TrimSpace(imap.mailbox) ||
      imap.mailbox.size() > kMaxMailboxBytes || HasLineOrNul(imap.username) ||
      HasLineOrNul(imap.mailbox) || !ValidMailPassword(imap.password.view())) {
    return Fail(Refused("IMAP account"));
  }
  // Only 465 with implicit TLS or 587 with STARTTLS pass.
  if (!validPublicMailHost(smtp.host) ||
      !((smtp.port == 465 && smtp.tls_mode == "implicit_tls") ||
        (smtp.port == 587 && smtp.tls_mode == "starttls")) ||
      !ValidMailPassword(smtp.password.view())) {
    return Fail(Refused("SMTP endpoint"));
  }
  // An empty sender falls back to the IMAP username. A username that is not a bare address is then
  // refused as "SMTP sender".
  const std::string& from = smtp.from.empty() ? imap.username : smtp.from;
  if (!validConnectorSMTPFrom(from)) return Fail(Refused("SMTP sender"));

  // The settings hold hosts, ports, modes, mailbox, sender and username; neither password goes
  // into config.
  qor::json::Writer settings(out.config);
  settings.BeginObject();
  settings.Key("imap_host").String(imap.host);
  settings.Key("imap_port").Int(imap.port);
  settings.Key("mailbox").String(imap.mailbox);
  settings.Key("smtp_from").String(from);
  settings.Key("smtp_host").String(smtp.host);
  settings.Key("smtp_port").Int(smtp.port);
  settings.Key("smtp_tls_mode").String(smtp.tls_mode);
  settings.Key("tls_mode").String(imap.tls_mode);
  settings.Key("username").String(imap.username);
  settings.EndObject();
  if (Status s = settings.status(); !s) return Fail(Refused("mail settings"));

  Secret encoded;
  encoded.mutable_str().reserve(imap.password.size() * 6 + smtp.password.size() * 6 + 64);
  qor::json::Writer w(encoded.mutable_str());
  w.BeginObject();
  w.Key("imap_password").String(imap.password.view());
  w.Key("smtp_password").String(smtp.password.view());
  w.EndObject();
  if (Status s = w.status(); !s) return Fail(Refused("mail secret"));
  // The stored secret is kMailSecretPrefix followed by the base64url form of the password JSON.
  out.material.secret =
      Secret(StrCat(kMailSecretPrefix, qor::crypto::Base64UrlRaw(encoded.view())));
  // The plain password JSON is cleared once encoded.
  encoded.Clear();
  // The scheme is emptied, so the mail secret carries no "Bearer" scheme.
  out.material.scheme.clear();
  // Encoding lengthens the secret, so validateSecret runs again on the final value.
  if (!validateSecret(out.material.secret.view())) return Fail(Refused("mail secret"));
  return qor::Ok();
}

}  // namespace

bool validPublicMailHost(std::string_view value) {
  if (value.empty() || value.size() > kMaxHostBytes || value != qor::text::TrimSpace(value)) {
    return false;
  }
  if (qor::text::ToLowerAscii(value) != value) return false;
  if (HasAny(value, std::string_view(":/@?#%\\\r\n\0", 11))) return false;
  // 16 bytes fits an IPv6 address, the larger of the two results.
  unsigned char buf[16];
  // A copy, because inet_pton needs a NUL-terminated string.
  const std::string text(value);
  if (::inet_pton(AF_INET, text.c_str(), buf) == 1 ||
      ::inet_pton(AF_INET6, text.c_str(), buf) == 1) {
    return false;
  }
  if (value.find('.') == std::string_view::npos) return false;
  for (std::string_view suffix :
       {".local", ".internal", ".localhost", ".svc", ".svc.cluster.local", ".cluster.local"}) {
    if (value.ends_with(suffix)) return false;
  }
  // Walks the labels between dots. A trailing dot leaves an empty last label, so "example.com."
  // fails.
  std::size_t start = 0;
  while (start <= value.size()) {
    std::size_t dot = value.find('.', start);
    if (dot == std::string_view::npos) dot = value.size();
    const std::string_view label = value.substr(start, dot - start);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') {
      return false;
    }
    for (char c : label) {
      if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
    }
    start = dot + 1;
    if (dot == value.size()) break;
  }
  return true;
}

// Accepts only a bare address of printable ASCII with one "@" and no angle brackets or spaces. The
// local part is a dot-atom of at most 64 bytes; the domain is a dot-atom that must also pass the
// public host check.
bool validConnectorSMTPFrom(std::string_view value) {
  if (value.empty() || value.size() > kMaxSenderBytes || HasAny(value, "<> \t")) return false;
  for (char c : value) {
    if (static_cast<unsigned char>(c) < 32 || static_cast<unsigned char>(c) > 126) return false;
  }
  const std::size_t at = value.find('@');
  if (at == std::string_view::npos || value.find('@', at + 1) != std::string_view::npos) {
    return false;
  }
  const std::string_view local = value.substr(0, at);
  const std::string_view domain = value.substr(at + 1);
  // An unquoted address without display name reads back as itself; quoting, comments or
  // a domain literal would not.
  if (local.size() > kMaxLocalPartBytes || !ValidDotAtom(local) || !ValidDotAtom(domain)) {
    return false;
  }
  return validPublicMailHost(qor::text::ToLowerAscii(domain));
}

// Starts every result with Bearer token material in the Authorization header. Non-mail providers
// must send no mail parts and a valid token. Each provider requires its own field and refuses the
// others' fields. Mail returns from inside its branch with config already written by MailSettings.
Result<CredentialConnection> connectorCredentialMaterial(std::string_view provider,
                                                         const ConnectorCredentialInput& in) {
  CredentialConnection out;
  out.material.kind = std::string(kKindAPIToken);
  out.material.header = "Authorization";
  out.material.scheme = "Bearer";
  out.material.secret = in.token;
  const bool mail = provider == "imap_smtp";
  if (!mail && (in.imap || in.smtp || !ValidToken(in.token.view()))) {
    return Fail(Refused("token credential"));
  }
  std::string settings;
  qor::json::Writer w(settings);
  if (provider == "vantro") {
    if (!MatchUUID(in.organization_id) || !Patterns().FullMatch(kVantroToken, in.token.view()) ||
        !in.ads_provider.empty() || !in.project_id.empty()) {
      return Fail(Refused("vantro credential"));
    }
    w.BeginObject().Key("organization_id").String(in.organization_id).EndObject();
  } else if (provider == "ledgerwhale") {
    // An admin-prefixed token is refused in any letter case; "lw_Admin_…" matches the token
    // pattern but fails here.
    if (!Patterns().FullMatch(kLedgerWhaleProject, in.project_id) ||
        !Patterns().FullMatch(kLedgerWhaleToken, in.token.view()) ||
        qor::text::HasPrefixFold(in.token.view(), kLedgerWhaleAdminPrefix) ||
        !in.ads_provider.empty() || !in.organization_id.empty()) {
      return Fail(Refused("ledgerwhale credential"));
    }
    w.BeginObject().Key("project_id").String(in.project_id).EndObject();
  } else if (provider == "pipeboard") {
    // A pipeboard token is held only to ValidToken, not to a provider pattern.
    if ((in.ads_provider != "meta_ads" && in.ads_provider != "google_ads") ||
        !in.organization_id.empty() || !in.project_id.empty()) {
      return Fail(Refused("pipeboard credential"));
    }
    w.BeginObject().Key("ads_provider").String(in.ads_provider).EndObject();
  } else if (mail) {
    if (Status s = MailSettings(in, out); !s) return Fail(s.error());
    return out;
  } else {
    return Fail(Refused("credential provider"));
  }
  if (Status s = w.status(); !s) return Fail(Refused("credential settings"));
  out.config = std::move(settings);
  return out;
}

// Checks the provider, installation id and display name, then builds and seals the credential
// before creating the connection. The input's provider must equal provider_key, except that
// pipeboard also accepts an empty one.
Status Service::ConnectCredentialInstallation(const Ctx& ctx, std::string_view workspace_id,
                                              std::string_view user_id,
                                              std::string_view installation_id,
                                              std::string_view display_name,
                                              std::string_view provider_key,
                                              const ConnectorCredentialInput& input) {
  const CredentialProvider* provider = FindCredentialProvider(provider_key);
  const std::string name = normalizedDisplayName(display_name);
  if (provider == nullptr || !MatchIdentifier(installation_id) || name.empty()) {
    return Fail(Refused("credential installation"));
  }
  if (input.provider != provider_key && !(provider_key == "pipeboard" && input.provider.empty())) {
    return Fail(Refused("credential provider"));
  }
  auto made = connectorCredentialMaterial(provider_key, input);
  if (!made) return Fail(made.error());
  auto identity = newConnectionIdentity();
  if (!identity) return Fail(identity.error());
  auto sealed = encryptCredential(workspace_id, identity->id, provider_key, made->material);
  // The plaintext material is cleared before the sealing result is checked, so it is cleared on
  // failure too.
  made->material.Clear();
  if (!sealed) return Fail(sealed.error());

  operations::CreateConnection record;
  record.id = identity->id;
  record.handle = identity->handle;
  record.workspace_id = std::string(workspace_id);
  record.connector_installation_id = std::string(installation_id);
  record.category = std::string(provider->category);
  record.provider = std::string(provider_key);
  record.display_name = name;
  record.created_by = std::string(user_id);
  record.config = std::move(made->config);
  record.credential = std::move(*sealed);
  // The per-category limit travels with the record for the repository to enforce.
  record.max_per_category = max_connections_;
  record.skip_initial_sync = true;
  auto created = repository_.CreateConnection(ctx, record);
  if (!created) return Fail(created.error());
  return qor::Ok();
}

}  // namespace keelhouse::operations
