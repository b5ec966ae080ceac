// The connection audit intake (audit events, usage outcomes and the approval bookkeeping)
// and the workspace audit list, over the real handler chain with portlatch's token and a
// real PostgreSQL.
#include <thread>

#include "libs/crypto/crypto.hpp"
#include "libs/json/decode.hpp"
#include "libs/json/writer.hpp"
#include "libs/timefmt/timefmt.hpp"
#include "services/keelhouse/internal/domain/connector_records.hpp"
#include "services/keelhouse/internal/httpapi/testdata/api_test.hpp"
#include "services/keelhouse/internal/operations/service.hpp"
#include "services/keelhouse/internal/store/connections.hpp"

namespace keelhouse::httpapi {
namespace {

using namespace std::chrono_literals;
using namespace apitest;
using domain::InternalAuditEvent;
using domain::UsageOutcome;

// The intake seals nothing.
class NoCipher final : public operations::CredentialCipher {
 public:
  // Any call fails with an internal error, so a test path that did reach sealing or opening would
  // see a failure rather than a quiet success.
  qor::Result<operations::SealedBytes> Encrypt(std::string_view, std::string_view) const override {
    return qor::Fail(qor::ErrorKind::kInternal, "unused");
  }
  qor::Result<operations::Secret> Decrypt(std::string_view, std::string_view, int32_t,
                                          std::string_view) const override {
    return qor::Fail(qor::ErrorKind::kInternal, "unused");
  }
};

// Default payload hash for every event, lower-case hex. Approval copies it into the approval row,
// and the outcome tests compare it with the stored hash read back through encode(payload_hash,
// 'hex').
const std::string kHash = qor::crypto::Sha256Hex("payload");
// The execution nonce an approved run presents. Approval stores only its SHA-256 as
// execution_nonce_hash, so an event matches the approval only when it carries exactly this text.
constexpr const char* kNonce = "nonce-of-the-approved-run";

// A connection as the tests address it: id is the row's UUID as text, handle is the value the
// database generates on insert. The URL accepts either one as the connection reference.
struct Conn {
  std::string id;
  std::string handle;
};

// Runs the real handler chain against a real database with an operations service built per test.
// Members are declared so that ops_ is destroyed first, before the repository, exchanger and
// cipher it holds pointers to.
class ConnectionAuditTest : public ApiTest {
 protected:
  // Builds the service over the test database with a cipher that refuses every call and an OAuth
  // exchanger that is unavailable. The fixture clock is passed in, so stored times such as
  // execution_nonce_consumed_at can be compared with clock_.Now() exactly.
  void Configure(Server& server) override {
    store_repo_ = std::make_unique<store::OperationsRepository>(*db_);
    exchanger_ = operations::NewUnavailableOAuthExchanger();
    auto ops = operations::Service::NewService(store_repo_.get(), &cipher_, exchanger_.get(),
                                               {.max_connections = 25,
                                                .oauth_ttl = 10min,
                                                .approval_ttl = 24h,
                                                .allowed_return_urls = {},
                                                .provider_redirects = {},
                                                .clock = &clock_});
    // ASSERT_TRUE only returns from Configure, so after a failure ops_ stays null and the server
    // is never given the operations service.
    ASSERT_TRUE(ops) << ops.error().Message();
    ops_ = std::move(*ops);
    server.WithOperations(*ops_);
    // The workspace name carries the process id, so two test processes running at once create
    // workspaces with distinct names.
    ws_ = Workspace("ann", "audit-" + std::to_string(::getpid()));
    owner_ = UserID("ann");
  }

  // Header carrying portlatch's token. Every internal intake call needs it; a request without it
  // gets 401, as EventValidation shows.
  static Fields Portlatch() { return {{"Authorization", "Bearer " + kPortlatchToken}}; }

  // Inserts a connected connection row directly, bypassing the service, owned by ann in this
  // test's workspace. The scopes fill oauth_scopes, which the commerce fence reads. On failure it
  // records a test failure and returns an empty Conn, so later requests go out with empty id and
  // handle.
  Conn Connection(std::string_view category, std::string_view provider,
                  const std::vector<std::string>& scopes = {}) {
    auto row = pool_->QueryRow(
        Ctx(),
        "INSERT INTO connections (workspace_id, category, provider, display_name, status, "
        "oauth_scopes, created_by) VALUES ($1::uuid, $2::connection_category, $3, 'C', "
        "'connected', $4, $5::uuid) RETURNING id::text, handle",
        {ws_, category, provider, scopes, owner_});
    EXPECT_TRUE(row) << row.error().Message();
    if (!row) return {};
    return {std::string(row->Text(0)), std::string(row->Text(1))};
  }

