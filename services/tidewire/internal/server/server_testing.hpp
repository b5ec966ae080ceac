#pragma once
// Test support for the server's tests: fakes of what the server is built from, the Server
// behind a real loopback HTTP listener, and a client that posts to it as keelhouse does.

#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "libs/net/client.hpp"
#include "libs/net/server.hpp"
#include "services/tidewire/errors.hpp"
#include "services/tidewire/internal/server/server.hpp"

namespace tidewire::server::testing {

// Options sets this as the server's internal service token, and Send uses it as its default
// bearer, so requests count as internal calls unless a test passes another authorization or none.
inline const std::string kInternalToken = "internal-service-token-0123456789abcdef";
// Fixed 32-character signing keys for tickets and documents, handed to the server unchanged by
// Options.
inline const std::string kTicketKey(32, 'k');
inline const std::string kDocumentKey(32, 'd');
// Credentials and public URL of the media server, passed through Options unchanged.
inline const std::string kLiveKitKey = "qor_livekit";
inline const std::string kLiveKitSecret(32, 's');
inline const std::string kLiveKitPublicURL = "ws://127.0.0.1:7880";

// Send returns a default Reply (status 0, empty body, no headers) when the request itself failed,
// after recording a non-fatal test failure.
struct Reply {
  int status = 0;
  std::string body;
  qor::net::HeaderFields headers;

  // An absent header reads as an empty string, so a test cannot tell it apart from a header sent
  // with an empty value.
  std::string Header(std::string_view name) const {
    return std::string(qor::net::FindHeader(headers, name).value_or(""));
  }
};

// Serves one Server on 127.0.0.1 with a free port, with the body limits the server chooses.
class Loopback {
 public:
  // workers: the handlers that may block at once (a pending computer call holds one).
  explicit Loopback(const Server& server, int workers = 4) {
    // The listener asks the Server itself for each request's body limit, and both lambdas capture
    // server by reference, so the Server must outlive this Loopback.
    qor::net::ServerOptions options;
    options.worker_threads = workers;
    options.body_limit_for = [&server](const qor::net::Request& req) {
      return server.BodyLimitFor(req);
    };
    auto listening = qor::net::Server::Listen(
        std::move(options), [&server](qor::net::Request& req) { return server.ServeHTTP(req); });
    // A failed listen is recorded as a non-fatal failure with its message and leaves http_ null.
    EXPECT_TRUE(listening) << listening.error().Message();
    if (!listening) return;
    http_ = std::move(*listening);
    http_->Start();
    auto client = qor::net::Client::Create(qor::net::ClientOptions{});
    EXPECT_TRUE(client) << client.error().Message();
    if (client) client_ = std::move(*client);
  }
  // Gives in-flight handlers up to two seconds to finish; the shutdown status is ignored.
  ~Loopback() {
    if (http_) (void)http_->Shutdown(std::chrono::seconds(2));
  }

  // authorization: the Authorization value to send; none sends no such header.
  Reply Send(std::string method, std::string_view target, std::string body,
             std::optional<std::string> authorization = "Bearer " + kInternalToken) const {
    qor::net::ClientRequest req;
    req.method = std::move(method);
    req.url = "http://" + http_->address() + std::string(target);
    if (authorization) req.headers.push_back({"Authorization", *authorization});
    // The JSON content type is sent only when there is a body, so an empty-body request carries no
    // Content-Type.
    if (!body.empty()) req.headers.push_back({"Content-Type", "application/json"});
    req.body = std::move(body);
    // Each request gets a fresh background context with a 20-second limit, so a handler that holds
    // a worker while it waits still has time to answer.
    auto res = client_->Do(qor::Ctx::Background().WithTimeout(std::chrono::seconds(20)), req);
    EXPECT_TRUE(res) << res.error().Message();
    if (!res) return Reply{};
    return Reply{res->status(), res->body, res->head.headers};
  }
  // "127.0.0.1:port".
  const std::string& address() const { return http_->address(); }

  // Always sends the default internal bearer token.
  Reply Post(std::string_view target, std::string body) const {
    return Send("POST", target, std::move(body));
  }

