/*
 * Tests the ticket issuer against an in-memory replay store and a fake clock that starts at kT.
 * The fixture builds issuers with a 30 s TTL over its own store and clock. Tests issue through
 * IssueDefault, then move the clock or sign claims of their choosing under the same key, and so
 * drive Consume down each success and error path. Other tests cover the arguments and order of
 * NewTicketIssuer's checks, the copying of the key, and how ticketFromSubprotocol picks its entry.
 */
#include "services/tidewire/tickets.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <mutex>
#include <string>

#include "libs/crypto/base64.hpp"
#include "libs/crypto/crypto.hpp"
#include "services/tidewire/errors.hpp"

namespace tidewire {
namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using std::chrono::seconds;

// 32 bytes, the smallest key NewTicketIssuer accepts, as the "31-byte key" case shows.
const std::string kTicketsKey(32, 'k');
// 1700000000.123456789 s after the epoch.
const qor::Time kT{seconds(1700000000) + nanoseconds(123456789)};
// Differs from kT, so a claim filled from the wrong time would show. It encodes as
// 1699999999000000042 ns.
const qor::Time kAuthorized{seconds(1699999999) + nanoseconds(42)};

// The replay contract in memory: records keyed by the ticket id's digest.
class MemoryReplayStore final : public ReplayStore {
 public:
  // A record is never removed, so a used or expired id keeps failing.
  struct Stored {
    TicketRecord record;
    bool used = false;
  };

  // Unknown, used and expired ids all give the same ErrAlreadyUsed, as the ReplayStore contract
  // states.
  qor::Status Consume(const qor::Ctx&, std::string_view jti, qor::Time now) override {
    // Locked, so two concurrent calls cannot both see the record unused.
    std::lock_guard lock(mu_);
    auto it = records_.find(ticketDigest(jti));
    // Expiry must be strictly after now: a record that expires exactly at now is refused.
    if (it == records_.end() || it->second.used || !(it->second.record.expires_at > now)) {
      return qor::Fail(ErrAlreadyUsed);
    }
    it->second.used = true;
    return qor::Ok();
  }
  qor::Status Register(const qor::Ctx&, const TicketRecord& record) override {
    std::lock_guard lock(mu_);
    // Counted before the failure switch, so a failed registration still counts. Tests compare
    // counts before and after a call to see whether Issue reached the store.
    ++registers_;
    if (fail_register_) return qor::Fail(qor::ErrorKind::kUnavailable, "database is down");
    // Keyed by the digest, as ticketDigest's contract requires. A repeated id overwrites the
    // record and clears used.
    records_[ticketDigest(record.jti)] = Stored{record};
    return qor::Ok();
  }

  std::mutex mu_;
  std::map<std::string, Stored> records_;
  int registers_ = 0;
  // When set, every Register fails with kUnavailable and stores nothing.
  bool fail_register_ = false;
};

class TicketsTest : public ::testing::Test {
 protected:
  TicketsTest() : clock_(kT) {}

  // The issuer shares the fixture's store and clock, so tests inspect store_ and move clock_ after
  // issuing.
  TicketIssuer NewIssuer() {
    auto issuer = NewTicketIssuer(kTicketsKey, seconds(30), &store_, clock_);
    EXPECT_TRUE(issuer);
    return std::move(*issuer);
  }
  // Cursor "evt_5" and generation "gen_1" both pass the identifier checks.
  qor::Result<IssuedTicket> IssueDefault(const TicketIssuer& issuer) {
    return issuer.Issue(qor::Ctx::Background(), principal_, scope_, "evt_5", "gen_1",
                        kAuthorized);
  }
  // A ticket signed under the issuer's key with claims of our choosing.
  std::string SignClaims(const TicketClaims& claims) {
    // Uses the same key as the issuer, so Consume's signature check passes and only the chosen
    // claims decide the result.
    auto signer = newTokenSigner(kTicketsKey);
    EXPECT_TRUE(signer);
    return *signer->Sign(claims);
  }

