/*
 * Exercises the guarded IMAP stream and the STARTTLS exchange against a loopback server that plays
 * a scripted peer. Each stream test drains the stream until a read fails, then checks which error
 * ended it and how many bytes were handed out. A bound that lets through one byte too many or too
 * few therefore shows up as a length or error mismatch. The STARTTLS table checks the exact error
 * text for each reply and the exact command line the client sent.
 */
#include "services/portlatch/internal/providers/imap_wire.hpp"

#include <gtest/gtest.h>

#include "libs/base/strcat.hpp"
#include "services/portlatch/internal/providers/mail_test_support.hpp"

namespace portlatch::providers {
namespace {

using qor::StrCat;
using testing::LoopbackServer;
using testing::PeerSocket;

// A failed connect is recorded as a test failure and yields a null connection instead of aborting
// the test.
MailConnPtr connectTo(const LoopbackServer& server) {
  auto conn = tcpMailConnect(qor::Ctx::Background(), server.address(), std::chrono::seconds(5));
  EXPECT_TRUE(conn);
  return conn ? std::move(*conn) : nullptr;
}

struct drained {
  std::string bytes;
  std::optional<qor::Error> error;
};

// Reads in 70,000-byte chunks, larger than one maximal line, until Read fails; that error marks
// the end. The 100,000-read cap keeps a stream that never fails from hanging the test. In that
// case no error is set, and the callers' ASSERT_TRUE(got.error) then fails.
drained drain(MailConn& stream) {
  drained out;
  std::vector<char> buf(70000);
  for (int i = 0; i < 100000; ++i) {
    auto n = stream.Read(buf);
    if (!n) {
      out.error = n.error();
      return out;
    }
    out.bytes.append(buf.data(), *n);
  }
  return out;
}

// Builds a status line of exactly bytes bytes: 5 for "* OK ", bytes - 7 of filler and 2 for CR LF.
// lineOf(65536) is the largest line the guard accepts; bytes must be at least 7.
std::string lineOf(std::size_t bytes) {
  // "* OK " + filler + CR LF
  return StrCat("* OK ", std::string(bytes - 7, 'x'), "\r\n");
}

// A FETCH response whose literal holds bytes bytes; 1,048,577 equals kIMAPLiteralBytes, the
// largest literal that passes.
std::string literalResponse(std::size_t bytes) {
  return StrCat("* 1 FETCH (BODY[] {", bytes, "}\r\n", std::string(bytes, 'm'), ")\r\n");
}

TEST(GuardedIMAPStream, Bounds) {
  struct Case {
    const char* name;
    std::string wire;
    bool limited;  // else a clean end after all bytes
  };
  // Each bound is tried from both sides. The largest allowed line and literal reach the reader
  // unchanged, and one byte more trips errIMAPStreamLimit. Malformed text, a bare LF, a negative
  // literal length and an end of input inside a response all surface as the limit error too, not
  // as errMailEOF.
  const Case cases[] = {
      {"line of 65536 bytes", lineOf(65536), false},
      {"line of 65537 bytes", lineOf(65537), true},
      {"literal of 1048577 bytes", literalResponse(1048577), false},
      {"literal of 1048578 bytes", literalResponse(1048578), true},
      {"malformed", "garbage\r\n", true},
      {"bare LF", "* OK hi\n", true},
      {"end inside a response", "* 1 FETCH (BODY[] {10}\r\nabc", true},
      {"end inside a line", "* OK half", true},
      {"negative literal", "* 2 FETCH (BODY[] {-4}\r\nabcd)\r\n", true},
      {"several responses", "* OK a\r\n* 3 EXISTS\r\n+ go on\r\nq1 OK done\r\n", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LoopbackServer server([&](PeerSocket& peer) {
      peer.Send(c.wire);
      peer.Shutdown();
    });
    auto stream = newGuardedIMAPStream(connectTo(server), "");
    drained got = drain(*stream);
    ASSERT_TRUE(got.error);
    // After a limit error the next Read must fail the same way, even with a one-byte buffer, which
    // shows the failure is sticky.
    if (c.limited) {
      EXPECT_TRUE(got.error->Is(errIMAPStreamLimit)) << got.error->Message();
      EXPECT_EQ(got.error->Message(), "IMAP response exceeds its protocol limit");
      // sticky
      char one[1];
      auto again = stream->Read(one);
      ASSERT_FALSE(again);
      EXPECT_TRUE(again.error().Is(errIMAPStreamLimit));
    } else {
      // Accepted input ends with errMailEOF only after every byte was delivered exactly as sent.
      EXPECT_TRUE(got.error->Is(errMailEOF)) << got.error->Message();
      EXPECT_EQ(got.bytes, c.wire);
    }
  }
}

TEST(GuardedIMAPStream, ServesThePrefixFirst) {
  LoopbackServer server([](PeerSocket& peer) {
    peer.Send("* 2 EXISTS\r\n");
    peer.Shutdown();
  });
  // The synthetic greeting is delivered before any connection bytes, and its 30-byte length is
  // pinned here.
  auto stream = newGuardedIMAPStream(connectTo(server), std::string(kIMAPStartTLSGreeting));
  drained got = drain(*stream);
  EXPECT_EQ(got.bytes, "* OK QOR TLS transport ready\r\n* 2 EXISTS\r\n");
  EXPECT_EQ(kIMAPStartTLSGreeting.size(), 30u);
}

TEST(GuardedIMAPStream, DeliversAtMostFourMiB) {
  // 64 lines of 65,536 bytes are exactly 4 MiB; the next response is never handed out.
  LoopbackServer server([](PeerSocket& peer) {
    // The peer offers 65 maximal lines and stops sending as soon as a send fails, so it does not
    // block once the client stops reading.
    const std::string line = lineOf(65536);
    for (int i = 0; i < 65; ++i) {
      if (!peer.Send(line)) return;
    }
    peer.Shutdown();
  });
  auto stream = newGuardedIMAPStream(connectTo(server), "");
  drained got = drain(*stream);
  ASSERT_TRUE(got.error);
  EXPECT_TRUE(got.error->Is(errIMAPStreamLimit)) << got.error->Message();
  // 64 × 65,536 = 4,194,304 bytes arrive, exactly kIMAPStreamBytes. The 65th response is withheld
  // whole rather than cut.
  EXPECT_EQ(got.bytes.size(), std::size_t{4} << 20);
}

TEST(NegotiateIMAPStartTLS, Replies) {
  struct Case {
    const char* name;
    std::string greeting;
    std::string reply;  // sent after the STARTTLS command
    std::string error;  // empty: accepted
  };
  // Thirty-one untagged lines before the tagged OK still pass; a thirty-second untagged line fails
  // the exchange.
  std::string untagged31;
  for (int i = 0; i < 31; ++i) untagged31 += "* OK still here\r\n";
  // The tag qxstarttls is matched case-sensitively while the status is not. Bytes after the tagged
  // OK count as pipelined and fail the exchange. PREAUTH, BYE and one-field greetings, and lines
  // without CR, are refused.
  const Case cases[] = {
      {"accepted", "* OK ready\r\n", "qxstarttls OK begin\r\n", ""},
      {"lower-case ok", "* ok ready\r\n", "qxstarttls ok\r\n", ""},
      {"31 untagged lines", "* OK ready\r\n", untagged31 + "qxstarttls OK\r\n", ""},
      {"32 untagged lines", "* OK ready\r\n", untagged31 + "* OK one more\r\n",
       "IMAP STARTTLS response limit exceeded"},
      {"preauth greeting", "* PREAUTH hi\r\n", "", "IMAP STARTTLS greeting is invalid"},
      {"bye greeting", "* BYE go away\r\n", "", "IMAP STARTTLS greeting is invalid"},
      {"one-field greeting", "*\r\n", "", "IMAP STARTTLS greeting is invalid"},
      {"greeting without CR", "* OK ready\n", "", "IMAP STARTTLS response is invalid"},
      {"pipelined bytes", "* OK ready\r\n", "qxstarttls OK\r\n* OK injected\r\n",
       "IMAP STARTTLS was not accepted cleanly"},
      {"refused", "* OK ready\r\n", "qxstarttls NO\r\n", "IMAP STARTTLS was not accepted cleanly"},
      {"bye", "* OK ready\r\n", "* BYE\r\n", "IMAP STARTTLS was rejected"},
      {"other tag", "* OK ready\r\n", "a1 OK\r\n", "IMAP STARTTLS was rejected"},
      {"tag case", "* OK ready\r\n", "QXSTARTTLS OK\r\n", "IMAP STARTTLS was rejected"},
      {"short reply", "* OK ready\r\n", "qxstarttls\r\n", "IMAP STARTTLS response is invalid"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string command;
    qor::Status st = qor::Ok();
    {
      // The server lives only inside this block, so it is gone before command and st are inspected
      // below.
      LoopbackServer server([&](PeerSocket& peer) {
        peer.Send(c.greeting);
        if (auto line = peer.ReadLine()) {
          command = *line;
          peer.Send(c.reply);
        }
        // A further read keeps the peer waiting on the connection until the client closes it.
        peer.ReadLine();
      });
      MailConnPtr conn = connectTo(server);
      st = negotiateIMAPStartTLS(*conn);
      conn->Close();
    }
    if (c.error.empty()) {
      EXPECT_TRUE(st) << st.error().Message();
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().Message(), c.error);
    }
    // The command is checked only in cases that scripted a reply.
    if (!c.reply.empty()) {
      EXPECT_EQ(command, "qxstarttls STARTTLS\r\n");
    }
  }
}

// Any mode other than starttls or implicit_tls is refused with a plain error.
TEST(OpenSecureIMAPStream, RefusesAnUnknownMode) {
  LoopbackServer server([](PeerSocket&) {});
  auto stream = openSecureIMAPStream(qor::Ctx::Background(), connectTo(server), "tls",
                                     MailTLSConfig{.ServerName = "mail.example.com"});
  ASSERT_FALSE(stream);
  EXPECT_EQ(stream.error().Message(), "IMAP TLS mode is invalid");
}

}  // namespace
}  // namespace portlatch::providers
