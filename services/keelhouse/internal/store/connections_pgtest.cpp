/*
 * Database-backed tests of the connection calls on OperationsRepository: the per-category quota,
 * including two creations racing for the last slot, credential connections bound to connector
 * installations, lookup by reference, revocation of Drive versus GitHub connections, and the
 * locked credential rewrite. Each test builds its input with the fixture helpers on the fixture's
 * workspace and owner, calls `repo_`, and checks the stored effect directly through `Sql` and
 * `Count`. The concurrency tests run two repository calls on separate threads and compare the
 * results only after both joins.
 */
#include <gtest/gtest.h>

#include <thread>

#include "libs/json/writer.hpp"
#include "libs/pg/pool.hpp"
#include "services/keelhouse/internal/database/testing.hpp"
#include "services/keelhouse/internal/domain/errors.hpp"
#include "services/keelhouse/internal/secure/secure.hpp"
#include "services/keelhouse/internal/store/connections.hpp"
#include "services/keelhouse/internal/store/testdata/operations_fixture.hpp"

namespace keelhouse::store {
namespace {

using namespace std::chrono_literals;

// Current wall-clock time as a `qor::Time`, used as the revocation time and for credential
// timestamps.
qor::Time WallNow() {
  return std::chrono::time_point_cast<qor::Nanos>(std::chrono::system_clock::now());
}

class ConnectionStoreTest : public testdata::OperationsStoreTest {
 protected:
  ConnectionStoreTest() : OperationsStoreTest(6) {}

  // Builds a sealed bearer credential for the connection `id` in the fixture workspace. Passing an
  // explicit length copies every byte of the literal into the ciphertext, zero bytes included, so
  // byte-for-byte comparisons cover the whole buffer.
  operations::StoredCredential Credential(const std::string& id, std::string provider) {
    operations::StoredCredential c;
    c.connection_id = id;
    c.workspace_id = workspace_;
    c.provider = std::move(provider);
    c.kind = "oauth2_bearer";
    c.header = "Authorization";
    c.scheme = "Bearer";
    c.ciphertext = std::string("\x01sealed\x00bytes", 13);
    c.nonce = "nonce-12byte";
    c.key_version = 1;
    // Truncated to microseconds, the precision of a Postgres timestamp, so the value read back
    // compares equal to the one written.
    c.updated_at = std::chrono::time_point_cast<std::chrono::microseconds>(WallNow());
    return c;
  }

  // A fresh creation request: a new UUID `id` and a random `conn_` handle, a quota of 25 per
  // category, and a credential only when `with_credential` is true.
  operations::CreateConnection Record(std::string provider, std::string category,
                                      bool with_credential = true) {
    operations::CreateConnection in;
    in.id = *secure::UUID();
    in.handle = *secure::RandomToken("conn_", 18);
    in.workspace_id = workspace_;
    in.category = std::move(category);
    in.provider = provider;
    in.display_name = "Connection";
    in.created_by = owner_;
    in.max_per_category = 25;
    if (with_credential) in.credential = Credential(in.id, provider);
    return in;
  }

