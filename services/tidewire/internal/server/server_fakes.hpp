/*
 * Provides in-memory implementations of the server's event, outbox, grant, replay, bus,
 * authorizer, media and document interfaces, plus an Options builder that wires them into
 * ServerOptions. Most methods succeed or return empty results no matter what they are given. Tests
 * steer behaviour through public fields such as ready, put_fails, delete_fails, down, refuse and
 * generations, setting them directly between requests. FakeBus and FakeAuthorizer record what they
 * receive behind their own mutexes, so a test can inspect published messages and authorization
 * calls afterwards. Options stores every collaborator as a pointer, so each object passed in must
 * outlive the server built from it.
 */
#pragma once
// Stand-ins for the server's collaborators that its unit tests do not exercise against real
// peers: the event log, replay store, bus, authorizer and the media and documents controls.

#include <chrono>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "services/tidewire/errors.hpp"
#include "services/tidewire/internal/server/server.hpp"
#include "services/tidewire/internal/server/server_testing.hpp"

namespace tidewire::server::testing {

using namespace std::chrono_literals;

// Fixed instant shared by the fake clock and every authorization decision, so timestamps in
// replies and expiries derived from it can be compared as exact strings.
inline const qor::Time kStart = qor::Time{std::chrono::sys_days{std::chrono::year{2026} / 12 / 15}} + 10h;

// The event log's roles without a database: only readiness matters to these tests.
class FakeEvents : public EventStore {
 public:
  // Nothing is kept, so CatchUp below has nothing to return and always yields an empty page.
  qor::Result<bool> Append(const qor::Ctx&, const EventEnvelope&) override { return true; }
  qor::Result<EventPage> CatchUp(const qor::Ctx&, std::string_view, std::string_view,
                                 int) override {
    return EventPage{};
  }
  // Clearing ready makes this fail with kUnavailable; the readiness route reports that as
  // event_store_unavailable.
  qor::Status Ready(const qor::Ctx&) override {
    if (!ready) return qor::Fail(qor::ErrorKind::kUnavailable, "database is down");
    return qor::Ok();
  }
  bool ready = true;
};

// Joins the event, outbox and active-grant roles in one object; a server given a FakeEvents alone
// is refused for lacking an outbox, so tests that need a working server pass this class.
class FakeStore final : public FakeEvents, public OutboxStore, public ActiveGrantStore {
 public:
  // Claims no entries, so the outbox publishing path never has work in these tests.
  qor::Result<std::vector<OutboxEntry>> ClaimOutbox(const qor::Ctx&, std::string_view, int,
                                                    qor::Time, qor::Time) override {
    return std::vector<OutboxEntry>{};
  }
  qor::Status MarkOutboxPublished(const qor::Ctx&, std::string_view, std::string_view,
                                  qor::Time) override {
    return qor::Ok();
  }
  qor::Status ReleaseOutbox(const qor::Ctx&, std::string_view, std::string_view, qor::Time,
                            std::string_view) override {
    return qor::Ok();
  }
  qor::Result<std::vector<PersistentGrant>> ActiveGrants(const qor::Ctx&, std::string_view,
                                                         std::string_view) override {
    return std::vector<PersistentGrant>{};
  }
  qor::Result<std::vector<PersistentGrant>> ClaimExpiredActiveGrants(const qor::Ctx&,
                                                                     std::string_view, qor::Time,
                                                                     qor::Time, int) override {
    return std::vector<PersistentGrant>{};
  }
  // delete_fails drives the path where a stale grant row cannot be removed and the server logs the
  // leftover.
  qor::Status DeleteActiveGrant(const qor::Ctx&, std::string_view) override {
    if (delete_fails) return qor::Fail(qor::ErrorKind::kUnavailable, "delete failed");
    return qor::Ok();
  }
  // put_fails makes grant persistence fail, which the token routes report as a 503.
  qor::Status PutActiveGrant(const qor::Ctx&, const PersistentGrant&) override {
    if (put_fails) return qor::Fail(qor::ErrorKind::kUnavailable, "insert failed");
    return qor::Ok();
  }
  qor::Status RetryActiveGrantCleanup(const qor::Ctx&, std::string_view, std::string_view,
                                      qor::Time, const std::optional<qor::Error>&) override {
    return qor::Ok();
  }
  // Plain bools read without a lock, so they may only change while no request is running.
  bool put_fails = false;     // set before requests run
  bool delete_fails = false;  // set before requests run
};

class FakeReplay final : public ReplayStore {
 public:
  qor::Status Consume(const qor::Ctx&, std::string_view, qor::Time) override { return qor::Ok(); }
  qor::Status Register(const qor::Ctx&, const TicketRecord&) override { return qor::Ok(); }
};

class FakeBus final : public bus::Bus {
 public:
  struct Message {
    std::string subject;
    std::string payload;
  };
  // The down check and the append share one lock, so a refused publish never reaches published,
  // and accepted messages keep their arrival order.
  qor::Status Publish(const qor::Ctx&, std::string_view subject,
                      std::string_view payload) override {
    std::lock_guard lock(mu);
    if (down) return qor::Fail(qor::ErrorKind::kUnavailable, "NATS is unavailable");
    published.push_back({std::string(subject), std::string(payload)});
    return qor::Ok();
  }
  qor::Result<std::unique_ptr<bus::Subscription>> Subscribe(std::string_view,
                                                            bus::Handler) override {
    // Always fails, so no code under test can rely on subscriptions.
    return qor::Fail(qor::ErrorKind::kUnavailable, "not in this test");
  }
  qor::Status Ready() override {
    std::lock_guard lock(mu);
    if (down) return qor::Fail(qor::ErrorKind::kUnavailable, "NATS is unavailable");
    return qor::Ok();
  }
  qor::Status Close() override { return qor::Ok(); }

