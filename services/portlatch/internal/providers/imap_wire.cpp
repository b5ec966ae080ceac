/*
 * Reads one IMAP response at a time from a line source and parses it into a tagged, untagged or
 * continuation response. Lines that end in a literal announcement pull in that many raw bytes and
 * are joined with the next line, and the tokenizer then matches each "{" to its literal.
 * guardedIMAPStream parses each response through imapPreflightReader, which records every byte
 * consumed, and hands the caller exactly those bytes. It also enforces a total byte budget and a
 * literal size limit, and any failure closes the connection and sticks. negotiateIMAPStartTLS runs
 * the plaintext greeting and STARTTLS exchange, and openSecureIMAPStream chooses STARTTLS or
 * implicit TLS, runs the handshake and wraps the secured connection.
 */
#include "services/portlatch/internal/providers/imap_wire.hpp"

#include <algorithm>
#include <charconv>
#include <cstring>

#include "libs/base/strcat.hpp"
#include "libs/text/text.hpp"
#include "services/portlatch/internal/domain/errors.hpp"

namespace portlatch::providers {

// guardedIMAPStream::Read returns this for any failed parse other than a clean EOF and for any
// over-budget response; the preflight reader returns it for an over-long line.
const qor::Sentinel errIMAPStreamLimit{qor::ErrorKind::kUnavailable,
                                       "IMAP response exceeds its protocol limit"};

namespace {

// Caps how deeply lists and codes can nest, which also caps the recursion between Values and
// Value; input nested more than 64 levels fails the parse.
constexpr std::size_t kMaxDepth = 64;

qor::Error malformed() { return domain::PlainError("malformed IMAP response"); }

// Bytes read after a line ending in "{n}", keyed by that brace's offset in the joined text so the
// tokenizer can claim them in order.
struct literalAt {
  std::size_t position;  // of the "{" in the joined text
  std::string bytes;
};

// Walks the joined text of one response with its literals.
class tokenizer {
 public:
  // Both text and literals are held by reference and must outlive the tokenizer; Literal moves
  // bytes out of the vector.
  tokenizer(std::string_view text, std::vector<literalAt>& literals)
      : text_(text), literals_(literals) {}

  bool AtEnd() const { return pos_ >= text_.size(); }
  std::string_view Rest() const { return text_.substr(std::min(pos_, text_.size())); }
  std::size_t Pos() const { return pos_; }
  void Skip(std::size_t n) { pos_ += n; }
  // Returns true only if at least one space was consumed, so callers read false as a missing
  // separator.
  bool SkipSpace() {
    if (AtEnd() || text_[pos_] != ' ') return false;
    while (!AtEnd() && text_[pos_] == ' ') ++pos_;
    return true;
  }

  // Space-separated values up to the end, or up to the closing character.
  bool Values(std::vector<imapValue>& out, char close, std::size_t depth) {
    if (depth > kMaxDepth) return false;
    for (;;) {
      while (!AtEnd() && text_[pos_] == ' ') ++pos_;
      // Running out of text succeeds only at top level (close == 0); an unclosed list or code
      // fails.
      if (AtEnd()) return close == 0;
      if (close != 0 && text_[pos_] == close) {
        ++pos_;
        return true;
      }
      imapValue v;
      if (!Value(v, close, depth)) return false;
      out.push_back(std::move(v));
      // After a value only a space, the close character or the end may follow, so `a"b"` fails
      // once the atom stops at the quote.
      if (!AtEnd() && text_[pos_] != ' ' && text_[pos_] != close) return false;
    }
  }

 private:
  // A "[" at the start of a value makes a code, while a "[" inside an atom is absorbed as a
  // section by Atom; a stray ")" or "]" fails.
  bool Value(imapValue& v, char close, std::size_t depth) {
    const char c = text_[pos_];
    if (c == '(' || c == '[') {
      ++pos_;
      v.type = c == '(' ? imapValue::Type::kList : imapValue::Type::kCode;
      return Values(v.items, c == '(' ? ')' : ']', depth + 1);
    }
    if (c == '"') return Quoted(v);
    if (c == '{') return Literal(v);
    if (c == ')' || c == ']') return false;
    return Atom(v, close);
  }