  // Builds an event the intake accepts with 204. The invocation id and idempotency key are derived
  // from the event id, so "x" gives "inv-x" and "key-x", and distinct event ids never collide on
  // either key. The default risk is read, which needs no approval.
  InternalAuditEvent Event(std::string id, std::string capability = "files",
                           std::string provider = "github") {
    InternalAuditEvent e;
    e.event_id = std::move(id);
    e.invocation_id = "inv-" + e.event_id;
    e.idempotency_key = "key-" + e.event_id;
    e.actor = {"user", owner_};
    e.capability = std::move(capability);
    e.provider = std::move(provider);
    e.operation = "files.github.repos.list";
    e.risk = "read";
    e.phase = "provider_started";
    e.payload_hash = kHash;
    e.occurred_at = clock_.Now();
    e.metadata.text = R"({"tool":"list"})";
    e.provider_retry_safe = true;
    return e;
  }
  // Builds a valid succeeded outcome whose ids follow the same "inv-" and "key-" pattern as Event.
  // It finishes 1500ms after it starts, makes one attempt within the accepted range, and reports
  // provider status 200.
  UsageOutcome Outcome(std::string id, std::string operation = "files.github.repos.list") {
    UsageOutcome o;
    o.outcome_id = std::move(id);
    o.invocation_id = "inv-" + o.outcome_id;
    o.idempotency_key = "key-" + o.outcome_id;
    o.operation = std::move(operation);
    o.outcome = "succeeded";
    o.provider_status = 200;
    o.attempt_count = 1;
    o.started_at = clock_.Now();
    o.finished_at = clock_.Now() + 1500ms;
    o.request_bytes = 10;
    o.response_bytes = 20;
    return o;
  }

  // Serialises the outcome with the same domain writer the service's types use, so the request
  // body follows the wire field names.
  static std::string Body(const UsageOutcome& o) {
    std::string out;
    qor::json::Writer w(out);
    domain::WriteJson(w, o);
    return out;
  }
  // Serialises an event, then removes the null metadata member when metadata is empty. The request
  // then has no metadata key at all, which MetadataIsStoredCanonical expects to be stored as {}.
  static std::string Body(const InternalAuditEvent& e) {
    std::string out;
    qor::json::Writer w(out);
    domain::WriteJson(w, e);
    // Empty metadata is written as null; here it stands for the key left out.
    const std::string null_metadata = ",\"metadata\":null";
    // find returns the start of the first ",\"metadata\":null" in the written text, and erase
    // removes exactly that many characters.
    if (e.metadata.text.empty()) out.erase(out.find(null_metadata), null_metadata.size());
    return out;
  }
  Reply PostEvent(const Conn& c, const InternalAuditEvent& e) {
    return PostEventText(c.handle, Body(e));
  }
  // Takes a raw reference and a raw body, so tests can address a connection by UUID, by an unknown
  // handle, or send JSON that Body would never produce.
  Reply PostEventText(const std::string& ref, std::string body) {
    return Do("POST", "/internal/v1/workspaces/" + ws_ + "/connections/" + ref + "/audit-events",
              std::move(body), Portlatch());
  }
  Reply PostOutcome(const Conn& c, const UsageOutcome& o) {
    return Do("POST",
              "/internal/v1/workspaces/" + ws_ + "/connections/" + c.handle + "/usage-outcomes",
              Body(o), Portlatch());
  }
  // Counts by event id within this workspace only, so rows in other workspaces never affect the
  // result.
  int64_t Events(const std::string& event_id) {
    return Count(
        "SELECT count(*) FROM audit_events WHERE workspace_id = $1::uuid AND event_id = $2",
        {ws_, event_id});
  }
  // Counts stored outcomes by outcome id within this workspace. Rejected calls must leave the
  // count at 0.
  int64_t Outcomes(const std::string& outcome_id) {
    return Count(
        "SELECT count(*) FROM connection_usage_outcomes WHERE workspace_id = $1::uuid "
        "AND outcome_id = $2",
        {ws_, outcome_id});
  }

  // An approval being executed for the connection, with its leased job.
  std::string Approval(const Conn& c, const InternalAuditEvent& e) {
    // The approval copies the event's operation as action, its risk as risk_class, and its payload
    // hash, invocation id, idempotency key, capability and provider. Status is executing and it
    // expires an hour ahead. The nonce hash is sha256 of kNonce ($11), and the actor user is the
    // owner ($12). The nonce ciphertext columns hold fixed single bytes because the intake only
    // compares hashes here.
    const std::string id = Text(
        "INSERT INTO approval_requests (workspace_id, connection_id, requested_by_kind, "
        "requested_by_id, action, risk_class, payload, payload_hash, status, expires_at, "
        "invocation_id, idempotency_key, actor_type, actor_id, actor_user_id, capability, "
        "provider, execution_nonce_hash, execution_nonce_ciphertext, execution_nonce_nonce, "
        "execution_nonce_key_version, execution_nonce_issued_at) VALUES ($1::uuid, $2::uuid, "
        "'agent', 'agent-1', $3, $4, '{}', decode($5, 'hex'), 'executing', now() + interval '1 "
        "hour', $6, $7, 'user', $8, $12::uuid, $9::connection_category, $10, "
        "sha256(convert_to($11, 'UTF8')), '\\x01', '\\x02', 1, now()) RETURNING id",
        {ws_, c.id, e.operation, e.risk, e.payload_hash, e.invocation_id, e.idempotency_key, owner_,
         e.capability, e.provider, std::string(kNonce), owner_});
    // A job leased by worker w1 for one minute, tied to the approval and connection.
    // ApprovedExecution reads provider_started_at and provider_retry_safe back from this row.
    EXPECT_TRUE(pool_->Exec(Ctx(),
                            "INSERT INTO approval_execution_jobs (approval_id, workspace_id, "
                            "connection_id, status, worker_id, lease_token_hash, "
                            "lease_expires_at) VALUES ($1, $2::uuid, $3::uuid, 'leased', 'w1', "
                            "sha256('lease'::bytea), now() + interval '1 minute')",
                            {id, ws_, c.id}));
    // Returned as the approval_id that the event must carry to be matched with this approval.
    return id;
  }

