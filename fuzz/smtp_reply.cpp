// portlatch's SMTP reply reader, with the EHLO extensions and the AUTH mechanisms read from
// each reply. Input: a byte whose low six bits give how many bytes the server hands out per
// read (plus one), then the server's bytes. Properties: a reply has a three-digit code and
// one to 1,000 lines, none holding an LF; written back in the wire form it reads alone to the
// same reply; an EHLO reply announces no more extensions than it has lines after the first.

#include <cstdio>
#include <string>

#include "fuzz/check.hpp"
#include "fuzz/mail_conn.hpp"
#include "libs/base/strcat.hpp"
#include "services/portlatch/internal/providers/imap.hpp"

namespace providers = portlatch::providers;

namespace {

std::string WireForm(const providers::smtpReply& reply) {
  std::string out;
  char code[4];
  std::snprintf(code, sizeof code, "%03d", reply.code);
  for (std::size_t i = 0; i < reply.lines.size(); ++i) {
    qor::StrAppend(out, code, i + 1 == reply.lines.size() ? " " : "-", reply.lines[i], "\r\n");
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view wire = qor::fuzz::Bytes(data + 1, size - 1);
  qor::fuzz::MailServer server(wire, (data[0] & 0x3f) + 1);
  providers::mailLineReader reader(&server, 4096);
  // Each reply takes at least four bytes.
  for (std::size_t n = 0; n <= wire.size(); ++n) {
    auto reply = providers::readSMTPReply(reader);
    if (!reply) break;
    QOR_FUZZ_CHECK(reply->code >= 0 && reply->code <= 999);
    QOR_FUZZ_CHECK(!reply->lines.empty() && reply->lines.size() <= 1000);
    for (const std::string& line : reply->lines) {
      QOR_FUZZ_CHECK(line.find('\n') == std::string::npos);
    }
    const std::string again = WireForm(*reply);
    qor::fuzz::MailServer replay(again, again.size());
    providers::mailLineReader replayed(&replay, 4096);
    auto reread = providers::readSMTPReply(replayed);
    QOR_FUZZ_CHECK(reread.has_value() && reread->code == reply->code &&
                   reread->lines == reply->lines && replayed.Buffered() == 0);
    const auto extensions = providers::smtpExtensions(*reply);
    QOR_FUZZ_CHECK(extensions.size() < reply->lines.size());
    if (auto auth = extensions.find("AUTH"); auth != extensions.end()) {
      providers::smtpOffersPlain(auth->second);
    }
  }
  return 0;
}
