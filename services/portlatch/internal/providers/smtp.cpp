// The mail adapter's one write: a plain-text message through the customer's SMTP server,
// always under TLS and with AUTH PLAIN.

#include <algorithm>
#include <chrono>
#include <map>
#include <set>

#include "libs/base/strcat.hpp"
#include "libs/crypto/base64.hpp"
#include "libs/crypto/crypto.hpp"
#include "libs/json/decode.hpp"
#include "libs/json/writer.hpp"
#include "libs/text/text.hpp"
#include "libs/text/utf8.hpp"
#include "services/portlatch/internal/domain/errors.hpp"
#include "services/portlatch/internal/domain/patterns.hpp"
#include "services/portlatch/internal/providers/arguments.hpp"
#include "services/portlatch/internal/providers/imap.hpp"

namespace portlatch::providers {

// Reads the six keys that smtpSendSchema allows into smtpArguments.
void DecodeJson(qor::json::ObjectReader& o, smtpArguments& a) {
  o.Field("connection_id", a.connection_id);
  o.Field("to", a.to);
  o.Field("cc", a.cc);
  o.Field("bcc", a.bcc);
  o.Field("subject", a.subject);
  o.Field("text", a.text);
}

namespace {

using qor::StrCat;
using std::chrono::seconds;

// 4 << 20 is 4194304 bytes. It is passed to imapBoundedConn as the cap on raw socket input for one
// session.
constexpr std::int64_t kSMTPReadBytes = 4 << 20;
// This is the per-line cap handed to ReadLine when reading replies.
constexpr std::size_t kSMTPLineBytes = 65536;

bool isAtext(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view("!#$%&'*+-/=?^_`{|}~").find(c) != std::string_view::npos;
}

// A dot-atom: what an address without display name, quoting or comments looks like.
bool dotAtom(std::string_view s) {
  // After this check, s[0] is never '.', so s[i - 1] inside the loop is only reached with i ≥ 1.
  // For example, "a..b" fails on the second dot, and ".a" fails here.
  if (s.empty() || s.front() == '.' || s.back() == '.') return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '.') {
      if (s[i - 1] == '.') return false;
    } else if (!isAtext(s[i])) {
      return false;
    }
  }
  return true;
}

// Subjects must be 1 to 512 bytes of valid UTF-8 with no C0 control bytes (tab included) and no
// DEL. This means a CR or LF can never end the Subject header early.
bool validSubject(std::string_view s) {
  if (s.empty() || s.size() > 512 || !qor::text::IsValidUtf8(s)) return false;
  return std::none_of(s.begin(), s.end(), [](char c) {
    return static_cast<unsigned char>(c) < 0x20 || c == 0x7f;
  });
}

// CR and LF are allowed in the body because buildSMTPMessage normalises them. NUL is rejected
// outright.
bool validBody(std::string_view s) {
  return !s.empty() && s.size() <= 131072 && qor::text::IsValidUtf8(s) &&
         s.find('\0') == s.npos;
}

// Falls back to the login username when no separate sender is configured.
std::string effectiveSMTPFrom(const imapConfig& config) {
  return config.smtp_from.empty() ? config.username : config.smtp_from;
}

// Duplicates across lists are rejected during decoding, so this is the number of distinct
// addresses, at most 50.
std::size_t recipientCount(const smtpArguments& a) { return a.to.size() + a.cc.size() + a.bcc.size(); }

// RFC 2047 B words of at most 75 characters, none splitting a UTF-8 character.
std::string encodeSubject(std::string_view subject) {
  // Printable ASCII subjects are sent unchanged. Anything else becomes B-encoded words separated
  // by spaces.
  const bool plain = std::all_of(subject.begin(), subject.end(), [](char c) {
    return static_cast<unsigned char>(c) >= 0x20 && static_cast<unsigned char>(c) <= 0x7e;
  });
  if (plain) return std::string(subject);
  // 45 bytes encode to 60 base64 characters. The 12-character wrapper brings each word to 72,
  // under the 75 limit.
  constexpr std::size_t kMaxWordBytes = 45;  // 60 base64 characters within "=?UTF-8?b?...?="
  std::string out;
  std::string chunk;
  auto flush = [&] {
    if (chunk.empty()) return;
    if (!out.empty()) out.push_back(' ');
    out += StrCat("=?UTF-8?b?", qor::crypto::Base64Encode(chunk, qor::crypto::Base64Form::kStd),
                  "?=");
    chunk.clear();
  };
  while (!subject.empty()) {
    // Whole runes go into the current chunk. For example, a subject of 2-byte characters fills
    // chunks of 44 bytes, because the next rune would make 46 > 45, which forces a flush.
    const qor::text::Rune r = qor::text::DecodeRune(subject);
    if (chunk.size() + r.size > kMaxWordBytes) flush();
    chunk.append(subject.substr(0, r.size));
    subject.remove_prefix(r.size);
  }
  flush();
  return out;
}