  NoCipher cipher_;
  std::unique_ptr<operations::OAuthExchanger> exchanger_;
  std::unique_ptr<store::OperationsRepository> store_repo_;
  std::unique_ptr<operations::Service> ops_;
  std::string ws_;
  std::string owner_;
};

TEST_F(ConnectionAuditTest, EventValidation) {
  const Conn c = Connection("files", "github");
  using Edit = std::function<void(InternalAuditEvent&)>;
  struct Case {
    const char* name;
    Edit edit;
    int status;
  };
  // The owner's user id in upper case. User ids are compared exactly, so this case must be refused
  // rather than folded to the owner.
  const std::string upper_user = [&] {
    std::string u = owner_;
    for (char& ch : u) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    return u;
  }();
  const Case kCases[] = {
      {"valid", [](InternalAuditEvent&) {}, 204},
      {"phase provider_finished", [](InternalAuditEvent& e) { e.phase = "provider_finished"; },
       409},
      {"event id of 256 bytes", [](InternalAuditEvent& e) { e.event_id = std::string(256, 'e'); },
       204},
      {"event id of 257 bytes", [](InternalAuditEvent& e) { e.event_id = std::string(257, 'e'); },
       409},
      {"event id of blanks", [](InternalAuditEvent& e) { e.event_id = " \t "; }, 409},
      {"invocation id of 256 bytes",
       [](InternalAuditEvent& e) { e.invocation_id = std::string(256, 'i'); }, 204},
      {"invocation id of 257 bytes",
       [](InternalAuditEvent& e) { e.invocation_id = std::string(257, 'i'); }, 409},
      {"idempotency key of 256 bytes",
       [](InternalAuditEvent& e) { e.idempotency_key = std::string(256, 'k'); }, 204},
      {"idempotency key of 257 bytes",
       [](InternalAuditEvent& e) { e.idempotency_key = std::string(257, 'k'); }, 409},
      {"blank invocation id", [](InternalAuditEvent& e) { e.invocation_id = "  "; }, 409},
      {"upper-case user id", [&](InternalAuditEvent& e) { e.actor.id = upper_user; }, 409},
      {"workspace agent",
       [](InternalAuditEvent& e) {
         // A workspace agent is accepted only under this exact id; agent-7 below is refused.
         e.actor = {"workspace_agent", "workspace-agent"};
       },
       204},
      {"another workspace agent id",
       [](InternalAuditEvent& e) {
         e.actor = {"workspace_agent", "agent-7"};
       },
       409},
      {"unknown actor type",
       [](InternalAuditEvent& e) {
         e.actor = {"system", "portlatch"};
       },
       409},
      {"unknown capability", [](InternalAuditEvent& e) { e.capability = "insights"; }, 409},
      {"provider not an identifier", [](InternalAuditEvent& e) { e.provider = "GitHub"; }, 409},
      {"unknown risk", [](InternalAuditEvent& e) { e.risk = "delete"; }, 409},
      {"upper-case payload hash",
       [](InternalAuditEvent& e) {
         // Upper-cases the hex hash. Only lower-case hex is accepted, so the same digest written
         // in capitals gets 409.
         for (char& ch : e.payload_hash) ch = static_cast<char>(std::toupper(ch));
       },
       409},
      {"zero time", [](InternalAuditEvent& e) { e.occurred_at = qor::Time{}; }, 409},
      {"metadata array", [](InternalAuditEvent& e) { e.metadata.text = "[1]"; }, 409},
      {"metadata string", [](InternalAuditEvent& e) { e.metadata.text = R"("{}")"; }, 409},
      {"metadata null", [](InternalAuditEvent& e) { e.metadata.text = "null"; }, 409},
  };
  // The counter gives each case its own event id. Otherwise an earlier accepted case would turn a
  // later post into a replay of an already stored row.
  int n = 0;
  for (const Case& tc : kCases) {
    SCOPED_TRACE(tc.name);
    InternalAuditEvent e = Event("validation-" + std::to_string(n++));
    tc.edit(e);
    Reply r = PostEvent(c, e);
    EXPECT_EQ(r.status, tc.status) << r.body;
    // An accepted event answers 204 with an empty body. Every refusal of event content in this
    // table uses status 409 with the slug conflict, including malformed ids and times.
    if (tc.status == 204) {
      EXPECT_EQ(r.body, "");
    } else if (tc.status == 409) {
      EXPECT_EQ(r.Slug(), "conflict");
    }
    // Only accepted cases may leave a row, which shows refusals write nothing.
    EXPECT_EQ(Events(e.event_id), tc.status == 204 ? 1 : 0);
  }
  // Validation comes before the store: a valid event of an unknown connection is not found.
  EXPECT_EQ(PostEventText("conn_nobodyhasthishandle000", Body(Event("lost"))).status, 404);
  // An invalid event sent to an unknown connection gets 409, not 404, because the content check
  // fails before any connection lookup happens.
  InternalAuditEvent bad_phase = Event("lost-and-invalid");
  bad_phase.phase = "provider_finished";
  EXPECT_EQ(PostEventText("conn_nobodyhasthishandle000", Body(bad_phase)).status, 409);
  // Without portlatch's token nothing is read.
  EXPECT_EQ(
      Do("POST", "/internal/v1/workspaces/" + ws_ + "/connections/" + c.handle + "/audit-events",
         Body(Event("anonymous")))
          .status,
      401);
  // An unknown member in the JSON body is refused at decoding with 400, before the 409 content
  // rules are reached.
  EXPECT_EQ(PostEventText(c.handle, R"({"event_id":"x","extra":1})").status, 400);
}

TEST_F(ConnectionAuditTest, MetadataIsStoredCanonical) {
  const Conn c = Connection("files", "github");
  InternalAuditEvent absent = Event("absent");
  absent.metadata.text.clear();
  ASSERT_EQ(PostEvent(c, absent).status, 204);
  // Metadata left out of the request is stored as an empty JSON object, not as SQL or JSON null.
  EXPECT_EQ(Text("SELECT metadata::text FROM audit_events WHERE event_id = 'absent'"), "{}");
  InternalAuditEvent sorted = Event("sorted");
  // Keys out of order, extra spaces and a nested object. The list must return the keys sorted at
  // every level with the spaces removed, while the number keeps its written form 1.50.
  sorted.metadata.text = R"({ "b" : 1.50 ,  "a" : {"d": true, "c": null} })";
  ASSERT_EQ(PostEvent(c, sorted).status, 204);
  // The list is newest first, so limit=1 returns the sorted event just posted.
  Reply list = Do("GET", "/api/v1/workspaces/" + ws_ + "/audit?limit=1", "", As("ann"));
  ASSERT_EQ(list.status, 200) << list.body;
  EXPECT_NE(list.body.find(R"("metadata":{"a":{"c":null,"d":true},"b":1.50})"), std::string::npos)
      << list.body;
  // The list's action joins "connector.", the operation and the phase. The resource is the
  // connection, identified by its handle rather than its UUID.
  EXPECT_NE(list.body.find(R"("action":"connector.files.github.repos.list.provider_started")"),
            std::string::npos);
  EXPECT_NE(list.body.find(R"("resourceType":"connection","resourceId":")" + c.handle + "\""),
            std::string::npos);
}

TEST_F(ConnectionAuditTest, RepeatedEvents) {
  const Conn c = Connection("files", "github");
  const InternalAuditEvent e = Event("again");
  ASSERT_EQ(PostEvent(c, e).status, 204);
  // A byte-identical replay answers 204 and stores no second row.
  EXPECT_EQ(PostEvent(c, e).status, 204);
  EXPECT_EQ(Events("again"), 1);
  InternalAuditEvent risk = e;
  risk.risk = "draft";
  // A replay that changes the risk or the invocation id conflicts with the stored row.
  EXPECT_EQ(PostEvent(c, risk).status, 409);
  InternalAuditEvent invocation = e;
  invocation.invocation_id = "inv-other";
  EXPECT_EQ(PostEvent(c, invocation).status, 409);
  // A replay that differs only in metadata and occurrence time is still accepted as the same
  // event. The stored row keeps its first metadata, so tool stays "list".
  InternalAuditEvent metadata = e;
  metadata.metadata.text = R"({"tool":"other"})";
  metadata.occurred_at += 1h;
  EXPECT_EQ(PostEvent(c, metadata).status, 204);
  EXPECT_EQ(Events("again"), 1);
  EXPECT_EQ(Text("SELECT metadata->>'tool' FROM audit_events WHERE event_id = 'again'"), "list");
  // By UUID the connection is the same one.
  EXPECT_EQ(PostEventText(c.id, Body(e)).status, 204);
}

TEST_F(ConnectionAuditTest, CategoryAndActorBinding) {
  const Conn files = Connection("files", "github");
  // The event's capability must equal the connection's category, and its provider the connection's
  // provider. A mismatch is refused with 403, not 409.
  EXPECT_EQ(PostEvent(files, Event("as-ads", "ads")).status, 403);
  EXPECT_EQ(PostEvent(files, Event("other-provider", "files", "gitlab")).status, 403);
  InternalAuditEvent agent = Event("agent");
  agent.actor = {"workspace_agent", "workspace-agent"};
  ASSERT_EQ(PostEvent(files, agent).status, 204);
  // A workspace agent has no user behind it, so actor_user_id is stored as SQL null, which Text
  // renders as <null>.
  EXPECT_EQ(Text("SELECT actor_user_id::text FROM audit_events WHERE event_id = 'agent'"),
            "<null>");
  EXPECT_EQ(Text("SELECT actor_user_id::text FROM audit_events WHERE event_id = 'again' "
                 "UNION ALL SELECT actor_user_id::text FROM audit_events WHERE event_id = 'agent'"),
            "<null>");
  InternalAuditEvent stranger = Event("stranger");
  stranger.actor.id = UserID("bob");
  // A different user acting on ann's connection is refused with 403.
  EXPECT_EQ(PostEvent(files, stranger).status, 403);
  ASSERT_TRUE(
      pool_->Exec(Ctx(), "UPDATE connections SET enabled = false WHERE id = $1::uuid", {files.id}));
  // A disabled connection answers 404, like one that does not exist.
  EXPECT_EQ(PostEvent(files, Event("disabled")).status, 404);
}

TEST_F(ConnectionAuditTest, RisksWithoutApproval) {
  const Conn c = Connection("files", "github");
  struct Case {
    const char* risk;
    bool nonce;
    int status;
  };
  // Without an approval only read and draft are accepted. Write, publish and raw are refused with
  // 403, and so is a read that carries an execution nonce while no approval is given.
  const Case kCases[] = {
      {"read", false, 204},    {"draft", false, 204}, {"write", false, 403},
      {"publish", false, 403}, {"raw", false, 403},   {"read", true, 403},
  };
  int n = 0;
  for (const Case& tc : kCases) {
    SCOPED_TRACE(std::string(tc.risk) + (tc.nonce ? " with nonce" : ""));
    InternalAuditEvent e = Event("risk-" + std::to_string(n++));
    e.risk = tc.risk;
    if (tc.nonce) e.execution_nonce = kNonce;
    Reply r = PostEvent(c, e);
    EXPECT_EQ(r.status, tc.status) << r.body;
    EXPECT_EQ(Events(e.event_id), tc.status == 204 ? 1 : 0);
  }
}

// A publish run under an approval. provider_retry_safe is set to false so the job row can show
// that the event's flag was copied into it.
TEST_F(ConnectionAuditTest, ApprovedExecution) {
  const Conn c = Connection("files", "github");
  InternalAuditEvent e = Event("approved");
  e.risk = "publish";
  e.operation = "files.github.pulls.merge";
  e.execution_nonce = kNonce;
  e.provider_retry_safe = false;
  const std::string approval = Approval(c, e);
  e.approval_id = approval;

  // Each mismatch below is refused: a wrong nonce or payload hash with 409, a wrong risk with 403,
  // an unknown approval id with 404. The count after them shows none of these refusals consumed
  // the nonce.
  InternalAuditEvent wrong_nonce = e;
  wrong_nonce.execution_nonce = "another nonce";
  EXPECT_EQ(PostEvent(c, wrong_nonce).status, 409);
  InternalAuditEvent wrong_risk = e;
  wrong_risk.risk = "write";
  EXPECT_EQ(PostEvent(c, wrong_risk).status, 403);
  InternalAuditEvent other_payload = e;
  other_payload.payload_hash = qor::crypto::Sha256Hex("other payload");
  EXPECT_EQ(PostEvent(c, other_payload).status, 409);
  InternalAuditEvent unknown = e;
  unknown.approval_id = "apr_00000000000000000000000000000000";
  EXPECT_EQ(PostEvent(c, unknown).status, 404);
  EXPECT_EQ(Count("SELECT count(*) FROM approval_requests WHERE id = $1 AND "
                  "execution_nonce_consumed_at IS NULL",
                  {approval}),
            1);

  // A matching event consumes the nonce at the service clock's time and starts the leased job. The
  // job's provider_started_at equals the event's occurred_at, and its retry flag equals the
  // event's flag.
  ASSERT_EQ(PostEvent(c, e).status, 204);
  EXPECT_EQ(
      Text("SELECT (execution_nonce_consumed_at = $2::timestamptz)::text FROM approval_requests "
           "WHERE id = $1",
           {approval, clock_.Now()}),
      "true");
  EXPECT_EQ(Text("SELECT (provider_started_at = $2::timestamptz AND NOT provider_retry_safe)::text "
                 "FROM approval_execution_jobs WHERE approval_id = $1",
                 {approval, e.occurred_at}),
            "true");
  EXPECT_EQ(Text("SELECT approval_id FROM audit_events WHERE event_id = 'approved'"), approval);
  // The same event again: no new row while the job's retry safety equals the event's.
  clock_.Advance(1s);
  EXPECT_EQ(PostEvent(c, e).status, 204);
  EXPECT_EQ(Events("approved"), 1);
  InternalAuditEvent unsafe_repeat = e;
  // A replay that flips provider_retry_safe no longer matches the job's stored flag and is
  // refused.
  unsafe_repeat.provider_retry_safe = true;
  EXPECT_EQ(PostEvent(c, unsafe_repeat).status, 409);
  // Another event for the same approval finds the nonce consumed.
  InternalAuditEvent second = e;
  second.event_id = "approved-twice";
  EXPECT_EQ(PostEvent(c, second).status, 409);
  EXPECT_EQ(Events("approved-twice"), 0);
}

// An outcome with the event's invocation id and idempotency key completes the approval, writes one
// outbox message and adds one system audit event.
TEST_F(ConnectionAuditTest, OutcomesCompleteApprovals) {
  const Conn c = Connection("files", "github");
  InternalAuditEvent e = Event("run-ok");
  e.risk = "publish";
  e.execution_nonce = kNonce;
  const std::string ok = Approval(c, e);
  e.approval_id = ok;
  ASSERT_EQ(PostEvent(c, e).status, 204);

  UsageOutcome o = Outcome("run-ok");
  o.invocation_id = e.invocation_id;
  o.idempotency_key = e.idempotency_key;
  o.finished_at += 123456789ns;  // cut to whole microseconds where stored
  ASSERT_EQ(PostOutcome(c, o).status, 204);
  // Stored times keep whole microseconds. The finish is 1.623456789s after the start, so the
  // stored value is 1.623456s, with the last 789ns dropped. Every time comparison below uses this
  // floored value.
  const qor::Time finished = std::chrono::floor<std::chrono::microseconds>(o.finished_at);
  EXPECT_EQ(Text("SELECT status::text || ' ' || result::text || ' ' || (error IS NULL)::text || "
                 "' ' || (completed_at = $2::timestamptz)::text FROM approval_requests "
                 "WHERE id = $1",
                 {ok, finished}),
            R"(succeeded {"outcome": "succeeded"} true true)");
  // The outbox row is keyed approval:<id>:succeeded, has topic approval.execution_succeeded and
  // aggregate approval <id>, and is created and made available at the floored finish time.
  EXPECT_EQ(Text("SELECT topic || ' ' || event_key || ' ' || aggregate_type || ' ' || "
                 "aggregate_id || ' ' || (created_at = $2::timestamptz AND available_at = "
                 "$2::timestamptz)::text FROM workspace_event_outbox WHERE aggregate_id = $1",
                 {ok, finished}),
            "approval.execution_succeeded approval:" + ok + ":succeeded approval " + ok + " true");
  auto payload = qor::json::Parse(
      Text("SELECT payload::text FROM workspace_event_outbox WHERE aggregate_id = $1", {ok}));
  ASSERT_TRUE(payload);
  EXPECT_EQ(payload->Find("payload_hash")->string_value(), kHash);
  EXPECT_EQ(payload->Find("status")->string_value(), "succeeded");
  EXPECT_EQ(payload->Find("outcome")->string_value(), "succeeded");
  EXPECT_EQ(payload->Find("workspace_id")->string_value(), ws_);
  EXPECT_EQ(payload->Find("approval_id")->string_value(), ok);
  EXPECT_EQ(payload->Find("occurred_at")->string_value(),
            qor::timefmt::FormatRFC3339Nano(finished));
  // The outbox actor is the system actor portlatch. A successful run carries neither error_code
  // nor provider_request_id.
  EXPECT_EQ(qor::json::Encode(*payload->Find("actor")), R"({"id":"portlatch","type":"system"})");
  EXPECT_EQ(payload->Find("error_code"), nullptr);
  EXPECT_EQ(payload->Find("provider_request_id"), nullptr);
  // The completion also writes an audit event whose event id equals the outbox key. It uses phase
  // provider_finished, has no actor user, and carries the connection UUID and the approval's
  // payload hash.
  EXPECT_EQ(Text("SELECT action || ' ' || resource_type || ' ' || resource_id || ' ' || "
                 "actor_type || ' ' || actor_id || ' ' || phase || ' ' || "
                 "(actor_user_id IS NULL)::text || ' ' || connection_id::text || ' ' || "
                 "encode(payload_hash, 'hex') FROM audit_events WHERE event_id = $1",
                 {"approval:" + ok + ":succeeded"}),
            "approval.execution_succeeded approval " + ok +
                " system portlatch provider_finished true " + c.id + " " + kHash);
  // Repeating the outcome records nothing more.
  EXPECT_EQ(PostOutcome(c, o).status, 204);
  // The outbox still holds one row for the approval after the repeated outcome.
  EXPECT_EQ(Count("SELECT count(*) FROM workspace_event_outbox WHERE aggregate_id = $1", {ok}), 1);

  InternalAuditEvent f = Event("run-failed");
  f.risk = "publish";
  f.execution_nonce = kNonce;
  const std::string failed = Approval(c, f);
  f.approval_id = failed;
  ASSERT_EQ(PostEvent(c, f).status, 204);
  UsageOutcome t = Outcome("run-failed");
  t.invocation_id = f.invocation_id;
  t.idempotency_key = f.idempotency_key;
  // A transport error reports provider status 0, which is accepted; OutcomeRules refuses only -1
  // and 1000 among the statuses it tries.
  t.outcome = "transport_error";
  t.provider_status = 0;
  t.provider_request_id = "req-42";
  ASSERT_EQ(PostOutcome(c, t).status, 204);
  // A failed outcome moves the approval to failed, stores the outcome under error and leaves
  // result null. The outbox message then carries error_code and provider_request_id.
  EXPECT_EQ(Text("SELECT status::text || ' ' || error::text || ' ' || (result IS NULL)::text "
                 "FROM approval_requests WHERE id = $1",
                 {failed}),
            R"(failed {"outcome": "transport_error"} true)");
  auto failure =
      qor::json::Parse(Text("SELECT payload::text FROM workspace_event_outbox WHERE topic = "
                            "'approval.execution_failed' AND event_key = $1",
                            {"approval:" + failed + ":failed"}));
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->Find("error_code")->string_value(), "transport_error");
  EXPECT_EQ(failure->Find("provider_request_id")->string_value(), "req-42");

