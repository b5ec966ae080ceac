/*
 * Validates mail invocations and serves the three mailbox reads over IMAP, handing sends to
 * sendSMTP. Invoke first runs validate, then dials the IMAP host under a 45-second timeout, opens
 * TLS, reads the greeting and logs in with the password decoded from the credential inside
 * WithSecret. It then EXAMINEs the configured mailbox and checks its UIDVALIDITY against the
 * caller's. listIMAPMessages and getIMAPMessage build JSON texts through fetchIMAPMessage. Invoke
 * then removes the credential and both passwords (raw and JSON-escaped) from that text, reparses
 * it and re-encodes it with sorted members. Small destructor guards wipe the kept passwords and
 * fetched bodies on return.
 */
#include "services/portlatch/internal/providers/imap.hpp"

#include <algorithm>
#include <chrono>
#include <map>
#include <set>

#include "libs/base/strcat.hpp"
#include "libs/crypto/base64.hpp"
#include "libs/crypto/crypto.hpp"
#include "libs/json/decode.hpp"
#include "libs/json/value.hpp"
#include "libs/json/writer.hpp"
#include "libs/timefmt/timefmt.hpp"
#include "services/portlatch/internal/domain/errors.hpp"
#include "services/portlatch/internal/providers/arguments.hpp"

