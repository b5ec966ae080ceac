/*
 * Unit tests for the domain rules: role validity and assignability, the connector-installation
 * permission, the sentinel errors through wrapping, the exact JSON text of each record, the
 * connector records' round trip and the credential-provider tables. Each table-driven test loops
 * over its cases under SCOPED_TRACE, so a failure names the case that broke. The tests share only
 * the At helper and keep no state between them.
 */
#include <gtest/gtest.h>

#include <string>

#include "libs/base/result.hpp"
#include "libs/json/decode.hpp"
#include "services/keelhouse/internal/domain/connector_records.hpp"
#include "services/keelhouse/internal/domain/errors.hpp"
#include "services/keelhouse/internal/domain/records.hpp"
#include "services/keelhouse/internal/domain/role.hpp"

namespace keelhouse::domain {
namespace {

// Builds an instant from Unix seconds plus nanoseconds; At(1700000000, 500000000) is the instant
// that encodes below as "2023-11-14T22:13:20.5Z".
qor::Time At(std::int64_t unix_seconds, std::int64_t nanos = 0) {
  return qor::Time(std::chrono::seconds(unix_seconds) + qor::Nanos(nanos));
}

// Operator and viewer are valid but not assignable; comparison neither folds case nor trims, so
// "Owner" and " owner" fail both checks.
TEST(Role, ValidAndAssignable) {
  struct Case {
    const char* name;
    const char* role;
    bool valid;
    bool assignable;
  };
  const Case kCases[] = {
      {"owner", "owner", true, true},        {"admin", "admin", true, true},
      {"operator", "operator", true, false}, {"member", "member", true, true},
      {"viewer", "viewer", true, false},     {"guest", "guest", true, true},
      {"capital", "Owner", false, false},    {"leading blank", " owner", false, false},
      {"empty", "", false, false},           {"unknown", "superuser", false, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Role(c.role).Valid(), c.valid);
    EXPECT_EQ(Role(c.role).Assignable(), c.assignable);
  }
}

// A member passes only as "manager" with a project id that is not blank after trimming (" \t"
// fails); operator and guest fail even as manager, and "Owner" fails because the comparison is
// case-sensitive.
TEST(CanManageConnectorInstallation, Cases) {
  struct Case {
    const char* name;
    const char* workspace_role;
    const char* project_role;
    const char* project_id;
    bool want;
  };
  const Case kCases[] = {
      {"owner", "owner", "", "", true},
      {"admin", "admin", "viewer", "", true},
      {"member manager", "member", "manager", "prj_1", true},
      {"member manager blank project", "member", "manager", " \t", false},
      {"member contributor", "member", "contributor", "prj_1", false},
      {"operator manager", "operator", "manager", "prj_1", false},
      {"guest manager", "guest", "manager", "prj_1", false},
      {"capital owner", "Owner", "", "", false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(CanManageConnectorInstallation(c.workspace_role, c.project_role, c.project_id),
              c.want);
  }
}

// Each sentinel is wrapped twice, and each context is prefixed outermost first, giving "handler:
// get workspace: not found"; Is still matches the sentinel, and the inner loop checks that no
// other sentinel matches, so the identities stay distinct through wrapping.
TEST(Errors, MessagesAndIdentityThroughWrapping) {
  struct Case {
    const qor::Sentinel* err;
    const char* message;
  };
  const Case kCases[] = {
      {&ErrAgentNotReady, "agent is not ready"},
      {&ErrNotFound, "not found"},
      {&ErrConflict, "conflict"},
      {&ErrForbidden, "forbidden"},
      {&ErrUnauthenticated, "unauthenticated"},
      {&ErrQuotaExceeded, "quota exceeded"},
      {&ErrLastOwner, "the last workspace owner cannot be removed or demoted"},
      {&ErrExpired, "expired"},
      {&ErrInvalidToken, "invalid token"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.message);
    qor::Error e = qor::Wrap(qor::Wrap(qor::Error(*c.err), "get workspace"), "handler");
    EXPECT_EQ(e.Message(), std::string("handler: get workspace: ") + c.message);
    EXPECT_TRUE(e.Is(*c.err));
    for (const Case& other : kCases) {
      if (other.err != c.err) {
        EXPECT_FALSE(e.Is(*other.err)) << other.message;
      }
    }
  }
}

TEST(RecordsJson, Forms) {
  struct Case {
    const char* name;
    std::string got;
    const char* want;
  };
  Workspace bare_ws;
  bare_ws.id = "w1";
  bare_ws.name = "Acme";
  bare_ws.slug = "acme";
  bare_ws.runtime_status = "ready";
  bare_ws.created_at = At(1700000000);
  // Half a second encodes as ".5" with the trailing zeros of the fraction dropped, while 123456789
  // nanoseconds below keeps all nine digits.
  bare_ws.updated_at = At(1700000000, 500000000);
  bare_ws.member_count = 3;
  Workspace full_ws = bare_ws;
  full_ws.logo_file_id = "f1";
  full_ws.deleted_at = At(1700000001, 123456789);
  full_ws.role = Role("admin");

  Membership membership;
  membership.profile_version = 1;
  membership.workspace_id = "w1";
  membership.user_id = "u1";
  membership.email = "a@b.c";
  membership.role = Role("member");
  membership.created_at = At(0);

  Principal principal;
  principal.user_id = "u1";
  principal.identity_id = "i1";
  principal.email = "a@b.c";
  principal.auth_method = "kratos";
  principal.authenticated_at = At(1700000000);
  Principal named = principal;
  named.name = "Ann";
  named.session_id = "s1";

  DeviceSession session;
  session.id = "d1";
  session.user_id = "u1";
  session.device_name = "Laptop <1>";
  // The hashes are non-zero, yet the expected text has no hash key, which shows that token hashes
  // are never written.
  session.access_token_hash.fill(0xAB);
  session.refresh_token_hash.fill(0xCD);
  session.access_expires_at = At(10);
  session.refresh_expires_at = At(20);
  session.last_seen_at = At(5);
  session.created_at = At(1);
  DeviceSession revoked = session;
  revoked.revoked_at = At(30);

  Invitation inv;
  inv.id = "n1";
  inv.workspace_id = "w1";
  inv.email = "x@y.z";
  inv.role = Role("guest");
  inv.invited_by = "u1";
  inv.expires_at = At(100);
  inv.created_at = At(50);
  Invitation accepted = inv;
  accepted.accepted_at = At(60);
  accepted.revoked_at = At(70);

  User user;
  user.id = "u1";
  user.identity_id = "i1";
  user.email = "a@b.c";
  user.created_at = At(0);
  user.updated_at = At(1);

  // logoFileId comes first and is written as null when absent, while an absent deletedAt and an
  // empty role drop their keys entirely.
  const Case kCases[] = {
      {"workspace without logo or deletion", ToJson(bare_ws),
       R"({"logoFileId":null,"id":"w1","name":"Acme","slug":"acme","runtimeStatus":"ready",)"
       R"("createdAt":"2023-11-14T22:13:20Z","updatedAt":"2023-11-14T22:13:20.5Z",)"
       R"("memberCount":3})"},
      {"workspace with logo, deletion and role", ToJson(full_ws),
       R"({"logoFileId":"f1","id":"w1","name":"Acme","slug":"acme","runtimeStatus":"ready",)"
       R"("createdAt":"2023-11-14T22:13:20Z","updatedAt":"2023-11-14T22:13:20.5Z",)"
       R"("deletedAt":"2023-11-14T22:13:21.123456789Z","role":"admin","memberCount":3})"},
      {"membership with empty name", ToJson(membership),
       R"({"title":"","avatarVersion":"","profileVersion":1,"workspaceId":"w1","userId":"u1",)"
       R"("email":"a@b.c","role":"member","createdAt":"1970-01-01T00:00:00Z"})"},
      {"principal hides its authentication time", ToJson(principal),
       R"({"userId":"u1","identityId":"i1","email":"a@b.c","authMethod":"kratos"})"},
      {"principal with name and session", ToJson(named),
       R"({"userId":"u1","identityId":"i1","email":"a@b.c","name":"Ann","sessionId":"s1",)"
       R"("authMethod":"kratos"})"},
      {"device session hides token hashes", ToJson(session),
       R"({"id":"d1","userId":"u1","deviceName":"Laptop \u003c1\u003e",)"
       R"("accessExpiresAt":"1970-01-01T00:00:10Z","refreshExpiresAt":"1970-01-01T00:00:20Z",)"
       R"("lastSeenAt":"1970-01-01T00:00:05Z","createdAt":"1970-01-01T00:00:01Z"})"},
      {"revoked device session", ToJson(revoked),
       R"({"id":"d1","userId":"u1","deviceName":"Laptop \u003c1\u003e",)"
       R"("accessExpiresAt":"1970-01-01T00:00:10Z","refreshExpiresAt":"1970-01-01T00:00:20Z",)"
       R"("lastSeenAt":"1970-01-01T00:00:05Z","createdAt":"1970-01-01T00:00:01Z",)"
       R"("revokedAt":"1970-01-01T00:00:30Z"})"},
      {"pending invitation", ToJson(inv),
       R"({"id":"n1","workspaceId":"w1","email":"x@y.z","role":"guest","invitedBy":"u1",)"
       R"("expiresAt":"1970-01-01T00:01:40Z","createdAt":"1970-01-01T00:00:50Z"})"},
      {"accepted and revoked invitation", ToJson(accepted),
       R"({"id":"n1","workspaceId":"w1","email":"x@y.z","role":"guest","invitedBy":"u1",)"
       R"("expiresAt":"1970-01-01T00:01:40Z","acceptedAt":"1970-01-01T00:01:00Z",)"
       R"("revokedAt":"1970-01-01T00:01:10Z","createdAt":"1970-01-01T00:00:50Z"})"},
      {"user without name", ToJson(user),
       R"({"id":"u1","identityId":"i1","email":"a@b.c","createdAt":"1970-01-01T00:00:00Z",)"
       R"("updatedAt":"1970-01-01T00:00:01Z"})"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.got, c.want);
  }
}

// Decoding and then re-encoding must give byte-identical text, so metadata is kept as raw text in
// its own member order ("b" before "a"), and the empty approval_id and execution_nonce stay
// omitted.
TEST(ConnectorRecordsJson, AuditEventAndOutcomeRoundTrip) {
  const std::string posted =
      R"({"event_id":"e1","invocation_id":"i1","idempotency_key":"k1",)"
      R"("actor":{"type":"user","id":"u1"},"capability":"files","provider":"clickup",)"
      R"("operation":"files.clickup.tasks.get","risk":"read","phase":"provider_started",)"
      R"("payload_hash":"ab","occurred_at":"2024-05-01T10:00:00.5Z",)"
      R"("metadata":{"b":1,"a":[2]},"provider_retry_safe":false})";
  InternalAuditEvent e;
  ASSERT_TRUE(qor::json::Decode(posted, e));
  EXPECT_EQ(e.actor.id, "u1");
  EXPECT_EQ(e.metadata.text, R"({"b":1,"a":[2]})");
  std::string encoded;
  qor::json::Writer w(encoded);
  WriteJson(w, e);
  EXPECT_EQ(encoded, posted);
  InternalAuditEvent strict;
  // Decoding refuses a key the record does not define, such as "extra".
  EXPECT_FALSE(qor::json::Decode(R"({"event_id":"e1","extra":1})", strict));

  const std::string outcome =
      R"({"outcome_id":"o1","invocation_id":"i1","idempotency_key":"k1",)"
      R"("operation":"files.clickup.tasks.get","outcome":"succeeded","provider_status":200,)"
      R"("provider_request_id":"","attempt_count":1,"started_at":"2024-05-01T10:00:00Z",)"
      R"("finished_at":"2024-05-01T10:00:01Z","request_bytes":10,"response_bytes":20})";
  UsageOutcome u;
  ASSERT_TRUE(qor::json::Decode(outcome, u));
  std::string round;
  qor::json::Writer w2(round);
  WriteJson(w2, u);
  EXPECT_EQ(round, outcome);
}

// A provider outside the table maps to an empty kind; a binding fails on a wrong capability, and
// also when the catalog id ("imap") is not equal to the provider ("imap_smtp").
TEST(ConnectorRecords, CredentialProviders) {
  EXPECT_EQ(CredentialConnectorProvider("vantro"), "token");
  EXPECT_EQ(CredentialConnectorProvider("imap_smtp"), "credentials");
  EXPECT_EQ(CredentialConnectorProvider("gmail"), "");
  EXPECT_TRUE(CredentialConnectorBindingValid("ledgerwhale", "ledgerwhale", "commerce"));
  EXPECT_FALSE(CredentialConnectorBindingValid("ledgerwhale", "ledgerwhale", "ads"));
  EXPECT_FALSE(CredentialConnectorBindingValid("imap", "imap_smtp", "outreach"));
}

}  // namespace
}  // namespace keelhouse::domain
