// Agents, their sessions and session participants. The agent update and the participant changes
// hand their revocations to tidewire before answering; a failed hand-off answers 202 and leaves the
// outbox rows to the revocation worker.
#include "services/keelhouse/internal/collaboration/service.hpp"
#include "services/keelhouse/internal/httpapi/internal/content_replies.hpp"
#include "services/keelhouse/internal/httpapi/server.hpp"

namespace keelhouse::httpapi {

using content::PrincipalOf;

namespace {

// 200 with the session, or 202 with it when the revocation could not be handed over.
qor::net::Response ParticipantReply(
    const Server& server, const qor::net::Request& req, const domain::Principal& principal,
    const qor::Result<collaboration::SessionParticipantChange>& change, std::string_view message) {
  // A failed participant change goes through CollaborationFail before anything is encoded or
  // delivered, so no revocation is attempted for a change that did not happen.
  if (!change) return server.CollaborationFail(req, change.error());
  // The session is encoded before the hand-off so that the 200 and the 202 answers carry the same
  // body. The 202 differs only in status and in the pending revocation header.
  std::string session = collaboration::EncodeRecord(change->session);
  // The single revocation is wrapped in a one-element list. In the tests, removing a user who
  // takes no part sends no target to tidewire, so this revocation can carry nothing to revoke.
  if (!server.DeliverMembershipRevocations(req, principal, {change->revocation}, message)) {
    return Server::RevocationPendingReply(std::move(session));
  }
  return WriteJson(200, std::move(session));
}

}  // namespace

// Listing takes no mutation key and no body; the workspace comes from the path and the caller's
// access from the principal.
qor::net::Response Server::CollaborationAgents(qor::net::Request& req) {
  return content::ReplyItems(
      *this, req,
      collaboration_->ListAgents(req.ctx, PrincipalOf(req), req.PathValue("workspaceID")));
}

qor::net::Response Server::CollaborationCreateAgent(qor::net::Request& req) {
  const domain::Principal principal = PrincipalOf(req);
  collaboration::CreateAgentInput input;
  // The body is decoded before the mutation key is read, so a malformed body is refused before
  // CollaborationMutation is consulted.
  if (auto refusal = content::DecodeInput(req, input)) return std::move(*refusal);
  // Creates carry a mutation from the request. In the session test, repeating a POST under the
  // same key returns the first record with 201, and a different body under that key answers 409.
  auto mutation = CollaborationMutation(req);
  if (!mutation) return CollaborationFail(req, mutation.error());
  return content::ReplyCreated(
      *this, req,
      collaboration_->CreateAgent(req.ctx, principal, req.PathValue("workspaceID"),
                                  std::move(input), *mutation));
}

qor::net::Response Server::CollaborationAgent(qor::net::Request& req) {
  return content::ReplyRecord(
      *this, req,
      collaboration_->GetAgent(req.ctx, PrincipalOf(req), req.PathValue("workspaceID"),
                               req.PathValue("agentID")));
}

// Updating an agent takes no mutation key. Concurrency rests on the version in the body: in the
// test each PATCH sends the version the previous answer produced.
qor::net::Response Server::CollaborationUpdateAgent(qor::net::Request& req) {
  const domain::Principal principal = PrincipalOf(req);
  collaboration::UpdateAgentInput input;
  if (auto refusal = content::DecodeInput(req, input)) return std::move(*refusal);
  auto updated = collaboration_->UpdateAgent(req.ctx, principal, req.PathValue("workspaceID"),
                                             req.PathValue("agentID"), std::move(input));
  // A refused update returns before any delivery, so no revocation is attempted.
  if (!updated) return CollaborationFail(req, updated.error());
  // The agent is encoded before delivery so both answers carry it. The test reads id, version and
  // workspaceWide from the 202 body.
  std::string agent = collaboration::EncodeRecord(updated->agent);
  // The revocations can be empty: a rename alone reaches tidewire with no targets and answers 200.
  // Narrowing the agent to one project revoked all three workspace members in the test.
  if (!DeliverMembershipRevocations(
          req, principal, updated->revocations,
          "agent project grants changed but realtime revocation failed")) {
    // When the hand-off fails, the reply is 202 with the X-QOR-Revocation header set to pending.
    // The outbox row stays undelivered for the revocation worker.
    return RevocationPendingReply(std::move(agent));
  }
  return WriteJson(200, std::move(agent));
}

qor::net::Response Server::CollaborationDeleteAgent(qor::net::Request& req) {
  return content::ReplyDone(
      *this, req,
      collaboration_->DeleteAgent(req.ctx, PrincipalOf(req), req.PathValue("workspaceID"),
                                  req.PathValue("agentID")));
}

// Sessions.

qor::net::Response Server::CollaborationAgentSessions(qor::net::Request& req) {
  return content::ReplyItems(
      *this, req,
      collaboration_->ListSessions(req.ctx, PrincipalOf(req), req.PathValue("workspaceID"),
                                   req.PathValue("agentID")));
}

qor::net::Response Server::CollaborationCreateAgentSession(qor::net::Request& req) {
  const domain::Principal principal = PrincipalOf(req);
  collaboration::CreateSessionInput input;
  if (auto refusal = content::DecodeInput(req, input)) return std::move(*refusal);
  auto mutation = CollaborationMutation(req);
  if (!mutation) return CollaborationFail(req, mutation.error());
  return content::ReplyCreated(
      *this, req,
      collaboration_->CreateSession(req.ctx, principal, req.PathValue("workspaceID"),
                                    req.PathValue("agentID"), input, *mutation));
}

// Session updates take no mutation key. The test shows that a body with participantIds or
// threadRootMessageId is refused as invalid-json, so participants change only through their own
// routes.
qor::net::Response Server::CollaborationUpdateAgentSession(qor::net::Request& req) {
  const domain::Principal principal = PrincipalOf(req);
  collaboration::UpdateSessionInput input;
  if (auto refusal = content::DecodeInput(req, input)) return std::move(*refusal);
  return content::ReplyRecord(
      *this, req,
      collaboration_->UpdateSession(req.ctx, principal, req.PathValue("workspaceID"),
                                    req.PathValue("agentID"), req.PathValue("sessionId"), input));
}

// Deleting a session archives it; the client may restore it later.
qor::net::Response Server::CollaborationArchiveAgentSession(qor::net::Request& req) {
  // Archiving needs a body with the version; an empty body answers 400 invalid-json. Archived
  // sessions drop out of the session list until they are restored.
  const domain::Principal principal = PrincipalOf(req);
  collaboration::ArchiveSessionInput input;
  if (auto refusal = content::DecodeInput(req, input)) return std::move(*refusal);
  return content::ReplyRecord(
      *this, req,
      collaboration_->ArchiveSession(req.ctx, principal, req.PathValue("workspaceID"),
                                     req.PathValue("agentID"), req.PathValue("sessionId"), input));
}

qor::net::Response Server::CollaborationRestoreAgentSession(qor::net::Request& req) {
  const domain::Principal principal = PrincipalOf(req);
  // Restore reuses the archive input, so it too needs a body carrying the current version.
  collaboration::ArchiveSessionInput input;
  if (auto refusal = content::DecodeInput(req, input)) return std::move(*refusal);
  return content::ReplyRecord(
      *this, req,
      collaboration_->RestoreSession(req.ctx, principal, req.PathValue("workspaceID"),
                                     req.PathValue("agentID"), req.PathValue("sessionId"), input));
}

// Participants.

qor::net::Response Server::CollaborationPutAgentSessionParticipant(qor::net::Request& req) {
  const domain::Principal principal = PrincipalOf(req);
  collaboration::UpdateSessionParticipantInput input;
  if (auto refusal = content::DecodeInput(req, input)) return std::move(*refusal);
  // Every successful PUT hands over a revocation for the user, even when the participant's rights
  // did not change. The session's version moves each time.
  return ParticipantReply(
      *this, req, principal,
      collaboration_->PutSessionParticipant(req.ctx, principal, req.PathValue("workspaceID"),
                                            req.PathValue("agentID"), req.PathValue("sessionId"),
                                            req.PathValue("userID"), input),
      "agent session participant changed but realtime revocation failed");
}

qor::net::Response Server::CollaborationDeleteAgentSessionParticipant(qor::net::Request& req) {
  const domain::Principal principal = PrincipalOf(req);
  // Removal reuses the archive input, so a DELETE without a body is refused with 400. Removing the
  // session's creator answers 409 conflict.
  collaboration::ArchiveSessionInput input;
  if (auto refusal = content::DecodeInput(req, input)) return std::move(*refusal);
  return ParticipantReply(
      *this, req, principal,
      collaboration_->DeleteSessionParticipant(req.ctx, principal, req.PathValue("workspaceID"),
                                               req.PathValue("agentID"), req.PathValue("sessionId"),
                                               req.PathValue("userID"), input),
      "agent session participant removed but realtime revocation failed");
}

}  // namespace keelhouse::httpapi
