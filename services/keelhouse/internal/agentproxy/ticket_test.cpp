/*
 * Unit tests of TicketIssuer and TicketFromSubprotocol, using a fake clock and an in-memory
 * FakeGuard so no database is needed. The fixture builds an issuer with a 30 s ttl starting at
 * kStart. kStart carries a 750 ms fraction, so the whole-second exp and the full-precision guard
 * expiry differ. Tickets are either issued by the issuer or built by SignedTicket from
 * hand-written JSON, which lets cases test the content checks behind a valid signature.
 */
#include "services/keelhouse/internal/agentproxy/ticket.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "libs/crypto/base64.hpp"
#include "libs/crypto/crypto.hpp"
#include "services/keelhouse/internal/agentproxy/internal/test_support.hpp"
#include "services/keelhouse/internal/domain/errors.hpp"

namespace keelhouse::agentproxy {
namespace {

using namespace std::chrono_literals;

using test_support::kKey;
using test_support::kWorkspace;
using test_support::RefusedWith;
constexpr std::string_view kTicketUser = "7a1c2a4e-8b3d-4c5e-9f00-112233445566";
// Because of the 750 ms fraction, issuing at kStart gives a guard expiry of kStart + 30 s but an
// exp of 1'700'000'030.
const qor::Time kStart = qor::Time(std::chrono::seconds(1'700'000'000)) + 750ms;

// One recorded Register call.
struct Registered {
  std::string id_hash, workspace_id, user_id;
  qor::Time expires_at;
};

// Records calls and fails only when an error has been set. Consume records the hash and time
// before failing, so a refused call still shows up in consumed.
class FakeGuard final : public ReplayGuard {
 public:
  qor::Status Register(const qor::Ctx&, std::string_view id_hash, std::string_view workspace_id,
                       std::string_view user_id, qor::Time expires_at) override {
    // Returns before recording, so a refused registration leaves registered unchanged.
    if (register_error) return qor::Fail(*register_error);
    registered.push_back(
        {std::string(id_hash), std::string(workspace_id), std::string(user_id), expires_at});
    return {};
  }
  qor::Status Consume(const qor::Ctx&, std::string_view id_hash, qor::Time now) override {
    consumed.emplace_back(id_hash);
    // Only the last call's time is kept.
    consumed_at = now;
    if (consume_error) return qor::Fail(*consume_error);
    return {};
  }

  std::optional<qor::Error> register_error, consume_error;
  std::vector<Registered> registered;
  std::vector<std::string> consumed;
  qor::Time consumed_at;
};

// Builds a ticket the way Issue does: base64url JSON, a dot, then the base64url HMAC of the
// encoded payload. Any JSON can be signed this way, with the test key or another one.
std::string SignedTicket(const std::string& json, std::string_view key = kKey) {
  const std::string payload = qor::crypto::Base64UrlRaw(json);
  return payload + "." + qor::crypto::Base64UrlRaw(qor::crypto::HmacSha256(key, payload));
}

// Decodes the part before the first dot back to JSON. A decode failure is flagged by EXPECT_TRUE
// and yields an empty string.
std::string PayloadOf(const std::string& ticket) {
  auto json = qor::crypto::Base64Decode(ticket.substr(0, ticket.find('.')),
                                        qor::crypto::Base64Form::kRawUrl);
  EXPECT_TRUE(json);
  return json ? *json : "";
}

// identity_id is left empty, which shows up in the encoded payload as an empty identityId.
TicketClaims Claims() {
  TicketClaims c;
  c.workspace_id = kWorkspace;
  c.agent_id = "agent-1";
  c.user_id = kTicketUser;
  c.role = "member";
  c.path = "/ws/collaboration";
  return c;
}

class TicketTest : public ::testing::Test {
 protected:
  qor::Ctx ctx_ = qor::Ctx::Background();
  qor::FakeClock clock_{kStart};
  FakeGuard guard_;
  std::unique_ptr<TicketIssuer> issuer_ = NewTicketIssuer(kKey, 30s, guard_, clock_).value();
};

// Probes the bounds of NewTicketIssuer. A 31-byte key fails and 32 bytes passes. A zero or
// negative ttl fails, 1 ns and exactly one minute pass, and one minute plus 1 ns fails.
TEST_F(TicketTest, ConstructionRefusals) {
  struct Case {
    const char* name;
    std::size_t key_bytes;
    qor::Nanos ttl;
    const char* error;  // null: built
  };
  const Case cases[] = {
      {"31-byte key", 31, 30s, "ticket signing key must be at least 32 bytes"},
      {"zero ttl", 32, 0ns, "ticket TTL must be between 1ns and 1m"},
      {"negative ttl", 32, -1s, "ticket TTL must be between 1ns and 1m"},
      {"ttl above a minute", 32, 1min + 1ns, "ticket TTL must be between 1ns and 1m"},
      {"1 ns", 32, 1ns, nullptr},
      {"1 minute", 64, 1min, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The key is key_bytes copies of 'k'; only its length matters to the checks.
    auto issuer = NewTicketIssuer(std::string(c.key_bytes, 'k'), c.ttl, guard_, clock_);
    if (c.error == nullptr) {
      EXPECT_TRUE(issuer);
    } else {
      ASSERT_FALSE(issuer);
      EXPECT_EQ(issuer.error().Message(), c.error);
    }
  }
}

// Issue must replace the caller's jti and expires_at, sign the payload and register the hash of
// the new id with the full-precision expiry.
TEST_F(TicketTest, IssueSignsAndRegisters) {
  TicketClaims claims = Claims();
  claims.jti = "chosen-by-caller";
  claims.expires_at = 1;
  auto issued = issuer_->Issue(ctx_, claims);
  ASSERT_TRUE(issued) << issued.error().Message();
  EXPECT_EQ(issued->expires_at, kStart + 30s);

  const std::string& ticket = issued->ticket;
  const std::size_t dot = ticket.find('.');
  ASSERT_NE(dot, std::string::npos);
  // The signature is recomputed independently over the payload part.
  EXPECT_EQ(ticket.substr(dot + 1),
            qor::crypto::Base64UrlRaw(qor::crypto::HmacSha256(kKey, ticket.substr(0, dot))));
  auto inspected = issuer_->Inspect(ticket);
  ASSERT_TRUE(inspected) << inspected.error().Message();
  // 32 characters, from 24 random bytes in unpadded base64url.
  EXPECT_EQ(inspected->jti.size(), 32u);
  EXPECT_NE(inspected->jti, "chosen-by-caller");
  // "exp" drops the fraction; the guard gets the expiry at full precision.
  EXPECT_EQ(inspected->expires_at, 1'700'000'030);
  // The exact JSON pins the member order and the omissions. Session, project and channel ids are
  // absent because they are empty, while identityId appears empty.
  EXPECT_EQ(PayloadOf(ticket),
            "{\"jti\":\"" + inspected->jti +
                "\",\"workspaceId\":\"6f1c2a4e-8b3d-4c5e-9f00-112233445566\","
                "\"agentId\":\"agent-1\",\"userId\":\"7a1c2a4e-8b3d-4c5e-9f00-112233445566\","
                "\"identityId\":\"\",\"role\":\"member\",\"path\":\"/ws/collaboration\","
                "\"exp\":1700000030}");

  ASSERT_EQ(guard_.registered.size(), 1u);
  EXPECT_EQ(guard_.registered[0].id_hash, qor::crypto::Sha256(inspected->jti));
  EXPECT_EQ(guard_.registered[0].workspace_id, kWorkspace);
  EXPECT_EQ(guard_.registered[0].user_id, kTicketUser);
  EXPECT_EQ(guard_.registered[0].expires_at, kStart + 30s);

  // Each ticket gets its own id.
  auto second = issuer_->Issue(ctx_, Claims());
  ASSERT_TRUE(second);
  EXPECT_NE(issuer_->Inspect(second->ticket)->jti, inspected->jti);
}

// With the guard refusing, Issue returns no ticket. The message gains the register prefix and the
// error kind is kept.
TEST_F(TicketTest, FailedRegistrationGivesNoTicket) {
  guard_.register_error = qor::Error(qor::ErrorKind::kUnavailable, "database is down");
  auto issued = issuer_->Issue(ctx_, Claims());
  ASSERT_FALSE(issued);
  EXPECT_EQ(issued.error().Message(), "register websocket ticket: database is down");
  EXPECT_TRUE(issued.error().Is(qor::ErrorKind::kUnavailable));
}

TEST_F(TicketTest, InspectRefusals) {
  const std::string ws(kWorkspace), user(kTicketUser);
  auto json = [&](const std::string& members) {
    // Builds a payload with fixed jti and workspaceId and exp 1'700'000'030, which is still in the
    // future at kStart.
    return "{\"jti\":\"abc\",\"workspaceId\":\"" + ws + "\"," + members + "\"exp\":1700000030}";
  };
  const std::string rest = "\"userId\":\"" + user + "\",\"path\":\"/ws\",";
  auto good = issuer_->Issue(ctx_, Claims());
  ASSERT_TRUE(good);
  const std::string& ticket = good->ticket;
  const std::size_t dot = ticket.find('.');
  auto changed = [&](std::size_t at) {
    std::string t = ticket;
    // Swaps the character between 'A' and 'B', so the ticket always actually changes.
    t[at] = t[at] == 'A' ? 'B' : 'A';
    return t;
  };
  struct Case {
    const char* name;
    std::string ticket;
    const qor::Sentinel* want;  // null: accepted
  };
  // Crafted tickets are correctly signed, so they reach the content checks. A foreign key gives
  // ErrInvalidToken even with an expired exp, because the signature is checked first. A ticket
  // with the subprotocol prefix kept is refused, since Inspect expects it stripped. exp
  // 1'700'000'000 lies before kStart, so that case expires.
  const Case cases[] = {
      {"crafted and complete", SignedTicket(json(rest)), nullptr},
      {"session with agent", SignedTicket(json("\"agentId\":\"a\",\"sessionId\":\"s\"," + rest)),
       nullptr},
      {"extra member ignored", SignedTicket(json("\"extra\":{\"a\":1}," + rest)), nullptr},
      {"session without agent", SignedTicket(json("\"sessionId\":\"s\"," + rest)),
       &domain::ErrInvalidToken},
      {"no path", SignedTicket(json("\"userId\":\"" + user + "\",")), &domain::ErrInvalidToken},
      {"no user", SignedTicket(json("\"path\":\"/ws\",")), &domain::ErrInvalidToken},
      {"no jti", SignedTicket("{\"workspaceId\":\"" + ws + "\"," + rest + "\"exp\":1700000030}"),
       &domain::ErrInvalidToken},
      {"agent with space", SignedTicket(json("\"agentId\":\"a b\"," + rest)),
       &domain::ErrInvalidToken},
      {"channel over 128 bytes",
       SignedTicket(json("\"channelId\":\"" + std::string(129, 'c') + "\"," + rest)),
       &domain::ErrInvalidToken},
      {"exp as text",
       SignedTicket("{\"jti\":\"abc\",\"workspaceId\":\"" + ws + "\"," + rest +
                    "\"exp\":\"1700000030\"}"),
       &domain::ErrInvalidToken},
      {"payload character changed", changed(dot - 3), &domain::ErrInvalidToken},
      {"signature character changed", changed(dot + 3), &domain::ErrInvalidToken},
      {"no dot", ticket.substr(0, dot), &domain::ErrInvalidToken},
      {"empty signature", ticket.substr(0, dot + 1), &domain::ErrInvalidToken},
      {"empty payload", ticket.substr(dot), &domain::ErrInvalidToken},
      {"subprotocol prefix kept", "qor-ticket." + ticket, &domain::ErrInvalidToken},
      {"another key even when expired",
       SignedTicket("{\"jti\":\"abc\",\"workspaceId\":\"" + ws + "\"," + rest + "\"exp\":1}",
                    std::string(32, 'z')),
       &domain::ErrInvalidToken},
      {"expired",
       SignedTicket("{\"jti\":\"abc\",\"workspaceId\":\"" + ws + "\"," + rest +
                    "\"exp\":1700000000}"),
       &domain::ErrExpired},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto claims = issuer_->Inspect(c.ticket);
    if (c.want == nullptr) {
      EXPECT_TRUE(claims) << claims.error().Message();
    } else {
      EXPECT_TRUE(RefusedWith(claims, *c.want));
    }
  }
}

TEST_F(TicketTest, LifetimeEndsAtExp) {
  auto issued = issuer_->Issue(ctx_, Claims());
  ASSERT_TRUE(issued);
  clock_.Advance(29s);
  EXPECT_TRUE(issuer_->Inspect(issued->ticket));
  // "exp" is 30.75 s after issue without its fraction.
  clock_.Advance(1s);
  auto at_exp = issuer_->Inspect(issued->ticket);
  EXPECT_TRUE(RefusedWith(at_exp, domain::ErrExpired));
  clock_.Advance(1s);
  auto late = issuer_->Consume(ctx_, issued->ticket);
  EXPECT_TRUE(RefusedWith(late, domain::ErrExpired));
  // Expiry is found by Inspect, so the guard is never asked.
  EXPECT_TRUE(guard_.consumed.empty());
}

TEST_F(TicketTest, ConsumeAsksTheGuard) {
  auto issued = issuer_->Issue(ctx_, Claims());
  ASSERT_TRUE(issued);
  clock_.Advance(5s);
  auto claims = issuer_->Consume(ctx_, issued->ticket);
  ASSERT_TRUE(claims) << claims.error().Message();
  EXPECT_EQ(claims->path, "/ws/collaboration");
  ASSERT_EQ(guard_.consumed.size(), 1u);
  EXPECT_EQ(guard_.consumed[0], qor::crypto::Sha256(claims->jti));
  // The guard gets the issuer's clock reading, not the ticket's exp.
  EXPECT_EQ(guard_.consumed_at, kStart + 5s);

  guard_.consume_error = qor::Error(qor::ErrorKind::kUnavailable, "database is down");
  auto refused = issuer_->Consume(ctx_, issued->ticket);
  ASSERT_FALSE(refused);
  // The guard's error comes back unchanged, without the prefix Issue adds on registration.
  EXPECT_EQ(refused.error().Message(), "database is down");
}

TEST(TicketFromSubprotocol, Cases) {
  struct Case {
    const char* name;
    const char* header;
    std::optional<std::string> ticket;  // nullopt: ErrInvalidToken
  };
  // A differently cased prefix is skipped as another protocol rather than counted as a second
  // ticket. A bare prefix fails even after a valid ticket.
  const Case cases[] = {
      {"one entry", "qor-ticket.abc.def", "abc.def"},
      {"after another protocol", "graphql-ws, qor-ticket.abc.def", "abc.def"},
      {"white space trimmed", "  qor-ticket.abc.def\t , chat", "abc.def"},
      {"letter case differs, ignored", "QOR-Ticket.abc.def, qor-ticket.xyz", "xyz"},
      {"only another case", "QOR-TICKET.abc", std::nullopt},
      {"two entries", "qor-ticket.abc, qor-ticket.def", std::nullopt},
      {"two identical entries", "qor-ticket.abc,qor-ticket.abc", std::nullopt},
      {"bare prefix", "chat, qor-ticket.", std::nullopt},
      {"bare prefix after a ticket", "qor-ticket.abc, qor-ticket.", std::nullopt},
      {"no entry", "chat, superchat", std::nullopt},
      {"empty", "", std::nullopt},
      {"commas only", " , ,", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto ticket = TicketFromSubprotocol(c.header);
    if (c.ticket) {
      ASSERT_TRUE(ticket) << ticket.error().Message();
      EXPECT_EQ(*ticket, *c.ticket);
    } else {
      EXPECT_TRUE(RefusedWith(ticket, domain::ErrInvalidToken));
    }
  }
}

}  // namespace
}  // namespace keelhouse::agentproxy
