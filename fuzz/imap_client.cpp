// portlatch's IMAP client reading a mailbox as the mail adapter does (greeting, LOGIN with a
// literal password, EXAMINE, then a page of messages or one message), the server played from
// the input behind the guarded stream; and the mail dates and encoded words of envelopes.
// Input: a byte whose low six bits give how many bytes the server hands out per read (plus
// one), a byte choosing the read (bits 0-1: list, get, or dates and words; bits 2-6: the page
// size less one; bit 7: a page before UID 40), then the server's bytes (or the text).
// Properties: whatever the server sends, the client writes only its own commands, tagged in
// order, with nothing of the server's in them but numbers; a page holds distinct UIDs below
// UIDNEXT, newest first, at most the page size; every result is JSON. An accepted date written
// again in the numeric form reads back to the same instant; text without "=?" decodes to
// itself.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "fuzz/check.hpp"
#include "fuzz/mail_conn.hpp"
#include "libs/json/value.hpp"
#include "services/portlatch/internal/providers/imap.hpp"

namespace providers = portlatch::providers;

namespace {

constexpr std::string_view kUser = "ann@example.com";
constexpr std::string_view kPassword = "p\xc3\xa4sswort";  // 8-bit: sent as a literal
constexpr std::uint32_t kUID = 7;

// The command with every run of digits as "#": what the server could have put in it.
std::string Shape(std::string_view command) {
  std::string out;
  for (std::size_t i = 0; i < command.size(); ++i) {
    if (command[i] < '0' || command[i] > '9') {
      out.push_back(command[i]);
    } else if (out.empty() || out.back() != '#') {
      out.push_back('#');
    }
  }
  return out;
}

bool KnownCommand(std::string_view command) {
  static constexpr std::string_view kShapes[] = {
      R"(LOGIN "ann@example.com" {#})",
      R"(EXAMINE "Entw&APw-rfe")",
      "UID SEARCH UID #:#",
      "UID FETCH # (UID ENVELOPE FLAGS RFC#.SIZE)",
      "UID FETCH # (UID ENVELOPE FLAGS RFC#.SIZE BODY.PEEK[]<#.#>)",
  };
  const std::string shape = Shape(command);
  return std::find(std::begin(kShapes), std::end(kShapes), shape) != std::end(kShapes);
}

// A line "q<n> command" with the next tag and a command of the client's own.
bool NextCommand(std::string_view line, int& last) {
  if (!line.starts_with('q')) return false;
  int tag = 0;
  std::size_t i = 1;
  for (; i < line.size() && line[i] >= '0' && line[i] <= '9' && i < 6; ++i) {
    tag = tag * 10 + (line[i] - '0');
  }
  if (i == 1 || i >= line.size() || line[i] != ' ' || tag != last + 1) return false;
  last = tag;
  return KnownCommand(line.substr(i + 1));
}

void CheckWritten(std::string written) {
  // The literal follows the line that announced it; without it, that leaves an empty line.
  if (const auto at = written.find(kPassword); at != std::string::npos) {
    written.erase(at, kPassword.size());
  }
  int last = 0;
  bool literal = false;
  std::string_view rest = written;
  while (!rest.empty()) {
    const auto crlf = rest.find("\r\n");
    QOR_FUZZ_CHECK(crlf != std::string_view::npos);
    const std::string_view line = rest.substr(0, crlf);
    rest.remove_prefix(crlf + 2);
    for (char c : line) QOR_FUZZ_CHECK(c >= 0x20 && c < 0x7f);
    if (line.empty()) {
      QOR_FUZZ_CHECK(last == 1 && !literal);
      literal = true;
      continue;
    }
    QOR_FUZZ_CHECK(NextCommand(line, last));
  }
}

const qor::json::Value* Member(const qor::json::Value& v, std::string_view name) {
  return v.is_object() ? v.Find(name) : nullptr;
}

void CheckPage(std::string_view text, const providers::imapMailboxStatus& status,
               std::int64_t limit) {
  auto page = qor::json::Parse(text);
  QOR_FUZZ_CHECK(page.has_value());
  const qor::json::Value* items = Member(*page, "items");
  QOR_FUZZ_CHECK(items != nullptr && items->is_array());
  QOR_FUZZ_CHECK(static_cast<std::int64_t>(items->elements().size()) <= limit);
  std::optional<std::uint64_t> previous;
  for (const qor::json::Value& item : items->elements()) {
    const qor::json::Value* uid = Member(item, "uid");
    QOR_FUZZ_CHECK(uid != nullptr);
    auto n = uid->AsUint64();
    QOR_FUZZ_CHECK(n && *n >= 1 && *n < status.UIDNext);
    if (previous) QOR_FUZZ_CHECK(*n < *previous);
    previous = *n;
  }
}

void Session(std::string_view wire, std::size_t chunk, std::uint8_t choice) {
  auto server = std::make_unique<qor::fuzz::MailServer>(wire, chunk);
  qor::fuzz::MailServer* played = server.get();
  auto stream = providers::newGuardedIMAPStream(std::move(server), "");
  providers::imapClient client(stream.get());
  [&] {
    if (!client.ReadGreeting() || !client.Login(kUser, kPassword)) return;
    auto status = client.Examine("Entw\xc3\xbcrfe");
    if (!status || status->UIDValidity == 0) return;
    if ((choice & 3) == 0) {
      providers::imapArguments args;
      args.limit = ((choice >> 2) & 0x1f) + 1;  // the adapter takes 1 to 50
      args.before_uid = (choice & 0x80) != 0 ? 40 : 0;
      auto page = providers::listIMAPMessages(client, "Entw\xc3\xbcrfe", *status, args);
      if (page) CheckPage(*page, *status, args.limit);
    } else {
      auto message = providers::getIMAPMessage(client, "Entw\xc3\xbcrfe", *status, kUID);
      if (!message) return;
      auto parsed = qor::json::Parse(*message);
      QOR_FUZZ_CHECK(parsed.has_value());
      const qor::json::Value* uid = Member(*parsed, "uid");
      QOR_FUZZ_CHECK(uid != nullptr && uid->AsUint64().value_or(0) == kUID);
      const qor::json::Value* body = Member(*parsed, "rfc822");
      QOR_FUZZ_CHECK(body != nullptr && body->is_string() && !body->string_value().empty());
    }
  }();
  CheckWritten(played->written);
}

void DatesAndWords(std::string_view text) {
  if (text.find("=?") == std::string_view::npos) {
    QOR_FUZZ_CHECK(providers::decodeMailWords(text) == text);
  } else {
    providers::decodeMailWords(text);
  }
  auto date = providers::parseMailDate(text);
  if (!date) return;
  using namespace std::chrono;
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const sys_time<nanoseconds> at(date->time_since_epoch());
  const auto day = floor<days>(at);
  const year_month_day ymd(day);
  QOR_FUZZ_CHECK(floor<seconds>(at) == at);
  const hh_mm_ss clock(floor<seconds>(at - day));
  const int year = static_cast<int>(ymd.year());
  // An offset may carry the first or last day past the years the reader takes.
  if (year < 1678 || year > 2261) return;
  char again[64];
  std::snprintf(again, sizeof again, "%u %s %04d %02lld:%02lld:%02lld +0000",
                static_cast<unsigned>(ymd.day()), kMonths[static_cast<unsigned>(ymd.month()) - 1],
                year, static_cast<long long>(clock.hours().count()),
                static_cast<long long>(clock.minutes().count()),
                static_cast<long long>(clock.seconds().count()));
  auto reread = providers::parseMailDate(again);
  QOR_FUZZ_CHECK(reread.has_value() && *reread == *date);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::size_t chunk = (data[0] & 0x3f) + 1;
  const std::uint8_t choice = data[1];
  const std::string_view rest = qor::fuzz::Bytes(data + 2, size - 2);
  if ((choice & 3) == 2) {
    DatesAndWords(rest);
  } else {
    Session(rest, chunk, choice);
  }
  return 0;
}