// Formats a UTC date with weekday, two-digit day, month name, four-digit year, zero-padded time
// and a fixed +0000 offset.
std::string mailDate(qor::Time now) {
  using namespace std::chrono;
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const auto day = floor<days>(now);
  const year_month_day ymd(day);
  // The time of day is the offset from midnight, taken from floor<days>, truncated to whole
  // seconds.
  const hh_mm_ss clock(floor<seconds>(now - day));
  const weekday wd(day);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%s, %02u %s %04d %02lld:%02lld:%02lld +0000",
                kDays[wd.c_encoding()], static_cast<unsigned>(ymd.day()),
                kMonths[static_cast<unsigned>(ymd.month()) - 1], static_cast<int>(ymd.year()),
                static_cast<long long>(clock.hours().count()),
                static_cast<long long>(clock.minutes().count()),
                static_cast<long long>(clock.seconds().count()));
  return buf;
}

// The SMTP exchange of one session.
class smtpClient {
 public:
  // The client does not own conn. The caller keeps the transport or TLS connection alive for the
  // whole session.
  explicit smtpClient(MailConn* conn) { Reset(conn); }

  // This is called again after STARTTLS. The new reader drops any plaintext buffer, and extensions
  // are cleared so only the encrypted EHLO's list is used.
  void Reset(MailConn* conn) {
    conn_ = conn;
    reader_ = std::make_unique<mailLineReader>(conn, 4096);
    extensions_.clear();
  }
  // sendSMTP checks this right after the STARTTLS reply. Bytes already buffered at that point
  // would be plaintext read before the handshake.
  bool HasBuffered() const { return reader_->Buffered() != 0; }

  qor::Result<smtpReply> Read() { return readSMTPReply(*reader_); }

  // Sends a command line and reads its reply; fails unless the code is one of expected.
  qor::Result<smtpReply> Command(std::string_view line, std::initializer_list<int> expected) {
    // CRLF is appended here, so callers pass bare command lines.
    if (auto w = conn_->Write(StrCat(line, "\r\n")); !w) return qor::Fail(w.error());
    auto r = Read();
    if (!r) return r;
    if (std::find(expected.begin(), expected.end(), r->code) == expected.end()) {
      return qor::Fail(domain::PlainError("SMTP command refused"));
    }
    return r;
  }

  qor::Status Greeting() {
    auto r = Read();
    if (!r) return qor::Fail(r.error());
    if (r->code != 220) return qor::Fail(domain::PlainError("SMTP greeting refused"));
    return qor::Ok();
  }

  // EHLO, or HELO when EHLO is refused (then no extensions).
  qor::Status Hello() {
    extensions_.clear();
    auto r = Command("EHLO localhost", {250});
    if (!r) {
      // The HELO fallback leaves extensions empty and ehlo_ false. This later makes AUTH
      // unavailable.
      if (auto helo = Command("HELO localhost", {250}); !helo) return qor::Fail(helo.error());
      ehlo_ = false;
      return qor::Ok();
    }
    ehlo_ = true;
    extensions_ = smtpExtensions(*r);
    return qor::Ok();
  }

  bool ehlo() const { return ehlo_; }
  // Keys are stored upper-cased by smtpExtensions, so the name must be given in upper case, such
  // as "STARTTLS".
  const std::string* Extension(std::string_view name) const {
    auto it = extensions_.find(std::string(name));
    return it == extensions_.end() ? nullptr : &it->second;
  }

  MailConn* conn() const { return conn_; }

 private:
  MailConn* conn_ = nullptr;
  std::unique_ptr<mailLineReader> reader_;
  std::map<std::string, std::string> extensions_;
  bool ehlo_ = false;
};

