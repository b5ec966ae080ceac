// Screen-sharing sessions of shared computers: start, lease renewal and stop, the watcher that
// keeps the host publishing, and the media gate that admits only a live session's tokens.
#include <utility>

#include "libs/json/decode.hpp"
#include "libs/json/writer.hpp"
#include "services/tidewire/codec.hpp"
#include "services/tidewire/internal/computer_relay/computers.hpp"
#include "services/tidewire/patterns.hpp"
#include "services/tidewire/signer.hpp"

namespace tidewire::computer_relay {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kVideoPrefix = "qorcv_";
constexpr qor::Nanos kLease = 30s;
constexpr qor::Nanos kVideoTokenTTL = 60s;
constexpr qor::Nanos kNotBeforeSkew = 5s;

// The host's answer to "stream_start"; other members are ignored.
struct startAnswer {
  bool ok = false;
  std::string error;
};

void DecodeJson(qor::json::ObjectReader& o, startAnswer& a) {
  o.Field("ok", a.ok);
  o.Field("error", a.error);
}

std::string idFrame(std::string_view type, std::string_view id) {
  std::string out;
  qor::json::Writer w(out);
  w.BeginObject().Key("type").String(type).Key("id").String(id).EndObject();
  return out;
}

computerAnswer refusedStart(const qor::json::Raw& value) {
  startAnswer answer;
  if (!value.empty() && qor::json::Decode(value.text, answer, kLenientDecode)) {
    if (answer.error == "capture_unavailable") {
      return computerProblem(409, "capture_unavailable",
                             "Screen capture unavailable on the shared computer. Check Screen "
                             "Recording permission on that computer.");
    }
    if (answer.error == "video_publish_failed") {
      return computerProblem(409, "video_publish_failed",
                             "The shared computer could not publish its screen");
    }
    if (answer.error == "video_connection_failed") {
      return computerProblem(409, "video_connection_failed",
                             "The shared computer could not connect to the video service");
    }
  }
  return computerProblem(409, "video_unavailable", "Screen sharing unavailable");
}

bool startAccepted(const qor::json::Raw& value) {
  startAnswer answer;
  return !value.empty() && qor::json::Decode(value.text, answer, kLenientDecode) && answer.ok;
}

}  // namespace

computerAnswer computerRelay::remote(const qor::Ctx& ctx, const remoteRequest& req) {
  auto op = authority_.InspectComputer(ctx, req.token, "");
  if (!op || op->kind != "operator") {
    return computerProblem(403, "forbidden", "Computer access revoked");
  }
  if (req.remote_id.empty()) return startVideo(ctx, req, *op);
  return renewVideo(req, *op);
}

grants::VoiceClaims videoTokenClaims(const computerVideo& video, bool host, qor::Time now,
                                     std::string_view api_key) {
  grants::VoiceClaims c;
  c.issuer = api_key;
  c.subject = host ? video.host_identity : video.viewer;
  c.jti = c.subject;
  c.issued_at = UnixSeconds(now);
  c.not_before = UnixSeconds(now - kNotBeforeSkew);
  c.expires_at = UnixSeconds(now + kVideoTokenTTL);
  c.video.room_join = true;
  c.video.room = video.room;
  c.video.can_publish = host;
  c.video.can_subscribe = !host;
  c.video.can_publish_sources = {"screen_share"};
  c.attributes = {{"userId", video.claims.user_id},
                  {"workspaceId", video.claims.workspace_id},
                  {"computerId", video.claims.computer_id}};
  return c;
}

qor::Result<std::string> computerRelay::videoToken(const computerVideo& video, bool host) const {
  return voice_.signer().Sign(videoTokenClaims(video, host, clock_.Now(), voice_.api_key()));
}