  // Inserts an installation whose catalog_id equals its provider. An empty `project_id` is stored
  // as NULL with a 'workspace' scope; any other value gives a 'project' scope. Returns the new
  // row's id.
  std::string Installation(std::string_view provider, std::string_view capability,
                           std::string_view project_id = "") {
    return Sql(
        "INSERT INTO connector_installations (workspace_id, project_id, catalog_id, capability, "
        "provider, display_name, scope_kind) VALUES ($1::uuid, NULLIF($2, ''), $3, $4, $3, "
        "'Typed', CASE WHEN $2 = '' THEN 'workspace' ELSE 'project' END) RETURNING id",
        {workspace_, project_id, provider, capability});
  }

};

// 25 creations fill the "files" quota of 25 exactly.
TEST_F(ConnectionStoreTest, QuotaCountsDisabledAndFreesOnRevocation) {
  std::vector<std::string> ids;
  for (int i = 0; i < 25; ++i) {
    auto c = repo_->CreateConnection(Ctx(), Record("github", "files"));
    ASSERT_TRUE(c) << c.error().Message();
    ids.push_back(c->id);
  }
  // `ids` holds handles, because a Connection's `id` is its handle. Disabling two of them must not
  // free any slot.
  Sql("UPDATE connections SET enabled = false WHERE handle = ANY($1)",
      {std::vector<std::string>{ids[0], ids[1]}});
  // The 26th creation fails even though two of the 25 are disabled.
  auto over = repo_->CreateConnection(Ctx(), Record("github", "files"));
  ASSERT_FALSE(over);
  EXPECT_TRUE(over.error().Is(domain::ErrQuotaExceeded));
  // Another category has its own quota.
  EXPECT_TRUE(repo_->CreateConnection(Ctx(), Record("meta_ads", "ads")));
  // Revocation, unlike disabling, takes the connection out of the count, so the next creation
  // fits.
  ASSERT_TRUE(repo_->RevokeConnection(Ctx(), workspace_, ids[5], WallNow()));
  EXPECT_TRUE(repo_->CreateConnection(Ctx(), Record("github", "files")));
}

TEST_F(ConnectionStoreTest, TwoCreationsForTheLastSlotNeverBothSucceed) {
  // Five rounds, because a single race might not interleave the two transactions.
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    // Revokes every live connection so each round starts with an empty quota.
    Sql("UPDATE connections SET status = 'revoked', enabled = false, revoked_at = now() "
        "WHERE workspace_id = $1::uuid AND revoked_at IS NULL",
        {workspace_});
    auto a_in = Record("github", "files");
    auto b_in = Record("github", "files");
    // A quota of one means both requests compete for a single slot.
    a_in.max_per_category = b_in.max_per_category = 1;
    // Both results start as failures, so a thread that never assigns its result cannot count as a
    // success.
    qor::Result<operations::Connection> a = qor::Fail(domain::ErrNotFound);
    qor::Result<operations::Connection> b = qor::Fail(domain::ErrNotFound);
    std::thread ta([&] { a = repo_->CreateConnection(Ctx(), a_in); });
    std::thread tb([&] { b = repo_->CreateConnection(Ctx(), b_in); });
    ta.join();
    tb.join();
    // Exactly one of the two creations may succeed.
    EXPECT_NE(a.has_value(), b.has_value());
    // When `a` succeeded the loser is `b`; otherwise it is `a`. The error check below runs only
    // when the chosen loser really failed.
    const auto& loser = a ? b : a;
    if (!loser) {
      // The losing call may fail either as quota exceeded or as a conflict; both count as a
      // refusal.
      EXPECT_TRUE(loser.error().Is(domain::ErrQuotaExceeded) ||
                  loser.error().Is(domain::ErrConflict))
          << loser.error().Message();
    }
    // Whatever the interleaving, only one live row remains.
    EXPECT_EQ(Count("SELECT count(*) FROM connections WHERE workspace_id = $1::uuid "
                    "AND revoked_at IS NULL",
                    {workspace_}),
              1);
  }
}

TEST_F(ConnectionStoreTest, CredentialConnectionForAnInstallation) {
  const std::string member = Member("member");
  const std::string admin = Member("admin");
  const std::string project =
      Sql("INSERT INTO projects (workspace_id, slug, name, visibility) VALUES ($1::uuid, "
          "'p-' || encode(gen_random_bytes(4), 'hex'), 'P', 'public') RETURNING id",
          {workspace_});
  // Creates a vantro/outreach connection bound to `installation` on behalf of `user`. It sets
  // `skip_initial_sync`, which the last case of this test shows is required.
  auto bound = [&](std::string user, const std::string& installation) {
    auto in = Record("vantro", "outreach");
    in.connector_installation_id = installation;
    in.created_by = std::move(user);
    in.skip_initial_sync = true;
    return repo_->CreateConnection(Ctx(), in);
  };
  const std::string project_install = Installation("vantro", "outreach", project);
  // A plain member lacks the role needed for a project installation and is refused as forbidden.
  auto refused = bound(member, project_install);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Is(domain::ErrForbidden)) << refused.error().Message();
  auto made = bound(admin, project_install);
  ASSERT_TRUE(made) << made.error().Message();
  // Binding marks the installation "connected" and stores the new connection's database id as its
  // `legacy_connection_id`.
  EXPECT_EQ(Sql("SELECT status || ':' || legacy_connection_id::text FROM connector_installations "
                "WHERE id = $1",
                {project_install}),
            "connected:" + made->database_id);
  // Exactly one audit event is recorded against the installation, with the provider and category
  // as its metadata.
  EXPECT_EQ(Count("SELECT count(*) FROM audit_events WHERE action = "
                  "'connector.credential_connected' AND resource_id = $1 AND "
                  "metadata = '{\"provider\":\"vantro\",\"category\":\"outreach\"}'::jsonb",
                  {project_install}),
            1);
  // Bound once: the installation is no longer waiting.
  auto again = bound(admin, project_install);
  ASSERT_FALSE(again);
  // Not found rather than forbidden: the installation no longer matches the awaiting-credential
  // rule, so the locked lookup finds nothing.
  EXPECT_TRUE(again.error().Is(domain::ErrNotFound));

