/*
 * IMAP client code for the mail adapter. It parses FETCH data into messages (UID, size, flags,
 * envelope and addresses, body), decodes RFC 2047 encoded words and RFC 5322 dates, writes mailbox
 * names in modified UTF-7, and sends strings either quoted or as literals. imapClient::run drives
 * each command: it writes the tagged line, waits for a continuation before each literal, then
 * reads responses until its own tagged completion, passing untagged ones to a handler.
 * ReadGreeting, Login, Examine, UIDSearch and UIDFetch are built on run. Because run reads until
 * its own tag and treats any other tag as a protocol error, commands on one client must run one
 * after another.
 */
#include "services/portlatch/internal/providers/imap_client.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>

#include "libs/base/strcat.hpp"
#include "libs/crypto/base64.hpp"
#include "libs/text/text.hpp"
#include "libs/text/utf8.hpp"
#include "services/portlatch/internal/domain/errors.hpp"

namespace portlatch::providers {

// Returned when the server completes a command with anything but OK, or answers a literal with the
// command's own tagged reply.
const qor::Sentinel errIMAPRefused{qor::ErrorKind::kUnavailable, "IMAP command refused"};

namespace {

using qor::StrCat;

qor::Error protocolError(std::string_view what) {
  return domain::PlainError(StrCat("IMAP protocol error: ", what));
}

// Accepts only an atom of 1 to 10 digits that fits in 32 bits; "4294967296" has 10 digits but
// exceeds UINT32_MAX and is rejected.
std::optional<std::uint32_t> number(const imapValue& v) {
  if (v.type != imapValue::Type::kAtom || v.text.empty() || v.text.size() > 10) return std::nullopt;
  std::uint64_t n = 0;
  const auto [end, ec] = std::from_chars(v.text.data(), v.text.data() + v.text.size(), n);
  if (ec != std::errc() || end != v.text.data() + v.text.size() || n > UINT32_MAX) {
    return std::nullopt;
  }
  return static_cast<std::uint32_t>(n);
}

// NIL as empty; strings and atoms as their text.
bool nstring(const imapValue& v, std::string& out) {
  if (v.type == imapValue::Type::kNil) return true;
  if (v.type != imapValue::Type::kString && v.type != imapValue::Type::kAtom) return false;
  out = v.text;
  return true;
}

// NIL leaves the list unset (written as null later); otherwise every entry must be a four-field
// list, and only the personal name goes through encoded-word decoding.
bool addressList(const imapValue& v, std::optional<std::vector<imapAddress>>& out) {
  if (v.type == imapValue::Type::kNil) return true;
  if (v.type != imapValue::Type::kList) return false;
  out.emplace();
  for (const imapValue& item : v.items) {
    if (item.type != imapValue::Type::kList || item.items.size() != 4) return false;
    imapAddress a;
    if (!nstring(item.items[0], a.PersonalName) || !nstring(item.items[1], a.AtDomainList) ||
        !nstring(item.items[2], a.MailboxName) || !nstring(item.items[3], a.HostName)) {
      return false;
    }
    a.PersonalName = decodeMailWords(a.PersonalName);
    out->push_back(std::move(a));
  }
  return true;
}

// The ten envelope fields in protocol order: date, subject, from, sender, reply-to, to, cc, bcc,
// in-reply-to, message-id. An unparsable date only leaves Date unset; it is not a failure.
bool envelope(const imapValue& v, imapEnvelope& e) {
  if (v.type != imapValue::Type::kList || v.items.size() != 10) return false;
  std::string date;
  if (!nstring(v.items[0], date) || !nstring(v.items[1], e.Subject)) return false;
  e.Date = parseMailDate(date);
  e.Subject = decodeMailWords(e.Subject);
  return addressList(v.items[2], e.From) && addressList(v.items[3], e.Sender) &&
         addressList(v.items[4], e.ReplyTo) && addressList(v.items[5], e.To) &&
         addressList(v.items[6], e.Cc) && addressList(v.items[7], e.Bcc) &&
         nstring(v.items[8], e.InReplyTo) && nstring(v.items[9], e.MessageId);
}

// FETCH data is a flat list of name/value pairs, so an odd count fails. Names are matched
// case-insensitively, unknown names are skipped, and any BODY[...] section fills Body. A NIL
// envelope or body leaves the field unset.
bool fetchItems(const std::vector<imapValue>& items, imapMessage& m) {
  if (items.size() % 2 != 0) return false;
  for (std::size_t i = 0; i < items.size(); i += 2) {
    const imapValue& key = items[i];
    const imapValue& value = items[i + 1];
    if (key.type != imapValue::Type::kAtom) return false;
    const std::string name = qor::text::ToUpperAscii(key.text);
    if (name == "UID" || name == "RFC822.SIZE") {
      auto n = number(value);
      if (!n) return false;
      (name == "UID" ? m.UID : m.Size) = *n;
    } else if (name == "FLAGS") {
      if (value.type != imapValue::Type::kList) return false;
      for (const imapValue& flag : value.items) {
        if (flag.type != imapValue::Type::kAtom) return false;
        m.Flags.push_back(flag.text);
      }
    } else if (name == "ENVELOPE") {
      if (value.type == imapValue::Type::kNil) continue;
      imapEnvelope e;
      if (!envelope(value, e)) return false;
      m.Envelope = std::move(e);
    } else if (name.starts_with("BODY[")) {
      if (value.type == imapValue::Type::kNil) continue;
      if (value.type != imapValue::Type::kString) return false;
      m.Body = value.text;
    }
  }
  return true;
}

// Returns 1 to 12 for an English month abbreviation in any case, 0 for anything else.
int monthIndex(std::string_view m) {
  static constexpr std::array<std::string_view, 12> kMonths = {
      "jan", "feb", "mar", "apr", "may", "jun", "jul", "aug", "sep", "oct", "nov", "dec"};
  for (int i = 0; i < 12; ++i) {
    if (qor::text::EqualFoldAscii(m, kMonths[i])) return i + 1;
  }
  return 0;
}

// Only digits: from_chars alone would take a sign ("-1" as an hour).
bool digits(std::string_view s, int& out) {
  // Up to four digits, enough for a year.
  if (s.empty() || s.size() > 4 ||
      !std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return false;
  }
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && end == s.data() + s.size();
}

// Q encoding of encoded words: "_" is a space, "=XX" a byte.
std::optional<std::string> decodeQ(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '_') {
      out.push_back(' ');
    } else if (s[i] == '=') {
      unsigned v = 0;  // unsigned: no sign in "=-1"
      // An '=' needs two following characters: "=3D" gives '=', while a trailing "=4" fails the
      // whole word.
      if (i + 2 >= s.size()) return std::nullopt;
      const auto [end, ec] = std::from_chars(s.data() + i + 1, s.data() + i + 3, v, 16);
      if (ec != std::errc() || end != s.data() + i + 3) return std::nullopt;
      out.push_back(static_cast<char>(v));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

std::optional<std::string> decodeWord(std::string_view word) {
  // =?charset?enc?text?=
  if (!word.starts_with("=?") || !word.ends_with("?=") || word.size() < 8) return std::nullopt;
  const std::string_view inner = word.substr(2, word.size() - 4);
  const std::size_t q1 = inner.find('?');
  if (q1 == inner.npos) return std::nullopt;
  const std::size_t q2 = inner.find('?', q1 + 1);
  // The encoding is a single character, so the second '?' must sit exactly two places after the
  // first.
  if (q2 != q1 + 2) return std::nullopt;
  std::string_view charset = inner.substr(0, q1);
  // A language tag after '*' is dropped, so "utf-8*en" counts as utf-8.
  if (const std::size_t star = charset.find('*'); star != charset.npos) {
    charset = charset.substr(0, star);
  }
  // Only UTF-8 and US-ASCII words are decoded; other charsets stay as raw text in the caller.
  if (!qor::text::EqualFoldAscii(charset, "utf-8") &&
      !qor::text::EqualFoldAscii(charset, "us-ascii")) {
    return std::nullopt;
  }
  const char enc = qor::text::ToLowerAscii(inner[q1 + 1]);
  const std::string_view payload = inner.substr(q2 + 1);
  if (enc == 'b') {
    // B words use standard padded base64, Q words go through decodeQ, and any other encoding
    // letter fails.
    auto decoded = qor::crypto::Base64Decode(payload, qor::crypto::Base64Form::kStd);
    if (!decoded) return std::nullopt;
    return *decoded;
  }
  if (enc == 'q') return decodeQ(payload);
  return std::nullopt;
}

}  // namespace

// Drops any day name up to the comma, splits on whitespace and reads day, month, year, time and an
// optional zone; extra fields after the zone are ignored. A two-digit year maps 49 to 2049 and 50
// to 1950.
std::optional<qor::Time> parseMailDate(std::string_view text) {
  std::vector<std::string_view> f;
  std::string cleaned(text);
  if (const std::size_t comma = cleaned.find(','); comma != cleaned.npos) cleaned.erase(0, comma + 1);
  std::string_view rest = cleaned;
  while (!rest.empty()) {
    const std::size_t start = rest.find_first_not_of(" \t\r\n");
    if (start == rest.npos) break;
    rest.remove_prefix(start);
    const std::size_t end = rest.find_first_of(" \t\r\n");
    f.push_back(rest.substr(0, end));
    if (end == rest.npos) break;
    rest.remove_prefix(end);
  }
  if (f.size() < 4) return std::nullopt;
  int day = 0, year = 0, hour = 0, minute = 0, second = 0;
  const int month = monthIndex(f[1]);
  if (!digits(f[0], day) || month == 0 || !digits(f[2], year)) return std::nullopt;
  if (f[2].size() == 2) year += year < 50 ? 2000 : 1900;
  const std::string_view clock = f[3];
  if (clock.size() != 5 && clock.size() != 8) return std::nullopt;
  if (!digits(clock.substr(0, 2), hour) || clock[2] != ':' || !digits(clock.substr(3, 2), minute)) {
    return std::nullopt;
  }
  if (clock.size() == 8 && (clock[5] != ':' || !digits(clock.substr(6, 2), second))) {
    return std::nullopt;
  }
  int offsetMinutes = 0;
  if (f.size() >= 5) {
    const std::string_view zone = f[4];
    // A numeric zone "+0130" is 90 minutes ahead of UTC, so 90 minutes are subtracted; among named
    // zones only GMT, UT, UTC and Z are accepted, so "EST" fails the whole date.
    if ((zone.size() == 5) && (zone[0] == '+' || zone[0] == '-')) {
      int hh = 0, mm = 0;
      if (!digits(zone.substr(1, 2), hh) || !digits(zone.substr(3, 2), mm)) return std::nullopt;
      offsetMinutes = (hh * 60 + mm) * (zone[0] == '-' ? -1 : 1);
    } else if (!(zone == "GMT" || zone == "UT" || zone == "UTC" || zone == "Z")) {
      return std::nullopt;
    }
  }
  using namespace std::chrono;
  const year_month_day ymd{std::chrono::year(year), std::chrono::month(month),
                           std::chrono::day(day)};
  // The years 1678 to 2261 keep the result within a signed 64-bit nanosecond count; second 60
  // allows a leap second, which lands on the next minute.
  if (!ymd.ok() || year < 1678 || year > 2261 || hour > 23 || minute > 59 || second > 60) return std::nullopt;
  const auto t = sys_days(ymd) + hours(hour) + minutes(minute) + seconds(second) -
                 minutes(offsetMinutes);
  return qor::Time(duration_cast<nanoseconds>(t.time_since_epoch()));
}

// Whitespace between two adjacent encoded words is dropped and kept everywhere else:
// "=?utf-8?q?a?= =?utf-8?q?b?=" gives "ab", while "x =?utf-8?q?a?=" gives "x a". A word that does
// not decode is copied through byte by byte.
std::string decodeMailWords(std::string_view text) {
  std::string out;
  std::size_t i = 0;
  bool previousWasEncoded = false;
  std::string gap;
  while (i < text.size()) {
    if (text.substr(i).starts_with("=?")) {
      // An encoded word ends at "?=" after its charset and encoding.
      std::size_t q = text.find('?', i + 2);
      // Skips past the charset's '?' and the encoding's '?', so a "?=" inside the charset does not
      // end the word.
      if (q != text.npos) q = text.find('?', q + 1);
      const std::size_t end = q == text.npos ? text.npos : text.find("?=", q + 1);
      if (end != text.npos) {
        const std::string_view word = text.substr(i, end + 2 - i);
        if (auto decoded = decodeWord(word)) {
          if (!previousWasEncoded) out += gap;
          gap.clear();
          out += *decoded;
          previousWasEncoded = true;
          i = end + 2;
          continue;
        }
      }
    }
    if (text[i] == ' ' || text[i] == '\t') {
      gap.push_back(text[i]);
    } else {
      out += gap;
      gap.clear();
      out.push_back(text[i]);
      previousWasEncoded = false;
    }
    ++i;
  }
  out += gap;
  return out;
}

// Modified UTF-7 for mailbox names: printable ASCII is copied, '&' becomes "&-", and every run of
// other code points becomes UTF-16BE in unpadded base64 with ',' for '/', between '&' and '-'.
// Example: "é" (U+00E9) is bytes 00 E9, so it becomes "&AOk-".
std::string encodeMailboxUTF7(std::string_view utf8) {
  std::string out;
  std::string pending;  // UTF-16BE bytes of the current shifted run
  auto flush = [&] {
    if (pending.empty()) return;
    std::string b64 = qor::crypto::Base64Encode(pending, qor::crypto::Base64Form::kRawStd);
    for (char& c : b64) {
      if (c == '/') c = ',';
    }
    out += StrCat("&", b64, "-");
    pending.clear();
  };
  while (!utf8.empty()) {
    const qor::text::Rune r = qor::text::DecodeRune(utf8);
    utf8.remove_prefix(r.size);
    if (r.cp >= 0x20 && r.cp <= 0x7e) {
      flush();
      out += r.cp == '&' ? std::string("&-") : std::string(1, static_cast<char>(r.cp));
      continue;
    }
    auto unit = [&](char32_t u) {
      pending.push_back(static_cast<char>(u >> 8));
      pending.push_back(static_cast<char>(u & 0xff));
    };
    // Code points above the BMP are written as a surrogate pair of two 16-bit units.
    if (r.cp >= 0x10000) {
      const char32_t v = r.cp - 0x10000;
      unit(0xD800 + (v >> 10));
      unit(0xDC00 + (v & 0x3ff));
    } else {
      unit(r.cp);
    }
  }
  flush();
  return out;
}

// Any byte of 0x80 or above, or any CR, LF or NUL, forces a literal; otherwise the value is quoted
// with backslash escapes, so a"b is sent as "a\"b".
imapArgument imapString(std::string_view value) {
  bool eightBit = false;
  for (char c : value) {
    if (static_cast<unsigned char>(c) >= 0x80 || c == '\r' || c == '\n' || c == '\0') eightBit = true;
  }
  if (eightBit) return {.text = std::string(value), .literal = true};
  std::string quoted = "\"";
  for (char c : value) {
    if (c == '\\' || c == '"') quoted.push_back('\\');
    quoted.push_back(c);
  }
  quoted.push_back('"');
  return {.text = std::move(quoted), .literal = false};
}

// Adapts the connection's line reader to the response parser.
class imapClient::source final : public imapResponseSource {
 public:
  explicit source(mailLineReader& reader) : reader_(reader) {}
  qor::Result<std::string> ReadLine() override {
    // The guard in front has bounded every line already.
    return reader_.ReadLine(SIZE_MAX);
  }
  qor::Status ReadFull(std::span<char> p) override { return reader_.ReadFull(p); }

