// Members and invitations: role changes and removals with their realtime revocation, e-mail
// invitations that are revoked again when the e-mail cannot be sent, and acceptance.
#include "libs/json/writer.hpp"
#include "libs/net/mux.hpp"
#include "libs/text/text.hpp"
#include "services/keelhouse/internal/auth/auth.hpp"
#include "services/keelhouse/internal/collaboration/revocations.hpp"
#include "services/keelhouse/internal/collaboration/service.hpp"
#include "services/keelhouse/internal/domain/errors.hpp"
#include "services/keelhouse/internal/httpapi/problem.hpp"
#include "services/keelhouse/internal/httpapi/server.hpp"
#include "services/keelhouse/internal/httpapi/tidewire.hpp"
#include "services/keelhouse/internal/mailer/resend.hpp"
#include "services/keelhouse/internal/secure/secure.hpp"

namespace keelhouse::httpapi {

// Builds the Server's member and invitation handlers, each of which checks a permission with
// Require, calls store_, records an Audit entry and answers with JSON or a problem response. Role
// updates and removals pass the store's revocation data to RevokeCollaborationAccess when
// tidewire_ is set; if that push fails, the committed change is still returned, with 202 and a
// pending header. Invitation creation runs through IssueWorkspaceInvitation, which stores only a
// hash of a random token, mails the raw token, and on failure rolls back with
// RevokeUndeliveredInvitation. The three sentinels let CreateInvitation turn those outcomes into
// distinct 503 problems, and acceptance hashes the submitted token the same way to find its
// invitation.
const qor::Sentinel ErrInvitationEmailUnavailable{qor::ErrorKind::kUnavailable,
                                                  "invitation delivery is unavailable"};
// Returned when sending failed but the rollback succeeded, so no live invitation remains and
// CreateInvitation tells the client it may simply retry.
const qor::Sentinel ErrInvitationDeliveryFailed{
    qor::ErrorKind::kUnavailable, "invitation delivery failed and the invitation was revoked"};
// Returned when both sending and the rollback failed, so an unsent invitation may still be active;
// the client is asked to revoke it by hand before retrying.
const qor::Sentinel ErrInvitationRevocationFailed{
    qor::ErrorKind::kUnavailable, "invitation delivery failed and revocation failed"};

using namespace std::chrono_literals;
namespace {

// Set to "pending" on 202 responses whose store change committed but whose realtime revocation
// push failed.
constexpr std::string_view kPendingHeader = "X-QOR-Revocation";
// Checked with the prefix in AcceptInvitation, so short or foreign strings are rejected before any
// hashing or store lookup.
constexpr std::size_t kMinInvitationToken = 40;
constexpr std::string_view kInvitationPrefix = "qor_inv_";
// Deadline for the rollback context built in RevokeUndeliveredInvitation, which has no request
// cancellation to bound it.
constexpr qor::Nanos kUndeliveredRevokeTimeout = 5s;

// Used both when creating and when accepting, so the same raw token always yields the same stored
// hash.
domain::TokenHash ToTokenHash(const secure::Digest& d) {
  domain::TokenHash h{};
  std::copy(d.begin(), d.end(), h.begin());
  return h;
}

}  // namespace

// Every mutating route is wrapped in AuditMutationAttempt, while the two list routes are
// registered bare.
void Server::RegisterMemberRoutes(qor::net::Mux& p) {
  Add(p, "GET /api/v1/workspaces/{workspaceID}/members",
      [this](qor::net::Request& r) { return ListMembers(r); });
  Add(
      p, "PATCH /api/v1/workspaces/{workspaceID}/members/{userID}",
      AuditMutationAttempt([this](qor::net::Request& r) { return UpdateMember(r); }), true);
  Add(p, "DELETE /api/v1/workspaces/{workspaceID}/members/{userID}",
      AuditMutationAttempt([this](qor::net::Request& r) { return RemoveMember(r); }));
  Add(p, "GET /api/v1/workspaces/{workspaceID}/invitations",
      [this](qor::net::Request& r) { return ListInvitations(r); });
  Add(
      p, "POST /api/v1/workspaces/{workspaceID}/invitations",
      AuditMutationAttempt([this](qor::net::Request& r) { return CreateInvitation(r); }), true);
  Add(p, "DELETE /api/v1/workspaces/{workspaceID}/invitations/{invitationID}",
      AuditMutationAttempt([this](qor::net::Request& r) { return RevokeInvitation(r); }));
  Add(
      p, "POST /api/v1/invitations/accept",
      AuditMutationAttempt([this](qor::net::Request& r) { return AcceptInvitation(r); }), true);
}

// Needs kMembersRead and returns {"items":[...]} with each membership written by
// domain::WriteJson; store failures go to Fail.
qor::net::Response Server::ListMembers(qor::net::Request& req) {
  auto actor = Require(req, rbac::kMembersRead);
  if (!actor) return std::move(actor.error());
  auto list = store_.ListMembers(req.ctx, req.PathValue("workspaceID"));
  if (!list) return Fail(req, list.error());
  std::string body;
  qor::json::Writer w(body);
  w.BeginObject().Key("items").BeginArray();
  for (const domain::Membership& m : *list) domain::WriteJson(w, m);
  w.EndArray().EndObject();
  return WriteJson(200, std::move(body));
}

qor::net::Response Server::UpdateMember(qor::net::Request& req) {
  auto actor = Require(req, rbac::kMembersManage);
  if (!actor) return std::move(actor.error());
  std::string role_text;
  if (auto refusal =
          DecodeJson(req, [&](qor::json::ObjectReader& o) { o.Field("role", role_text); })) {
    return std::move(*refusal);
  }
  const domain::Role role(role_text);
  // Checked before any store call, so an unknown role text costs no lookup and returns 422.
  if (!role.Assignable()) {
    return WriteProblem(req, 422, "validation", "Invalid role",
                        "Role must be owner, admin, member, or guest.");
  }
  const std::string workspace_id(req.PathValue("workspaceID"));
  const std::string user_id(req.PathValue("userID"));
  // The target is read first so its current role is available both for the owner check and for the
  // audit "from" field.
  auto target = store_.Membership(req.ctx, workspace_id, user_id);
  if (!target) return Fail(req, target.error());
  // Only owners may touch the owner role: a non-owner demoting an owner, or promoting anyone to
  // owner, gets ErrForbidden.
  if (actor->role != domain::kRoleOwner &&
      (target->role == domain::kRoleOwner || role == domain::kRoleOwner)) {
    return WriteDomainError(req, domain::ErrForbidden);
  }
  auto change = store_.UpdateMemberRole(req.ctx, workspace_id, actor->user_id, user_id, role);
  if (!change) return Fail(req, change.error());
  std::map<std::string, qor::json::Value> metadata{
      {"from", qor::json::Value::String(target->role.text())},
      {"to", qor::json::Value::String(role.text())}};
  int status = 200;
  qor::net::Response res;
  // Revocation is pushed only when tidewire_ exists and the store returned a generation; otherwise
  // the response is a plain 200.
  if (tidewire_ != nullptr && !change->generation.empty()) {
    collaboration::RealtimeRevocation revocation;
    revocation.outbox_id = change->revocation_id;
    revocation.target_user_id = user_id;
    revocation.generation = change->generation;
    revocation.scope.workspace_id = workspace_id;
    revocation.revoked_at = change->revoked_at;
    // A missing principal falls back to a default-constructed Principal rather than failing the
    // request.
    const domain::Principal principal = auth::PrincipalFrom(req.ctx).value_or(domain::Principal{});
    if (qor::Status st = RevokeCollaborationAccess(req.ctx, principal, revocation); !st) {
      logger_.Error("workspace membership changed but realtime revocation failed",
                    {{"error", st.error()}});
      // The role change is already stored and is not rolled back; the client learns of the lag
      // through 202 and the pending header.
      status = 202;
    }
  }
  // Audited whatever the revocation outcome, since the role change itself has succeeded by this
  // point.
  Audit(req, workspace_id, "member.role_updated", "user", user_id, std::move(metadata));
  res = WriteJson(status, domain::ToJson(change->membership));
  if (status == 202) res.headers.Set(kPendingHeader, "pending");
  return res;
}

qor::net::Response Server::RemoveMember(qor::net::Request& req) {
  auto actor = Require(req, rbac::kMembersManage);
  if (!actor) return std::move(actor.error());
  const std::string workspace_id(req.PathValue("workspaceID"));
  const std::string user_id(req.PathValue("userID"));
  auto target = store_.Membership(req.ctx, workspace_id, user_id);
  if (!target) return Fail(req, target.error());
  // Non-owners may not remove an owner; unlike UpdateMember there is no requested role to check.
  if (actor->role != domain::kRoleOwner && target->role == domain::kRoleOwner) {
    return WriteDomainError(req, domain::ErrForbidden);
  }
  auto removed = store_.RemoveMember(req.ctx, workspace_id, actor->user_id, user_id);
  if (!removed) return Fail(req, removed.error());
  bool pending = false;
  // Same revocation step as UpdateMember, fed from the removal result's revocation id, generation
  // and timestamp.
  if (tidewire_ != nullptr && !removed->generation.empty()) {
    collaboration::RealtimeRevocation revocation;
    revocation.outbox_id = removed->revocation_id;
    revocation.target_user_id = user_id;
    revocation.generation = removed->generation;
    revocation.scope.workspace_id = workspace_id;
    revocation.revoked_at = removed->revoked_at;
    const domain::Principal principal = auth::PrincipalFrom(req.ctx).value_or(domain::Principal{});
    if (qor::Status st = RevokeCollaborationAccess(req.ctx, principal, revocation); !st) {
      logger_.Error("workspace membership removed but realtime revocation failed",
                    {{"error", st.error()}});
      pending = true;
    }
  }
  Audit(req, workspace_id, "member.removed", "user", user_id);
  // A removal with revocation done or not needed answers 204; a pending one answers 202 with
  // {"id":..., "removed":true} and the header.
  if (!pending) return WriteNoContent();
  std::string body;
  qor::json::Writer w(body);
  w.BeginObject().Key("id").String(user_id).Key("removed").Bool(true).EndObject();
  qor::net::Response res = WriteJson(202, std::move(body));
  res.headers.Set(kPendingHeader, "pending");
  return res;
}

// Listing uses kMembersInvite, the same permission as creating and revoking invitations.
qor::net::Response Server::ListInvitations(qor::net::Request& req) {
  auto actor = Require(req, rbac::kMembersInvite);
  if (!actor) return std::move(actor.error());
  auto list = store_.ListInvitations(req.ctx, req.PathValue("workspaceID"));
  if (!list) return Fail(req, list.error());
  std::string body;
  qor::json::Writer w(body);
  w.BeginObject().Key("items").BeginArray();
  for (const domain::Invitation& i : *list) domain::WriteJson(w, i);
  w.EndArray().EndObject();
  return WriteJson(200, std::move(body));
}

qor::net::Response Server::CreateInvitation(qor::net::Request& req) {
  auto actor = Require(req, rbac::kMembersInvite);
  if (!actor) return std::move(actor.error());
  std::string email, role_text;
  if (auto refusal = DecodeJson(req, [&](qor::json::ObjectReader& o) {
        o.Field("email", email);
        o.Field("role", role_text);
      })) {
    return std::move(*refusal);
  }
  email = qor::text::ToLowerAscii(qor::text::TrimSpace(email));
  const domain::Role role(role_text);
  // Inviting an owner by a non-owner is reported as a 422 validation problem, not as 403.
  if (!ValidEmail(email) || !role.Assignable() ||
      (role == domain::kRoleOwner && actor->role != domain::kRoleOwner)) {
    return WriteProblem(req, 422, "validation", "Invalid invitation",
                        "Email or role is invalid for the acting user.");
  }
  const std::string workspace_id(req.PathValue("workspaceID"));
  auto invitation = IssueWorkspaceInvitation(req, workspace_id, *actor, email, role);
  if (!invitation) {
    const qor::Error& err = invitation.error();
    // The three sentinels map to 503 problems; the last two share a type but differ in whether the
    // client must clean up.
    if (err.Is(ErrInvitationEmailUnavailable)) {
      return WriteProblem(req, 503, "email-unavailable", "Invitation email unavailable",
                          "Invitation delivery is temporarily unavailable.");
    }
    if (err.Is(ErrInvitationDeliveryFailed)) {
      return WriteProblem(req, 503, "email-delivery-failed", "Invitation delivery failed",
                          "Email delivery could not be confirmed. The invitation was revoked. "
                          "Please try again.");
    }
    if (err.Is(ErrInvitationRevocationFailed)) {
      return WriteProblem(req, 503, "email-delivery-failed", "Invitation delivery failed",
                          "Email delivery could not be confirmed and automatic revocation "
                          "failed. Refresh invitations and revoke the pending invitation before "
                          "trying again.");
    }
    // Any other error, such as a store failure from CreateInvitation or GetWorkspace, goes to
    // Fail.
    return Fail(req, err);
  }
  // Audited only after delivery succeeded, so rolled-back invitations leave no
  // "invitation.created" entry.
  Audit(req, workspace_id, "invitation.created", "invitation", invitation->id,
        {{"email", qor::json::Value::String(invitation->email)},
         {"role", qor::json::Value::String(invitation->role.text())}});
  std::string body;
  qor::json::Writer w(body);
  w.BeginObject().Key("invitation");
  domain::WriteJson(w, *invitation);
  w.EndObject();
  return WriteJson(201, std::move(body));
}

qor::Result<domain::Invitation> Server::IssueWorkspaceInvitation(const qor::net::Request& req,
                                                                 std::string_view workspace_id,
                                                                 const domain::Membership& actor,
                                                                 std::string_view email,
                                                                 const domain::Role& role) const {
  // Checked before anything is stored, so a missing sender leaves no invitation behind.
  if (invitation_sender_ == nullptr) return qor::Fail(ErrInvitationEmailUnavailable);
  // The raw token lives only in this call and the outgoing mail; the store receives just its hash.
  auto token = secure::RandomToken(kInvitationPrefix, 32);
  if (!token) return qor::Fail(token.error());
  store::CreateInvitationParams p;
  p.workspace_id = std::string(workspace_id);
  p.email = std::string(email);
  p.role = role;
  p.invited_by = actor.user_id;
  p.token_hash = ToTokenHash(secure::Hash(*token));
  p.expires_at = Now() + config_.invitation_ttl;
  p.max_members = config_.max_members;
  auto invitation = store_.CreateInvitation(req.ctx, p);
  if (!invitation) return qor::Fail(invitation.error());

  // Looked up after the invitation exists, so a failure here also triggers the rollback; a failed
  // rollback is only logged and the lookup error is returned.
  auto ws = store_.GetWorkspace(req.ctx, workspace_id);
  if (!ws) {
    if (qor::Status st = RevokeUndeliveredInvitation(req, workspace_id, invitation->id); !st) {
      logger_.Error("revoke undelivered invitation",
                    {{"invitationId", invitation->id}, {"error", st.error()}});
    }
    return qor::Fail(ws.error());
  }
  mailer::WorkspaceInvitation mail;
  mail.id = invitation->id;
  mail.recipient = invitation->email;
  mail.workspace_name = ws->name;
  mail.inviter_name = actor.name;
  mail.token = *token;
  mail.expires_at = invitation->expires_at;
  qor::Status sent = invitation_sender_->SendWorkspaceInvitation(req.ctx, mail);
  // On success the stored invitation is returned; it carries no raw token.
  if (sent) return invitation;

  // Assumes the rollback will succeed and is downgraded to ErrInvitationRevocationFailed if it
  // does not.
  qor::Error outcome = ErrInvitationDeliveryFailed;
  if (qor::Status st = RevokeUndeliveredInvitation(req, workspace_id, invitation->id); !st) {
    logger_.Error("revoke undelivered invitation",
                  {{"invitationId", invitation->id}, {"error", st.error()}});
    outcome = ErrInvitationRevocationFailed;
  }
  // The mailer's error is logged here but never reaches the client, who only sees the sentinel.
  logger_.Warn("invitation email delivery failed",
               {{"invitationId", invitation->id}, {"error", sent.error()}});
  return qor::Fail(outcome);
}

qor::Status Server::RevokeUndeliveredInvitation(const qor::net::Request& req,
                                                std::string_view workspace_id,
                                                std::string_view invitation_id) const {
  // Detached from the request's cancellation so the rollback happens when the client left.
  const qor::Ctx ctx = WithRequestID(qor::Ctx::Background(), RequestID(req.ctx))
                           .WithTimeout(kUndeliveredRevokeTimeout);
  // Uses Now() as the revocation time, as the user-facing RevokeInvitation does.
  return store_.RevokeInvitation(ctx, workspace_id, invitation_id, Now());
}

qor::net::Response Server::RevokeInvitation(qor::net::Request& req) {
  auto actor = Require(req, rbac::kMembersInvite);
  if (!actor) return std::move(actor.error());
  const std::string workspace_id(req.PathValue("workspaceID"));
  const std::string invitation_id(req.PathValue("invitationID"));
  // Store errors such as an unknown invitation go through Fail; audit and 204 happen only after
  // the revocation succeeds.
  if (qor::Status st = store_.RevokeInvitation(req.ctx, workspace_id, invitation_id, Now()); !st) {
    return Fail(req, st.error());
  }
  Audit(req, workspace_id, "invitation.revoked", "invitation", invitation_id);
  return WriteNoContent();
}

qor::net::Response Server::AcceptInvitation(qor::net::Request& req) {
  // Acceptance needs an authenticated principal but no workspace permission, since the workspace
  // comes from the invitation.
  auto principal = auth::PrincipalFrom(req.ctx);
  if (!principal) return WriteDomainError(req, domain::ErrUnauthenticated);
  std::string token;
  if (auto refusal =
          DecodeJson(req, [&](qor::json::ObjectReader& o) { o.Field("token", token); })) {
    return std::move(*refusal);
  }
  // The prefix "qor_inv_" is 8 characters, so at least 32 more are needed to reach the
  // 40-character minimum.
  if (!token.starts_with(kInvitationPrefix) || token.size() < kMinInvitationToken) {
    return WriteDomainError(req, domain::ErrInvalidToken);
  }
  store::AcceptInvitationParams p;
  p.token_hash = ToTokenHash(secure::Hash(token));
  p.user_id = principal->user_id;
  // The principal's id and email go to the store with the token hash; max_members is passed along
  // too.
  p.email = principal->email;
  p.now = Now();
  p.max_members = config_.max_members;
  auto membership = store_.AcceptInvitation(req.ctx, p);
  if (!membership) return Fail(req, membership.error());
  // The path has no workspace id, so the audit entry takes it from the membership the store
  // returned.
  Audit(req, membership->workspace_id, "invitation.accepted", "workspace",
        membership->workspace_id);
  return WriteJson(200, domain::ToJson(*membership));
}

}  // namespace keelhouse::httpapi