  // A project manager may; a manager of nothing may not connect a workspace installation.
  const std::string second = Installation("vantro", "outreach", project);
  // Upserts the member into the project as manager, whether or not a membership already existed.
  Sql("INSERT INTO project_memberships (workspace_id, project_id, user_id, role) "
      "VALUES ($1::uuid, $2, $3::uuid, 'manager') ON CONFLICT (project_id, user_id) "
      "DO UPDATE SET role = 'manager'",
      {workspace_, project, member});
  // As a project manager, the member may now bind a fresh installation in that project.
  EXPECT_TRUE(bound(member, second));
  // An installation with no project is workspace-scoped, and a project role does not reach it.
  auto workspace_wide = bound(member, Installation("vantro", "outreach"));
  ASSERT_FALSE(workspace_wide);
  EXPECT_TRUE(workspace_wide.error().Is(domain::ErrForbidden));

  // An installation connection must skip the initial sync and fit its provider's category.
  auto in = Record("vantro", "outreach");
  in.connector_installation_id = Installation("vantro", "outreach");
  auto unsynced = repo_->CreateConnection(Ctx(), in);
  ASSERT_FALSE(unsynced);
  EXPECT_TRUE(unsynced.error().Is(domain::ErrConflict));
}

TEST_F(ConnectionStoreTest, GetConnectionByReference) {
  auto in = Record("github", "files");
  // An empty config is stored and returned as the empty JSON object "{}".
  in.config = "";
  auto made = repo_->CreateConnection(Ctx(), in);
  ASSERT_TRUE(made) << made.error().Message();
  EXPECT_EQ(made->config, "{}");
  EXPECT_EQ(made->status, "connected");
  // Upper-cases the lower-case UUID to test whether the reference lookup depends on letter case.
  std::string upper = in.id;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  struct Case {
    const char* name;
    std::string reference;
    bool found;
  };
  // The handle and the UUID as generated both resolve; the upper-cased UUID and a malformed handle
  // both fail with not found.
  const Case kCases[] = {
      {"handle", in.handle, true},
      {"lower-case UUID", in.id, true},
      {"upper-case UUID", upper, false},
      {"malformed", "conn_!", false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    auto got = repo_->GetConnection(Ctx(), workspace_, c.reference, false);
    EXPECT_EQ(got.has_value(), c.found);
    if (got) {
      EXPECT_EQ(got->id, in.handle);
      EXPECT_EQ(got->config, "{}");
    } else {
      EXPECT_TRUE(got.error().Is(domain::ErrNotFound));
    }
  }
  // A workspace id that is not a UUID yields not found instead of a database error.
  auto bad_workspace = repo_->GetConnection(Ctx(), "nope", in.handle, false);
  ASSERT_FALSE(bad_workspace);
  EXPECT_TRUE(bad_workspace.error().Is(domain::ErrNotFound));
  // Listing under such a workspace succeeds and returns an empty list.
  auto list = repo_->ListConnections(Ctx(), "nope", std::nullopt, false);
  ASSERT_TRUE(list);
  EXPECT_TRUE(list->empty());
}

TEST_F(ConnectionStoreTest, RevokingDriveKeepsCredentialForCleanup) {
  auto drive_in = Record("google_drive", "files");
  auto drive = repo_->CreateConnection(Ctx(), drive_in);
  ASSERT_TRUE(drive) << drive.error().Message();
  // A Drive connection gets a provider lifecycle row that starts "ready".
  EXPECT_EQ(Sql("SELECT status FROM connection_provider_lifecycle WHERE connection_id = $1::uuid",
                {drive_in.id}),
            "ready");
  // Creating the Drive connection also created a connector installation that points back to it.
  const std::string installation =
      Sql("SELECT id FROM connector_installations WHERE legacy_connection_id = $1::uuid",
          {drive_in.id});
  ASSERT_FALSE(installation.empty());
  // A grant and a webhook exist only so the checks below can see what revocation does to them.
  Sql("INSERT INTO connector_grants (workspace_id, installation_id) VALUES ($1::uuid, $2)",
      {workspace_, installation});
  Sql("INSERT INTO connector_webhooks (provider, hook_id, workspace_id, connection_id, "
      "secret_ciphertext, secret_nonce, secret_key_version, version) VALUES ('google_drive', "
      "'h1', $1::uuid, $2::uuid, '\\x00', '\\x00', 1, 'v1')",
      {workspace_, drive_in.id});
  ASSERT_TRUE(repo_->RevokeConnection(Ctx(), workspace_, drive->id, WallNow()));

  // The credential survives for provider cleanup. The row is revoked and disabled, and its
  // `last_error` code says lifecycle cleanup is pending.
  EXPECT_EQ(
      Sql("SELECT (credential_ciphertext IS NOT NULL)::text || ':' || status || ':' || "
          "enabled::text || ':' || (last_error->>'code') FROM connections WHERE id = $1::uuid",
          {drive_in.id}),
      "true:revoked:false:lifecycle_cleanup_pending");
  // Revocation queues exactly one lifecycle_cleanup job, with priority 100 and revision 1.
  EXPECT_EQ(Sql("SELECT count(*) || ':' || min(priority) || ':' || min(revision) FROM "
                "connector_sync_jobs WHERE connection_id = $1::uuid AND job_kind = "
                "'lifecycle_cleanup'",
                {drive_in.id}),
            "1:100:1");
  // The Drive webhook is disabled, not deleted, unlike the GitHub case below.
  EXPECT_EQ(Sql("SELECT enabled::text FROM connector_webhooks WHERE hook_id = 'h1'"), "false");
  EXPECT_EQ(Sql("SELECT status FROM connection_provider_lifecycle WHERE connection_id = $1::uuid",
                {drive_in.id}),
            "cleanup_pending");
  // The linked installation is revoked, and none of its grants stay live.
  EXPECT_EQ(Sql("SELECT status FROM connector_installations WHERE id = $1", {installation}),
            "revoked");
  EXPECT_EQ(Count("SELECT count(*) FROM connector_grants WHERE installation_id = $1 AND "
                  "revoked_at IS NULL",
                  {installation}),
            0);

  // The cleanup read finds it, also once the workspace is soft-deleted.
  auto cleanup = repo_->GetLifecycleCredential(Ctx(), workspace_, drive->id);
  ASSERT_TRUE(cleanup) << cleanup.error().Message();
  EXPECT_FALSE(cleanup->first.enabled);
  EXPECT_EQ(cleanup->second.ciphertext, drive_in.credential->ciphertext);
  // Soft-deleting the workspace, with a purge date, does not hide the connection from the cleanup
  // read.
  Sql("UPDATE workspaces SET deleted_at = now(), purge_after = now() + interval '7 days' "
      "WHERE id = $1::uuid",
      {workspace_});
  EXPECT_TRUE(repo_->GetLifecycleCredential(Ctx(), workspace_, drive->id));
  // Once the lifecycle status is "removed" or "degraded", the cleanup read returns not found.
  for (const char* status : {"removed", "degraded"}) {
    SCOPED_TRACE(status);
    Sql("UPDATE connection_provider_lifecycle SET status = $2 WHERE connection_id = $1::uuid",
        {drive_in.id, status});
    auto gone = repo_->GetLifecycleCredential(Ctx(), workspace_, drive->id);
    ASSERT_FALSE(gone);
    EXPECT_TRUE(gone.error().Is(domain::ErrNotFound));
  }
}

TEST_F(ConnectionStoreTest, RevokingGitHubDropsCredentialAndWebhooks) {
  auto in = Record("github", "files");
  auto made = repo_->CreateConnection(Ctx(), in);
  ASSERT_TRUE(made);
  Sql("INSERT INTO connector_webhooks (provider, hook_id, workspace_id, connection_id, "
      "secret_ciphertext, secret_nonce, secret_key_version, version) VALUES ('github', "
      "'h2', $1::uuid, $2::uuid, '\\x00', '\\x00', 1, 'v1')",
      {workspace_, in.id});
  ASSERT_TRUE(repo_->RevokeConnection(Ctx(), workspace_, in.id, WallNow()));
  // Without a provider lifecycle, revocation clears the credential columns outright.
  EXPECT_EQ(Sql("SELECT (credential_ciphertext IS NULL AND credential_kind IS NULL)::text || ':' "
                "|| status FROM connections WHERE id = $1::uuid",
                {in.id}),
            "true:revoked");
  // GitHub webhooks are deleted, not just disabled.
  EXPECT_EQ(
      Count("SELECT count(*) FROM connector_webhooks WHERE connection_id = $1::uuid", {in.id}), 0);
  // A second revocation of the same connection finds nothing live and returns not found.
  auto again = repo_->RevokeConnection(Ctx(), workspace_, in.id, WallNow());
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().Is(domain::ErrNotFound));
}

