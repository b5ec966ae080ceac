/*
 * Tests the revocation registry and Revocation's validation and JSON form. Grant and Revoke build
 * fixtures at fixed times, every revocation at kRevokedAt; the fixture's fake clock starts one
 * second later, and tests move it with Set to cross the 24-hour boundaries. Table-driven cases use
 * SCOPED_TRACE so a failure names its case.
 */
#include "services/tidewire/revocations.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "libs/json/writer.hpp"
#include "services/tidewire/errors.hpp"

namespace tidewire {
namespace {

using std::chrono::hours;
using std::chrono::nanoseconds;
using std::chrono::seconds;

// Grants default to being issued here, 100 seconds before every revocation Revoke builds.
const qor::Time kT0{seconds(1700000000)};
const qor::Time kRevokedAt = kT0 + seconds(100);
const Scope kWorkspace{.workspace_id = "ws1"};
const Scope kProject{.workspace_id = "ws1", .project_id = "p1"};

activeGrant Grant(std::string id, std::string user, Scope scope, std::string generation,
                  qor::Time issued_at = kT0, std::string kind = std::string(kRealtimeGrant)) {
  activeGrant g;
  g.id = std::move(id);
  g.kind = std::move(kind);
  // Identity id left empty; one case sets it to show it plays no part in matching.
  g.principal = {std::move(user), ""};
  g.scope = std::move(scope);
  g.generation = std::move(generation);
  g.issued_at = issued_at;
  return g;
}

Revocation Revoke(std::string id, std::string target, Scope scope, std::string generation) {
  return Revocation{std::move(id), {"admin1", "idn1"}, std::move(target), std::move(scope),
                    std::move(generation), kRevokedAt};
}

// ActiveGrantIDs has no fixed order, so lists are sorted before comparing.
std::vector<std::string> Sorted(std::vector<std::string> ids) {
  std::sort(ids.begin(), ids.end());
  return ids;
}

class RegistryTest : public ::testing::Test {
 protected:
  // clock_ is declared before registry_, so it is built first and the registry's reference points
  // at a constructed clock.
  RegistryTest() : clock_(kRevokedAt + seconds(1)), registry_(clock_) {}
  void MustRegister(activeGrant g) {
    qor::Status s = registry_.Register(std::move(g));
    ASSERT_TRUE(s) << s.error().Message();
  }