 private:
  std::unique_ptr<qor::net::Server> http_;
  std::unique_ptr<qor::net::Client> client_;
};

// A fixed instant that FakeAuthorizer reports as the authorization time of every decision it
// allows.
inline const qor::Time kStart =
    qor::Time{std::chrono::sys_days{std::chrono::year{2026} / 12 / 15}} + std::chrono::hours(10);

// The event log's roles without a database: only readiness matters to these tests.
class FakeEvents : public EventStore {
 public:
  // Append always reports true, meaning a newly stored event, so handleEvent answers with
  // deduplicated false; CatchUp always returns an empty page.
  qor::Result<bool> Append(const qor::Ctx&, const EventEnvelope&) override { return true; }
  qor::Result<EventPage> CatchUp(const qor::Ctx&, std::string_view, std::string_view,
                                 int) override {
    return EventPage{};
  }
  // Readiness follows the public ready flag, which tests clear to simulate a database outage.
  qor::Status Ready(const qor::Ctx&) override {
    if (!ready) return qor::Fail(qor::ErrorKind::kUnavailable, "database is down");
    return qor::Ok();
  }
  bool ready = true;
};

// Adds empty outbox and grant stores to the event fake: every claim returns no rows, and only
// PutActiveGrant and DeleteActiveGrant can fail, through their flags.
class FakeStore final : public FakeEvents, public OutboxStore, public ActiveGrantStore {
 public:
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
  qor::Status DeleteActiveGrant(const qor::Ctx&, std::string_view) override {
    if (delete_fails) return qor::Fail(qor::ErrorKind::kUnavailable, "delete failed");
    return qor::Ok();
  }
  qor::Status PutActiveGrant(const qor::Ctx&, const PersistentGrant&) override {
    if (put_fails) return qor::Fail(qor::ErrorKind::kUnavailable, "insert failed");
    return qor::Ok();
  }
  qor::Status RetryActiveGrantCleanup(const qor::Ctx&, std::string_view, std::string_view,
                                      qor::Time, const std::optional<qor::Error>&) override {
    return qor::Ok();
  }
  bool put_fails = false;     // set before requests run
  bool delete_fails = false;  // set before requests run
};

// Every ticket registration and every consumption succeeds, so this fake never rejects a replayed
// ticket.
class FakeReplay final : public ReplayStore {
 public:
  qor::Status Consume(const qor::Ctx&, std::string_view, qor::Time) override { return qor::Ok(); }
  qor::Status Register(const qor::Ctx&, const TicketRecord&) override { return qor::Ok(); }
};

// Records publishes in memory. Setting down makes both Publish and Ready fail, and Subscribe
// always fails, so Server::Start against this bus stops at its first subscription.
class FakeBus final : public bus::Bus {
 public:
  struct Message {
    std::string subject;
    std::string payload;
  };
  qor::Status Publish(const qor::Ctx&, std::string_view subject,
                      std::string_view payload) override {
    // Publish can run on several HTTP worker threads at once, so the flag and the list are read
    // and changed only under mu.
    std::lock_guard lock(mu);
    if (down) return qor::Fail(qor::ErrorKind::kUnavailable, "NATS is unavailable");
    published.push_back({std::string(subject), std::string(payload)});
    return qor::Ok();
  }
  qor::Result<std::unique_ptr<bus::Subscription>> Subscribe(std::string_view,
                                                            bus::Handler) override {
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
  // Each call is recorded before any check, so refused and invalid calls also appear in Calls. The
  // checks run in a fixed order: an invalid principal or scope, then a refused action, then the
  // generation. Only allowed calls take a generation from the queue, so with generations =
  // {"gen_2"} the first allowed call is answered with gen_2 and every later one with gen_1.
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
    std::string generation = "gen_1";
    if (!generations.empty()) {
      generation = generations.front();
      generations.pop_front();
    }
    return authz::AuthorizationDecision{true, generation, kStart};
  }
  // Returns a copy taken under the lock, so a test can read it while handlers keep appending.
  std::vector<Call> Calls() const {
    std::lock_guard lock(mu);
    return calls;
  }

  // mu and calls are mutable because Authorize is const.
  mutable std::mutex mu;
  mutable std::vector<Call> calls;              // guarded by mu
  std::vector<std::string> refuse;              // set before requests run
  mutable std::deque<std::string> generations;  // answered in turn, then "gen_1"; guarded by mu
};

class FakeMedia final : public grants::MediaControl {
 public:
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

inline ServerOptions Options(FakeAuthorizer& authorizer, EventStore& events, FakeReplay& replay,
                             FakeBus& bus, FakeMedia& media, FakeDocuments& documents,
                             const qor::Clock& clock) {
  ServerOptions o;
  o.internal_service_token = kInternalToken;
  o.authorizer = &authorizer;
  o.events = &events;
  o.replay = &replay;
  o.bus = &bus;
  o.ticket_signing_key = testing::kTicketKey;
  o.document_signing_key = testing::kDocumentKey;
  o.livekit_api_key = testing::kLiveKitKey;
  o.livekit_secret = testing::kLiveKitSecret;
  o.livekit_public_url = testing::kLiveKitPublicURL;
  o.media_control = &media;
  o.document_control = &documents;
  o.allowed_origins = {"qor-app://renderer"};
  o.clock = &clock;
  return o;
}

// The problem body the server writes for status, code and detail.
inline std::string ProblemBody(int status, std::string_view code, std::string_view detail) {
  // The keys come in alphabetical order and the body ends with a newline, and the type URL ends
  // with the code. Code and detail are inserted without escaping, so they must contain no quotes
  // or backslashes for the text to match.
  return "{\"code\":\"" + std::string(code) + "\",\"detail\":\"" + std::string(detail) +
         "\",\"status\":" + std::to_string(status) + ",\"type\":\"https://qor.app/problems/" +
         std::string(code) + "\"}\n";
}

}  // namespace tidewire::server::testing