 private:
  mailLineReader& reader_;
};

qor::Result<imapResponse> imapClient::next() {
  source s(reader_);
  // Reads one complete response, with each literal capped at kIMAPLiteralBytes.
  return readIMAPResponse(s, kIMAPLiteralBytes);
}

qor::Status imapClient::ReadGreeting() {
  auto greeting = next();
  if (!greeting) return qor::Fail(greeting.error());
  // The greeting must be untagged OK or PREAUTH; an untagged BYE or a tagged reply fails.
  if (greeting->kind != imapResponse::Kind::kUntagged ||
      (greeting->status != "OK" && greeting->status != "PREAUTH")) {
    return qor::Fail(protocolError("greeting"));
  }
  return qor::Ok();
}

qor::Status imapClient::run(const std::vector<imapArgument>& parts,
                            const std::function<qor::Status(imapResponse&)>& onUntagged) {
  // Tags are "q" followed by this client's incremented counter, so each command has a tag of its
  // own.
  const std::string tag = StrCat("q", ++tags_);
  std::string line = StrCat(tag, " ");
  auto handle = [&](imapResponse& r) -> qor::Status {
    if (r.kind == imapResponse::Kind::kUntagged) {
      // An untagged BYE at any point aborts the command.
      if (r.status == "BYE") return qor::Fail(protocolError("server closed the session"));
      if (onUntagged) return onUntagged(r);
      return qor::Ok();
    }
    return qor::Ok();
  };
  for (const imapArgument& part : parts) {
    if (!part.literal) {
      line += part.text;
      continue;
    }
    // Before each literal, the line so far is sent ending in "{n}", where n is the literal's byte
    // count, and the client waits for the server's continuation; untagged data arriving meanwhile
    // still reaches the handler.
    line += StrCat("{", part.text.size(), "}\r\n");
    if (auto w = conn_->Write(line); !w) return w;
    line.clear();
    for (;;) {
      auto r = next();
      if (!r) return qor::Fail(r.error());
      if (r->kind == imapResponse::Kind::kContinuation) break;
      if (r->kind == imapResponse::Kind::kTagged) {
        return qor::Fail(r->tag == tag ? qor::Error(errIMAPRefused) : protocolError("tag"));
      }
      if (auto h = handle(*r); !h) return h;
    }
    line += part.text;
  }
  line += "\r\n";
  if (auto w = conn_->Write(line); !w) return w;
  for (;;) {
    auto r = next();
    if (!r) return qor::Fail(r.error());
    // After the full command is sent, no further continuation is expected.
    if (r->kind == imapResponse::Kind::kContinuation) return qor::Fail(protocolError("continuation"));
    if (r->kind == imapResponse::Kind::kTagged) {
      if (r->tag != tag) return qor::Fail(protocolError("tag"));
      // A tagged NO or BAD for this command is a refusal, not a protocol error.
      if (r->status != "OK") return qor::Fail(errIMAPRefused);
      return qor::Ok();
    }
    if (auto h = handle(*r); !h) return h;
  }
}

qor::Status imapClient::Login(std::string_view user, std::string_view password) {
  imapArgument u = imapString(user);
  imapArgument p = imapString(password);
  // Both user and password go through imapString, so either may be sent as a literal.
  return run({{"LOGIN "}, u, {" "}, p}, nullptr);
}

qor::Result<imapMailboxStatus> imapClient::Examine(std::string_view mailbox) {
  // INBOX is sent bare in any letter case; any other name is encoded to modified UTF-7 and quoted.
  const imapArgument name = qor::text::EqualFoldAscii(mailbox, "INBOX")
                                ? imapArgument{.text = "INBOX"}
                                : imapString(encodeMailboxUTF7(mailbox));
  imapMailboxStatus status;
  // EXAMINE opens the mailbox read-only. The message count comes from "n EXISTS", and UIDVALIDITY
  // and UIDNEXT from OK response codes; any of them missing stays 0.
  auto done = run({{"EXAMINE "}, name}, [&](imapResponse& r) -> qor::Status {
    if (r.data.size() == 2 && r.data[1].IsAtom("EXISTS")) {
      if (auto n = number(r.data[0])) status.Messages = *n;
    }
    if (r.status == "OK" && r.code && r.code->items.size() == 2) {
      const imapValue& key = r.code->items[0];
      auto n = number(r.code->items[1]);
      if (n && key.IsAtom("UIDVALIDITY")) status.UIDValidity = *n;
      if (n && key.IsAtom("UIDNEXT")) status.UIDNext = *n;
    }
    return qor::Ok();
  });
  if (!done) return qor::Fail(done.error());
  return status;
}

qor::Result<std::vector<std::uint32_t>> imapClient::UIDSearch(std::uint32_t first,
                                                              std::uint32_t last) {
  std::vector<std::uint32_t> uids;
  // Only untagged SEARCH lines contribute UIDs, and a non-numeric entry fails the whole search.
  auto done = run({{StrCat("UID SEARCH UID ", first, ":", last)}}, [&](imapResponse& r) {
    if (r.data.empty() || !r.data[0].IsAtom("SEARCH")) return qor::Ok();
    for (std::size_t i = 1; i < r.data.size(); ++i) {
      auto n = number(r.data[i]);
      if (!n) return qor::Status(qor::Fail(protocolError("search")));
      uids.push_back(*n);
    }
    return qor::Ok();
  });
  if (!done) return qor::Fail(done.error());
  return uids;
}

qor::Status imapClient::UIDFetch(std::uint32_t uid, std::string_view items,
                                 const std::function<void(imapMessage&&)>& deliver) {
  // Each untagged "n FETCH (...)" line becomes one delivered message, and other untagged lines are
  // ignored; a malformed FETCH fails the command.
  return run({{StrCat("UID FETCH ", uid, " (", items, ")")}}, [&](imapResponse& r) {
    if (r.data.size() != 3 || !r.data[1].IsAtom("FETCH")) return qor::Ok();
    if (r.data[2].type != imapValue::Type::kList || !number(r.data[0])) {
      return qor::Status(qor::Fail(protocolError("fetch")));
    }
    imapMessage m;
    if (!fetchItems(r.data[2].items, m)) return qor::Status(qor::Fail(protocolError("fetch")));
    deliver(std::move(m));
    return qor::Ok();
  });
}

}  // namespace portlatch::providers