// The data with leading dots doubled and the final dot line.
std::string dotStuffed(std::string_view message) {
  std::string out;
  out.reserve(message.size() + 64);
  bool lineStart = true;
  for (char c : message) {
    // Dots are doubled only at the start of a line. For example, ".x\r\n" becomes "..x\r\n", while
    // "a.b" is unchanged.
    if (lineStart && c == '.') out.push_back('.');
    out.push_back(c);
    lineStart = c == '\n';
  }
  // Guarantees a CRLF before the terminating ".\r\n", even if the message ends mid-line.
  if (!out.ends_with("\r\n")) out += "\r\n";
  out += ".\r\n";
  return out;
}

}  // namespace

qor::Result<smtpReply> readSMTPReply(mailLineReader& reader) {
  smtpReply r;
  // A reply is read for at most 1000 lines. Beyond that it fails as too long.
  for (int n = 0; n < 1000; ++n) {
    auto line = reader.ReadLine(kSMTPLineBytes);
    if (!line) return qor::Fail(line.error());
    std::string_view l = *line;
    // Strips "\r\n", or otherwise removes one final character, normally a bare "\n".
    if (l.ends_with("\r\n")) {
      l.remove_suffix(2);
    } else {
      l.remove_suffix(1);
    }
    if (l.size() < 3 || !std::all_of(l.begin(), l.begin() + 3, [](char c) {
          return c >= '0' && c <= '9';
        })) {
      return qor::Fail(domain::PlainError("malformed SMTP reply"));
    }
    const int code = (l[0] - '0') * 100 + (l[1] - '0') * 10 + (l[2] - '0');
    // All continuation lines must repeat the first line's code. For example, "250-A" followed by
    // "251 B" is malformed.
    if (n > 0 && code != r.code) return qor::Fail(domain::PlainError("malformed SMTP reply"));
    r.code = code;
    // The text after the code and separator is kept. For example, "250 OK" keeps "OK", while a
    // bare "250" keeps "".
    r.lines.emplace_back(l.size() > 4 ? l.substr(4) : std::string_view());
    // A reply ends on exactly three digits or a space after the code. '-' continues it, and any
    // other separator is malformed.
    if (l.size() == 3 || l[3] == ' ') return r;
    if (l[3] != '-') return qor::Fail(domain::PlainError("malformed SMTP reply"));
  }
  return qor::Fail(domain::PlainError("SMTP reply too long"));
}

std::map<std::string, std::string> smtpExtensions(const smtpReply& ehlo) {
  std::map<std::string, std::string> extensions;
  // Starts at 1 to skip the greeting line of the EHLO reply.
  for (std::size_t i = 1; i < ehlo.lines.size(); ++i) {
    const std::string& l = ehlo.lines[i];
    const std::size_t space = l.find(' ');
    // Keywords are upper-cased and parameters follow the first space. For example, "auth PLAIN
    // LOGIN" is stored as AUTH with value "PLAIN LOGIN". A repeated keyword overwrites the earlier
    // one.
    extensions[qor::text::ToUpperAscii(l.substr(0, space))] =
        space == l.npos ? std::string() : l.substr(space + 1);
  }
  return extensions;
}

// Splits on spaces and tabs and matches the whole token "PLAIN" case-sensitively. For example,
// "LOGIN PLAIN" is true, while "PLAINX" or "plain" is false.
bool smtpOffersPlain(std::string_view auth) {
  while (!auth.empty()) {
    const std::size_t start = auth.find_first_not_of(" \t");
    if (start == auth.npos) break;
    auth.remove_prefix(start);
    const std::size_t end = auth.find_first_of(" \t");
    if (auth.substr(0, end) == "PLAIN") return true;
    auth.remove_prefix(end == auth.npos ? auth.size() : end);
  }
  return false;
}

// The schema allows 50 addresses per list, but decodeSMTPArguments also caps all three lists
// together at 50.
std::string smtpSendSchema() {
  constexpr std::string_view kItems =
      R"({"format":"email","maxLength":254,"type":"string"})";
  return StrCat(R"({"additionalProperties":false,"properties":{"bcc":{"items":)", kItems,
                R"(,"maxItems":50,"type":"array"},"cc":{"items":)", kItems,
                R"(,"maxItems":50,"type":"array"},"connection_id":{"maxLength":128,"type":"string"},)",
                R"("subject":{"maxLength":512,"minLength":1,"type":"string"},)",
                R"("text":{"maxLength":131072,"minLength":1,"type":"string"},"to":{"items":)",
                kItems, R"(,"maxItems":50,"minItems":1,"type":"array"}},)",
                R"("required":["to","subject","text"],"type":"object"})");
}

