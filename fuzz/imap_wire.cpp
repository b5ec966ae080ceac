// portlatch's IMAP response grammar behind the guarded stream, and the plain-text STARTTLS
// exchange. Input: a byte whose low six bits give how many bytes the server hands out per read
// (plus one) and whose bit 64 picks the STARTTLS exchange, then the server's bytes.
// Properties: the guarded stream hands out a prefix of the server's bytes, all of them when it
// ends cleanly, and only whole responses (read again alone, they parse one after another to
// the end); STARTTLS passes only after its command was sent and answered.

#include <string>
#include <vector>

#include "fuzz/check.hpp"
#include "fuzz/mail_conn.hpp"
#include "services/portlatch/internal/providers/imap_wire.hpp"

namespace providers = portlatch::providers;

namespace {

class LineSource final : public providers::imapResponseSource {
 public:
  explicit LineSource(providers::mailLineReader& reader) : reader_(reader) {}
  qor::Result<std::string> ReadLine() override { return reader_.ReadLine(SIZE_MAX); }
  qor::Status ReadFull(std::span<char> p) override { return reader_.ReadFull(p); }

 private:
  providers::mailLineReader& reader_;
};

void Guarded(std::string_view wire, std::size_t chunk) {
  auto stream =
      providers::newGuardedIMAPStream(std::make_unique<qor::fuzz::MailServer>(wire, chunk), "");
  std::string out;
  std::vector<char> buffer(chunk + 3);
  std::optional<qor::Error> end;
  // Every successful read hands out at least one byte of the server's.
  for (std::size_t round = 0; round <= wire.size() + 1 && !end; ++round) {
    auto n = stream->Read(buffer);
    if (!n) {
      end = n.error();
      break;
    }
    QOR_FUZZ_CHECK(*n >= 1 && *n <= buffer.size());
    out.append(buffer.data(), *n);
  }
  QOR_FUZZ_CHECK(end.has_value());
  QOR_FUZZ_CHECK(static_cast<std::int64_t>(out.size()) <= providers::kIMAPStreamBytes);
  QOR_FUZZ_CHECK(wire.starts_with(out));
  if (end->Is(providers::errMailEOF)) QOR_FUZZ_CHECK(out.size() == wire.size());
  // A failure is sticky.
  QOR_FUZZ_CHECK(!stream->Read(buffer));

  qor::fuzz::MailServer again(out, 4096);
  providers::mailLineReader reader(&again, providers::kIMAPLineBytes);
  LineSource source(reader);
  for (std::size_t responses = 0;; ++responses) {
    QOR_FUZZ_CHECK(responses <= out.size());
    auto r = providers::readIMAPResponse(source, providers::kIMAPLiteralBytes);
    if (!r) {
      QOR_FUZZ_CHECK(r.error().Is(providers::errMailEOF));
      break;
    }
  }
}

void StartTLS(std::string_view wire, std::size_t chunk) {
  qor::fuzz::MailServer server(wire, chunk);
  if (!providers::negotiateIMAPStartTLS(server)) return;
  QOR_FUZZ_CHECK(server.written == "qxstarttls STARTTLS\r\n");
  QOR_FUZZ_CHECK(wire.find("qxstarttls") != std::string_view::npos);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t chunk = (data[0] & 0x3f) + 1;
  const std::string_view wire = qor::fuzz::Bytes(data + 1, size - 1);
  if ((data[0] & 0x40) != 0) {
    StartTLS(wire, chunk);
  } else {
    Guarded(wire, chunk);
  }
  return 0;
}