TEST_F(ConnectionStoreTest, LockedCredentialRewrite) {
  auto in = Record("github", "files");
  ASSERT_TRUE(repo_->CreateConnection(Ctx(), in));
  const std::string updated_before =
      Sql("SELECT updated_at::text FROM connections WHERE id = $1::uuid", {in.id});
  // A callback reporting no change returns the stored credential and leaves `updated_at`
  // untouched, so nothing was written.
  auto same = repo_->WithLockedCredential(Ctx(), workspace_, in.handle,
                                          [](const operations::StoredCredential& locked) {
                                            return qor::Result<operations::CredentialRefresh>(
                                                operations::CredentialRefresh{locked, false});
                                          });
  ASSERT_TRUE(same) << same.error().Message();
  EXPECT_EQ(same->ciphertext, in.credential->ciphertext);
  EXPECT_EQ(Sql("SELECT updated_at::text FROM connections WHERE id = $1::uuid", {in.id}),
            updated_before);

  // An error from the callback reaches the caller with its message unchanged.
  auto failed = repo_->WithLockedCredential(
      Ctx(), workspace_, in.handle,
      [](const operations::StoredCredential&) -> qor::Result<operations::CredentialRefresh> {
        return qor::Fail(qor::ErrorKind::kUnavailable, "provider down");
      });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(), "provider down");

  // Setting "degraded" first lets the check below show that a written refresh returns the status
  // to "connected".
  Sql("UPDATE connections SET status = 'degraded' WHERE id = $1::uuid", {in.id});
  auto rewritten = repo_->WithLockedCredential(Ctx(), workspace_, in.id,
                                               [](const operations::StoredCredential& locked) {
                                                 operations::StoredCredential next = locked;
                                                 next.ciphertext = "new-ciphertext";
                                                 next.scopes = {"read"};
                                                 return qor::Result<operations::CredentialRefresh>(
                                                     operations::CredentialRefresh{next, true});
                                               });
  ASSERT_TRUE(rewritten) << rewritten.error().Message();
  // `convert_from` reads the bytea ciphertext back as text so it can be compared with the string
  // the callback wrote.
  EXPECT_EQ(Sql("SELECT convert_from(credential_ciphertext, 'UTF8') || ':' || status || ':' || "
                "array_to_string(oauth_scopes, ',') FROM connections WHERE id = $1::uuid",
                {in.id}),
            "new-ciphertext:connected:read");

  // A disabled connection's credential is not handed out.
  Sql("UPDATE connections SET enabled = false WHERE id = $1::uuid", {in.id});
  auto disabled = repo_->GetCredential(Ctx(), workspace_, in.handle);
  ASSERT_FALSE(disabled);
  EXPECT_TRUE(disabled.error().Is(domain::ErrNotFound));
  // A connection created without a credential has no credential to read.
  auto bare = Record("github", "files", false);
  ASSERT_TRUE(repo_->CreateConnection(Ctx(), bare));
  EXPECT_FALSE(repo_->GetCredential(Ctx(), workspace_, bare.handle));
}