qor::Result<smtpArguments> decodeSMTPArguments(std::string_view raw) {
  smtpArguments a;
  // The raw input is limited to 262144 bytes and must decode strictly into smtpArguments.
  if (raw.empty() || raw.size() > 262144 || !strictJSON(raw, a) || !analyticsNonNullJSON(raw)) {
    return qor::Fail(domain::ErrInvalidArguments);
  }
  if (a.to.empty() || recipientCount(a) > 50 || !validSubject(a.subject) || !validBody(a.text) ||
      (!a.connection_id.empty() && !domain::ValidResourceID(a.connection_id))) {
    return qor::Fail(domain::ErrInvalidArguments);
  }
  std::set<std::string> seen;
  for (const auto* list : {&a.to, &a.cc, &a.bcc}) {
    for (const std::string& address : *list) {
      if (!validSMTPAddress(address) || !seen.insert(qor::text::ToLowerAscii(address)).second) {
        return qor::Fail(domain::ErrInvalidArguments);
      }
    }
  }
  return a;
}

bool validSMTPAddress(std::string_view address) {
  if (address.empty() || address.size() > 254) return false;
  for (char c : address) {
    const auto u = static_cast<unsigned char>(c);
    // Rejects non-ASCII characters, spaces and angle brackets, so an address can never close the
    // "<...>" of MAIL FROM or RCPT TO.
    if (u < 0x20 || u == 0x7f || u >= 0x80 || c == '<' || c == '>' || c == ' ') return false;
  }
  const std::size_t at = address.find('@');
  // There must be exactly one '@'. Everything before it must be a dot-atom of at most 64 bytes,
  // and everything after it must pass validIMAPHost.
  if (at == address.npos || address.find('@', at + 1) != address.npos) return false;
  const std::string_view local = address.substr(0, at);
  return dotAtom(local) && local.size() <= 64 && validIMAPHost(address.substr(at + 1));
}

// Only two port and mode pairs pass: 465 with implicit_tls and 587 with starttls. Any other
// combination is rejected.
bool validSMTPConfig(const imapConfig& config) {
  return validIMAPHost(config.smtp_host) && validIMAPText(config.username, 320) &&
         validSMTPAddress(effectiveSMTPFrom(config)) &&
         ((config.smtp_port == 465 && config.smtp_tls_mode == "implicit_tls") ||
          (config.smtp_port == 587 && config.smtp_tls_mode == "starttls"));
}

namespace {

// Both the preview and the send call this, so the preview accepts exactly what the send would. A
// given connection_id must match the invocation's connection.
qor::Result<smtpArguments> checkedSend(const domain::Invocation& invocation,
                                       const imapConfig& config) {
  auto args = decodeSMTPArguments(invocation.Arguments);
  if (!args || !validSMTPConfig(config) ||
      (!args->connection_id.empty() && args->connection_id != invocation.Connection.ID)) {
    return qor::Fail(domain::ErrInvalidArguments);
  }
  return args;
}

}  // namespace

qor::Result<domain::ActionPreview> smtpSendPreview(const domain::Invocation& invocation,
                                                   const imapConfig& config) {
  auto args = checkedSend(invocation, config);
  if (!args) return qor::Fail(args.error());
  return domain::ActionPreview{
      .Method = "SMTP", .Path = "configured-mailbox/send",
      .Summary = StrCat("Send one email from the configured mailbox to ", recipientCount(*args),
                        " recipients")};
}

// Each further address is folded onto a continuation line, as in "To: a@x,\r\n b@y\r\n".
void writeSMTPAddressHeader(std::string& buffer, std::string_view name,
                            const std::vector<std::string>& addresses) {
  buffer += StrCat(name, ": ");
  for (std::size_t i = 0; i < addresses.size(); ++i) {
    if (i > 0) buffer += ",\r\n ";
    buffer += addresses[i];
  }
  buffer += "\r\n";
}