computerAnswer computerRelay::startVideo(const qor::Ctx& ctx, const remoteRequest& req,
                                         const ComputerClaims& claims) {
  if (!validCapabilityID(req.monitor_id)) {
    return computerProblem(400, "invalid_monitor", "Select a monitor");
  }
  const computerAnswer full =
      computerProblem(429, "computer_busy", "Remote desktop capacity reached");
  const computerAnswer unavailable = computerProblem(500, "internal_error", "Video unavailable");
  std::shared_ptr<computerPeer> peer;
  std::size_t sessions = 0;
  {
    std::lock_guard lock(mu_);
    if (auto it = hosts_.find(computerKey(claims)); it != hosts_.end()) peer = it->second;
    sessions = videos_.size();
  }
  if (peer == nullptr || !sameComputer(peer->claims(), claims)) {
    return computerProblem(409, "computer_disconnected", "Computer disconnected");
  }
  if (sessions >= kMaxVideoSessions) return full;
  auto id = randomID(kVideoPrefix);
  if (!id) return unavailable;

  auto video = std::make_shared<computerVideo>();
  video->claims = claims;
  video->token = req.token;
  video->expires = clock_.Now() + kLease;
  video->host = peer;
  video->room = *id;
  video->viewer = *id + "_viewer";
  video->host_identity = *id + "_host";
  video->id = *id;
  {
    std::lock_guard lock(mu_);
    if (videos_.size() >= kMaxVideoSessions) return full;
    videos_.emplace(video->id, video);
  }
  // Until the session is started, every way out ends it.
  struct stopUnlessStarted {
    computerRelay& relay;
    const std::shared_ptr<computerVideo>& video;
    bool started = false;
    ~stopUnlessStarted() {
      if (!started) relay.stopComputerVideo(video);
    }
  } guard{*this, video};

  auto host_token = videoToken(*video, true);
  auto viewer_token = videoToken(*video, false);
  if (!host_token || !viewer_token) return unavailable;

  auto queue = std::make_shared<resultQueue>();
  // The session limit bounds these entries, not the limit of calls.
  if (peer->addPending(video->id, queue, 0) != computerPeer::addOutcome::kAdded) {
    return computerProblem(409, "computer_disconnected", "Video unavailable");
  }
  struct leave {
    computerPeer& peer;
    const std::string& id;
    ~leave() { peer.removePending(id); }
  } leave{*peer, video->id};

  std::string start;
  qor::json::Writer w(start);
  w.BeginObject();
  w.Key("type").String("stream_start");
  w.Key("id").String(video->id);
  w.Key("workspaceId").String(claims.workspace_id);
  w.Key("computerId").String(claims.computer_id);
  w.Key("generation").Int(claims.generation);
  w.Key("monitorId").String(req.monitor_id);
  w.Key("url").String(voice_.base_url());
  w.Key("token").String(*host_token);
  w.Key("actorUserId").String(claims.user_id);
  w.EndObject();
  const qor::Ctx start_ctx = ctx.WithTimeout(timings_.stream_start);
  if (!peer->write(start_ctx, std::move(start))) {
    return computerProblem(409, "computer_disconnected", "Video unavailable");
  }
  qor::json::Raw value;
  switch (queue->wait(start_ctx, value)) {
    case resultQueue::Outcome::kDone:
      return computerProblem(504, "video_timeout", "Screen sharing timed out");
    case resultQueue::Outcome::kClosed:
      return computerProblem(409, "video_unavailable", "Screen sharing unavailable");
    case resultQueue::Outcome::kValue:
      break;
  }
  if (!startAccepted(value)) return refusedStart(value);

  std::shared_ptr<videoPacer> pacer = ticks_.pacer();
  if (!spawn([this, video, pacer] { watchComputerVideo(video, pacer, stop_.get_token()); })) {
    return unavailable;
  }
  guard.started = true;
  std::string reply;
  qor::json::Writer r(reply);
  r.BeginObject();
  r.Key("remoteId").String(video->id);
  r.Key("url").String(voice_.base_url());
  r.Key("token").String(*viewer_token);
  r.Key("room").String(video->room);
  r.EndObject();
  return computerReply(std::move(reply));
}