  // No executing approval: only the outcome row.
  const int64_t outbox = Count("SELECT count(*) FROM workspace_event_outbox");
  // This outcome's invocation id matches no executing approval, so the outbox count taken just
  // before must not change.
  ASSERT_EQ(PostOutcome(c, Outcome("plain")).status, 204);
  EXPECT_EQ(Outcomes("plain"), 1);
  EXPECT_EQ(Count("SELECT count(*) FROM workspace_event_outbox"), outbox);
}

TEST_F(ConnectionAuditTest, OutcomeRules) {
  const Conn c = Connection("files", "github");
  using Edit = std::function<void(UsageOutcome&)>;
  struct Case {
    const char* name;
    Edit edit;
    int status;
  };
  // Boundaries: 256-byte ids and keys pass and 257-byte ones are refused. Attempt counts 0 and 101
  // are refused. A finish equal to the start passes, while one nanosecond earlier is refused. A
  // 10000-byte provider request id still passes.
  const Case kCases[] = {
      {"valid", [](UsageOutcome&) {}, 204},
      {"provider status 1000", [](UsageOutcome& o) { o.provider_status = 1000; }, 409},
      {"provider status -1", [](UsageOutcome& o) { o.provider_status = -1; }, 409},
      {"attempt count 0", [](UsageOutcome& o) { o.attempt_count = 0; }, 409},
      {"attempt count 101", [](UsageOutcome& o) { o.attempt_count = 101; }, 409},
      {"finished 1ns before start", [](UsageOutcome& o) { o.finished_at = o.started_at - 1ns; },
       409},
      {"finished at start", [](UsageOutcome& o) { o.finished_at = o.started_at; }, 204},
      {"zero finish", [](UsageOutcome& o) { o.finished_at = qor::Time{}; }, 409},
      {"unknown outcome", [](UsageOutcome& o) { o.outcome = "timeout"; }, 409},
      {"negative bytes", [](UsageOutcome& o) { o.response_bytes = -1; }, 409},
      {"outcome id of 256 bytes", [](UsageOutcome& o) { o.outcome_id = std::string(256, 'o'); },
       204},
      {"outcome id of 257 bytes", [](UsageOutcome& o) { o.outcome_id = std::string(257, 'o'); },
       409},
      {"invocation id of 256 bytes",
       [](UsageOutcome& o) { o.invocation_id = std::string(256, 'i'); }, 204},
      {"invocation id of 257 bytes",
       [](UsageOutcome& o) { o.invocation_id = std::string(257, 'i'); }, 409},
      {"idempotency key of 256 bytes",
       [](UsageOutcome& o) { o.idempotency_key = std::string(256, 'k'); }, 204},
      {"idempotency key of 257 bytes",
       [](UsageOutcome& o) { o.idempotency_key = std::string(257, 'k'); }, 409},
      {"long provider request id",
       [](UsageOutcome& o) { o.provider_request_id = std::string(10000, 'r'); }, 204},
  };
  int n = 0;
  for (const Case& tc : kCases) {
    SCOPED_TRACE(tc.name);
    // A distinct outcome id per case keeps each case from replaying an earlier stored outcome.
    UsageOutcome o = Outcome("rule-" + std::to_string(n++));
    tc.edit(o);
    Reply r = PostOutcome(c, o);
    EXPECT_EQ(r.status, tc.status) << r.body;
    EXPECT_EQ(Outcomes(o.outcome_id), tc.status == 204 ? 1 : 0);
  }
  const UsageOutcome o = Outcome("repeat");
  ASSERT_EQ(PostOutcome(c, o).status, 204);
  // An identical repeat answers 204 without a second row. A repeat that changes attempt_count
  // conflicts with the stored row.
  EXPECT_EQ(PostOutcome(c, o).status, 204);
  EXPECT_EQ(Outcomes("repeat"), 1);
  UsageOutcome attempts = o;
  attempts.attempt_count = 2;
  EXPECT_EQ(PostOutcome(c, attempts).status, 409);
  // Another id with the same idempotency key on the connection.
  UsageOutcome same_key = Outcome("repeat-key");
  same_key.idempotency_key = o.idempotency_key;
  EXPECT_EQ(PostOutcome(c, same_key).status, 409);
}