// The hand-out's single read answers as GetConnection followed by GetCredential would.
TEST_F(ConnectionStoreTest, LiveConnectionCredentialMatchesTheTwoReads) {
  // Four connections cover the states being compared: live, disabled, without a credential, and
  // revoked.
  auto live = Record("github", "files");
  auto disabled = Record("github", "files");
  auto bare = Record("github", "files", false);
  auto revoked = Record("github", "files");
  for (auto* in : {&live, &disabled, &bare, &revoked}) {
    auto made = repo_->CreateConnection(Ctx(), *in);
    ASSERT_TRUE(made) << made.error().Message();
  }
  Sql("UPDATE connections SET enabled = false WHERE id = $1::uuid", {disabled.id});
  ASSERT_TRUE(repo_->RevokeConnection(Ctx(), workspace_, revoked.handle, WallNow()));
  // Serialises the database id plus the connection's JSON, so one string comparison covers every
  // field.
  auto encode = [](const operations::Connection& c) {
    std::string out = c.database_id + " ";
    qor::json::Writer w(out);
    operations::WriteJson(w, c);
    return out;
  };
  struct Case {
    const char* name;
    std::string workspace;
    std::string reference;
  };
  const Case kCases[] = {
      {"handle", workspace_, live.handle},
      {"UUID", workspace_, live.id},
      {"disabled", workspace_, disabled.handle},
      {"without credential", workspace_, bare.handle},
      {"revoked", workspace_, revoked.handle},
      {"unknown", workspace_, "conn_unknown"},
      {"malformed workspace", "nope", live.handle},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // Each case is read both ways: the single-statement read and the pair of separate reads it
    // must match.
    auto both = repo_->GetLiveConnectionCredential(Ctx(), c.workspace, c.reference);
    auto connection = repo_->GetConnection(Ctx(), c.workspace, c.reference, false);
    // The two reads must agree on whether the connection is found at all.
    ASSERT_EQ(both.has_value(), connection.has_value());
    if (!both) {
      EXPECT_TRUE(both.error().Is(domain::ErrNotFound));
      continue;
    }
    EXPECT_EQ(encode(both->connection), encode(*connection));
    // Passes the handle from the first read, as a caller of the two-step path would.
    auto credential = repo_->GetCredential(Ctx(), c.workspace, connection->id);
    ASSERT_EQ(both->credential.has_value(), credential.has_value());
    // When the connection exists but has no usable credential, the combined read still succeeds
    // and carries a not-found error in its credential.
    if (!credential) {
      EXPECT_TRUE(both->credential.error().Is(domain::ErrNotFound));
      continue;
    }
    // Compares field by field, because StoredCredential is not compared as a whole here.
    const operations::StoredCredential& got = *both->credential;
    EXPECT_EQ(got.connection_id, credential->connection_id);
    EXPECT_EQ(got.workspace_id, credential->workspace_id);
    EXPECT_EQ(got.provider, credential->provider);
    EXPECT_EQ(got.kind, credential->kind);
    EXPECT_EQ(got.header, credential->header);
    EXPECT_EQ(got.scheme, credential->scheme);
    EXPECT_EQ(got.ciphertext, credential->ciphertext);
    EXPECT_EQ(got.nonce, credential->nonce);
    EXPECT_EQ(got.key_version, credential->key_version);
    EXPECT_EQ(got.expires_at, credential->expires_at);
    EXPECT_EQ(got.scopes, credential->scopes);
    EXPECT_EQ(got.updated_at, credential->updated_at);
  }
}

