#pragma once
// The IMAP response grammar, written once for the guard in front of the IMAP client and for
// the client itself, and the guarded stream: the IMAP client only ever reads whole responses
// that this grammar accepted within the line, literal and connection bounds. STARTTLS set-up
// and the secured stream of one IMAP connection live here too.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "libs/base/ctx.hpp"
#include "libs/base/result.hpp"
#include "services/portlatch/internal/providers/mail_net.hpp"

namespace portlatch::providers {

// "IMAP response exceeds its protocol limit".
extern const qor::Sentinel errIMAPStreamLimit;

inline constexpr std::int64_t kIMAPStreamBytes = 4 << 20;
inline constexpr std::size_t kIMAPLineBytes = 65536;
inline constexpr std::int64_t kIMAPLiteralBytes = (1 << 20) + 1;

// One value of a response: an atom (NIL apart), a quoted or literal string, a parenthesised
// list, or a bracketed response code.
struct imapValue {
  enum class Type : std::uint8_t { kAtom, kString, kNil, kList, kCode };
  Type type = Type::kAtom;
  std::string text;
  std::vector<imapValue> items;

  bool IsAtom(std::string_view upper) const;
};

struct imapResponse {
  enum class Kind : std::uint8_t { kTagged, kUntagged, kContinuation };
  Kind kind = Kind::kUntagged;
  std::string tag;     // tagged responses
  std::string status;  // "OK", "NO", "BAD", "BYE", "PREAUTH" (upper case); empty for data
  std::optional<imapValue> code;  // a status response's bracketed code
  std::string text;               // a status or continuation response's human text
  std::vector<imapValue> data;    // an untagged data response's values ("3", "EXISTS")
};

// Where the grammar reads from.
class imapResponseSource {
 public:
  virtual ~imapResponseSource() = default;
  // One line through LF. errMailEOF when the input ended before its first byte.
  virtual qor::Result<std::string> ReadLine() = 0;
  // Exactly p.size() bytes of a literal.
  virtual qor::Status ReadFull(std::span<char> p) = 0;
};

// Reads exactly one complete response. Errors: errMailEOF (clean end before it), the source's
// errors, and a plain "malformed IMAP response" or "IMAP literal exceeds its limit".
qor::Result<imapResponse> readIMAPResponse(imapResponseSource& source, std::int64_t maxLiteral);

// The line bound beneath the guard's parser: a line, LF included, holds at most 65,536 bytes
// outside literals; the first violation is sticky.
class imapPreflightReader final : public imapResponseSource {
 public:
  explicit imapPreflightReader(mailLineReader* reader) : reader_(reader) {}
  qor::Result<std::string> ReadLine() override;
  qor::Status ReadFull(std::span<char> p) override;
  // Every byte handed out since the last TakeCaptured.
  std::string TakeCaptured() { return std::exchange(captured_, {}); }
  std::size_t Captured() const { return captured_.size(); }

 private:
  mailLineReader* reader_;
  std::string captured_;
  std::optional<qor::Error> err_;
};

// The IMAP client's view of one secured connection. Reads hand out only parsed responses,
// at most 4 MiB of them; writes go straight to the connection. Every failure is sticky and
// closes the connection.
class guardedIMAPStream final : public MailConn {
 public:
  // prefix is served before the connection's bytes (the synthetic STARTTLS greeting).
  guardedIMAPStream(MailConnPtr conn, std::string prefix);
  guardedIMAPStream(const guardedIMAPStream&) = delete;
  guardedIMAPStream& operator=(const guardedIMAPStream&) = delete;
  qor::Result<std::size_t> Read(std::span<char> p) override;
  qor::Status Write(std::string_view data) override { return wire_.Write(data); }
  void SetDeadline(std::optional<qor::SteadyTime> d) override { wire_.SetDeadline(d); }
  // A TLS connection goes without a close alert.
  void Close() override { wire_.Close(); }

 private:
  qor::Error fail(qor::Error err);

  mailBufferedConn wire_;  // the prefix, then the secured connection
  mailLineReader buffered_;
  imapPreflightReader reader_;
  std::string pending_;
  std::size_t pendingOffset_ = 0;
  std::int64_t remaining_ = kIMAPStreamBytes;
  std::optional<qor::Error> err_;
};

std::unique_ptr<guardedIMAPStream> newGuardedIMAPStream(MailConnPtr conn, std::string prefix);

// Reads the plain-text greeting, asks for STARTTLS and accepts only a clean tagged OK. Plain
// errors with the texts of the exchange ("IMAP STARTTLS greeting is invalid", ...).
qor::Status negotiateIMAPStartTLS(MailConn& socket);

inline constexpr std::string_view kIMAPStartTLSGreeting = "* OK QOR TLS transport ready\r\n";

// STARTTLS (mode "starttls") or nothing ("implicit_tls"), then the TLS handshake and the
// guarded stream. While it runs, the end of ctx closes the socket.
qor::Result<std::unique_ptr<guardedIMAPStream>> openSecureIMAPStream(const qor::Ctx& ctx,
                                                                     MailConnPtr socket,
                                                                     std::string_view mode,
                                                                     const MailTLSConfig& config);

}  // namespace portlatch::providers