  qor::FakeClock clock_;
  MemoryReplayStore store_;
  Principal principal_{"u1", ""};
  Scope scope_{.workspace_id = "ws1", .channel_id = "ch1"};
};

// Takes the middle part of the dot-separated token and decodes it as unpadded base64url, giving
// the signed claims' JSON text. The token must contain two dots.
std::string ClaimsText(const std::string& token) {
  std::size_t a = token.find('.');
  std::size_t b = token.find('.', a + 1);
  return *qor::crypto::Base64Decode(token.substr(a + 1, b - a - 1),
                                    qor::crypto::Base64Form::kRawUrl);
}

TEST_F(TicketsTest, IssueWritesClaimsAndRecord) {
  TicketIssuer issuer = NewIssuer();
  auto ticket = IssueDefault(issuer);
  ASSERT_TRUE(ticket) << ticket.error().Message();
  // The expiry keeps full precision: kT plus 30 s, fraction included.
  EXPECT_EQ(ticket->expires_at, kT + seconds(30));

  std::string claims = ClaimsText(ticket->token);
  const std::string prefix = R"({"iss":"qor-tidewire","aud":"qor-realtime","jti":")";
  ASSERT_TRUE(claims.starts_with(prefix)) << claims;
  // 28 characters: "rtt_" plus the 24 characters of the id.
  std::string jti = claims.substr(prefix.size(), 28);
  EXPECT_TRUE(jti.starts_with("rtt_"));
  // iat drops kT's fraction, nbf is iat minus 5 and exp is iat plus 30. The principal's empty
  // second member is left out of its JSON.
  EXPECT_EQ(claims,
            prefix + jti +
                R"(","principal":{"userId":"u1"},"scope":{"workspaceId":"ws1","channelId":"ch1"},)"
                R"("cursor":"evt_5","generation":"gen_1","iat":1700000000,)"
                R"("iat_ns":1700000000123456789,"authz_at_ns":1699999999000000042,)"
                R"("nbf":1699999995,"exp":1700000030})");

  ASSERT_EQ(store_.records_.size(), 1u);
  const auto& [key, stored] = *store_.records_.begin();
  // The store's key is the SHA-256 of the id, never the id itself.
  EXPECT_EQ(key, qor::crypto::Sha256(jti));
  EXPECT_EQ(stored.record.jti, jti);
  EXPECT_EQ(stored.record.workspace_id, "ws1");
  EXPECT_EQ(stored.record.user_id, "u1");
  EXPECT_EQ(stored.record.expires_at, kT + seconds(30));
}

TEST_F(TicketsTest, ConsumeByTime) {
  struct Case {
    const char* name;
    qor::Time now;
    const qor::Sentinel* error;
  };
  // exp as a time: 1700000030 s with no fraction.
  const qor::Time second_30{seconds(1700000030)};
  // These cases probe the edges of [nbf, exp) in whole seconds. One nanosecond before exp is still
  // second 1700000029 and passes. One nanosecond before nbf falls into second 1699999994 and
  // fails.
  const Case cases[] = {
      {"at issue", kT, nullptr},
      {"last instant below exp", second_30 - nanoseconds(1), nullptr},
      {"at exp", second_30, &ErrExpired},
      {"at nbf", qor::Time{seconds(1699999995)}, nullptr},
      {"before nbf", qor::Time{seconds(1699999995)} - nanoseconds(1), &ErrExpired},
  };
  TicketIssuer issuer = NewIssuer();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case issues a fresh ticket at kT, because a consumed ticket cannot be used again.
    clock_.Set(kT);
    auto ticket = IssueDefault(issuer);
    ASSERT_TRUE(ticket);
    clock_.Set(c.now);
    auto claims = issuer.Consume(qor::Ctx::Background(), ticket->token);
    if (c.error == nullptr) {
      ASSERT_TRUE(claims) << claims.error().Message();
      EXPECT_EQ(claims->principal, principal_);
      EXPECT_EQ(claims->scope, scope_);
      EXPECT_EQ(claims->cursor, "evt_5");
      EXPECT_EQ(claims->authorized_at_ns, kAuthorized.time_since_epoch().count());
    } else {
      ASSERT_FALSE(claims);
      EXPECT_TRUE(claims.error().Is(*c.error)) << claims.error().Message();
    }
  }
}