qor::Result<smtpMessage> buildSMTPMessage(std::string_view sender, const smtpArguments& arguments,
                                          qor::Time now, const RandomFunc& random) {
  // A supplied random function replaces the crypto source. Exactly 16 bytes are required.
  auto bytes = random ? random(16) : qor::crypto::RandomBytes(16);
  if (!bytes) return qor::Fail(bytes.error());
  if (bytes->size() != 16) return qor::Fail(domain::PlainError("short random read"));
  smtpMessage m;
  // The ID is 32 hex characters at the sender's domain. sender has already passed
  // validSMTPAddress, so it has exactly one '@'.
  m.messageID = StrCat("<", qor::crypto::HexEncode(*bytes), "@",
                       sender.substr(sender.find('@') + 1), ">");
  std::string& out = m.bytes;
  out += StrCat("From: ", sender, "\r\n");
  writeSMTPAddressHeader(out, "To", arguments.to);
  // No Bcc header is ever written. Bcc addresses appear only as RCPT TO commands.
  if (!arguments.cc.empty()) writeSMTPAddressHeader(out, "Cc", arguments.cc);
  out += StrCat("Subject: ", encodeSubject(arguments.subject), "\r\n");
  out += StrCat("Date: ", mailDate(now), "\r\n");
  out += StrCat("Message-ID: ", m.messageID, "\r\n");
  out += "MIME-Version: 1.0\r\nContent-Type: text/plain; charset=UTF-8\r\n"
         "Content-Transfer-Encoding: base64\r\n\r\n";
  std::string body;
  const std::string_view text = arguments.text;
  // CRLF, a lone CR and a lone LF all become CRLF. For example, "a\rb\nc\r\nd" becomes
  // "a\r\nb\r\nc\r\nd".
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r') {
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
      body += "\r\n";
    } else if (text[i] == '\n') {
      body += "\r\n";
    } else {
      body.push_back(text[i]);
    }
  }
  std::string encoded = qor::crypto::Base64Encode(body, qor::crypto::Base64Form::kStd);
  qor::crypto::Wipe(body);
  // append clamps the final slice, so the last line may be shorter than 76 characters.
  for (std::size_t i = 0; i < encoded.size(); i += 76) {
    out.append(encoded, i, 76);
    out += "\r\n";
  }
  qor::crypto::Wipe(encoded);
  return m;
}

