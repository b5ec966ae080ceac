// Collaboration handlers: the steps every one of them shares (idempotency key, revocation
// fast path) and the bootstrap, event feed, project, project member and channel routes. Each
// handler makes one service call; every decision is the service's.
#include <algorithm>

#include "libs/json/writer.hpp"
#include "libs/text/text.hpp"
#include "services/keelhouse/internal/collaboration/service.hpp"
#include "services/keelhouse/internal/domain/errors.hpp"
#include "services/keelhouse/internal/httpapi/internal/content_replies.hpp"
#include "services/keelhouse/internal/httpapi/problem.hpp"
#include "services/keelhouse/internal/httpapi/server.hpp"

namespace keelhouse::httpapi {
namespace {

using content::PrincipalOf;

// Read by CollaborationMutation, which trims surrounding white space first, so the byte limit
// below applies to the trimmed key: the tests see a 128-byte key accepted with 201 and a 129-byte
// key refused with 409.
constexpr std::string_view kIdempotencyHeader = "Idempotency-Key";
constexpr std::size_t kMaxIdempotencyKeyBytes = 128;
// Set only by RevocationPendingReply, with the value "pending", on replies whose change is stored
// but whose realtime revocation did not reach tidewire.
constexpr std::string_view kRevocationPendingHeader = "X-QOR-Revocation";
// Inclusive bounds for the feed's limit. EventLimit turns anything outside them into 0, so 500
// passes as 500, while 1000, 0 and -5 all become 0 and, in the tests, a page of 100 events.
constexpr int kMinEventLimit = 1;
constexpr int kMaxEventLimit = 500;

// The feed's "limit": a value that is no integer, or lies outside what the service takes,
// is passed as 0, which the service reads as its default.
int EventLimit(const qor::net::Request& req) {
  // A repeated parameter is no error: the tests expect ?limit=7&limit=1000 to give 7 events and
  // ?limit=%2B3 to give 3.
  auto limit = OptionalInt(req, "limit", 0);
  // An absent or non-integer value leaves limit empty and also takes this return.
  if (!limit || *limit < kMinEventLimit || *limit > kMaxEventLimit) return 0;
  return static_cast<int>(*limit);
}

// Body of the 202 answer for a removed member whose revocation is pending, because the normal 204
// answer carries no body; the tests expect an object with the user id and removed set to true.
std::string RemovalReceipt(std::string_view id) {
  std::string body;
  qor::json::Writer w(body);
  w.BeginObject().Key("id").String(id).Key("removed").Bool(true).EndObject();
  return body;
}

}  // namespace

// Builds the Mutation handed to creating service calls from the trimmed Idempotency-Key header; a
// missing header gives an empty key, which is passed on as is. Keys over 128 bytes, or holding
// NUL, CR or LF, are refused with ErrConflict, which the routes answer as 409. Handlers call this
// only after decoding the body, so a faulty body is reported before a faulty key.
qor::Result<collaboration::Mutation> Server::CollaborationMutation(const qor::net::Request& req) {
  const std::string_view key =
      qor::text::TrimSpace(req.headers.Get(kIdempotencyHeader).value_or(""));
  // The three-byte view is built with an explicit length because a view made from the literal
  // alone would end at the leading NUL and hold no characters; with the length, NUL, CR and LF are
  // all searched for.
  if (key.size() > kMaxIdempotencyKeyBytes ||
      key.find_first_of(std::string_view("\0\r\n", 3)) != std::string_view::npos) {
    return qor::Fail(domain::ErrConflict, "idempotency key");
  }
  return collaboration::Mutation{std::string(key)};
}

// Sends the revocations of one membership change to tidewire and reports whether the handler may
// answer normally. It returns true without any call when no tidewire client is set, when the list
// is empty (all_of over nothing is true), or when every revocation has an empty generation. After
// a failed call it logs message with the error and request id and returns false; the caller then
// answers 202 through RevocationPendingReply, and the tests find the outbox row still undelivered.
bool Server::DeliverMembershipRevocations(
    const qor::net::Request& req, const domain::Principal& actor,
    const std::vector<collaboration::RealtimeRevocation>& revocations,
    std::string_view message) const {
  // Without tidewire the outbox rows wait for the worker, as NoTidewireTest expects, and the
  // handlers answer 200 or 204 at once.
  if (tidewire_ == nullptr) return true;
  if (std::all_of(revocations.begin(), revocations.end(),
                  [](const collaboration::RealtimeRevocation& r) { return r.generation.empty(); })) {
    return true;
  }
  // One revocation goes through the single call and two or more through the batch call; an empty
  // list never reaches this line.
  const qor::Status st = revocations.size() == 1
                             ? RevokeCollaborationAccess(req.ctx, actor, revocations.front())
                             : RevokeCollaborationAccesses(req.ctx, actor, revocations);
  if (st) return true;
  logger_.Error(message, {{"error", st.error()}, {"requestId", RequestID(req.ctx)}});
  return false;
}

// The membership change is already stored when this is used, so the caller still gets the record,
// but with 202 and the pending header instead of 200 or 204.
qor::net::Response Server::RevocationPendingReply(std::string json_text) {
  qor::net::Response res = WriteJson(202, std::move(json_text));
  res.headers.Set(kRevocationPendingHeader, "pending");
  return res;
}

// Bootstrap and event feed.

qor::net::Response Server::CollaborationBootstrap(qor::net::Request& req) {
  const domain::Principal principal = PrincipalOf(req);
  auto snapshot = collaboration_->Bootstrap(req.ctx, principal, req.PathValue("workspaceID"));
  qor::net::Response res = snapshot ? WriteJson(200, collaboration::EncodeRecord(*snapshot))
                                    : CollaborationFail(req, snapshot.error());
  // A snapshot of what one caller may see must never be cached, its refusals neither.
  res.headers.Set("Cache-Control", "no-store");
  return res;
}

qor::net::Response Server::CollaborationEvents(qor::net::Request& req) {
  const domain::Principal principal = PrincipalOf(req);
  // The cursor is trimmed, so the tests see after=%20id%09 give the same page as after=id; an
  // absent cursor becomes the empty string, which the tests see read from the start of the feed.
  const std::string after(qor::text::TrimSpace(QueryValue(req, "after").value_or("")));
  const int limit = EventLimit(req);
  auto page =
      collaboration_->Events(req.ctx, principal, req.PathValue("workspaceID"), after, limit);
  if (!page) return CollaborationFail(req, page.error());
  return WriteJson(200, collaboration::EncodeRecord(*page));
}

// Projects.

qor::net::Response Server::CollaborationProjects(qor::net::Request& req) {
  const domain::Principal principal = PrincipalOf(req);
  auto projects = collaboration_->ListProjects(req.ctx, principal, req.PathValue("workspaceID"));
  if (!projects) return CollaborationFail(req, projects.error());
  return WriteItems(*projects);
}

qor::net::Response Server::CollaborationCreateProject(qor::net::Request& req) {
  const domain::Principal principal = PrincipalOf(req);
  collaboration::CreateProjectInput input;
  if (auto refusal = DecodeJson(
          req, [&](qor::json::ObjectReader& o) { collaboration::DecodeJson(o, input); })) {
    return std::move(*refusal);
  }
  // Because this follows the body decode, a broken body (400) or a wrong content type (415) is
  // answered before a 129-byte key could give 409.
  auto mutation = CollaborationMutation(req);
  if (!mutation) return CollaborationFail(req, mutation.error());
  auto created = collaboration_->CreateProject(req.ctx, principal, req.PathValue("workspaceID"),
                                               std::move(input), *mutation);
  if (!created) return CollaborationFail(req, created.error());
  // The status comes from the service: the tests see 201 both for a new project and for a replay
  // with the same key, whose body equals the first reply's.
  return WriteJson(created->status, collaboration::EncodeRecord(created->value));
}

qor::net::Response Server::CollaborationProject(qor::net::Request& req) {
  const domain::Principal principal = PrincipalOf(req);
  auto project = collaboration_->GetProject(req.ctx, principal, req.PathValue("workspaceID"),
                                            req.PathValue("projectID"));
  if (!project) return CollaborationFail(req, project.error());
  return WriteJson(200, collaboration::EncodeRecord(*project));
}

qor::net::Response Server::CollaborationUpdateProject(qor::net::Request& req) {
  const domain::Principal principal = PrincipalOf(req);
  collaboration::UpdateProjectInput input;
  if (auto refusal = DecodeJson(
          req, [&](qor::json::ObjectReader& o) { collaboration::DecodeJson(o, input); })) {
    return std::move(*refusal);
  }
  // An update takes no idempotency key; the version in the body guards it, and the tests see
  // version 0 answered with 409 and a version the project lacks answered with 404.
  auto project = collaboration_->UpdateProject(req.ctx, principal, req.PathValue("workspaceID"),
                                               req.PathValue("projectID"), input);
  if (!project) return CollaborationFail(req, project.error());
  return WriteJson(200, collaboration::EncodeRecord(*project));
}

qor::net::Response Server::CollaborationDeleteProject(qor::net::Request& req) {
  const domain::Principal principal = PrincipalOf(req);
  if (qor::Status st = collaboration_->DeleteProject(
          req.ctx, principal, req.PathValue("workspaceID"), req.PathValue("projectID"));
      !st) {
    return CollaborationFail(req, st.error());
  }
  // The tests expect 204 with an empty body and no Content-Type; the project then still appears in
  // the list, flagged archived.
  return WriteNoContent();
}

// Project members.

qor::net::Response Server::CollaborationProjectMembers(qor::net::Request& req) {
  const domain::Principal principal = PrincipalOf(req);
  auto members = collaboration_->ListProjectMembers(
      req.ctx, principal, req.PathValue("workspaceID"), req.PathValue("projectID"));
  if (!members) return CollaborationFail(req, members.error());
  return WriteItems(*members);
}

qor::net::Response Server::CollaborationPutProjectMember(qor::net::Request& req) {
  const domain::Principal principal = PrincipalOf(req);
  // Only "role" is read from the body; the service decides which roles pass, and the tests see
  // "owner" refused with 409.
  std::string role;
  if (auto refusal =
          DecodeJson(req, [&](qor::json::ObjectReader& o) { o.Field("role", role); })) {
    return std::move(*refusal);
  }
  auto changed = collaboration_->UpsertProjectMember(
      req.ctx, principal, req.PathValue("workspaceID"), req.PathValue("projectID"),
      req.PathValue("userID"), role);
  if (!changed) return CollaborationFail(req, changed.error());
  // Encoded before delivery so the same member JSON serves both the 200 and the 202 answer.
  std::string member = collaboration::EncodeRecord(changed->first);
  if (!DeliverMembershipRevocations(req, principal, {changed->second},
                                    "project membership changed but realtime revocation failed")) {
    return RevocationPendingReply(std::move(member));
  }
  return WriteJson(200, std::move(member));
}

qor::net::Response Server::CollaborationDeleteProjectMember(qor::net::Request& req) {
  const domain::Principal principal = PrincipalOf(req);
  // Kept for the receipt, which names the removed user by this path value.
  const std::string_view user_id = req.PathValue("userID");
  auto revocation = collaboration_->RemoveProjectMember(
      req.ctx, principal, req.PathValue("workspaceID"), req.PathValue("projectID"), user_id);
  if (!revocation) return CollaborationFail(req, revocation.error());
  if (!DeliverMembershipRevocations(req, principal, {*revocation},
                                    "project membership removed but realtime revocation failed")) {
    // A 204 could not say what was removed, so the pending answer carries RemovalReceipt instead.
    return RevocationPendingReply(RemovalReceipt(user_id));
  }
  return WriteNoContent();
}

// Channels. Switched off in this system: the service refuses everything but the list, after
// the checks that come first (body, key, input, the channel lookup).

qor::net::Response Server::CollaborationChannels(qor::net::Request& req) {
  const domain::Principal principal = PrincipalOf(req);
  auto channels = collaboration_->ListChannels(req.ctx, principal, req.PathValue("workspaceID"));
  if (!channels) return CollaborationFail(req, channels.error());
  // The tests get {"items":[]} here even with a channel stored, so while channels are off the
  // service lists none.
  return WriteItems(*channels);
}

qor::net::Response Server::CollaborationCreateChannel(qor::net::Request& req) {
  const domain::Principal principal = PrincipalOf(req);
  collaboration::CreateChannelInput input;
  if (auto refusal = DecodeJson(
          req, [&](qor::json::ObjectReader& o) { collaboration::DecodeJson(o, input); })) {
    return std::move(*refusal);
  }
  // Same order as project creation: the tests see an undeclared body key answered with 400 and a
  // 129-byte key with 409, both before the service's own 403.
  auto mutation = CollaborationMutation(req);
  if (!mutation) return CollaborationFail(req, mutation.error());
  auto created = collaboration_->CreateChannel(req.ctx, principal, req.PathValue("workspaceID"),
                                               std::move(input), *mutation);
  if (!created) return CollaborationFail(req, created.error());
  return WriteJson(created->status, collaboration::EncodeRecord(created->value));
}

qor::net::Response Server::CollaborationChannel(qor::net::Request& req) {
  const domain::Principal principal = PrincipalOf(req);
  auto channel = collaboration_->GetChannel(req.ctx, principal, req.PathValue("workspaceID"),
                                            req.PathValue("channelID"));
  if (!channel) return CollaborationFail(req, channel.error());
  return WriteJson(200, collaboration::EncodeRecord(*channel));
}

qor::net::Response Server::CollaborationUpdateChannel(qor::net::Request& req) {
  const domain::Principal principal = PrincipalOf(req);
  collaboration::UpdateChannelInput input;
  if (auto refusal = DecodeJson(
          req, [&](qor::json::ObjectReader& o) { collaboration::DecodeJson(o, input); })) {
    return std::move(*refusal);
  }
  auto channel = collaboration_->UpdateChannel(req.ctx, principal, req.PathValue("workspaceID"),
                                               req.PathValue("channelID"), input);
  if (!channel) return CollaborationFail(req, channel.error());
  return WriteJson(200, collaboration::EncodeRecord(*channel));
}

qor::net::Response Server::CollaborationDeleteChannel(qor::net::Request& req) {
  const domain::Principal principal = PrincipalOf(req);
  if (qor::Status st = collaboration_->DeleteChannel(
          req.ctx, principal, req.PathValue("workspaceID"), req.PathValue("channelID"));
      !st) {
    return CollaborationFail(req, st.error());
  }
  return WriteNoContent();
}

qor::net::Response Server::CollaborationChannelMembers(qor::net::Request& req) {
  const domain::Principal principal = PrincipalOf(req);
  auto members = collaboration_->ListChannelMembers(
      req.ctx, principal, req.PathValue("workspaceID"), req.PathValue("channelID"));
  if (!members) return CollaborationFail(req, members.error());
  return WriteItems(*members);
}

qor::net::Response Server::CollaborationPutChannelMember(qor::net::Request& req) {
  return CollaborationSetChannelMember(req, true);
}

qor::net::Response Server::CollaborationDeleteChannelMember(qor::net::Request& req) {
  return CollaborationSetChannelMember(req, false);
}

// Shared by the PUT route (add) and the DELETE route (remove); no body is read, and service
// failures such as an unknown channel come back as their own refusal, 404 in the tests.
qor::net::Response Server::CollaborationSetChannelMember(qor::net::Request& req, bool add) {
  const domain::Principal principal = PrincipalOf(req);
  auto revocation = collaboration_->SetChannelMember(
      req.ctx, principal, req.PathValue("workspaceID"), req.PathValue("channelID"),
      req.PathValue("userID"), add);
  if (!revocation) return CollaborationFail(req, revocation.error());
  // Unreachable while channels are off; should they come back, this route joins the five
  // that deliver their revocation before answering.
  return CollaborationFail(req, domain::ErrForbidden);
}

}  // namespace keelhouse::httpapi
