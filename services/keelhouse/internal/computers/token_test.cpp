/*
 * Tests the computer ticket functions. Claims must encode to the expected JSON and survive a
 * sign-and-verify round trip. Malformed or altered texts and short keys must be refused, and the
 * size limit must fall exactly at 4096 characters. Tickets and client-capability host tokens
 * signed under the same key must not pass for each other.
 */
#include "services/keelhouse/internal/computers/token.hpp"

#include <gtest/gtest.h>

#include "services/keelhouse/internal/clientcapabilities/token.hpp"
#include "services/keelhouse/internal/domain/errors.hpp"

namespace keelhouse::computers {
namespace {

using namespace std::chrono_literals;

// Exactly kMinTicketKeyBytes long: the shortest key signTicket accepts.
const std::string kKey(32, 'k');

Claims UserClaims() {
  Claims c;
  c.workspace_id = "ws";
  c.computer_id = "desk";
  c.user_id = "ann";
  c.generation = 3;
  c.kind = std::string(kKindOperator);
  c.expires = 1'700'000'060;
  return c;
}

// A different character at position i, from the base64url alphabet.
std::string Altered(std::string text, std::size_t i) {
  // Any character other than 'A' becomes 'A', and 'A' becomes 'B'. The result therefore always
  // differs from the input and stays inside the base64url alphabet.
  text[i] = text[i] == 'A' ? 'B' : 'A';
  return text;
}

TEST(ComputerTicket, RoundTripAndJsonMembers) {
  Claims user = UserClaims();
  // The four session members are empty here, so they must be absent from the output.
  EXPECT_EQ(EncodeClaims(user),
            R"({"workspaceId":"ws","computerId":"desk","userId":"ann","generation":3,)"
            R"("kind":"operator","expires":1700000060})");
  Claims agent = user;
  agent.agent_id = "agent";
  agent.session_id = "session";
  agent.project_id = "project";
  agent.channel_id = "channel";
  EXPECT_EQ(EncodeClaims(agent),
            R"({"agentId":"agent","sessionId":"session","projectId":"project",)"
            R"("channelId":"channel","workspaceId":"ws","computerId":"desk","userId":"ann",)"
            R"("generation":3,"kind":"operator","expires":1700000060})");
  // Both claim sets go through the round trip, one without the optional members and one with all
  // four of them.
  for (const Claims& c : {user, agent}) {
    auto ticket = signTicket(kKey, c);
    ASSERT_TRUE(ticket);
    EXPECT_EQ(std::count(ticket->begin(), ticket->end(), '.'), 1);
    auto back = verifyTicket(kKey, *ticket);
    ASSERT_TRUE(back) << back.error().Message();
    EXPECT_EQ(*back, c);
  }
}

TEST(ComputerTicket, RefusedTexts) {
  auto ticket = signTicket(kKey, UserClaims());
  ASSERT_TRUE(ticket);
  const std::size_t dot = ticket->find('.');
  struct Case {
    std::string name;
    std::string text;
  };
  // "another key" signs under 32 bytes of 'x', a key of valid length. Signing therefore succeeds,
  // and only the MAC differs. "padding on the MAC" keeps a single dot, so it must fail in the text
  // comparison of the MAC.
  std::vector<Case> cases = {
      {"empty", ""},
      {"no dot", ticket->substr(0, dot)},
      {"a third part", *ticket + ".x"},
      {"a third part before the MAC",
       ticket->substr(0, dot) + ".x" + ticket->substr(dot)},
      {"an empty MAC", ticket->substr(0, dot + 1)},
      {"padding on the MAC", *ticket + "="},
      {"a MAC cut short", ticket->substr(0, ticket->size() - 1)},
      {"another key", *signTicket(std::string(32, 'x'), UserClaims())},
  };
  // One changed character anywhere, in either part, the MAC's last (partly unused) one
  // included.
  for (std::size_t i = 0; i < ticket->size(); ++i) {
    // The dot is skipped so that each case keeps one dot. Each case then reaches the MAC
    // comparison instead of failing the form check.
    if (i == dot) continue;
    cases.push_back({"character " + std::to_string(i), Altered(*ticket, i)});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto claims = verifyTicket(kKey, c.text);
    ASSERT_FALSE(claims);
    EXPECT_TRUE(claims.error().Is(domain::ErrUnauthenticated));
  }
}

TEST(ComputerTicket, LengthLimit) {
  // Grow a member until validly signed tickets of 4096 and of 4098 characters come out (a
  // payload part is never 1 more than a multiple of 4 characters, so 4097 cannot occur).
  Claims c = UserClaims();
  bool at_limit = false, over_limit = false;
  // Each step adds one byte to the JSON payload, which adds one or two base64url characters.
  // Across this range the ticket length therefore passes through 4096 and 4098.
  for (std::size_t n = 2900; n < 3100; ++n) {
    c.channel_id = std::string(n, 'c');
    auto t = signTicket(kKey, c);
    ASSERT_TRUE(t);
    if (t->size() == kMaxTicketChars) {
      at_limit = true;
      EXPECT_TRUE(verifyTicket(kKey, *t));
    } else if (t->size() == kMaxTicketChars + 2) {
      over_limit = true;
      auto refused = verifyTicket(kKey, *t);
      ASSERT_FALSE(refused);
      EXPECT_TRUE(refused.error().Is(domain::ErrUnauthenticated));
    }
  }
  EXPECT_TRUE(at_limit);
  EXPECT_TRUE(over_limit);
}

TEST(ComputerTicket, ShortKey) {
  const std::string short_key(31, 'k');
  auto minted = signTicket(short_key, UserClaims());
  ASSERT_FALSE(minted);
  EXPECT_TRUE(minted.error().Is(domain::ErrForbidden));
  // A ticket made under the full key is refused by the same bytes cut short, and any ticket
  // is refused under a short key, whatever it carries.
  auto ticket = signTicket(kKey, UserClaims());
  ASSERT_TRUE(ticket);
  auto inspected = verifyTicket(short_key, *ticket);
  ASSERT_FALSE(inspected);
  EXPECT_TRUE(inspected.error().Is(domain::ErrUnauthenticated));
}

TEST(ComputerTicket, HostTokensAndTicketsAreKeptApart) {
  // The clock starts at 1,700,000,000 seconds. The ticket claims built below expire 60 seconds
  // later.
  qor::FakeClock clock(qor::Time{} + std::chrono::seconds(1'700'000'000));
  auto issuer = clientcapabilities::NewTokenIssuer(kKey, 30s, &clock);
  ASSERT_TRUE(issuer);
  clientcapabilities::Binding b;
  b.id = "capb_1";
  b.workspace_id = "ws";
  b.owner_user_id = "ann";
  b.agent_id = "agent";
  b.session_id = "session";
  b.device_id = "device";
  b.host_generation = 1;
  b.binding_generation = 1;
  b.access_generation = "1";
  // The host token is signed under the same kKey as the tickets, so only the label keeps the two
  // kinds apart.
  auto host_token = (*issuer)->Issue(b);
  ASSERT_TRUE(host_token) << host_token.error().Message();
  ASSERT_TRUE((*issuer)->Inspect(host_token->first));
  auto as_ticket = verifyTicket(kKey, host_token->first);
  ASSERT_FALSE(as_ticket);
  EXPECT_TRUE(as_ticket.error().Is(domain::ErrUnauthenticated));

  Claims c = UserClaims();
  c.expires = 1'700'000'060;
  auto ticket = signTicket(kKey, c);
  ASSERT_TRUE(ticket);
  auto as_host_token = (*issuer)->Inspect(*ticket);
  ASSERT_FALSE(as_host_token);
  // The issuer reports its own error kind, ErrInvalidToken, not the ErrUnauthenticated that
  // verifyTicket returns.
  EXPECT_TRUE(as_host_token.error().Is(domain::ErrInvalidToken));
}

}  // namespace
}  // namespace keelhouse::computers