qor::Result<domain::Result> imapAdapter::sendSMTP(const qor::Ctx& parent,
                                                  const domain::Invocation& invocation,
                                                  const imapConfig& config) const {
  auto args = checkedSend(invocation, config);
  if (!args) return qor::Fail(args.error());
  const std::string sender = effectiveSMTPFrom(config);
  auto built = buildSMTPMessage(sender, *args, now(), random_);
  if (!built) return qor::Fail(imapFailure("smtp_message_failed"));
  // Wipes the built message on every return path after this point.
  struct wiper {
    std::string& bytes;
    ~wiper() { qor::crypto::Wipe(bytes); }
  } wipeOnReturn{built->bytes};

  // A 45-second limit covers the whole session, from dial to the final reply.
  const qor::Ctx ctx = parent.WithTimeout(seconds(45));
  auto dialed = dial_(ctx, "tcp", StrCat(config.smtp_host, ":", config.smtp_port));
  if (!dialed) return qor::Fail(imapFailure("smtp_connection_failed"));
  const mailCallSocket socket(ctx, std::move(*dialed));
  const MailTLSConfig tls = tlsFor(config.smtp_host);
  // The bound counts the raw bytes beneath TLS.
  MailConnPtr transport = std::make_unique<imapBoundedConn>(socket.Share(), kSMTPReadBytes);
  std::unique_ptr<MailTLSConn> secured;
  // With implicit TLS, the handshake comes before the server greeting.
  if (config.smtp_tls_mode == "implicit_tls") {
    auto handshake = tlsClientHandshake(ctx, std::move(transport), tls);
    if (!handshake) return qor::Fail(imapFailure("smtp_tls_failed"));
    secured = std::move(*handshake);
  }
  smtpClient client(secured ? static_cast<MailConn*>(secured.get()) : transport.get());
  if (!client.Greeting()) return qor::Fail(imapFailure("smtp_greeting_failed"));
  // The result is kept rather than returned. In starttls mode, the plaintext EHLO must still
  // succeed and advertise STARTTLS.
  const bool helloOk = static_cast<bool>(client.Hello());
  if (config.smtp_tls_mode == "starttls") {
    if (!helloOk || !client.Extension("STARTTLS")) {
      return qor::Fail(imapFailure("smtp_tls_required"));
    }
    if (!client.Command("STARTTLS", {220}) || client.HasBuffered()) {
      return qor::Fail(imapFailure("smtp_tls_failed"));
    }
    auto handshake = tlsClientHandshake(ctx, std::move(transport), tls);
    if (!handshake) return qor::Fail(imapFailure("smtp_tls_failed"));
    secured = std::move(*handshake);
    client.Reset(secured.get());
    // EHLO is repeated over TLS, so AUTH is read from the encrypted extension list.
    if (!client.Hello()) return qor::Fail(imapFailure("smtp_tls_failed"));
  } else if (!helloOk) {
    return qor::Fail(imapFailure("smtp_authentication_unsupported"));
  }
  // Both modes must end on a verified TLS connection before any credential is sent.
  if (!secured || !secured->Verified()) return qor::Fail(imapFailure("smtp_tls_failed"));
  // Only EHLO yields extensions, so a HELO session can never authenticate.
  const std::string* auth = client.ehlo() ? client.Extension("AUTH") : nullptr;
  const bool plain = auth != nullptr && smtpOffersPlain(*auth);
  if (!plain) return qor::Fail(imapFailure("smtp_authentication_unsupported"));

  auto used = invocation.Credential.WithSecret(
      now(), [&](const domain::CredentialKind& kind, std::string_view secret) -> qor::Status {
        auto passwords = decodeMailCredential(kind, secret, true);
        if (!passwords) return qor::Fail(passwords.error());
        // The PLAIN response is an empty authorisation ID, NUL, username, NUL, password,
        // base64-encoded.
        std::string response = StrCat(std::string_view("\0", 1), config.username,
                                      std::string_view("\0", 1), passwords->smtp_password);
        std::string command = StrCat("AUTH PLAIN ", qor::crypto::Base64Std(response));
        qor::crypto::Wipe(response);
        qor::crypto::Wipe(passwords->imap_password);
        qor::crypto::Wipe(passwords->smtp_password);
        const bool accepted = static_cast<bool>(client.Command(command, {235}));
        qor::crypto::Wipe(command);
        if (!accepted) {
          // Refusal is reported as a permission error joined with the SMTP failure code.
          return qor::Fail(qor::Join({domain::ErrProviderPermission,
                                      imapFailure("smtp_authentication_failed")}));
        }
        return qor::Ok();
      });
  if (!used) return qor::Fail(used.error());
  if (!client.Command(StrCat("MAIL FROM:<", sender, ">"), {250})) {
    return qor::Fail(imapFailure("smtp_sender_rejected"));
  }
  for (const auto* list : {&args->to, &args->cc, &args->bcc}) {
    for (const std::string& address : *list) {
      // 250 and 251 are accepted. The first rejected recipient aborts the session before DATA, so
      // nothing is sent.
      if (!client.Command(StrCat("RCPT TO:<", address, ">"), {250, 251})) {
        return qor::Fail(imapFailure("smtp_recipient_rejected"));
      }
    }
  }
  if (!client.Command("DATA", {354})) return qor::Fail(imapFailure("smtp_data_rejected"));
  std::string data = dotStuffed(built->bytes);
  const bool written = static_cast<bool>(client.conn()->Write(data));
  qor::crypto::Wipe(data);
  // After the data is written, a failed write or a non-250 final reply is reported as
  // smtp_delivery_unknown, not as a rejection.
  auto final = written ? client.Read()
                       : qor::Result<smtpReply>(qor::Fail(domain::PlainError("write failed")));
  if (!final || final->code != 250) return qor::Fail(imapFailure("smtp_delivery_unknown"));

  domain::Result result;
  std::string out;
  qor::json::Writer w(out);
  w.BeginObject().Key("status").String("accepted").Key("message_id").String(built->messageID);
  w.Key("accepted_recipients").Uint(recipientCount(*args)).EndObject();
  result.Data = std::move(out);
  result.ProviderID = built->messageID;
  // There is exactly one attempt, and the metadata marks the send as not retry-safe.
  result.Attempts = 1;
  // Counts the built message before dot-stuffing and the terminating line.
  result.RequestBytes = static_cast<std::int64_t>(built->bytes.size());
  result.Metadata = {{"provider", "imap_smtp"},
                     {"operation", "outreach.imap.messages.send"},
                     {"delivery", "accepted_by_smtp_server"},
                     {"retry_safe", "false"}};
  return result;
}

}  // namespace portlatch::providers
