#pragma once
// A small IMAP client for the mail adapter's reads: greeting, LOGIN, EXAMINE, UID SEARCH and
// UID FETCH over a connection that already hands out whole responses (the guarded stream).
// Blocking; one call's thread. User-given texts go on the wire only as quoted strings or
// literals.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "libs/base/clock.hpp"
#include "libs/base/result.hpp"
#include "services/portlatch/internal/providers/imap_wire.hpp"
#include "services/portlatch/internal/providers/mail_net.hpp"

namespace portlatch::providers {

// A tagged NO or BAD.
extern const qor::Sentinel errIMAPRefused;

struct imapAddress {
  std::string PersonalName;
  std::string AtDomainList;
  std::string MailboxName;
  std::string HostName;
};

struct imapEnvelope {
  std::optional<qor::Time> Date;  // nullopt: missing or unparsable (the zero time)
  std::string Subject;
  std::optional<std::vector<imapAddress>> From, Sender, ReplyTo, To, Cc, Bcc;  // nullopt: NIL
  std::string InReplyTo;
  std::string MessageId;
};

struct imapMessage {
  std::uint32_t UID = 0;
  std::optional<imapEnvelope> Envelope;
  std::vector<std::string> Flags;
  std::uint32_t Size = 0;
  std::optional<std::string> Body;  // the requested section, when the server sent one
  bool Empty() const { return UID == 0 && !Envelope && Flags.empty() && Size == 0 && !Body; }
};

struct imapMailboxStatus {
  std::uint32_t Messages = 0;
  std::uint32_t UIDNext = 0;
  std::uint32_t UIDValidity = 0;
};

// An RFC 5322 date ("Tue, 1 Jul 2003 10:52:37 +0200", weekday and seconds optional) within
// the years that Time holds.
std::optional<qor::Time> parseMailDate(std::string_view text);
// RFC 2047 encoded words (UTF-8 and US-ASCII, B and Q) decoded; others left as received.
std::string decodeMailWords(std::string_view text);
// A mailbox name in IMAP's modified UTF-7.
std::string encodeMailboxUTF7(std::string_view utf8);
// An IMAP argument: a quoted string, or a literal ({n} and the bytes) for 8-bit text.
struct imapArgument {
  std::string text;
  bool literal = false;
};
imapArgument imapString(std::string_view value);

class imapClient {
 public:
  // conn must outlive the client.
  explicit imapClient(MailConn* conn) : conn_(conn), reader_(conn, kIMAPLineBytes) {}

  // The first response must be an untagged OK or PREAUTH.
  qor::Status ReadGreeting();
  qor::Status Login(std::string_view user, std::string_view password);
  qor::Result<imapMailboxStatus> Examine(std::string_view mailbox);
  qor::Result<std::vector<std::uint32_t>> UIDSearch(std::uint32_t first, std::uint32_t last);
  // UID FETCH of one UID; each FETCH response goes to deliver, in order.
  qor::Status UIDFetch(std::uint32_t uid, std::string_view items,
                       const std::function<void(imapMessage&&)>& deliver);
  void Close() { conn_->Close(); }

 private:
  class source;
  qor::Result<imapResponse> next();
  // Sends the command (arguments after the tag, literals waiting for "+") and reads until
  // its tagged reply; each untagged response goes to onUntagged.
  qor::Status run(const std::vector<imapArgument>& parts,
                  const std::function<qor::Status(imapResponse&)>& onUntagged);

  MailConn* conn_;
  mailLineReader reader_;
  int tags_ = 0;
};

}  // namespace portlatch::providers