computerAnswer computerRelay::renewVideo(const remoteRequest& req, const ComputerClaims& claims) {
  std::shared_ptr<computerVideo> video;
  {
    std::lock_guard lock(mu_);
    if (auto it = videos_.find(req.remote_id); it != videos_.end()) video = it->second;
  }
  // Only the user who started a session may renew or stop it.
  if (video == nullptr || !sameComputer(video->claims, claims) ||
      video->claims.user_id != claims.user_id) {
    return computerProblem(404, "not_found", "Remote session unavailable");
  }
  {
    const qor::Time now = clock_.Now();
    std::lock_guard lock(video->mu);
    video->token = req.token;
    video->expires = req.stop ? now : now + kLease;
  }
  return computerReply(R"({"ok":true})");
}

void computerRelay::watchComputerVideo(const std::shared_ptr<computerVideo>& video,
                                       const std::shared_ptr<videoPacer>& pacer,
                                       std::stop_token stop) {
  // A relay that shuts down leaves its sessions without stopping them.
  while (pacer->next(stop)) {
    if (!videoStillLive(video)) {
      stopComputerVideo(video);
      return;
    }
  }
}

bool computerRelay::videoStillLive(const std::shared_ptr<computerVideo>& video) {
  std::string token;
  qor::Time expires;
  {
    std::lock_guard lock(video->mu);
    token = video->token;
    expires = video->expires;
  }
  if (registeredPeer(video->claims) != video->host || !(clock_.Now() < expires)) return false;
  const qor::Ctx ctx = qor::Ctx::Background().WithTimeout(timings_.video_step);
  if (!authority_.InspectComputer(ctx, token, "")) return false;
  return static_cast<bool>(video->host->write(ctx, idFrame("stream_renew", video->id)));
}

void computerRelay::stopComputerVideo(const std::shared_ptr<computerVideo>& video) {
  {
    std::lock_guard lock(mu_);
    if (auto it = videos_.find(video->id); it != videos_.end() && it->second == video) {
      videos_.erase(it);
    }
  }
  const qor::Ctx ctx = qor::Ctx::Background().WithTimeout(timings_.video_step);
  (void)video->host->write(ctx, idFrame("stream_stop", video->id));
  (void)media_.RemoveParticipant(ctx, video->room, video->viewer);
  (void)media_.RemoveParticipant(ctx, video->room, video->host_identity);
}

computerAnswer computerRelay::authorizeMedia(const qor::Ctx& ctx, const mediaRequest& req) const {
  const qor::Time now = clock_.Now();
  const computerAnswer unavailable = computerProblem(403, "forbidden", "Media access unavailable");
  grants::VoiceClaims c;
  if (!voice_.signer().Verify(req.token, c)) return unavailable;
  const std::int64_t second = UnixSeconds(now);
  if (c.issuer != voice_.api_key() || c.not_before > second || second >= c.expires_at ||
      !c.video.room_join || c.video.room_admin) {
    return unavailable;
  }
  std::shared_ptr<computerVideo> video;
  {
    std::lock_guard lock(mu_);
    if (auto it = videos_.find(c.video.room); it != videos_.end()) video = it->second;
  }
  if (video == nullptr || (c.subject != video->viewer && c.subject != video->host_identity)) {
    return unavailable;
  }
  std::string token;
  qor::Time expires;
  {
    std::lock_guard lock(video->mu);
    token = video->token;
    expires = video->expires;
  }
  if (registeredPeer(video->claims) != video->host || !(clock_.Now() < expires)) {
    return computerProblem(403, "forbidden", "Media access expired");
  }
  auto op = authority_.InspectComputer(ctx, token, "");
  if (!op || op->kind != "operator" || !sameComputer(*op, video->claims) ||
      op->user_id != video->claims.user_id) {
    return computerProblem(403, "forbidden", "Media access revoked");
  }
  return computerReply(R"({"active":true})");
}

}  // namespace tidewire::computer_relay