  bool Quoted(imapValue& v) {
    v.type = imapValue::Type::kString;
    for (++pos_; pos_ < text_.size(); ++pos_) {
      const char c = text_[pos_];
      if (c == '"') {
        ++pos_;
        return true;
      }
      if (c == '\\') {
        if (++pos_ >= text_.size() || (text_[pos_] != '\\' && text_[pos_] != '"')) return false;
      }
      v.text.push_back(text_[pos_]);
    }
    return false;
  }

  // The "{" must be exactly where the next unclaimed literal was recorded, so literals are
  // consumed strictly in order; afterwards the position moves past the matching "}".
  bool Literal(imapValue& v) {
    if (next_ >= literals_.size() || literals_[next_].position != pos_) return false;
    v.type = imapValue::Type::kString;
    v.text = std::move(literals_[next_].bytes);
    ++next_;
    pos_ = text_.size() > pos_ ? text_.find('}', pos_) + 1 : pos_;
    return true;
  }

  // Stops at a delimiter or at the enclosing close character, so in "[UIDNEXT 5]" the atom "5"
  // ends at "]"; control characters fail, and "NIL" in any case becomes kNil.
  bool Atom(imapValue& v, char close) {
    const std::size_t start = pos_;
    while (pos_ < text_.size()) {
      const char c = text_[pos_];
      if (c == ' ' || c == '(' || c == ')' || c == '"' || c == '{' || c == close) break;
      if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return false;
      if (c == '[') {
        // A section such as BODY[HEADER.FIELDS (DATE)] belongs to the atom.
        const std::size_t end = text_.find(']', pos_);
        if (end == text_.npos) return false;
        pos_ = end + 1;
        continue;
      }
      ++pos_;
    }
    if (pos_ == start) return false;
    v.text = std::string(text_.substr(start, pos_ - start));
    v.type = qor::text::EqualFoldAscii(v.text, "NIL") ? imapValue::Type::kNil
                                                      : imapValue::Type::kAtom;
    return true;
  }

