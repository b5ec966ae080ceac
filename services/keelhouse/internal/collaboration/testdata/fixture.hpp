#pragma once
// Test data for the collaboration database tests: one workspace with an owner, an admin, a
// member and a guest, a public and a private project (the workspace's "general" project comes
// from the database's own trigger). Plain SQL only, so the code under test builds nothing of
// it. Every call makes new rows with fresh ids and slugs: several fixtures can share one
// database. Blocks on the pool.

#include <string>
#include <string_view>

#include "libs/base/ctx.hpp"
#include "libs/base/result.hpp"
#include "libs/pg/pool.hpp"

namespace keelhouse::collaboration::testdata {

struct Fixture {
  std::string workspace_id;
  std::string owner_id;
  std::string admin_id;
  std::string member_id;
  std::string guest_id;
  std::string general_project_id;  // public; every member has a row (database trigger)
  std::string public_project_id;   // public; no project memberships
  std::string private_project_id;  // private; no project memberships
};

// Inserts a user (fresh identity and e-mail) and returns its id.
inline qor::Result<std::string> InsertUser(qor::pg::Pool& pool, const qor::Ctx& ctx,
                                           std::string_view name) {
  auto row = pool.QueryRow(ctx,
                           "INSERT INTO users (identity_id, email, name) "
                           "SELECT 'idn-' || s, $1 || '-' || s || '@example.com', $1 "
                           "FROM (SELECT encode(gen_random_bytes(8), 'hex') AS s) r "
                           "RETURNING id::text",
                           {name});
  if (!row) return qor::Fail(row.error(), "insert user");
  return row->Get<std::string>(0);
}

// Makes the user a workspace member with that workspace role ("owner", "admin", "member",
// "guest", ...); the database derives the collaboration role.
inline qor::Status InsertMembership(qor::pg::Pool& pool, const qor::Ctx& ctx,
                                    std::string_view workspace_id, std::string_view user_id,
                                    std::string_view role) {
  auto n = pool.Exec(ctx,
                     "INSERT INTO workspace_memberships (workspace_id, user_id, role) "
                     "VALUES ($1::uuid, $2::uuid, $3::workspace_role)",
                     {workspace_id, user_id, role});
  if (!n) return qor::Fail(n.error(), "insert membership");
  return qor::Ok();
}

// Inserts a project ("public" or "private") and returns its id.
inline qor::Result<std::string> InsertProject(qor::pg::Pool& pool, const qor::Ctx& ctx,
                                              std::string_view workspace_id,
                                              std::string_view slug_prefix,
                                              std::string_view visibility) {
  auto row = pool.QueryRow(ctx,
                           "INSERT INTO projects (workspace_id, slug, name, visibility) "
                           "SELECT $1::uuid, $2 || '-' || s, $2, $3 "
                           "FROM (SELECT encode(gen_random_bytes(4), 'hex') AS s) r "
                           "RETURNING id",
                           {workspace_id, slug_prefix, visibility});
  if (!row) return qor::Fail(row.error(), "insert project");
  return row->Get<std::string>(0);
}

// Gives the user a project role ("manager", "contributor", "viewer"), replacing an earlier one.
inline qor::Status InsertProjectMember(qor::pg::Pool& pool, const qor::Ctx& ctx,
                                       std::string_view workspace_id,
                                       std::string_view project_id, std::string_view user_id,
                                       std::string_view role) {
  auto n = pool.Exec(ctx,
                     "INSERT INTO project_memberships (workspace_id, project_id, user_id, role) "
                     "VALUES ($1::uuid, $2, $3::uuid, $4) "
                     "ON CONFLICT (project_id, user_id) DO UPDATE SET role = EXCLUDED.role",
                     {workspace_id, project_id, user_id, role});
  if (!n) return qor::Fail(n.error(), "insert project member");
  return qor::Ok();
}

inline qor::Result<Fixture> InsertFixture(qor::pg::Pool& pool, const qor::Ctx& ctx) {
  Fixture f;
  auto ws = pool.QueryRow(ctx,
                          "INSERT INTO workspaces (name, slug) "
                          "SELECT 'Fixture', 'fixture-' || encode(gen_random_bytes(6), 'hex') "
                          "RETURNING id::text");
  if (!ws) return qor::Fail(ws.error(), "insert workspace");
  f.workspace_id = *ws->Get<std::string>(0);
  struct Person {
    std::string* id;
    const char* role;
  };
  const Person people[] = {{&f.owner_id, "owner"},
                           {&f.admin_id, "admin"},
                           {&f.member_id, "member"},
                           {&f.guest_id, "guest"}};
  for (const Person& p : people) {
    auto id = InsertUser(pool, ctx, p.role);
    if (!id) return qor::Fail(id.error());
    *p.id = *id;
    if (auto s = InsertMembership(pool, ctx, f.workspace_id, *id, p.role); !s) {
      return qor::Fail(s.error());
    }
  }
  auto general = pool.QueryRow(
      ctx, "SELECT id FROM projects WHERE workspace_id = $1::uuid AND slug = 'general'",
      {f.workspace_id});
  if (!general) return qor::Fail(general.error(), "read general project");
  f.general_project_id = *general->Get<std::string>(0);
  auto pub = InsertProject(pool, ctx, f.workspace_id, "public", "public");
  if (!pub) return qor::Fail(pub.error());
  f.public_project_id = *pub;
  auto priv = InsertProject(pool, ctx, f.workspace_id, "private", "private");
  if (!priv) return qor::Fail(priv.error());
  f.private_project_id = *priv;
  return f;
}

}  // namespace keelhouse::collaboration::testdata