TEST_F(TicketsTest, SecondConsumeIsRefused) {
  TicketIssuer issuer = NewIssuer();
  auto ticket = IssueDefault(issuer);
  ASSERT_TRUE(ticket);
  ASSERT_TRUE(issuer.Consume(qor::Ctx::Background(), ticket->token));
  auto again = issuer.Consume(qor::Ctx::Background(), ticket->token);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Message(), "ticket already used");
}

TEST_F(TicketsTest, ConsumeRefusesForgedClaims) {
  TicketIssuer issuer = NewIssuer();
  // These claims pass every local check at kT. "rtt_x" was never registered, though, so even
  // unchanged they fail in the store.
  TicketClaims good{"qor-tidewire", "qor-realtime", "rtt_x", principal_, scope_, "",
                    "gen_1", 1700000000, 0, 1, 1699999995, 1700000030};
  struct Case {
    const char* name;
    void (*change)(TicketClaims&);
    const char* error;
  };
  // A wrong issuer, audience, id or generation reports "token expired", while a bad principal or
  // scope reports "invalid token".
  const Case cases[] = {
      {"wrong audience", [](TicketClaims& c) { c.audience = "qor-documents"; }, "token expired"},
      {"wrong issuer", [](TicketClaims& c) { c.issuer = "keelhouse"; }, "token expired"},
      {"no id", [](TicketClaims& c) { c.jti.clear(); }, "token expired"},
      {"no generation", [](TicketClaims& c) { c.generation.clear(); }, "token expired"},
      {"invalid principal", [](TicketClaims& c) { c.principal.user_id = "-u"; },
       "invalid token"},
      {"invalid scope", [](TicketClaims& c) { c.scope.workspace_id.clear(); }, "invalid token"},
      // Never registered, so the store refuses it.
      {"unknown id", [](TicketClaims&) {}, "ticket already used"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TicketClaims claims = good;
    c.change(claims);
    auto got = issuer.Consume(qor::Ctx::Background(), SignClaims(claims));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Message(), c.error);
  }
  // Signed under another key, so the signer rejects it before any claim is read.
  auto other_key = newTokenSigner(std::string(32, 'o'));
  auto forged = issuer.Consume(qor::Ctx::Background(), *other_key->Sign(good));
  ASSERT_FALSE(forged);
  EXPECT_EQ(forged.error().Message(), "invalid token");
}

TEST_F(TicketsTest, IssueRefusesInvalidInputWithoutTheStore) {
  struct Case {
    const char* name;
    Principal principal;
    Scope scope;
    std::string cursor;
    std::string generation;
    qor::Time authorized_at;
    bool ok;
  };
  const Principal p{"u1", ""};
  const Scope ws{.workspace_id = "ws1"};
  // Each failing case must return ErrInvalidToken without reaching the store. The last case shows
  // that a 36-character generation is accepted and registered.
  const Case cases[] = {
      {"session without agent", p, {.workspace_id = "ws1", .session_id = "s1"}, "", "gen_1",
       kAuthorized, false},
      {"invalid principal", {"u 1", ""}, ws, "", "gen_1", kAuthorized, false},
      {"invalid scope", p, {.workspace_id = "ws1", .project_id = "p/1"}, "", "gen_1",
       kAuthorized, false},
      {"invalid cursor", p, ws, "evt.1", "gen_1", kAuthorized, false},
      {"empty generation", p, ws, "", "", kAuthorized, false},
      {"unset authorization time", p, ws, "", "gen_1", qor::Time{}, false},
      {"generation of 32 hex digits", p, ws, "", "gen_0123456789abcdef0123456789abcdef",
       kAuthorized, true},
  };
  TicketIssuer issuer = NewIssuer();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The register count before the call, used to prove that a rejected input never reaches the
    // store.
    int before = store_.registers_;
    auto got = issuer.Issue(qor::Ctx::Background(), c.principal, c.scope, c.cursor,
                            c.generation, c.authorized_at);
    if (c.ok) {
      EXPECT_TRUE(got);
      EXPECT_EQ(store_.registers_, before + 1);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Message(), "invalid token");
      EXPECT_TRUE(got.error().Is(ErrInvalidToken));
      EXPECT_EQ(store_.registers_, before);
    }
  }
}