  std::string_view text_;
  std::vector<literalAt>& literals_;
  std::size_t next_ = 0;
  std::size_t pos_ = 0;
};

// The literal length announced at the end of a line ("{123}" or "{123+}"), outside quotes.
std::optional<std::int64_t> trailingLiteral(std::string_view line, std::size_t& brace) {
  // A literal announcement must be the last thing on the line.
  if (!line.ends_with('}')) return std::nullopt;
  bool quoted = false;
  // Tracks quote state and skips escaped characters inside quotes, so a "{5}" inside an
  // unterminated quoted string is not taken as a literal.
  for (std::size_t i = 0; i < line.size(); ++i) {
    if (quoted && line[i] == '\\') {
      ++i;
    } else if (line[i] == '"') {
      quoted = !quoted;
    }
  }
  if (quoted) return std::nullopt;
  brace = line.rfind('{');
  if (brace == line.npos) return std::nullopt;
  // Takes the text between the last "{" and the final "}": "BODY[] {123+}" gives "123+", then
  // "123" once the "+" is dropped.
  std::string_view digits = line.substr(brace + 1, line.size() - brace - 2);
  if (digits.ends_with('+')) digits.remove_suffix(1);
  // Digits only: from_chars alone would take "{-4}" and make a negative length.
  if (digits.empty() || digits.size() > 10 ||
      !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  std::int64_t n = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return n;
}

bool isStatus(std::string_view word) {
  return word == "OK" || word == "NO" || word == "BAD" || word == "BYE" || word == "PREAUTH";
}

bool validTag(std::string_view tag) {
  // Rejects empty tags, a lone "+", spaces, control or non-ASCII bytes, and the listed special
  // characters.
  if (tag.empty() || tag == "+") return false;
  for (char c : tag) {
    if (static_cast<unsigned char>(c) <= 0x20 || static_cast<unsigned char>(c) >= 0x7f ||
        std::strchr("(){%*\"\\]", c) != nullptr) {
      return false;
    }
  }
  return true;
}

// What follows the tag: a status with its optional code and text, or data values.
bool parseBody(tokenizer& t, imapResponse& r) {
  // The status word is matched case-insensitively and stored uppercased: "ok [ALERT] hi" gives
  // status "OK", a code holding ALERT, and text "hi".
  const std::string_view rest = t.Rest();
  const std::string_view word = rest.substr(0, rest.find(' '));
  const std::string upper = qor::text::ToUpperAscii(word);
  if (isStatus(upper)) {
    r.status = upper;
    t.Skip(word.size());
    // The word ends at a space or at the end, so no space here means a bare status such as "A1
    // OK", which is complete with empty text.
    if (!t.SkipSpace()) return t.AtEnd();
    if (t.Rest().starts_with('[')) {
      t.Skip(1);
      imapValue v;
      v.type = imapValue::Type::kCode;
      if (!t.Values(v.items, ']', 1)) return false;
      r.code = std::move(v);
      // A code must be followed by a space or the end, so "[ALERT]x" fails.
      if (!t.AtEnd() && !t.SkipSpace()) return false;
    }
    r.text = std::string(t.Rest());
    return true;
  }
  // Tagged responses must carry a status; untagged data needs at least one value.
  if (r.kind == imapResponse::Kind::kTagged) return false;
  return t.Values(r.data, 0, 0) && !r.data.empty();
}

}  // namespace

bool imapValue::IsAtom(std::string_view upper) const {
  return type == Type::kAtom && qor::text::EqualFoldAscii(text, upper);
}

qor::Result<imapResponse> readIMAPResponse(imapResponseSource& source, std::int64_t maxLiteral) {
  std::string joined;
  std::vector<literalAt> literals;
  for (std::size_t segment = 0;; ++segment) {
    auto line = source.ReadLine();
    if (!line) {
      // EOF before any line passes through as errMailEOF, but EOF in the middle of a multi-line
      // response becomes errMailUnexpectedEOF.
      if (segment > 0 && line.error().Is(errMailEOF)) return qor::Fail(errMailUnexpectedEOF);
      return qor::Fail(line.error());
    }
    // Every line must end in CRLF; the CRLF is stripped before joining, while literal bytes never
    // enter the joined text.
    if (!line->ends_with("\r\n")) return qor::Fail(malformed());
    line->resize(line->size() - 2);
    std::size_t brace = 0;
    const std::optional<std::int64_t> literal = trailingLiteral(*line, brace);
    const std::size_t base = joined.size();
    joined += *line;
    if (!literal) break;
    // Checked before the buffer is allocated, so an announced size above the limit never
    // allocates; the digit check keeps it non-negative.
    if (*literal > maxLiteral) {
      return qor::Fail(domain::PlainError("IMAP literal exceeds its limit"));
    }
    literalAt at{.position = base + brace, .bytes = std::string(static_cast<std::size_t>(*literal), '\0')};
    if (auto read = source.ReadFull(at.bytes); !read) return qor::Fail(read.error());
    literals.push_back(std::move(at));
  }
  imapResponse r;
  tokenizer t(joined, literals);
  // Any line starting with "+" is a continuation; its text is everything after the "+" and any
  // spaces.
  if (joined.starts_with("+")) {
    r.kind = imapResponse::Kind::kContinuation;
    t.Skip(1);
    t.SkipSpace();
    r.text = std::string(t.Rest());
    return r;
  }
  const std::size_t space = joined.find(' ');
  // A tag or "*" must be followed by a space, so a line with no space at all is malformed.
  if (space == joined.npos) return qor::Fail(malformed());
  const std::string_view first = std::string_view(joined).substr(0, space);
  if (first == "*") {
    r.kind = imapResponse::Kind::kUntagged;
  } else if (validTag(first)) {
    r.kind = imapResponse::Kind::kTagged;
    r.tag = std::string(first);
  } else {
    return qor::Fail(malformed());
  }
  t.Skip(space);
  if (!t.SkipSpace() || !parseBody(t, r)) return qor::Fail(malformed());
  return r;
}

qor::Result<std::string> imapPreflightReader::ReadLine() {
  if (err_) return qor::Fail(*err_);
  std::string partial;
  // Every byte that is read, including a partial line on failure, is appended to captured_, so the
  // caller can forward the raw response.
  auto line = reader_->ReadLine(kIMAPLineBytes, &partial);
  if (!line) {
    captured_ += partial;
    // A partial line longer than kIMAPLineBytes turns into a sticky errIMAPStreamLimit.
    if (partial.size() > kIMAPLineBytes) err_ = errIMAPStreamLimit;
    if (err_) return qor::Fail(*err_);
    return qor::Fail(line.error());
  }
  captured_ += *line;
  return line;
}

qor::Status imapPreflightReader::ReadFull(std::span<char> p) {
  if (err_) return qor::Fail(*err_);
  if (auto read = reader_->ReadFull(p); !read) return read;
  // Bytes are recorded only after the full read has succeeded.
  captured_.append(p.data(), p.size());
  return qor::Ok();
}

// buffered_ and reader_ hold pointers to the members initialized before them, stacking line
// reading and capture on top of the wire.
guardedIMAPStream::guardedIMAPStream(MailConnPtr conn, std::string prefix)
    : wire_(std::move(conn), std::move(prefix)),
      buffered_(&wire_, kIMAPLineBytes, kIMAPStreamBytes),
      reader_(&buffered_) {}

std::unique_ptr<guardedIMAPStream> newGuardedIMAPStream(MailConnPtr conn, std::string prefix) {
  return std::make_unique<guardedIMAPStream>(std::move(conn), std::move(prefix));
}

// Records the error so every later Read returns it, and closes the connection.
qor::Error guardedIMAPStream::fail(qor::Error err) {
  err_ = err;
  wire_.Close();
  return err;
}

// Parses a new response only after the previous one has been fully handed out, so the caller only
// ever receives bytes of responses that parsed.
qor::Result<std::size_t> guardedIMAPStream::Read(std::span<char> p) {
  if (p.empty()) return 0;
  if (err_) return qor::Fail(*err_);
  if (remaining_ <= 0) return qor::Fail(fail(errIMAPStreamLimit));
  if (pendingOffset_ >= pending_.size()) {
    pending_.clear();
    pendingOffset_ = 0;
    // A literal may use at most the remaining budget, capped by kIMAPLiteralBytes.
    const std::int64_t maxLiteral = std::min(remaining_, kIMAPLiteralBytes);
    auto parsed = readIMAPResponse(reader_, maxLiteral);
    std::string captured = reader_.TakeCaptured();
    if (!parsed) {
      // Only an EOF with nothing consumed counts as a clean end; a truncated response becomes a
      // limit error.
      if (parsed.error().Is(errMailEOF) && captured.empty()) return qor::Fail(fail(errMailEOF));
      return qor::Fail(fail(errIMAPStreamLimit));
    }
    // The whole response must fit the budget: with remaining_ at 100, a 120-byte response fails
    // before any of it is returned.
    if (captured.empty() || static_cast<std::int64_t>(captured.size()) > remaining_) {
      return qor::Fail(fail(errIMAPStreamLimit));
    }
    pending_ = std::move(captured);
  }
  const std::size_t n = std::min(p.size(), pending_.size() - pendingOffset_);
  std::memcpy(p.data(), pending_.data() + pendingOffset_, n);
  pendingOffset_ += n;
  remaining_ -= static_cast<std::int64_t>(n);
  return n;
}

namespace {

// Splits on runs of whitespace; the views point into line, which must outlive them.
std::vector<std::string_view> fields(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && qor::text::IsSpace(static_cast<unsigned char>(line[i]))) ++i;
    const std::size_t start = i;
    while (i < line.size() && !qor::text::IsSpace(static_cast<unsigned char>(line[i]))) ++i;
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

}  // namespace

qor::Status negotiateIMAPStartTLS(MailConn& socket) {
  mailLineReader reader(&socket, kIMAPLineBytes, kIMAPLineBytes);
  // Holds the latest line; each readLine call replaces it, which invalidates the views returned by
  // the previous call.
  std::string line;
  auto readLine = [&]() -> qor::Result<std::vector<std::string_view>> {
    auto read = reader.ReadLine(kIMAPLineBytes);
    if (!read || !read->ends_with("\r\n")) {
      return qor::Fail(domain::PlainError("IMAP STARTTLS response is invalid"));
    }
    line = std::move(*read);
    return fields(line);
  };
  auto greeting = readLine();
  if (!greeting) return qor::Fail(greeting.error());
  if (greeting->size() < 2 || (*greeting)[0] != "*" ||
      !qor::text::EqualFoldAscii((*greeting)[1], "OK")) {
    return qor::Fail(domain::PlainError("IMAP STARTTLS greeting is invalid"));
  }
  // Uses a fixed tag, which the loop below matches to find the completion.
  if (auto written = socket.Write("qxstarttls STARTTLS\r\n"); !written) return written;
  // Accepts up to 32 untagged lines before the tagged reply, then gives up.
  for (int untagged = 0; untagged < 32;) {
    auto reply = readLine();
    if (!reply) return qor::Fail(reply.error());
    if (reply->size() < 2) return qor::Fail(domain::PlainError("IMAP STARTTLS response is invalid"));
    if ((*reply)[0] == "qxstarttls") {
      // Nothing may be buffered past the OK line, because any such bytes would stay in this local
      // reader instead of reaching the TLS handshake.
      if (!qor::text::EqualFoldAscii((*reply)[1], "OK") || reader.Buffered() != 0) {
        return qor::Fail(domain::PlainError("IMAP STARTTLS was not accepted cleanly"));
      }
      return qor::Ok();
    }
    // Any line that is neither untagged nor our tag, or an untagged BYE, ends the attempt.
    if ((*reply)[0] != "*" || qor::text::EqualFoldAscii((*reply)[1], "BYE")) {
      return qor::Fail(domain::PlainError("IMAP STARTTLS was rejected"));
    }
    ++untagged;
  }
  return qor::Fail(domain::PlainError("IMAP STARTTLS response limit exceeded"));
}

qor::Result<std::unique_ptr<guardedIMAPStream>> openSecureIMAPStream(const qor::Ctx& ctx,
                                                                     MailConnPtr socket,
                                                                     std::string_view mode,
                                                                     const MailTLSConfig& config) {
  std::string prefix;
  if (mode == "starttls") {
    // The cancel guard covers only the plaintext negotiation; the handshake takes ctx itself.
    mailCancelGuard guard(ctx, socket.get());
    if (auto negotiated = negotiateIMAPStartTLS(*socket); !negotiated) {
      return qor::Fail(negotiated.error());
    }
    // Only the STARTTLS path gets a prefix; implicit TLS leaves it empty.
    prefix = std::string(kIMAPStartTLSGreeting);
  } else if (mode != "implicit_tls") {
    return qor::Fail(domain::PlainError("IMAP TLS mode is invalid"));
  }
  auto secured = tlsClientHandshake(ctx, std::move(socket), config);
  if (!secured) return qor::Fail(secured.error());
  return newGuardedIMAPStream(std::move(*secured), std::move(prefix));
}

}  // namespace portlatch::providers
