/*
 * Keeps workspaces, their members and invitations in PostgreSQL. It creates a workspace with its
 * owner membership, growth settings and runtime row; lists, reads and renames it; changes roles
 * and removes members while writing their realtime revocations; creates, revokes and accepts
 * invitations; and checks a native OAuth bridge authority carried in the Ctx. Each column list is
 * paired with a Read function that decodes the same positions, so the two must change together.
 * Multi-step writes run in serializable transactions that check quotas or the last owner before
 * writing and commit last. Role changes and removals first lock the member row, and the generation
 * read under that lock goes into the revocation.
 */
#include "services/keelhouse/internal/store/workspaces.hpp"

#include "libs/pg/pool.hpp"
#include "libs/text/text.hpp"
#include "services/keelhouse/internal/domain/errors.hpp"

namespace keelhouse::store {
namespace {

using qor::Fail;

// The authority that WithNativeOAuthBridge places in a Ctx: a device session id and the cookie
// hash that LockNativeOAuthBridge matches against stored bridges.
struct NativeOAuthBridgeAuthority {
  std::string session;
  std::string hash;  // SHA-256 of the bridge cookie, raw bytes
};

// Private to this package: only the store reads the authority it is given.
const qor::CtxKey<NativeOAuthBridgeAuthority> kNativeOAuthBridgeKey{"nativeOAuthBridge"};

// Stored as the timezone warning when CreateWorkspace falls back to UTC. Zones supplied by the
// client store an empty warning.
constexpr std::string_view kFallbackZoneWarning =
    "Workspace timezone was not provided; UTC is used until an owner selects a timezone.";

// 2 MiB (2 × 1024 × 1024 bytes), the largest file UpdateWorkspace accepts as a logo.
constexpr std::int64_t kMaxLogoBytes = 2097152;

// Views the hash's raw bytes as characters without copying, for Bytea parameters. The view is
// valid only while h lives.
std::string_view WorkspacesBytes(const domain::TokenHash& h) {
  return {reinterpret_cast<const char*>(h.data()), h.size()};
}

// The first error of a row's decoded columns, mapped.
template <class... R>
qor::Status FirstError(const R&... results) {
  // out keeps the first failure because check replaces it only while it is still Ok. If name and
  // slug both fail, the name's error is returned.
  qor::Status out = qor::Ok();
  auto check = [&](const auto& r) {
    if (out && !r) out = Fail(Classify(r.error()));
  };
  (check(results), ...);
  return out;
}

// Columns of a workspace read back by every workspace statement; the alias w is the
// workspace row.
constexpr std::string_view kWorkspaceColumns =
    "w.id::text, w.name, w.slug, w.runtime_status::text, w.created_at, w.updated_at, "
    "w.deleted_at, w.logo_file_id, "
    "(SELECT count(*) FROM workspace_memberships c WHERE c.workspace_id = w.id)";

// Decodes columns 0 to 8 of kWorkspaceColumns by position. Every column is decoded before ws is
// touched, so on any error ws is left unchanged.
qor::Status ReadWorkspace(const qor::pg::Row& row, domain::Workspace& ws) {
  auto id = row.Get<std::string>(0);
  auto name = row.Get<std::string>(1);
  auto slug = row.Get<std::string>(2);
  auto status = row.Get<std::string>(3);
  auto created = row.Get<qor::Time>(4);
  auto updated = row.Get<qor::Time>(5);
  // deleted_at and logo_file_id are the nullable columns, so they are read as optionals.
  auto deleted = row.Get<std::optional<qor::Time>>(6);
  auto logo = row.Get<std::optional<std::string>>(7);
  // Column 8 is the member-count subquery, which counts every membership of the workspace.
  auto members = row.Get<std::int64_t>(8);
  if (auto st = FirstError(id, name, slug, status, created, updated, deleted, logo, members); !st) {
    return st;
  }
  ws.id = std::move(*id);
  ws.name = std::move(*name);
  ws.slug = std::move(*slug);
  ws.runtime_status = std::move(*status);
  ws.created_at = *created;
  ws.updated_at = *updated;
  ws.deleted_at = *deleted;
  ws.logo_file_id = std::move(*logo);
  ws.member_count = *members;
  return qor::Ok();
}

// Membership joined with its user; aliases m (membership) and u (user).
constexpr std::string_view kMembershipColumns =
    "m.workspace_id::text, m.user_id::text, u.email, u.name, m.role::text, m.created_at, "
    "u.title, u.avatar_version, u.profile_version";

// Same pattern as ReadWorkspace over kMembershipColumns: all nine columns are decoded first, then
// the role text becomes a domain::Role.
qor::Status ReadMembership(const qor::pg::Row& row, domain::Membership& m) {
  auto ws = row.Get<std::string>(0);
  auto user = row.Get<std::string>(1);
  auto email = row.Get<std::string>(2);
  auto name = row.Get<std::string>(3);
  auto role = row.Get<std::string>(4);
  auto created = row.Get<qor::Time>(5);
  auto title = row.Get<std::string>(6);
  auto avatar = row.Get<std::string>(7);
  auto version = row.Get<std::int64_t>(8);
  if (auto st = FirstError(ws, user, email, name, role, created, title, avatar, version); !st) {
    return st;
  }
  m.workspace_id = std::move(*ws);
  m.user_id = std::move(*user);
  m.email = std::move(*email);
  m.name = std::move(*name);
  m.role = domain::Role(std::move(*role));
  m.created_at = *created;
  m.title = std::move(*title);
  m.avatar_version = std::move(*avatar);
  m.profile_version = *version;
  return qor::Ok();
}

// These columns need no table alias. ReadInvitation decodes them in this order, with accepted_at
// and revoked_at nullable.
constexpr std::string_view kInvitationColumns =
    "id::text, workspace_id::text, email, role::text, invited_by::text, expires_at, accepted_at, "
    "revoked_at, created_at";

qor::Status ReadInvitation(const qor::pg::Row& row, domain::Invitation& inv) {
  auto id = row.Get<std::string>(0);
  auto ws = row.Get<std::string>(1);
  auto email = row.Get<std::string>(2);
  auto role = row.Get<std::string>(3);
  auto by = row.Get<std::string>(4);
  auto expires = row.Get<qor::Time>(5);
  auto accepted = row.Get<std::optional<qor::Time>>(6);
  auto revoked = row.Get<std::optional<qor::Time>>(7);
  auto created = row.Get<qor::Time>(8);
  if (auto st = FirstError(id, ws, email, role, by, expires, accepted, revoked, created); !st) {
    return st;
  }
  inv.id = std::move(*id);
  inv.workspace_id = std::move(*ws);
  inv.email = std::move(*email);
  inv.role = domain::Role(std::move(*role));
  inv.invited_by = std::move(*by);
  inv.expires_at = *expires;
  inv.accepted_at = *accepted;
  inv.revoked_at = *revoked;
  inv.created_at = *created;
  return qor::Ok();
}

// Reads one membership with its user. live_workspace_only adds the deleted-workspace filter, which
// GetMembership uses; the calls inside the role-change and acceptance transactions read the row
// without it.
Result<domain::Membership> QueryMembership(const Ctx& ctx, qor::pg::Querier& q,
                                           std::string_view workspace_id, std::string_view user_id,
                                           bool live_workspace_only) {
  std::string sql = "SELECT " + std::string(kMembershipColumns) +
                    " FROM workspace_memberships m JOIN users u ON u.id = m.user_id "
                    "JOIN workspaces w ON w.id = m.workspace_id "
                    "WHERE m.workspace_id = $1 AND m.user_id = $2";
  if (live_workspace_only) sql += " AND w.deleted_at IS NULL";
  auto row = q.QueryRow(ctx, sql, {workspace_id, user_id});
  if (!row) return Fail(Classify(row.error()));
  domain::Membership m;
  if (auto st = ReadMembership(*row, m); !st) return Fail(st.error());
  return m;
}

// A count that guards a rule; its error is returned unchanged.
Result<std::int64_t> Count(const Ctx& ctx, qor::pg::Querier& q, std::string_view sql,
                           std::string_view arg) {
  // Unlike the other reads, the query error is not passed through Classify. CreateWorkspace
  // classifies it itself, and the other callers return it as is.
  auto row = q.QueryRow(ctx, sql, {arg});
  if (!row) return Fail(row.error());
  return row->Get<std::int64_t>(0);
}

constexpr std::string_view kCountOwners =
    "SELECT count(*) FROM workspace_memberships WHERE workspace_id = $1 AND role = 'owner'";

// Locks the member's row and reads its role and realtime access generation.
Result<std::pair<std::string, std::string>> LockMember(const Ctx& ctx, qor::pg::Tx& tx,
                                                      std::string_view workspace_id,
                                                      std::string_view user_id) {
  // FOR UPDATE holds the row until the transaction ends, so a concurrent change to the same member
  // must wait or fail, and the generation read here stays the current one.
  auto row = tx.QueryRow(ctx,
                         "SELECT role::text, realtime_access_generation FROM workspace_memberships "
                         "WHERE workspace_id = $1 AND user_id = $2 FOR UPDATE",
                         {workspace_id, user_id});
  if (!row) return Fail(Classify(row.error()));
  auto role = row->Get<std::string>(0);
  auto generation = row->Get<std::string>(1);
  if (auto st = FirstError(role, generation); !st) return Fail(st.error());
  return std::make_pair(std::move(*role), std::move(*generation));
}

// Called after LockMember, so the count includes the owner being demoted or removed. With 2 owners
// the change goes ahead; with 1 it fails with ErrLastOwner.
Status GuardLastOwner(const Ctx& ctx, qor::pg::Tx& tx, std::string_view workspace_id) {
  auto owners = Count(ctx, tx, kCountOwners, workspace_id);
  if (!owners) return Fail(owners.error());
  if (*owners <= 1) return Fail(domain::ErrLastOwner);
  return qor::Ok();
}

// Writes the member's revocation row at the database clock. The change's own triggers have
// usually written this transaction's row already (the delete trigger, or the rotation caused
// by realigning the "general" project membership); the row then takes the actor, the scope,
// the time and the generation locked before the change: the trigger's value may be one that
// existed only inside this transaction, and sockets were authorized under the locked one.
Result<MemberRevocation> WriteRevocation(const Ctx& ctx, qor::pg::Tx& tx,
                                         std::string_view workspace_id,
                                         std::string_view actor_user_id,
                                         std::string_view user_id, std::string_view generation) {
  // Upserts on transaction, workspace and target, so this transaction ends with one row per
  // member. clock_timestamp() gives the statement's wall time rather than the start time of the
  // transaction.
  auto row = tx.QueryRow(
      ctx,
      "INSERT INTO collaboration_realtime_revocation_outbox "
      "(workspace_id, actor_user_id, target_user_id, generation, scope, revoked_at) "
      "VALUES ($1::uuid, $2::uuid, $3::uuid, $4, "
      "jsonb_build_object('workspaceId', $1::uuid::text), clock_timestamp()) "
      "ON CONFLICT (transaction_id, workspace_id, target_user_id) DO UPDATE SET "
      "actor_user_id = EXCLUDED.actor_user_id, scope = EXCLUDED.scope, "
      "revoked_at = EXCLUDED.revoked_at, generation = EXCLUDED.generation "
      "RETURNING id, generation, revoked_at",
      {workspace_id, actor_user_id, user_id, generation});
  if (!row) return Fail(Classify(row.error()));
  auto id = row->Get<std::string>(0);
  auto gen = row->Get<std::string>(1);
  auto at = row->Get<qor::Time>(2);
  if (auto st = FirstError(id, gen, at); !st) return Fail(st.error());
  // Returns the stored id, generation and time, which the callers pass on in their own results.
  return MemberRevocation{std::move(*id), std::move(*gen), *at};
}

}  // namespace

Result<domain::Workspace> CreateWorkspace(Postgres& db, const Ctx& ctx,
                                          const CreateWorkspaceParams& p) {
  // Serializable, so two concurrent creations by one owner cannot both commit past the
  // owned-workspace count.
  auto tx = db.pool().Begin(ctx, {.isolation = qor::pg::Isolation::kSerializable});
  if (!tx) return Fail(tx.error());
  auto owned = tx->QueryRow(ctx,
                            "SELECT count(*) FROM workspace_memberships m "
                            "JOIN workspaces w ON w.id = m.workspace_id "
                            "WHERE m.user_id = $1 AND m.role = 'owner' AND w.deleted_at IS NULL",
                            {p.owner_user_id});
  if (!owned) return Fail(Classify(owned.error()));
  auto count = owned->Get<std::int64_t>(0);
  if (!count) return Fail(Classify(count.error()));
  // Counts only live workspaces the user owns. With max_owned 3 and three owned, the call fails
  // before any insert.
  if (*count >= p.max_owned) return Fail(domain::ErrQuotaExceeded);

  // The AS w alias lets RETURNING reuse kWorkspaceColumns. Its member subquery runs before the
  // owner membership is inserted.
  auto inserted = tx->QueryRow(ctx,
                               "INSERT INTO workspaces AS w (name, slug, runtime_status) "
                               "VALUES ($1, $2, 'stopped') RETURNING " +
                                   std::string(kWorkspaceColumns),
                               {p.name, p.slug});
  if (!inserted) return Fail(Classify(inserted.error()));
  domain::Workspace ws;
  if (auto st = ReadWorkspace(*inserted, ws); !st) return Fail(st.error());

  if (auto r = tx->Exec(ctx,
                        "INSERT INTO workspace_memberships (workspace_id, user_id, role) "
                        "VALUES ($1, $2, 'owner')",
                        {ws.id, p.owner_user_id});
      !r) {
    return Fail(Classify(r.error()));
  }

  // A whitespace-only zone counts as absent. "  " stores UTC with source fallback and
  // kFallbackZoneWarning, while " Europe/Paris " stores the trimmed zone with source client and an
  // empty warning.
  const std::string_view zone = qor::text::TrimSpace(p.client_timezone);
  const bool fallback = zone.empty();
  if (auto r = tx->Exec(ctx,
                        "INSERT INTO workspace_growth_settings "
                        "(workspace_id, timezone, timezone_source, timezone_warning, updated_by) "
                        "VALUES ($1, $2, $3, $4, $5)",
                        {ws.id, fallback ? std::string_view("UTC") : zone,
                         fallback ? "fallback" : "client",
                         fallback ? kFallbackZoneWarning : std::string_view(), p.owner_user_id});
      !r) {
    return Fail(Classify(r.error()));
  }

  // Any value other than staging, including empty, gives a production runtime.
  const char* environment = p.runtime_environment == "staging" ? "staging" : "production";
  if (auto r = tx->Exec(ctx,
                        "INSERT INTO workspace_runtimes (workspace_id, resource_name, environment, "
                        "legacy_compute, desired_state, status) "
                        "VALUES ($1::uuid, $1, $2, false, 'Stopped', 'stopped')",
                        {ws.id, environment});
      !r) {
    return Fail(Classify(r.error()));
  }

  // Recounted after the owner's insert, because the count returned with the workspace row was
  // taken before it.
  auto members = Count(ctx, *tx,
                       "SELECT count(*) FROM workspace_memberships WHERE workspace_id = $1", ws.id);
  if (!members) return Fail(Classify(members.error()));
  ws.member_count = *members;
  if (auto st = tx->Commit(ctx); !st) return Fail(Classify(st.error()));
  // Set after commit from the known creator role. logo_file_id is cleared explicitly for the new
  // workspace.
  ws.role = domain::Role(domain::kRoleOwner);
  ws.logo_file_id.reset();
  return ws;
}

Result<std::vector<domain::Workspace>> ListWorkspaces(Postgres& db, const Ctx& ctx,
                                                      std::string_view user_id) {
  // Appends the member's role as column 9 after the shared columns. Newest workspaces come first,
  // with id breaking ties in created_at.
  auto rows = db.pool().Query(
      ctx,
      "SELECT " + std::string(kWorkspaceColumns) +
          ", m.role::text FROM workspace_memberships m JOIN workspaces w ON w.id = m.workspace_id "
          "WHERE m.user_id = $1 AND w.deleted_at IS NULL ORDER BY w.created_at DESC, w.id DESC",
      {user_id});
  if (!rows) return Fail(Classify(rows.error()));
  std::vector<domain::Workspace> out;
  out.reserve(rows->size());
  for (const qor::pg::Row& row : *rows) {
    domain::Workspace ws;
    if (auto st = ReadWorkspace(row, ws); !st) return Fail(st.error());
    auto role = row.Get<std::string>(9);
    if (!role) return Fail(role.error());
    ws.role = domain::Role(std::move(*role));
    out.push_back(std::move(ws));
  }
  return out;
}

Result<domain::Workspace> GetWorkspace(Postgres& db, const Ctx& ctx, std::string_view workspace_id) {
  // Soft-deleted workspaces are not returned.
  auto row = db.pool().QueryRow(ctx,
                                "SELECT " + std::string(kWorkspaceColumns) +
                                    " FROM workspaces w WHERE w.id = $1 AND w.deleted_at IS NULL",
                                {workspace_id});
  if (!row) return Fail(Classify(row.error()));
  domain::Workspace ws;
  if (auto st = ReadWorkspace(*row, ws); !st) return Fail(st.error());
  return ws;
}

Result<domain::Workspace> UpdateWorkspace(Postgres& db, const Ctx& ctx,
                                          std::string_view workspace_id, std::string_view name,
                                          std::string_view slug,
                                          const std::vector<std::optional<std::string>>& logo_change) {
  // logo_change encodes three cases: an empty vector keeps the logo, a single nullopt clears it,
  // and a single id sets it. A second element is rejected.
  if (logo_change.size() > 1) {
    return Fail(qor::ErrorKind::kInvalidArgument, "update workspace: more than one logo change");
  }
  const bool change_logo = !logo_change.empty();
  // A qualifying logo belongs to this workspace and to no project, is not deleted, is at most
  // kMaxLogoBytes, is PNG or JPEG, and has a verified workspace-logo upload intent on the same
  // storage key. With {nullopt}, $5 is NULL, so the check passes and the logo is cleared. Name and
  // slug are overwritten in every case.
  const std::optional<std::string> logo = change_logo ? logo_change.front() : std::nullopt;
  // A logo id that does not qualify makes the statement match no row, so nothing changes.
  auto row = db.pool().QueryRow(
      ctx,
      "UPDATE workspaces w SET name = $2, slug = $3, "
      "logo_file_id = CASE WHEN $4::boolean THEN $5::text ELSE w.logo_file_id END "
      "WHERE w.id = $1 AND w.deleted_at IS NULL AND "
      "(NOT $4::boolean OR $5::text IS NULL OR EXISTS ("
      "SELECT 1 FROM files f JOIN file_upload_intents i "
      "ON i.workspace_id = f.workspace_id AND i.storage_key = f.storage_key "
      "WHERE f.workspace_id = w.id AND f.id = $5::text AND f.project_id IS NULL "
      "AND f.deleted_at IS NULL AND f.size_bytes <= $6 "
      "AND f.mime_type IN ('image/png', 'image/jpeg') "
      "AND i.purpose = 'workspace-logo' AND i.status = 'verified')) "
      "RETURNING " +
          std::string(kWorkspaceColumns),
      {workspace_id, name, slug, change_logo, logo, kMaxLogoBytes});
  if (!row) return Fail(Classify(row.error()));
  domain::Workspace ws;
  if (auto st = ReadWorkspace(*row, ws); !st) return Fail(st.error());
  return ws;
}

Result<domain::Membership> GetMembership(Postgres& db, const Ctx& ctx,
                                         std::string_view workspace_id, std::string_view user_id) {
  return QueryMembership(ctx, db.pool(), workspace_id, user_id, /*live_workspace_only=*/true);
}

Result<std::vector<domain::Membership>> ListMembers(Postgres& db, const Ctx& ctx,
                                                    std::string_view workspace_id) {
  // Not filtered by deleted workspaces, unlike GetMembership. Rows are ordered by join time, with
  // user id breaking ties.
  auto rows = db.pool().Query(ctx,
                              "SELECT " + std::string(kMembershipColumns) +
                                  " FROM workspace_memberships m JOIN users u ON u.id = m.user_id "
                                  "WHERE m.workspace_id = $1 ORDER BY m.created_at, m.user_id",
                              {workspace_id});
  if (!rows) return Fail(Classify(rows.error()));
  std::vector<domain::Membership> out;
  out.reserve(rows->size());
  for (const qor::pg::Row& row : *rows) {
    domain::Membership m;
    if (auto st = ReadMembership(row, m); !st) return Fail(st.error());
    out.push_back(std::move(m));
  }
  return out;
}

Result<MemberRoleChange> UpdateMemberRole(Postgres& db, const Ctx& ctx,
                                          std::string_view workspace_id,
                                          std::string_view actor_user_id,
                                          std::string_view user_id, const domain::Role& role) {
  // The steps run in this order: lock the member, return early if the role is unchanged, guard the
  // last owner when demoting one, update, then write the revocation with the locked generation and
  // commit.
  auto tx = db.pool().Begin(ctx, {.isolation = qor::pg::Isolation::kSerializable});
  if (!tx) return Fail(tx.error());
  auto locked = LockMember(ctx, *tx, workspace_id, user_id);
  if (!locked) return Fail(locked.error());
  const auto& [current, generation] = *locked;
  MemberRoleChange out;
  // Roles compare as text, so admin to admin takes this branch and returns no revocation fields.
  if (current == role.text()) {
    // Updating would still realign the "general" project and so rotate the generation and
    // write a revocation; an unchanged role must revoke nothing.
    auto m = QueryMembership(ctx, *tx, workspace_id, user_id, /*live_workspace_only=*/false);
    if (!m) return Fail(m.error());
    if (auto st = tx->Commit(ctx); !st) return Fail(Classify(st.error()));
    out.membership = std::move(*m);
    return out;
  }
  // Only demoting an owner needs the guard. Promoting to owner or moving between other roles skips
  // it.
  if (current == domain::kRoleOwner && role.text() != domain::kRoleOwner) {
    if (auto st = GuardLastOwner(ctx, *tx, workspace_id); !st) return Fail(st.error());
  }
  // Joins users in the UPDATE so RETURNING can produce the full membership columns.
  auto updated = tx->QueryRow(ctx,
                              "UPDATE workspace_memberships m SET role = $3 FROM users u "
                              "WHERE m.workspace_id = $1 AND m.user_id = $2 AND u.id = m.user_id "
                              "RETURNING " +
                                  std::string(kMembershipColumns),
                              {workspace_id, user_id, role.text()});
  if (!updated) return Fail(Classify(updated.error()));
  if (auto st = ReadMembership(*updated, out.membership); !st) return Fail(st.error());
  auto revocation = WriteRevocation(ctx, *tx, workspace_id, actor_user_id, user_id, generation);
  if (!revocation) return Fail(revocation.error());
  // Revocation fields are filled only after commit succeeds, so a failed commit yields only an
  // error.
  if (auto st = tx->Commit(ctx); !st) return Fail(Classify(st.error()));
  out.revocation_id = std::move(revocation->revocation_id);
  out.generation = std::move(revocation->generation);
  out.revoked_at = revocation->revoked_at;
  return out;
}

Result<MemberRevocation> RemoveMember(Postgres& db, const Ctx& ctx, std::string_view workspace_id,
                                      std::string_view actor_user_id, std::string_view user_id) {
  // Same order as UpdateMemberRole: lock, guard an owner's removal, delete, then write the
  // revocation with the generation read under the lock.
  auto tx = db.pool().Begin(ctx, {.isolation = qor::pg::Isolation::kSerializable});
  if (!tx) return Fail(tx.error());
  auto locked = LockMember(ctx, *tx, workspace_id, user_id);
  if (!locked) return Fail(locked.error());
  if (locked->first == domain::kRoleOwner) {
    if (auto st = GuardLastOwner(ctx, *tx, workspace_id); !st) return Fail(st.error());
  }
  if (auto r = tx->Exec(ctx,
                        "DELETE FROM workspace_memberships WHERE workspace_id = $1 AND user_id = $2",
                        {workspace_id, user_id});
      !r) {
    return Fail(Classify(r.error()));
  }
  auto revocation =
      WriteRevocation(ctx, *tx, workspace_id, actor_user_id, user_id, locked->second);
  if (!revocation) return Fail(revocation.error());
  if (auto st = tx->Commit(ctx); !st) return Fail(Classify(st.error()));
  return std::move(*revocation);
}

Result<domain::Invitation> CreateInvitation(Postgres& db, const Ctx& ctx,
                                            const CreateInvitationParams& p) {
  auto tx = db.pool().Begin(ctx, {.isolation = qor::pg::Isolation::kSerializable});
  if (!tx) return Fail(tx.error());
  // Within the transaction, every pending invitation of the workspace whose expiry has passed is
  // first marked revoked.
  if (auto r = tx->Exec(ctx,
                        "UPDATE workspace_invitations SET revoked_at = now() "
                        "WHERE workspace_id = $1 AND accepted_at IS NULL AND revoked_at IS NULL "
                        "AND expires_at <= now()",
                        {p.workspace_id});
      !r) {
    return Fail(Classify(r.error()));
  }
  auto member = tx->QueryRow(ctx,
                             "SELECT EXISTS (SELECT 1 FROM workspace_memberships m "
                             "JOIN users u ON u.id = m.user_id "
                             "WHERE m.workspace_id = $1 AND u.email = lower(btrim($2)))",
                             {p.workspace_id, p.email});
  if (!member) return Fail(Classify(member.error()));
  auto is_member = member->Get<bool>(0);
  if (!is_member) return Fail(Classify(is_member.error()));
  if (*is_member) return Fail(domain::ErrConflict, "invited e-mail belongs to a member");

  // Seats are members plus pending, unexpired invitations. With 8 members, 2 pending invitations
  // and max_members 10, the sum of 10 blocks a new invitation.
  auto seats = Count(ctx, *tx,
                     "SELECT (SELECT count(*) FROM workspace_memberships WHERE workspace_id = $1) + "
                     "(SELECT count(*) FROM workspace_invitations WHERE workspace_id = $1 "
                     "AND accepted_at IS NULL AND revoked_at IS NULL AND expires_at > now())",
                     p.workspace_id);
  if (!seats) return Fail(seats.error());
  if (*seats >= p.max_members) return Fail(domain::ErrQuotaExceeded);

  // The token is stored only as its hash bytes.
  auto row =
      tx->QueryRow(ctx,
                   "INSERT INTO workspace_invitations "
                   "(workspace_id, email, role, token_hash, invited_by, expires_at) "
                   "VALUES ($1, lower(btrim($2)), $3, $4, $5, $6) RETURNING " +
                       std::string(kInvitationColumns),
                   {p.workspace_id, p.email, p.role.text(),
                    qor::pg::Bytea(WorkspacesBytes(p.token_hash)), p.invited_by, p.expires_at});
  if (!row) return Fail(Classify(row.error()));
  domain::Invitation inv;
  if (auto st = ReadInvitation(*row, inv); !st) return Fail(st.error());
  if (auto st = tx->Commit(ctx); !st) return Fail(Classify(st.error()));
  return inv;
}

Result<std::vector<domain::Invitation>> ListInvitations(Postgres& db, const Ctx& ctx,
                                                        std::string_view workspace_id) {
  // Returns every invitation, including accepted, revoked and expired ones, newest first.
  auto rows = db.pool().Query(ctx,
                              "SELECT " + std::string(kInvitationColumns) +
                                  " FROM workspace_invitations WHERE workspace_id = $1 "
                                  "ORDER BY created_at DESC, id DESC",
                              {workspace_id});
  if (!rows) return Fail(Classify(rows.error()));
  std::vector<domain::Invitation> out;
  out.reserve(rows->size());
  for (const qor::pg::Row& row : *rows) {
    domain::Invitation inv;
    if (auto st = ReadInvitation(row, inv); !st) return Fail(st.error());
    out.push_back(std::move(inv));
  }
  return out;
}

Status RevokeInvitation(Postgres& db, const Ctx& ctx, std::string_view workspace_id,
                        std::string_view invitation_id, qor::Time now) {
  // One statement both checks and revokes. An unknown id, another workspace's invitation, or one
  // already accepted or revoked matches no row and gives ErrNotFound.
  auto r = db.pool().Exec(ctx,
                          "UPDATE workspace_invitations SET revoked_at = $3 "
                          "WHERE id = $2 AND workspace_id = $1 AND accepted_at IS NULL "
                          "AND revoked_at IS NULL",
                          {workspace_id, invitation_id, now});
  if (!r) return Fail(Classify(r.error()));
  if (*r == 0) return Fail(domain::ErrNotFound);
  return qor::Ok();
}

Result<domain::Membership> AcceptInvitation(Postgres& db, const Ctx& ctx,
                                            const AcceptInvitationParams& p) {
  auto tx = db.pool().Begin(ctx, {.isolation = qor::pg::Isolation::kSerializable});
  if (!tx) return Fail(tx.error());
  // Finds an open invitation by token hash and locks it, so two concurrent acceptances of one
  // token cannot both succeed.
  auto row = tx->QueryRow(ctx,
                          "SELECT id::text, workspace_id::text, email, role::text, expires_at "
                          "FROM workspace_invitations WHERE token_hash = $1 "
                          "AND accepted_at IS NULL AND revoked_at IS NULL FOR UPDATE",
                          {qor::pg::Bytea(WorkspacesBytes(p.token_hash))});
  if (!row) return Fail(Classify(row.error()));
  auto id = row->Get<std::string>(0);
  auto ws = row->Get<std::string>(1);
  auto email = row->Get<std::string>(2);
  auto role = row->Get<std::string>(3);
  auto expires = row->Get<qor::Time>(4);
  if (auto st = FirstError(id, ws, email, role, expires); !st) return Fail(st.error());
  // An expiry equal to p.now already counts as expired.
  if (*expires <= p.now) return Fail(domain::ErrExpired);
  // The input e-mail is trimmed and compared case-insensitively with the stored e-mail, which
  // CreateInvitation already normalized. Any other account gets ErrForbidden.
  if (!qor::text::EqualFold(qor::text::TrimSpace(p.email), *email)) {
    return Fail(domain::ErrForbidden);
  }
  // The invitation reserved its seat when it was made; only memberships count here.
  auto members = Count(ctx, *tx,
                       "SELECT count(*) FROM workspace_memberships WHERE workspace_id = $1", *ws);
  if (!members) return Fail(members.error());
  if (*members >= p.max_members) return Fail(domain::ErrQuotaExceeded);
  // The membership takes the role recorded on the invitation.
  if (auto r = tx->Exec(ctx,
                        "INSERT INTO workspace_memberships (workspace_id, user_id, role) "
                        "VALUES ($1, $2, $3)",
                        {*ws, p.user_id, *role});
      !r) {
    return Fail(Classify(r.error()));
  }
  // Marks the invitation accepted at p.now by this user, so the token no longer matches the
  // open-invitation lookup.
  if (auto r = tx->Exec(ctx,
                        "UPDATE workspace_invitations SET accepted_at = $2, accepted_by = $3 "
                        "WHERE id = $1",
                        {*id, p.now, p.user_id});
      !r) {
    return Fail(Classify(r.error()));
  }
  auto m = QueryMembership(ctx, *tx, *ws, p.user_id, /*live_workspace_only=*/false);
  if (!m) return Fail(m.error());
  if (auto st = tx->Commit(ctx); !st) return Fail(Classify(st.error()));
  return std::move(*m);
}

Status WorkspaceActive(Postgres& db, const Ctx& ctx, std::string_view workspace_id) {
  // Checks that the workspace is neither soft-deleted nor pending deletion. Any query failure is
  // returned classified.
  auto row = db.pool().QueryRow(ctx,
                                "SELECT 1 FROM workspaces WHERE id = $1 AND deleted_at IS NULL "
                                "AND runtime_status <> 'pending_deletion'",
                                {workspace_id});
  if (!row) return Fail(Classify(row.error()));
  return qor::Ok();
}

Result<runtimeplane::Runtime> NativeWorkspaceRuntime(Postgres& db, const Ctx& ctx,
                                                     std::string_view workspace_id) {
  // Only non-legacy runtimes of live workspaces are read. Storage, resources, generations and
  // phase all come from the one stored row.
  auto row = db.pool().QueryRow(
      ctx,
      "SELECT r.workspace_id::text, r.resource_name, r.environment, r.desired_state, "
      "r.storage_gib, r.resources::text, r.generation, r.observed_generation, r.status::text, "
      "r.updated_at FROM workspace_runtimes r JOIN workspaces w ON w.id = r.workspace_id "
      "WHERE r.workspace_id = $1 AND w.deleted_at IS NULL AND NOT r.legacy_compute",
      {workspace_id});
  if (!row) return Fail(Classify(row.error()));
  auto ws = row->Get<std::string>(0);
  auto resource = row->Get<std::string>(1);
  auto environment = row->Get<std::string>(2);
  auto desired = row->Get<std::string>(3);
  auto storage = row->Get<std::int64_t>(4);
  auto resources = row->Get<std::string>(5);
  auto generation = row->Get<std::int64_t>(6);
  auto observed = row->Get<std::int64_t>(7);
  auto phase = row->Get<std::string>(8);
  auto updated = row->Get<qor::Time>(9);
  if (auto st = FirstError(ws, resource, environment, desired, storage, resources, generation,
                           observed, phase, updated);
      !st) {
    return Fail(st.error());
  }
  runtimeplane::Runtime r;
  r.intent.workspace_id = std::move(*ws);
  r.intent.resource_name = std::move(*resource);
  r.intent.environment = std::move(*environment);
  r.intent.desired_state = std::move(*desired);
  r.intent.storage_gib = *storage;
  r.intent.resources.text = std::move(*resources);
  r.intent.generation = *generation;
  r.intent.observed_generation = *observed;
  r.intent.phase = std::move(*phase);
  r.intent.updated_at = *updated;
  // The observed half is copied from the same row, so both halves report identical generations and
  // phase.
  r.observed.workspace_id = r.intent.workspace_id;
  r.observed.generation = r.intent.generation;
  r.observed.observed_generation = r.intent.observed_generation;
  r.observed.phase = r.intent.phase;
  return r;
}

qor::Ctx WithNativeOAuthBridge(const Ctx& ctx, std::string_view session_id, std::string digest) {
  // Returns a derived Ctx carrying the session id and digest. LockNativeOAuthBridge reads them
  // from any transaction later run with that Ctx.
  return ctx.WithValue(kNativeOAuthBridgeKey,
                       NativeOAuthBridgeAuthority{std::string(session_id), std::move(digest)});
}

Status LockNativeOAuthBridge(const Ctx& ctx, qor::pg::Tx& tx, std::string_view oauth_state_id) {
  const NativeOAuthBridgeAuthority* authority = ctx.Value(kNativeOAuthBridgeKey);
  // Without an authority in the Ctx, the check does nothing and succeeds.
  if (authority == nullptr) return qor::Ok();
  // Ids are compared as text so that an empty or malformed one simply matches nothing.
  auto rows = tx.Query(
      ctx,
      "SELECT 1 FROM qor_native_oauth_bridges b "
      "JOIN device_sessions s ON s.id = b.device_session_id AND s.user_id = b.user_id "
      "JOIN oauth_states o ON o.id = b.oauth_state_id AND o.user_id = b.user_id "
      "JOIN workspaces w ON w.id = o.workspace_id "
      "JOIN workspace_memberships m ON m.workspace_id = w.id AND m.user_id = b.user_id "
      "WHERE b.cookie_hash = $1 AND b.oauth_state_id::text = lower($2) "
      "AND b.expires_at > now() AND s.id::text = lower($3) AND s.revoked_at IS NULL "
      "AND s.refresh_expires_at > now() AND w.deleted_at IS NULL "
      "AND m.role IN ('owner', 'admin') "
      "FOR SHARE OF b, s, w, m",
      {qor::pg::Bytea(authority->hash), oauth_state_id, authority->session});
  // The bridge must match the cookie hash and state, be unexpired, and belong to a live, unrevoked
  // session and to an owner or admin of a live workspace. FOR SHARE keeps those four rows from
  // changing until the transaction ends. A query error is returned unclassified.
  if (!rows) return Fail(rows.error());
  // No matching bridge means the caller is not authenticated for this state.
  if (rows->empty()) return Fail(domain::ErrUnauthenticated);
  return qor::Ok();
}

}  // namespace keelhouse::store
