/*
 * Checks e-mail mailbox strings and short display texts for outgoing mail. ValidMailbox refuses
 * line breaks first, then runs a Parser once over the value. ParseAddress tries a bare address
 * with optional blanks and comments around it; if that fails, it rewinds and tries an optional
 * phrase followed by an address in angle brackets. Every reader method either moves the shared
 * cursor past what it accepted or puts it back where it began, so a failed alternative leaves
 * nothing behind.
 */
#include "services/keelhouse/internal/mailer/mailbox.hpp"

#include <optional>
#include <string>

#include "libs/text/text.hpp"
#include "libs/text/utf8.hpp"

namespace keelhouse::mailer {
namespace {

// atext of RFC 5322, plus any UTF-8 byte (RFC 6532).
bool IsAtext(unsigned char c) {
  // Each byte of a multi-byte UTF-8 sequence is at or above 0x80, so non-ASCII letters pass one
  // byte at a time.
  if (c >= 0x80) return true;
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-/=?^_`{|}~").find(static_cast<char>(c)) !=
         std::string_view::npos;
}

// A recursive-descent reader of one address; positions only move forward on success.
class Parser {
 public:
  explicit Parser(std::string_view s) : s_(s) {}

  struct Address {
    std::string name;
    std::string address;
  };

  std::optional<Address> ParseAddress() {
    // For two comma-separated addresses the first one parses, but the comma keeps the input from
    // ending. The bracket form then reads a phrase up to '@' and fails because no '<' follows.
    const std::size_t start = pos_;
    SkipCFWS();
    if (auto address = AddrSpec()) {
      SkipCFWS();
      if (Done()) return Address{"", *address};
    }
    // A successful AddrSpec may have moved the cursor, so it goes back to the start before the
    // bracket form is tried.
    pos_ = start;
    SkipCFWS();
    std::string name;
    if (!Peek('<')) {
      auto phrase = Phrase();
      if (!phrase) return std::nullopt;
      name = *phrase;
    }
    SkipCFWS();
    if (!Consume('<')) return std::nullopt;
    auto address = AddrSpec();
    if (!address || !Consume('>')) return std::nullopt;
    SkipCFWS();
    if (!Done()) return std::nullopt;
    return Address{name, *address};
  }

 private:
  bool Done() const { return pos_ >= s_.size(); }
  bool Peek(char c) const { return !Done() && s_[pos_] == c; }
  bool Consume(char c) {
    if (!Peek(c)) return false;
    ++pos_;
    return true;
  }

  // White space and (nested) comments.
  void SkipCFWS() {
    while (!Done()) {
      const char c = s_[pos_];
      if (c == ' ' || c == '\t') {
        ++pos_;
      } else if (c == '(') {
        if (!SkipComment()) return;
      } else {
        return;
      }
    }
  }

  bool SkipComment() {
    const std::size_t start = pos_;
    // The opening parenthesis lifts depth to 1 and the matching close brings it back to 0; a
    // backslash skips the next byte. An unclosed comment restores the cursor, and SkipCFWS then
    // stops in front of its '('.
    int depth = 0;
    while (!Done()) {
      const char c = s_[pos_++];
      if (c == '\\' && !Done()) {
        ++pos_;
      } else if (c == '(') {
        ++depth;
      } else if (c == ')' && --depth == 0) {
        return true;
      }
    }
    pos_ = start;
    return false;
  }

  // An atom; with dots, a dot-atom (no leading, trailing or doubled dot).
  std::optional<std::string> Atom(bool dots) {
    const std::size_t start = pos_;
    while (!Done()) {
      const auto c = static_cast<unsigned char>(s_[pos_]);
      if (IsAtext(c) || (dots && c == '.')) {
        ++pos_;
      } else {
        break;
      }
    }
    std::string_view atom = s_.substr(start, pos_ - start);
    // The run is read in full before the checks, so a doubled dot is consumed and then refused
    // with the cursor restored, which fails the local part.
    if (atom.empty() || (dots && (atom.front() == '.' || atom.back() == '.' ||
                                  atom.find("..") != std::string_view::npos))) {
      pos_ = start;
      return std::nullopt;
    }
    return std::string(atom);
  }

  std::optional<std::string> QuotedString() {
    const std::size_t start = pos_;
    if (!Consume('"')) return std::nullopt;
    std::string out;
    while (!Done()) {
      const char c = s_[pos_++];
      if (c == '"') return out;
      if (c == '\\') {
        if (Done()) break;
        out.push_back(s_[pos_++]);
      } else {
        out.push_back(c);
      }
    }
    pos_ = start;
    return std::nullopt;
  }

  std::optional<std::string> AddrSpec() {
    const std::size_t start = pos_;
    auto local = Peek('"') ? QuotedString() : Atom(/*dots=*/true);
    if (!local || !Consume('@')) {
      pos_ = start;
      return std::nullopt;
    }
    std::optional<std::string> domain;
    if (Peek('[')) {
      // A domain literal is kept verbatim with its brackets, up to the first ']'.
      const std::size_t close = s_.find(']', pos_);
      if (close != std::string_view::npos) {
        domain = std::string(s_.substr(pos_, close + 1 - pos_));
        pos_ = close + 1;
      }
    } else {
      domain = Atom(/*dots=*/true);
    }
    if (!domain) {
      pos_ = start;
      return std::nullopt;
    }
    return *local + "@" + *domain;
  }

  // Words (atoms, also with dots as older mail writes them, or quoted strings) separated by
  // folding white space.
  std::optional<std::string> Phrase() {
    std::string out;
    bool any = false;
    while (true) {
      SkipCFWS();
      std::optional<std::string> word = Peek('"') ? QuotedString() : Atom(/*dots=*/false);
      if (!word) {
        // Tolerate dots inside names ("J. Doe").
        const std::size_t start = pos_;
        // Dot runs become words of their own, so initials with dots collect as J . R . Doe;
        // ValidMailbox only tests whether the name is empty.
        while (Consume('.')) {
        }
        if (pos_ == start) break;
        word = std::string(s_.substr(start, pos_ - start));
      }
      if (any) out.push_back(' ');
      out += *word;
      any = true;
    }
    if (!any) return std::nullopt;
    return out;
  }

  std::string_view s_;
  std::size_t pos_ = 0;
};

}  // namespace

bool ValidMailbox(std::string_view value, MailboxForm form) {
  if (value.empty() || value.find_first_of("\r\n") != std::string_view::npos) return false;
  auto parsed = Parser(value).ParseAddress();
  if (!parsed || parsed->address.empty()) return false;
  if (form == MailboxForm::kWithDisplayName) return true;
  // The bare form also needs the address to equal the whole input, which excludes blanks, comments
  // and angle brackets around it.
  return parsed->name.empty() && parsed->address == value;
}

bool ValidMailText(std::string_view value, std::size_t max_chars) {
  const std::string_view t = qor::text::TrimSpace(value);
  return !t.empty() && qor::text::CountRunes(t) <= max_chars && !qor::text::ContainsControl(t);
}

}  // namespace keelhouse::mailer