  qor::FakeClock clock_;
  RevocationRegistry registry_;
  qor::Ctx ctx_ = qor::Ctx::Background();
};

TEST_F(RegistryTest, ApplyCoversGrants) {
  struct Case {
    const char* name;
    Revocation revocation;
    std::vector<activeGrant> grants;
    std::vector<std::string> survivors;
  };
  // In the first case the workspace-only scope ignores generation, so u1's a, b and c go while
  // u2's d and ws2's e stay; in the second, p1 at g1 ends a and the channel grant b but not c
  // (g2), d (p2) or e (no project); in the third, grants issued at or before kRevokedAt end and
  // only "after" survives.
  const Case cases[] = {
      {"workspace-only with a target user: that user's grants of every generation",
       Revoke("rev1", "u1", kWorkspace, "g1"),
       {Grant("a", "u1", kWorkspace, "g1"), Grant("b", "u1", kProject, "g2"),
        Grant("c", "u1", {.workspace_id = "ws1", .document_id = "d1"}, "g9"),
        Grant("d", "u2", kWorkspace, "g1"), Grant("e", "u1", {.workspace_id = "ws2"}, "g1")},
       {"d", "e"}},
      {"project: only that project's grants at its generation",
       Revoke("rev1", "", kProject, "g1"),
       {Grant("a", "u1", kProject, "g1"),
        Grant("b", "u2", {.workspace_id = "ws1", .project_id = "p1", .channel_id = "ch1"},
              "g1"),
        Grant("c", "u1", kProject, "g2"),
        Grant("d", "u1", {.workspace_id = "ws1", .project_id = "p2"}, "g1"),
        Grant("e", "u1", kWorkspace, "g1")},
       {"c", "d", "e"}},
      {"authorization time against revokedAt", Revoke("rev1", "", kWorkspace, "g1"),
       {Grant("at", "u1", kWorkspace, "g1", kRevokedAt),
        Grant("after", "u1", kWorkspace, "g1", kRevokedAt + nanoseconds(1)),
        Grant("before", "u1", kWorkspace, "g1", kRevokedAt - nanoseconds(1))},
       {"after"}},
      {"identity id plays no part",
       Revoke("rev1", "u1", {.workspace_id = "ws1", .agent_id = "a1"}, "g1"),
       {[] {
          activeGrant g = Grant("a", "u1", {.workspace_id = "ws1", .agent_id = "a1"}, "g1");
          g.principal.identity_id = "other";
          return g;
        }(),
        Grant("b", "u1", {.workspace_id = "ws1", .agent_id = "a2"}, "g1")},
       {"b"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh registry per case keeps one case's revocation from covering another's grants.
    RevocationRegistry registry(clock_);
    for (const activeGrant& g : c.grants) ASSERT_TRUE(registry.Register(g));
    qor::Status s = registry.Apply(ctx_, c.revocation);
    ASSERT_TRUE(s) << s.error().Message();
    EXPECT_EQ(Sorted(registry.ActiveGrantIDs()), c.survivors);
    // A covered grant that registers later is refused; the survivors' shapes still pass.
    for (const activeGrant& g : c.grants) {
      activeGrant again = g;
      // The "late_" prefix keeps the copy a new, valid identifier, so Register judges only
      // coverage.
      again.id = "late_" + g.id;
      bool survived = std::count(c.survivors.begin(), c.survivors.end(), g.id) > 0;
      qor::Status late = registry.Register(again);
      EXPECT_EQ(static_cast<bool>(late), survived) << g.id;
      if (!late) {
        EXPECT_TRUE(late.error().Is(ErrDenied));
      }
    }
  }
}

TEST_F(RegistryTest, CallbacksRunOnceOutsideTheLock) {
  int calls = 0;
  activeGrant g = Grant("a", "u1", kWorkspace, "g1");
  // A socket's close path: it unregisters itself and another grant registers meanwhile.
  g.revoke = [&](const qor::Ctx&) {
    ++calls;
    // These calls take the registry's mutex, so the test would deadlock if Apply ran the callback
    // while holding it.
    registry_.Unregister("a");
    EXPECT_TRUE(registry_.Register(Grant("fresh", "u2", kWorkspace, "g1")));
    return qor::Ok();
  };
  MustRegister(g);
  ASSERT_TRUE(registry_.Apply(ctx_, Revoke("rev1", "u1", kWorkspace, "g1")));
  EXPECT_EQ(calls, 1);
  // "fresh" belongs to u2, so the u1 revocation does not cover it; "a" is already gone when its
  // callback succeeds, so RunCallbacks finds nothing of that id to erase.
  EXPECT_EQ(registry_.ActiveGrantIDs(), std::vector<std::string>{"fresh"});
}

TEST_F(RegistryTest, FailedCallbackKeepsItsGrantAndTheRevocation) {
  activeGrant g = Grant("a", "u1", kWorkspace, "g1");
  g.revoke = [](const qor::Ctx&) -> qor::Status {
    return qor::Fail(qor::ErrorKind::kUnavailable, "close socket: broken pipe");
  };
  activeGrant h = Grant("b", "u1", kProject, "g1");
  h.revoke = [](const qor::Ctx&) -> qor::Status {
    return qor::Fail(qor::ErrorKind::kUnavailable, "remove participant: 500");
  };
  MustRegister(g);
  MustRegister(h);
  // Both grants are covered, the project one because a workspace-only revocation covers narrower
  // scopes; both callbacks fail.
  qor::Status s = registry_.Apply(ctx_, Revoke("rev1", "u1", kWorkspace, "g1"));
  ASSERT_FALSE(s);
  std::string text = s.error().Message();
  EXPECT_TRUE(text.starts_with("revocation controls failed: ")) << text;
  EXPECT_NE(text.find("close socket: broken pipe"), std::string::npos);
  // The two errors are joined with a line break between them.
  EXPECT_NE(text.find("\n"), std::string::npos);
  EXPECT_NE(text.find("remove participant: 500"), std::string::npos);
  EXPECT_EQ(Sorted(registry_.ActiveGrantIDs()), (std::vector<std::string>{"a", "b"}));

  // Generation g7 differs, yet the grant is refused: the revocation names only a workspace, so
  // generations are not compared.
  qor::Status late = registry_.Register(Grant("c", "u1", kWorkspace, "g7"));
  ASSERT_FALSE(late);
  EXPECT_TRUE(late.error().Is(ErrDenied));
  EXPECT_EQ(late.error().Message(), "access denied");
}

TEST_F(RegistryTest, ApplyingTwiceKeepsTheFirst) {
  ASSERT_TRUE(registry_.Apply(ctx_, Revoke("rev1", "u1", kProject, "g1")));
  Revocation later = Revoke("rev1", "u1", kProject, "g1");
  later.actor = {"admin2", ""};
  later.revoked_at = kRevokedAt + seconds(50);
  // Same id, target, generation and scope, so the second Apply succeeds although actor and time
  // differ.
  ASSERT_TRUE(registry_.Apply(ctx_, later));
  // Had the second revokedAt replaced the first, this grant would be covered.
  const qor::Time between = kRevokedAt + seconds(10);
  EXPECT_FALSE(registry_.IsRevoked({"u1", ""}, between, kProject, "g1"));
  EXPECT_TRUE(registry_.IsRevoked({"u1", ""}, kRevokedAt, kProject, "g1"));
}

TEST_F(RegistryTest, IdCollisionLeavesTheFirstInForce) {
  ASSERT_TRUE(registry_.Apply(ctx_, Revoke("rev1", "", kProject, "g1")));
  struct Case {
    const char* name;
    Revocation revocation;
  };
  const Case cases[] = {
      {"other generation", Revoke("rev1", "", kProject, "g2")},
      {"other target user", Revoke("rev1", "u1", kProject, "g1")},
      {"other scope", Revoke("rev1", "", kWorkspace, "g1")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    qor::Status s = registry_.Apply(ctx_, c.revocation);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().Message(), "revocation id collision");
  }
  // Only the first revocation matches: p1 at g1 is covered, g2 is not, and a workspace-only grant
  // is not covered by a project revocation.
  EXPECT_TRUE(registry_.IsRevoked({"u1", ""}, kT0, kProject, "g1"));
  EXPECT_FALSE(registry_.IsRevoked({"u1", ""}, kT0, kProject, "g2"));
  EXPECT_FALSE(registry_.IsRevoked({"u1", ""}, kT0, kWorkspace, "g1"));
}

TEST_F(RegistryTest, Disconnect) {
  int calls = 0;
  activeGrant ok = Grant("ok", "u1", kWorkspace, "g1", kT0, std::string(kVoiceGrant));
  ok.revoke = [&](const qor::Ctx&) {
    ++calls;
    return qor::Ok();
  };
  activeGrant bad = Grant("bad", "u1", kWorkspace, "g1", kT0, std::string(kDocumentGrant));
  bad.revoke = [](const qor::Ctx&) -> qor::Status {
    return qor::Fail(qor::ErrorKind::kUnavailable, "disconnect: 502");
  };
  MustRegister(ok);
  MustRegister(bad);
  MustRegister(Grant("plain", "u1", kWorkspace, "g1"));
  // Unknown ids are ignored, not reported.
  EXPECT_TRUE(registry_.Disconnect(ctx_, {"unknown"}).empty());
  // "ok" is listed twice but its callback runs once; "bad" fails and stays; "plain" has no
  // callback and is removed at once; "unknown" is skipped.
  EXPECT_EQ(registry_.Disconnect(ctx_, {"ok", "bad", "plain", "unknown", "ok"}),
            std::vector<std::string>{"bad"});
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(registry_.ActiveGrantIDs(), std::vector<std::string>{"bad"});
}

TEST_F(RegistryTest, RevocationsExpireAfter24Hours) {
  ASSERT_TRUE(registry_.Apply(ctx_, Revoke("rev1", "u1", kWorkspace, "g1")));
  // At exactly 24 hours past revokedAt the revocation is kept; a nanosecond later it is gone.
  clock_.Set(kRevokedAt + hours(24));
  EXPECT_TRUE(registry_.IsRevoked({"u1", ""}, kT0, kWorkspace, "g1"));
  clock_.Set(kRevokedAt + hours(24) + nanoseconds(1));
  EXPECT_FALSE(registry_.IsRevoked({"u1", ""}, kT0, kWorkspace, "g1"));
  // With the revocation pruned, a grant it once covered registers.
  EXPECT_TRUE(registry_.Register(Grant("a", "u1", kWorkspace, "g1")));
}

TEST_F(RegistryTest, VoiceAndDocumentEntriesArePrunedAfter24Hours) {
  // Entry age counts from registration on the fake clock, not from the kT0 issue time.
  const qor::Time registered = clock_.Now();
  MustRegister(Grant("rt", "u1", kWorkspace, "g1"));
  MustRegister(Grant("vgr", "u1", kWorkspace, "g1", kT0, std::string(kVoiceGrant)));
  MustRegister(Grant("dgr", "u1", kWorkspace, "g1", kT0, std::string(kDocumentGrant)));
  clock_.Set(registered + hours(24));
  // u9 matches nothing; the call is here for the pruning IsRevoked runs first.
  EXPECT_FALSE(registry_.IsRevoked({"u9", ""}, kT0, kWorkspace, "g1"));
  EXPECT_EQ(registry_.ActiveGrantIDs().size(), 3u);
  clock_.Set(registered + hours(24) + nanoseconds(1));
  EXPECT_FALSE(registry_.IsRevoked({"u9", ""}, kT0, kWorkspace, "g1"));
  // Realtime entries are never pruned by age, so only "rt" remains.
  EXPECT_EQ(registry_.ActiveGrantIDs(), std::vector<std::string>{"rt"});
}

TEST_F(RegistryTest, RegisterRefusesInvalidGrants) {
  struct Case {
    const char* name;
    void (*change)(activeGrant&);
  };
  // Each case breaks one condition ValidGrant checks; "wsc.1" fails because identifiers allow no
  // dot, and an expiry equal to issued_at fails the strictly-later rule.
  const Case cases[] = {
      {"invalid id", [](activeGrant& g) { g.id = "wsc.1"; }},
      {"invalid principal", [](activeGrant& g) { g.principal.user_id = ""; }},
      {"invalid scope", [](activeGrant& g) { g.scope.channel_id = "c/1"; }},
      {"invalid generation", [](activeGrant& g) { g.generation = ""; }},
      {"no authorization time", [](activeGrant& g) { g.issued_at = qor::Time{}; }},
      {"expiry not after authorization", [](activeGrant& g) { g.expires_at = g.issued_at; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    activeGrant g = Grant("a", "u1", kWorkspace, "g1");
    c.change(g);
    qor::Status s = registry_.Register(g);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().Message(), "active grant is invalid");
  }
  EXPECT_TRUE(registry_.ActiveGrantIDs().empty());
}

TEST(Revocation, Validate) {
  struct Case {
    const char* name;
    void (*change)(Revocation&);
    const char* error;
  };
  // "u 1" fails because identifiers allow no space, and gets its own message once the other fields
  // pass.
  const Case cases[] = {
      {"valid", [](Revocation&) {}, ""},
      {"no id", [](Revocation& r) { r.id.clear(); }, "revocation is invalid"},
      {"invalid actor", [](Revocation& r) { r.actor.user_id = "-a"; }, "revocation is invalid"},
      {"invalid scope", [](Revocation& r) { r.scope.workspace_id.clear(); },
       "revocation is invalid"},
      {"no generation", [](Revocation& r) { r.generation.clear(); }, "revocation is invalid"},
      {"zero time", [](Revocation& r) { r.revoked_at = qor::Time{}; }, "revocation is invalid"},
      {"invalid target", [](Revocation& r) { r.target_user_id = "u 1"; },
       "revocation targetUserId is invalid"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Revocation r = Revoke("rev1", "u1", kProject, "g1");
    c.change(r);
    qor::Status s = r.Validate();
    EXPECT_EQ(s ? "" : s.error().Message(), c.error);
  }
}

TEST(Revocation, Json) {
  Revocation r = Revoke("rev1", "", kProject, "g1");
  std::string out;
  qor::json::Writer w(out);
  WriteJson(w, r);
  // targetUserId is absent because the target is empty.
  EXPECT_EQ(out,
            R"({"id":"rev1","actor":{"userId":"admin1","identityId":"idn1"},)"
            R"("scope":{"workspaceId":"ws1","projectId":"p1"},"generation":"g1",)"
            R"("revokedAt":"2023-11-14T22:15:00Z"})");
  // The extra "email" and "v" members are ignored by lenient decoding, and the result equals the
  // original, empty target included.
  auto back = DecodeRevocation(R"({"id":"rev1","actor":{"userId":"admin1","identityId":"idn1",)"
                               R"("email":"a@x"},"scope":{"workspaceId":"ws1","projectId":"p1"},)"
                               R"("generation":"g1","revokedAt":"2023-11-14T22:15:00Z","v":2})");
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_EQ(*back, r);
}

}  // namespace
}  // namespace tidewire