// Refreshes of one connection run one after the other: the second callback sees the
// first one's write.
TEST_F(ConnectionStoreTest, LockedRewritesAreSerialised) {
  auto in = Record("github", "files");
  ASSERT_TRUE(repo_->CreateConnection(Ctx(), in));
  // Counts the callbacks that saw the other call's rewrite.
  std::atomic<int> seen_rewritten{0};
  auto callback = [&](const operations::StoredCredential& locked)
      -> qor::Result<operations::CredentialRefresh> {
    // Only a callback running after the first commit sees "rewritten"; it returns that credential
    // without writing again.
    if (locked.ciphertext == "rewritten") {
      ++seen_rewritten;
      return operations::CredentialRefresh{locked, false};
    }
    std::this_thread::sleep_for(100ms);  // holds the row lock while the other one waits
    operations::StoredCredential next = locked;
    next.ciphertext = "rewritten";
    return operations::CredentialRefresh{next, true};
  };
  qor::Result<operations::StoredCredential> a = qor::Fail(domain::ErrNotFound);
  qor::Result<operations::StoredCredential> b = qor::Fail(domain::ErrNotFound);
  std::thread ta([&] { a = repo_->WithLockedCredential(Ctx(), workspace_, in.handle, callback); });
  std::thread tb([&] { b = repo_->WithLockedCredential(Ctx(), workspace_, in.handle, callback); });
  ta.join();
  tb.join();
  ASSERT_TRUE(a && b);
  // Exactly one callback saw the rewrite. If the two calls had overlapped, both would have read
  // the original and the count would be 0.
  EXPECT_EQ(seen_rewritten.load(), 1);
  // Both calls return the rewritten credential: the first from its own write, the second from the
  // row it found locked and unchanged.
  EXPECT_EQ(a->ciphertext, "rewritten");
  EXPECT_EQ(b->ciphertext, "rewritten");
}

}  // namespace
}  // namespace keelhouse::store