TEST_F(TicketsTest, FailingStoreGivesNoTicket) {
  TicketIssuer issuer = NewIssuer();
  // Every later Register fails with the "database is down" message.
  store_.fail_register_ = true;
  auto got = IssueDefault(issuer);
  ASSERT_FALSE(got);
  // The store's message gets a prefix, and its error kind is kept.
  EXPECT_EQ(got.error().Message(), "register realtime ticket: database is down");
  EXPECT_TRUE(got.error().Is(qor::ErrorKind::kUnavailable));
}

TEST(NewTicketIssuer, Checks) {
  MemoryReplayStore store;
  struct Case {
    const char* name;
    std::string key;
    qor::Nanos ttl;
    ReplayStore* store;
    const char* error;
  };
  // The "short key first" case sets all three errors at once and shows that the key error wins.
  const Case cases[] = {
      {"31-byte key", std::string(31, 'k'), seconds(30), &store,
       "realtime ticket: signing key must contain at least 32 bytes"},
      {"TTL of 61 s", kTicketsKey, seconds(61), &store,
       "realtime ticket TTL must be at most one minute"},
      {"TTL of 0", kTicketsKey, seconds(0), &store,
       "realtime ticket TTL must be at most one minute"},
      {"no store", kTicketsKey, seconds(30), nullptr, "realtime ticket replay store is required"},
      {"short key first", std::string(3, 'k'), seconds(0), nullptr,
       "realtime ticket: signing key must contain at least 32 bytes"},
      {"TTL of 60 s", kTicketsKey, seconds(60), &store, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // No clock is passed, so the default clock argument applies.
    auto got = NewTicketIssuer(c.key, c.ttl, c.store);
    EXPECT_EQ(got ? "" : got.error().Message(), c.error);
  }
}

// The caller's key string is overwritten after construction, and verification must still succeed,
// so the issuer must hold its own copy.
TEST(NewTicketIssuer, CopiesTheKey) {
  MemoryReplayStore store;
  qor::FakeClock clock(kT);
  std::string key(32, 'k');
  auto issuer = NewTicketIssuer(key, seconds(30), &store, clock);
  ASSERT_TRUE(issuer);
  auto ticket = issuer->Issue(qor::Ctx::Background(), {"u1", ""}, {.workspace_id = "w"}, "",
                              "g1", kAuthorized);
  ASSERT_TRUE(ticket);
  key.assign(32, 'x');
  EXPECT_TRUE(issuer->Consume(qor::Ctx::Background(), ticket->token));
}

TEST(TicketFromSubprotocol, Entries) {
  struct Case {
    const char* name;
    const char* header;
    const char* ticket;  // null: invalid token
    const char* entry;
  };
  // Blanks around entries are trimmed. Two ticket entries, a bare prefix, a prefix in capitals, no
  // ticket entry and an empty header all fail.
  const Case cases[] = {
      {"one entry among others with blanks", "realtime.v1 ,  qor-ticket.abc.def  , other",
       "abc.def", "qor-ticket.abc.def"},
      {"alone", "qor-ticket.t1", "t1", "qor-ticket.t1"},
      {"two ticket entries", "qor-ticket.a, qor-ticket.b", nullptr, nullptr},
      {"bare prefix", "realtime.v1, qor-ticket.", nullptr, nullptr},
      {"prefix in capitals", "QOR-TICKET.abc", nullptr, nullptr},
      {"no ticket entry", "realtime.v1", nullptr, nullptr},
      {"empty header", "", nullptr, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = ticketFromSubprotocol(c.header);
    if (c.ticket == nullptr) {
      ASSERT_FALSE(got);
      EXPECT_TRUE(got.error().Is(ErrInvalidToken));
    } else {
      ASSERT_TRUE(got);
      EXPECT_EQ(got->ticket, c.ticket);
      EXPECT_EQ(got->entry, c.entry);
    }
  }
}

}  // namespace
}  // namespace tidewire