TEST_F(ConnectionAuditTest, CommerceScopeFence) {
  // Four commerce connections. Three are shopify with different OAuth scope sets; the last is
  // another provider with no scopes.
  const Conn narrow = Connection("commerce", "shopify", {"read_products", "read_inventory"});
  const Conn write =
      Connection("commerce", "shopify", {"write_customers", "read_orders", "read_reports"});
  const Conn two = Connection("commerce", "shopify", {"read_customers", "read_orders"});
  const Conn other = Connection("commerce", "ledgerwhale");
  struct Case {
    const char* name;
    const Conn* connection;
    const char* operation;
    int status;
  };
  // With shopify, orders.list needs more than product and inventory scopes. graphql is refused
  // with read_customers and read_orders but accepted with the write set. write_customers is enough
  // for customers.get. The non-shopify connection accepts a shopify operation name.
  const Case kCases[] = {
      {"orders on products only", &narrow, "commerce.shopify.orders.list", 403},
      {"products on products only", &narrow, "commerce.shopify.products.list", 204},
      {"graphql with two families", &two, "commerce.shopify.graphql", 403},
      {"graphql, customers by write", &write, "commerce.shopify.graphql", 204},
      {"customers by write", &write, "commerce.shopify.customers.get", 204},
      {"another provider", &other, "commerce.shopify.orders.list", 204},
  };
  int n = 0;
  for (const Case& tc : kCases) {
    SCOPED_TRACE(tc.name);
    // The event's provider always matches the connection's provider, so a refusal here comes from
    // the scope check and not from the provider binding.
    const std::string provider = tc.connection == &other ? "ledgerwhale" : "shopify";
    InternalAuditEvent e = Event("fence-" + std::to_string(n++), "commerce", provider);
    e.operation = tc.operation;
    // The event intake and the outcome intake must give the same answer for the same connection
    // and operation.
    EXPECT_EQ(PostEvent(*tc.connection, e).status, tc.status);
    UsageOutcome o = Outcome(e.event_id, tc.operation);
    EXPECT_EQ(PostOutcome(*tc.connection, o).status, tc.status);
    EXPECT_EQ(Events(e.event_id), tc.status == 204 ? 1 : 0);
    EXPECT_EQ(Outcomes(o.outcome_id), tc.status == 204 ? 1 : 0);
  }
}