  std::mutex mu;
  bool down = false;               // guarded by mu
  std::vector<Message> published;  // guarded by mu
};

// Allows everything under "gen_1" unless told otherwise per action; records every call.
class FakeAuthorizer final : public authz::Authorizer {
 public:
  struct Call {
    std::string action;
    Scope scope;
  };
  // Records the call before any check, so invalid and refused requests still show in calls.
  // Principal and scope validity are checked first, then the refuse list by exact action name
  // (returning ErrDenied), and only then is a generation taken, so refused or invalid calls never
  // consume one.
  qor::Result<authz::AuthorizationDecision> Authorize(const qor::Ctx&, const Principal& principal,
                                                      std::string_view action,
                                                      const Scope& scope) const override {
    std::lock_guard lock(mu);
    calls.push_back({std::string(action), scope});
    if (!principal.Validate() || !scope.Validate())
      return qor::Fail(qor::ErrorKind::kInvalidArgument, "invalid");
    for (const std::string& refused : refuse) {
      if (refused == action) return qor::Fail(ErrDenied);
    }
    // With generations {"gen_1","gen_2"}, the first allowed call gets gen_1, the second gen_2, and
    // every later call falls back to gen_1.
    std::string generation = "gen_1";
    if (!generations.empty()) {
      generation = generations.front();
      generations.pop_front();
    }
    return authz::AuthorizationDecision{true, generation, kStart};
  }
  std::vector<Call> Calls() const {
    std::lock_guard lock(mu);
    return calls;
  }

  // Mutable because Authorize is const yet must lock, record calls and pop generations.
  mutable std::mutex mu;
  mutable std::vector<Call> calls;              // guarded by mu
  // Read inside Authorize without taking mu, so it is written only between requests.
  std::vector<std::string> refuse;              // set before requests run
  mutable std::deque<std::string> generations;  // answered in turn, then "gen_1"; guarded by mu
};

class FakeMedia final : public grants::MediaControl {
 public:
  // Always succeeds, so grant cleanup never stalls on media removal.
  qor::Status RemoveParticipant(const qor::Ctx&, std::string_view,
                                std::string_view) const override {
    return qor::Ok();
  }
};
class FakeDocuments final : public grants::DocumentControl {
 public:
  qor::Status DisconnectGrant(const qor::Ctx&, std::string_view) const override {
    return qor::Ok();
  }
};

// Fills in every option NewServer needs; tests then alter a single field to reach one validation
// error. The logger is left unset for the caller to supply. events is an EventStore& so that a
// FakeEvents lacking an outbox can be passed in.
inline ServerOptions Options(FakeAuthorizer& authorizer, EventStore& events, FakeReplay& replay,
                      FakeBus& bus, FakeMedia& media, FakeDocuments& documents,
                      const qor::Clock& clock) {
  ServerOptions o;
  o.internal_service_token = kInternalToken;
  o.authorizer = &authorizer;
  o.events = &events;
  o.replay = &replay;
  o.bus = &bus;
  o.ticket_signing_key = kTicketKey;
  o.document_signing_key = kDocumentKey;
  o.livekit_api_key = kLiveKitKey;
  o.livekit_secret = kLiveKitSecret;
  o.livekit_public_url = kLiveKitPublicURL;
  o.media_control = &media;
  o.document_control = &documents;
  o.allowed_origins = {"qor-app://renderer"};
  o.clock = &clock;
  return o;
}

}  // namespace tidewire::server::testing