namespace portlatch::providers {

// Decoding hook for a connection's stored configuration; the IMAP fields are checked in validate
// for every operation, the SMTP ones only for send.
void DecodeJson(qor::json::ObjectReader& o, imapConfig& c) {
  o.Field("imap_host", c.imap_host);
  o.Field("imap_port", c.imap_port);
  o.Field("username", c.username);
  o.Field("mailbox", c.mailbox);
  o.Field("tls_mode", c.tls_mode);
  o.Field("smtp_host", c.smtp_host);
  o.Field("smtp_port", c.smtp_port);
  o.Field("smtp_tls_mode", c.smtp_tls_mode);
  o.Field("smtp_from", c.smtp_from);
}

// Decoding hook for read arguments; which members were actually present is worked out separately
// in validate, because every field here defaults to zero or empty.
void DecodeJson(qor::json::ObjectReader& o, imapArguments& a) {
  o.Field("connection_id", a.connection_id);
  o.Field("limit", a.limit);
  o.Field("before_uid", a.before_uid);
  o.Field("uid_validity", a.uid_validity);
  o.Field("uid", a.uid);
}

// Decoding hook for the JSON bundle inside a mail credential, used by decodeMailCredential.
void DecodeJson(qor::json::ObjectReader& o, mailPasswords& p) {
  o.Field("imap_password", p.imap_password);
  o.Field("smtp_password", p.smtp_password);
}

namespace {

using qor::StrCat;
using std::chrono::seconds;

// Operation names; validate, Preview and Invoke choose their path by comparing against these exact
// strings.
constexpr std::string_view kMailboxesList = "outreach.imap.mailboxes.list";
constexpr std::string_view kMessagesList = "outreach.imap.messages.list";
constexpr std::string_view kMessagesGet = "outreach.imap.messages.get";
constexpr std::string_view kMessagesSend = "outreach.imap.messages.send";
constexpr std::string_view kRedacted = "[REDACTED]";
// 1 MiB cap (1,048,576 bytes) on both the size a server reports for a message and the body text
// actually read.
constexpr std::int64_t kMaxMessageBytes = 1 << 20;

// The first byte must open the object: no leading blank, no other kind of value.
template <class T>
qor::Status strictIMAPJSON(std::string_view raw, T& out) {
  // Caps the text at 16,384 bytes and requires '{' as the very first byte, so " {}" or "[]" fail
  // before strictJSON runs.
  if (raw.empty() || raw.size() > 16384 || raw.front() != '{') {
    return qor::Fail(domain::ErrInvalidArguments);
  }
  return strictJSON(raw, out);
}

// Only two port/mode pairs pass: for IMAP, 993 with implicit_tls or 143 with starttls; so 993 with
// starttls is rejected.
bool validPair(std::int64_t port, std::string_view mode, std::int64_t implicitPort,
               std::int64_t starttlsPort) {
  return (port == implicitPort && mode == "implicit_tls") ||
         (port == starttlsPort && mode == "starttls");
}

// A NIL list from the server stays null in the JSON, while a present but empty list becomes [], so
// the two remain distinguishable.
void writeAddresses(qor::json::Writer& w, const std::optional<std::vector<imapAddress>>& list) {
  if (!list) {
    w.Null();
    return;
  }
  w.BeginArray();
  for (const imapAddress& a : *list) {
    w.BeginObject()
        .Key("PersonalName").String(a.PersonalName)
        .Key("AtDomainList").String(a.AtDomainList)
        .Key("MailboxName").String(a.MailboxName)
        .Key("HostName").String(a.HostName)
        .EndObject();
  }
  w.EndArray();
}

void writeEnvelope(qor::json::Writer& w, const std::optional<imapEnvelope>& envelope) {
  if (!envelope) {
    w.Null();
    return;
  }
  const imapEnvelope& e = *envelope;
  w.BeginObject().Key("Date");
  if (e.Date) {
    w.String(qor::timefmt::FormatRFC3339Nano(*e.Date));
  } else {
    // An absent or unparsable Date (parseMailDate gave nothing) is written as the zero time rather
    // than null, so Date is always a string.
    w.String("0001-01-01T00:00:00Z");
  }
  w.Key("Subject").String(e.Subject);
  w.Key("From");
  writeAddresses(w, e.From);
  w.Key("Sender");
  writeAddresses(w, e.Sender);
  w.Key("ReplyTo");
  writeAddresses(w, e.ReplyTo);
  w.Key("To");
  writeAddresses(w, e.To);
  w.Key("Cc");
  writeAddresses(w, e.Cc);
  w.Key("Bcc");
  writeAddresses(w, e.Bcc);
  w.Key("InReplyTo").String(e.InReplyTo);
  w.Key("MessageId").String(e.MessageId);
  w.EndObject();
}

// Builds the replaced text in a fresh string and wipes the old one before swapping, so the
// unredacted bytes do not linger; an empty needle returns at once because find("") would match at
// every position.
void replaceAll(std::string& text, std::string_view needle, std::string_view replacement) {
  if (needle.empty()) return;
  std::string out;
  std::size_t start = 0;
  for (std::size_t at = text.find(needle); at != text.npos; at = text.find(needle, start)) {
    out.append(text, start, at - start);
    out += replacement;
    start = at + needle.size();
  }
  // With a non-empty needle, any match moves start past 0, so start still 0 means no match and
  // text is left untouched.
  if (start == 0) return;
  out.append(text, start);
  qor::crypto::Wipe(text);
  text = std::move(out);
}

// Every mail operation is declared typed, with a single attempt, no retry delay and no idempotency
// support.
domain::Operation mailOperation(std::string_view name, std::string_view risk,
                                std::string_view description, std::string schema,
                                domain::ActionPreview preview) {
  domain::Operation op;
  op.Name = name;
  op.Description = description;
  op.Capability = domain::kCapabilityOutreach;
  op.Provider = "imap_smtp";
  op.Risk = risk;
  op.Mode = "typed";
  op.InputSchema = std::move(schema);
  op.Retry = {.MaxAttempts = 1, .BaseDelayMillis = 0, .SupportsIdempotency = false};
  op.Preview = std::move(preview);
  return op;
}

constexpr std::string_view kMailboxesDescription =
    "Read the configured mailbox's status; no access to other mailboxes";
constexpr std::string_view kListDescription =
    "List recent message headers in the configured mailbox. Follow next_before_uid with "
    "uid_validity, including after an empty page, until null";
constexpr std::string_view kGetDescription =
    "Read a message as bounded RFC822 text without marking it read; use UID and UIDVALIDITY "
    "from list";
constexpr std::string_view kSendDescription =
    "Send an email via the configured SMTP account; requires an explicit agent write grant";

}  // namespace

// The secret must be "qor_imap_v1." followed by unpadded URL-safe base64 of a JSON bundle of at
// most 65,536 bytes. Only the password for the side in use is checked, so a read credential may
// carry an empty smtp_password.
qor::Result<mailPasswords> decodeMailCredential(const domain::CredentialKind& kind,
                                                std::string_view secret, bool send) {
  constexpr std::string_view kPrefix = "qor_imap_v1.";
  if (kind != "api_token" || !secret.starts_with(kPrefix)) return qor::Fail(domain::ErrDenied);
  auto decoded = qor::crypto::Base64Decode(secret.substr(kPrefix.size()),
                                           qor::crypto::Base64Form::kRawUrl);
  if (!decoded) return qor::Fail(domain::ErrDenied);
  mailPasswords passwords;
  // The size test comes first, so an oversized bundle is never decoded; the decoded bytes are
  // wiped whether decoding succeeded or not.
  const bool ok = decoded->size() <= 65536 &&
                  qor::json::Decode(*decoded, passwords, qor::json::DecodeOptions{});
  qor::crypto::Wipe(*decoded);
  // Reading the chosen password before testing ok is harmless: a failed decode leaves it empty,
  // and validIMAPText rejects empty.
  const std::string& needed = send ? passwords.smtp_password : passwords.imap_password;
  if (!ok || !validIMAPText(needed, 16384)) {
    qor::crypto::Wipe(passwords.imap_password);
    qor::crypto::Wipe(passwords.smtp_password);
    return qor::Fail(domain::ErrDenied);
  }
  return passwords;
}

bool validIMAPText(std::string_view value, std::size_t maximum) {
  // The explicit length 3 keeps the NUL in the set; built from the bare literal, the view would
  // stop at the NUL and only CR and LF would be checked.
  return !value.empty() && value.size() <= maximum &&
         value.find_first_of(std::string_view("\r\n\0", 3)) == value.npos;
}

domain::Capability imapAdapter::Capability() const { return domain::kCapabilityOutreach; }

std::vector<domain::Operation> imapAdapter::Operations() const {
  // Read operations preview as the IMAP method on the configured mailbox, with the operation's
  // description as summary.
  auto readPreview = [](std::string_view description) {
    return domain::ActionPreview{.Method = "IMAP", .Path = "configured-mailbox",
                                 .Summary = std::string(description)};
  };
  // UID schema range 1 to 4,294,967,295, matching the uint32 fields that hold UIDs.
  constexpr std::string_view kUID = R"({"type":"integer","minimum":1,"maximum":4294967295})";
  std::vector<domain::Operation> ops;
  ops.push_back(mailOperation(kMailboxesList, domain::kRiskRead, kMailboxesDescription,
                              R"({"type":"object","properties":{},"additionalProperties":false})",
                              readPreview(kMailboxesDescription)));
  ops.push_back(mailOperation(
      kMessagesList, domain::kRiskRead, kListDescription,
      StrCat(R"({"type":"object","properties":{"limit":{"type":"integer","minimum":1,"maximum":50},"before_uid":)",
             kUID, R"(,"uid_validity":)", kUID, R"(},"additionalProperties":false})"),
      readPreview(kListDescription)));
  ops.push_back(mailOperation(
      kMessagesGet, domain::kRiskRead, kGetDescription,
      StrCat(R"({"type":"object","properties":{"uid":)", kUID, R"(,"uid_validity":)", kUID,
             R"(},"required":["uid","uid_validity"],"additionalProperties":false})"),
      readPreview(kGetDescription)));
  ops.push_back(mailOperation(kMessagesSend, domain::kRiskPublish, kSendDescription,
                              smtpSendSchema(),
                              {.Method = "SMTP", .Path = "configured-account",
                               .Summary = "Send an email"}));
  return ops;
}

// Whatever the injected function returns, the server name is forced to the host and the minimum
// version is raised to TLS 1.2 if lower.
MailTLSConfig imapAdapter::tlsFor(std::string_view host) const {
  MailTLSConfig tls = tlsConfig_ ? tlsConfig_(host) : MailTLSConfig{};
  tls.ServerName = std::string(host);
  tls.MinVersion = std::max(tls.MinVersion, kTLS12Version);
  return tls;
}

// A clock set by WithClock wins; otherwise system time truncated to nanoseconds.
qor::Time imapAdapter::now() const {
  if (now_) return now_();
  return std::chrono::time_point_cast<qor::Nanos>(std::chrono::system_clock::now());
}

qor::Result<imapAdapter::validated> imapAdapter::validate(
    const domain::Invocation& invocation) const {
  const domain::Connection& connection = invocation.Connection;
  if (connection.Provider != "imap_smtp") return qor::Fail(domain::ErrDenied);
  if (!connection.Validate(invocation.Principal.WorkspaceID, domain::kCapabilityOutreach)) {
    return qor::Fail(domain::ErrDenied);
  }
  validated out;
  bool found = false;
  // Scans without breaking, so with duplicate names the last would win; the four names here are
  // distinct, so at most one matches.
  for (domain::Operation& op : Operations()) {
    if (op.Name == invocation.Operation.Name) {
      out.operation = std::move(op);
      found = true;
    }
  }
  if (!found) return qor::Fail(domain::ErrUnsupported);
  imapConfig& config = out.config;
  // The IMAP side of the config is required even for send.
  if (!strictIMAPJSON(connection.Config, config) || !validIMAPHost(config.imap_host) ||
      !validPair(config.imap_port, config.tls_mode, 993, 143) ||
      !validIMAPText(config.username, 320) || !validIMAPText(config.mailbox, 512)) {
    return qor::Fail(domain::ErrInvalidArguments);
  }
  const std::string& name = out.operation.Name;
  // For send, only the SMTP host and port pair and the decoded arguments are checked here;
  // out.arguments stays at its defaults.
  if (name == kMessagesSend) {
    if (!validIMAPHost(config.smtp_host) ||
        !validPair(config.smtp_port, config.smtp_tls_mode, 465, 587)) {
      return qor::Fail(domain::ErrInvalidArguments);
    }
    if (auto args = decodeSMTPArguments(invocation.Arguments); !args) return qor::Fail(args.error());
    return out;
  }
  imapArguments& args = out.arguments;
  // A connection_id, when given, must equal this connection's ID.
  if (!strictIMAPJSON(invocation.Arguments, args)) return qor::Fail(domain::ErrInvalidArguments);
  if (!args.connection_id.empty() && args.connection_id != connection.ID) {
    return qor::Fail(domain::ErrDenied);
  }
  // The arguments are decoded a second time as raw members, because the typed fields cannot tell
  // an absent member from an explicit 0.
  std::map<std::string, qor::json::Raw> members;
  if (!qor::json::Decode(invocation.Arguments, members)) {
    return qor::Fail(domain::ErrInvalidArguments);
  }
  // A connection_id member whose string is empty is denied; it is then removed, so the
  // per-operation checks below only see operation members.
  if (auto id = members.find("connection_id"); id != members.end()) {
    if (jsonString(id->second.text) .empty()) return qor::Fail(domain::ErrDenied);
    members.erase(id);
  }
  // True when a member is present as null or 0; cursors may be absent but never explicitly null or
  // zero.
  auto nullOrZero = [&](const char* key) {
    auto it = members.find(key);
    return it != members.end() && (it->second.text == "null" || it->second.text == "0");
  };
  // mailboxes.list accepts no members besides connection_id.
  if (name == kMailboxesList) {
    if (!members.empty()) return qor::Fail(domain::ErrInvalidArguments);
  } else if (name == kMessagesList) {
    if (members.contains("uid")) return qor::Fail(domain::ErrInvalidArguments);
    // The default of 20 applies only when limit is absent; an explicit 0 fails the range check.
    if (!members.contains("limit")) args.limit = 20;
    // before_uid is only meaningful together with the uid_validity it came from.
    if (args.limit < 1 || args.limit > 50 || (args.before_uid != 0 && args.uid_validity == 0) ||
        nullOrZero("before_uid") || nullOrZero("uid_validity")) {
      return qor::Fail(domain::ErrInvalidArguments);
    }
  } else {
    // messages.get needs exactly uid and uid_validity, both non-zero.
    if (args.uid == 0 || args.uid_validity == 0 || members.size() != 2 ||
        !members.contains("uid") || !members.contains("uid_validity")) {
      return qor::Fail(domain::ErrInvalidArguments);
    }
  }
  return out;
}

qor::Result<domain::ActionPreview> imapAdapter::Preview(
    const domain::Invocation& invocation) const {
  auto checked = validate(invocation);
  if (!checked) return qor::Fail(checked.error());
  // Send previews are built from the invocation and config; reads return the operation's fixed
  // preview.
  if (checked->operation.Name == kMessagesSend) return smtpSendPreview(invocation, checked->config);
  return checked->operation.Preview;
}

qor::Result<domain::Result> imapAdapter::Invoke(const qor::Ctx& parent,
                                                const domain::Invocation& invocation) const {
  auto checked = validate(invocation);
  if (!checked) return qor::Fail(checked.error());
  const imapConfig& config = checked->config;
  const std::string& name = checked->operation.Name;
  if (name == kMessagesSend) return sendSMTP(parent, invocation, config);

  // One 45-second deadline covers dialing, TLS, login and every command that follows.
  const qor::Ctx ctx = parent.WithTimeout(seconds(45));
  auto dialed = dial_(ctx, "tcp", StrCat(config.imap_host, ":", config.imap_port));
  if (!dialed) return qor::Fail(imapFailure("imap_connection_failed"));
  const mailCallSocket socket(ctx, std::move(*dialed));
  auto stream = openSecureIMAPStream(ctx, socket.Share(), config.tls_mode,
                                     tlsFor(config.imap_host));
  if (!stream) return qor::Fail(imapFailure("imap_tls_failed"));
  imapClient client(stream->get());
  if (!client.ReadGreeting()) return qor::Fail(imapFailure("imap_greeting_failed"));

  // The decoded passwords are kept beyond WithSecret so they can be scrubbed from the output; the
  // guard wipes them on every return from here on.
  mailPasswords kept;
  struct wiper {
    mailPasswords& p;
    ~wiper() {
      qor::crypto::Wipe(p.imap_password);
      qor::crypto::Wipe(p.smtp_password);
    }
  } wipeOnReturn{kept};
  auto used = invocation.Credential.WithSecret(
      now(), [&](const domain::CredentialKind& kind, std::string_view secret) -> qor::Status {
        auto passwords = decodeMailCredential(kind, secret, false);
        if (!passwords) return qor::Fail(passwords.error());
        kept = std::move(*passwords);
        // Login happens inside the callback while the secret is in hand; a refused login is
        // reported as a provider permission failure.
        if (!client.Login(config.username, kept.imap_password)) {
          return qor::Fail(qor::Join({domain::ErrProviderPermission,
                                      imapFailure("imap_authentication_failed")}));
        }
        return qor::Ok();
      });
  if (!used) return qor::Fail(used.error());

  auto status = client.Examine(config.mailbox);
  // A UIDVALIDITY of 0 counts as failure because it is what guards the caller's cursors and UIDs.
  if (!status || status->UIDValidity == 0) return qor::Fail(imapFailure("imap_mailbox_failed"));
  const imapArguments& args = checked->arguments;
  // A cursor or UID from another UIDVALIDITY epoch is stale: the caller sending 5 when the server
  // now reports 6 gets ErrConflict.
  if (args.uid_validity != 0 && args.uid_validity != status->UIDValidity) {
    return qor::Fail(domain::ErrConflict);
  }
  qor::Result<std::string> value = std::string();
  if (name == kMailboxesList) {
    std::string out;
    qor::json::Writer w(out);
    w.BeginObject().Key("items").BeginArray().BeginObject();
    w.Key("name").String(config.mailbox);
    w.Key("messages").Uint(status->Messages);
    w.Key("uid_validity").Uint(status->UIDValidity);
    w.EndObject().EndArray().Key("scope").String("configured_mailbox").EndObject();
    value = std::move(out);
  } else if (name == kMessagesList) {
    value = listIMAPMessages(client, config.mailbox, *status, args);
  } else {
    value = getIMAPMessage(client, config.mailbox, *status, args.uid);
  }
  if (!value) return qor::Fail(value.error());

  // Besides the credential's own redaction, each non-empty password is replaced both raw and in
  // its JSON-escaped form (quotes trimmed), since the writer would have turned a password such as
  // a"b into a\"b in the text.
  std::string redacted = invocation.Credential.Redact(*value);
  qor::crypto::Wipe(*value);
  for (const std::string* password : {&kept.imap_password, &kept.smtp_password}) {
    if (password->empty()) continue;
    replaceAll(redacted, *password, kRedacted);
    std::string quoted = qor::json::Quote(*password);
    replaceAll(redacted, std::string_view(quoted).substr(1, quoted.size() - 2), kRedacted);
    qor::crypto::Wipe(quoted);
  }
  // Reparsing checks that the replacements left valid JSON; a replacement inside an escape
  // sequence could break it.
  auto parsed = qor::json::Parse(redacted);
  if (!parsed) return qor::Fail(imapFailure("imap_response_failed"));
  domain::Result result;
  result.Data = qor::json::Encode(*parsed, {.member_order = qor::json::MemberOrder::kSorted});
  result.Attempts = 1;
  // Counts the bytes of the redacted text, not of the re-encoded Data.
  result.ResponseBytes = static_cast<std::int64_t>(redacted.size());
  result.Metadata = {{"provider", "imap_smtp"}, {"read_only", "true"}, {"operation", name}};
  qor::crypto::Wipe(redacted);
  return result;
}

std::shared_ptr<imapAdapter> newIMAPAdapter(IMAPDialFunc dial) {
  return std::make_shared<imapAdapter>(std::move(dial), [](std::string_view host) {
    MailTLSConfig config;
    config.ServerName = std::string(host);
    config.MinVersion = kTLS12Version;
    return config;
  });
}

// Asks for UID, envelope, flags and size, plus section when one is given. The callback keeps the
// first non-empty message with the requested UID; any other delivery wipes its body, closes the
// client once and marks the fetch invalid.
qor::Result<imapMessage> fetchIMAPMessage(imapClient& client, std::uint32_t uid,
                                          std::string_view section) {
  std::string items = "UID ENVELOPE FLAGS RFC822.SIZE";
  if (!section.empty()) items = StrCat(items, " ", section);
  std::optional<imapMessage> kept;
  bool invalid = false;
  auto done = client.UIDFetch(uid, items, [&](imapMessage&& m) {
    if (!kept && !invalid && !m.Empty() && m.UID == uid) {
      kept = std::move(m);
      return;
    }
    if (m.Body) qor::crypto::Wipe(*m.Body);
    if (!invalid) client.Close();
    invalid = true;
  });
  // On failure, any kept body is wiped before returning.
  if (!done || invalid) {
    if (kept && kept->Body) qor::crypto::Wipe(*kept->Body);
    return qor::Fail(imapFailure("imap_fetch_failed"));
  }
  // A successful fetch that delivered nothing means no message has that UID.
  if (!kept) return qor::Fail(domain::ErrNotFound);
  return std::move(*kept);
}

qor::Result<std::string> listIMAPMessages(imapClient& client, std::string_view mailbox,
                                          const imapMailboxStatus& status,
                                          const imapArguments& arguments) {
  // next_before_uid stays null unless set below.
  std::vector<imapMessage> items;
  std::optional<std::uint32_t> nextBefore;
  auto finish = [&] {
    std::string out;
    qor::json::Writer w(out);
    w.BeginObject().Key("mailbox").String(mailbox);
    w.Key("uid_validity").Uint(status.UIDValidity);
    w.Key("items").BeginArray();
    for (const imapMessage& m : items) {
      w.BeginObject().Key("uid").Uint(m.UID).Key("uid_validity").Uint(status.UIDValidity);
      w.Key("envelope");
      writeEnvelope(w, m.Envelope);
      w.Key("flags").BeginArray();
      for (const std::string& flag : m.Flags) w.String(flag);
      w.EndArray().Key("size_bytes").Uint(m.Size).EndObject();
    }
    w.EndArray().Key("next_before_uid");
    if (nextBefore) {
      w.Uint(*nextBefore);
    } else {
      w.Null();
    }
    w.EndObject();
    return out;
  };
  // An empty mailbox gives an empty page with a null cursor.
  if (status.Messages == 0) return finish();
  if (status.UIDNext == 0) return qor::Fail(imapFailure("imap_uidnext_missing"));
  // Searches a window of at most 1,000 UIDs ending just below UIDNEXT or before_uid, whichever is
  // lower; a before_uid above UIDNEXT-1 is ignored. Example: UIDNEXT 5001 and no cursor give last
  // 5000 and first 4001.
  std::uint32_t last = status.UIDNext - 1;
  if (arguments.before_uid != 0 && arguments.before_uid <= last) last = arguments.before_uid - 1;
  // before_uid of 1 leaves nothing below it, giving an empty page with a null cursor.
  if (last == 0) return finish();
  const std::uint32_t first = last < 1000 ? 1 : last - 999;
  auto found = client.UIDSearch(first, last);
  // A window holds at most 1,000 distinct UIDs, so a longer reply cannot be right.
  if (!found || found->size() > 1000) return qor::Fail(imapFailure("imap_search_failed"));
  std::vector<std::uint32_t> uids = std::move(*found);
  std::sort(uids.begin(), uids.end(), std::greater<>());
  for (std::size_t i = 0; i < uids.size(); ++i) {
    // After the descending sort, every UID must fall inside the window and no UID may repeat.
    if (uids[i] < first || uids[i] > last || (i > 0 && uids[i] == uids[i - 1])) {
      return qor::Fail(imapFailure("imap_search_failed"));
    }
  }
  const std::size_t n = uids.size();
  const std::size_t limit = static_cast<std::size_t>(arguments.limit);
  if (limit < n) uids.resize(limit);
  for (std::uint32_t uid : uids) {
    auto m = fetchIMAPMessage(client, uid, "");
    if (!m) {
      // A UID that disappeared between search and fetch is skipped, so a page can be shorter than
      // limit or even empty while still carrying a cursor.
      if (m.error().Is(domain::ErrNotFound)) continue;
      return qor::Fail(m.error());
    }
    items.push_back(std::move(*m));
  }
  // If the page was cut to limit, the next page starts below the smallest UID returned; otherwise
  // it continues below this window when UIDs under first remain. Example: limit 20 over UIDs 5000
  // to 4981 gives 4981, and a window 1 to 500 ends with null.
  if (limit < n) {
    nextBefore = uids.back();
  } else if (first > 1) {
    nextBefore = first;
  }
  return finish();
}

qor::Result<std::string> getIMAPMessage(imapClient& client, std::string_view mailbox,
                                        const imapMailboxStatus& status, std::uint32_t uid) {
  // BODY.PEEK leaves the \Seen flag unchanged; reading 1,048,577 bytes, one more than the cap,
  // lets an oversized body be detected.
  auto m = fetchIMAPMessage(client, uid, "BODY.PEEK[]<0.1048577>");
  if (!m) return qor::Fail(m.error());
  struct wiper {
    imapMessage& m;
    ~wiper() {
      if (m.Body) qor::crypto::Wipe(*m.Body);
    }
  } wipeOnReturn{*m};
  // A reported size over the cap fails even when the body read would fit.
  if (m->Size > kMaxMessageBytes) return qor::Fail(imapFailure("imap_message_too_large"));
  if (!m->Body) return qor::Fail(imapFailure("imap_body_missing"));
  // An empty body is rejected here too, under the same failure kind as an oversized one.
  if (m->Body->empty() || static_cast<std::int64_t>(m->Body->size()) > kMaxMessageBytes) {
    return qor::Fail(imapFailure("imap_message_too_large"));
  }
  std::string out;
  qor::json::Writer w(out);
  w.BeginObject().Key("mailbox").String(mailbox);
  w.Key("uid").Uint(m->UID).Key("uid_validity").Uint(status.UIDValidity);
  w.Key("envelope");
  writeEnvelope(w, m->Envelope);
  w.Key("size_bytes").Uint(m->Size).Key("rfc822").String(*m->Body).EndObject();
  return out;
}

}  // namespace portlatch::providers