TEST_F(ConnectionAuditTest, AuditList) {
  const Conn c = Connection("files", "github");
  for (int i = 0; i < 7; ++i)
    ASSERT_EQ(PostEvent(c, Event("page-" + std::to_string(i))).status, 204);
  const std::string base = "/api/v1/workspaces/" + ws_ + "/audit";
  struct Case {
    const char* name;
    std::string query;
    int status;
    std::string title;
  };
  // Limits 0 and 501 are refused with 409 while 500 passes, so the accepted range includes 1
  // through 500. Text or overflowing values get 422 validation problems. A negative cursor gets
  // 409. Empty parameters act as if they were left out.
  const Case kCases[] = {
      {"limit 0", "?limit=0", 409, ""},
      {"limit 501", "?limit=501", 409, ""},
      {"limit 500", "?limit=500", 200, ""},
      {"limit text", "?limit=ten", 422, "Invalid audit limit"},
      {"limit out of range", "?limit=99999999999999999999", 422, "Invalid audit limit"},
      {"cursor -1", "?beforeId=-1", 409, ""},
      {"cursor text", "?beforeId=x1", 422, "Invalid audit cursor"},
      {"empty cursor", "?beforeId=&limit=", 200, ""},
  };
  for (const Case& tc : kCases) {
    SCOPED_TRACE(tc.name);
    Reply r = Do("GET", base + tc.query, "", As("ann"));
    EXPECT_EQ(r.status, tc.status) << r.body;
    if (!tc.title.empty()) {
      EXPECT_EQ(r.Slug(), "validation");
      EXPECT_EQ(r.Str("title"), tc.title);
      // The detail of each validation problem contains a double quote.
      EXPECT_NE(r.Str("detail").find('"'), std::string::npos) << r.Str("detail");
    }
  }
  // No row has an id below 1, so the page is empty. The body is exactly an empty items array
  // followed by a newline.
  EXPECT_EQ(Do("GET", base + "?beforeId=1", "", As("ann")).body, "{\"items\":[]}\n");
  AddMember(ws_, "mia", "member");
  // A plain member may not read the workspace audit, and a request without credentials gets 401.
  EXPECT_EQ(Do("GET", base, "", As("mia")).status, 403);
  EXPECT_EQ(Do("GET", base).status, 401);

  // Pages walk back by the smallest id of the previous page; each row once, newest first.
  const int64_t total =
      Count("SELECT count(*) FROM audit_events WHERE workspace_id = $1::uuid", {ws_});
  std::vector<int64_t> seen;
  std::string cursor;
  // Each page of up to three rows moves the cursor to the last id seen, which is the page's
  // smallest id. An empty page ends the walk, and the bound of 100 pages stops a cursor that never
  // advances.
  for (int page = 0; page < 100; ++page) {
    Reply r = Do("GET", base + "?limit=3" + cursor, "", As("ann"));
    ASSERT_EQ(r.status, 200) << r.body;
    const qor::json::Value page_body = r.Json();
    const qor::json::Value* items = page_body.Find("items");
    ASSERT_NE(items, nullptr);
    if (items->elements().empty()) break;
    for (const qor::json::Value& item : items->elements()) {
      seen.push_back(*item.Find("id")->AsInt64());
    }
    cursor = "&beforeId=" + std::to_string(seen.back());
  }
  // Every row of the workspace is seen exactly once. The strictly falling ids also rule out
  // duplicates across pages.
  ASSERT_EQ(static_cast<int64_t>(seen.size()), total);
  for (std::size_t i = 1; i < seen.size(); ++i) EXPECT_GT(seen[i - 1], seen[i]);
}

// Distinct calls never fail each other: sixteen concurrent writers of events and outcomes.
TEST_F(ConnectionAuditTest, ConcurrentDistinctCallsAllCommit) {
  const Conn c = Connection("files", "github");
  constexpr int kWriters = 16;
  constexpr int kCalls = 8;
  std::atomic<int> refused{0};
  std::vector<std::thread> writers;
  for (int t = 0; t < kWriters; ++t) {
    // Each writer calls the service directly, without HTTP, using ids of the form
    // c-<thread>-<call>. No two calls share an id, invocation id or idempotency key.
    writers.emplace_back([&, t] {
      for (int i = 0; i < kCalls; ++i) {
        const std::string id = "c-" + std::to_string(t) + "-" + std::to_string(i);
        // Any refused event or outcome from any thread is counted. Event and outcome share the id
        // text but are stored in separate tables.
        if (!ops_->AppendInternalAudit(Ctx(), ws_, c.handle, Event(id))) ++refused;
        if (!ops_->AppendUsageOutcome(Ctx(), ws_, c.handle, Outcome(id))) ++refused;
      }
    });
  }
  for (std::thread& w : writers) w.join();
  EXPECT_EQ(refused.load(), 0);
  // All 16 × 8 = 128 outcomes must be committed in this workspace.
  EXPECT_EQ(
      Count("SELECT count(*) FROM connection_usage_outcomes WHERE workspace_id = $1::uuid", {ws_}),
      kWriters * kCalls);
}

}  // namespace
}  // namespace keelhouse::httpapi
