#include "services/keelhouse/internal/clientcapabilities/postgres.hpp"

#include <random>
#include <type_traits>
#include <variant>

#include "libs/base/strcat.hpp"
#include "libs/json/writer.hpp"
#include "libs/pg/pool.hpp"
#include "libs/pg/retry.hpp"
#include "services/keelhouse/internal/domain/errors.hpp"

namespace keelhouse::clientcapabilities {
namespace {

using qor::pg::Querier;
using qor::pg::Row;

constexpr std::string_view kHostColumns =
    "protocol, workspace_id::text, device_id, owner_user_id::text, client_instance_id, "
    "device_label, platform, generation, tools::text, consent_enabled, consent_version, "
    "consent_updated_at, kill_switch_engaged, last_heartbeat_at, created_at, updated_at";
constexpr std::string_view kBindingColumns =
    "b.id, b.workspace_id::text, b.owner_user_id::text, b.agent_id, b.session_id, b.device_id, "
    "b.host_generation, b.binding_generation, b.access_generation, b.created_at, b.updated_at, "
    "b.revoked_at";

const std::string kSelectHost =
    qor::StrCat("SELECT ", kHostColumns,
                " FROM client_capability_hosts WHERE workspace_id = $1 AND device_id = $2");
const std::string kLockHost = kSelectHost + " FOR UPDATE";
const std::string kListHosts = qor::StrCat(
    "SELECT ", kHostColumns,
    " FROM client_capability_hosts WHERE workspace_id = $1 AND owner_user_id = $2 "
    "ORDER BY device_id");
const std::string kInsertHost = qor::StrCat(
    "INSERT INTO client_capability_hosts (workspace_id, device_id, owner_user_id, "
    "client_instance_id, device_label, platform, protocol, generation, tools) "
    "VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9::jsonb) RETURNING ",
    kHostColumns);
// The heartbeat goes when the generation rises; the right-hand sides read the old row.
const std::string kReregisterHost = qor::StrCat(
    "UPDATE client_capability_hosts SET device_label = $3, platform = $4, generation = $5, "
    "tools = $6::jsonb, updated_at = $7, "
    "last_heartbeat_at = CASE WHEN generation < $5 THEN NULL ELSE last_heartbeat_at END "
    "WHERE workspace_id = $1 AND device_id = $2 RETURNING ",
    kHostColumns);
const std::string kHeartbeat = qor::StrCat(
    "UPDATE client_capability_hosts SET last_heartbeat_at = $5, updated_at = $5 "
    "WHERE workspace_id = $1 AND device_id = $2 AND owner_user_id = $3 AND generation = $4 "
    "AND NOT kill_switch_engaged RETURNING ",
    kHostColumns);
const std::string kSetConsent = qor::StrCat(
    "UPDATE client_capability_hosts SET consent_enabled = $4::boolean, consent_version = 1, "
    "consent_updated_at = $5, updated_at = $5, generation = $6, "
    "last_heartbeat_at = CASE WHEN $4::boolean THEN last_heartbeat_at ELSE NULL END "
    "WHERE workspace_id = $1 AND device_id = $2 AND owner_user_id = $3 RETURNING ",
    kHostColumns);
const std::string kEngageKillSwitch = qor::StrCat(
    "UPDATE client_capability_hosts SET kill_switch_engaged = true, consent_enabled = false, "
    "consent_updated_at = $4, last_heartbeat_at = NULL, generation = generation + 1, "
    "updated_at = $4 WHERE workspace_id = $1 AND device_id = $2 AND owner_user_id = $3 "
    "RETURNING ",
    kHostColumns);

constexpr std::string_view kRevokeHostBindings =
    "UPDATE client_capability_bindings SET revoked_at = $3, "
    "binding_generation = binding_generation + 1, updated_at = $3 "
    "WHERE workspace_id = $1 AND device_id = $2 AND revoked_at IS NULL";
const std::string kRevokeBinding = qor::StrCat(
    "UPDATE client_capability_bindings b SET revoked_at = $3, "
    "binding_generation = b.binding_generation + 1, updated_at = $3 "
    "WHERE b.workspace_id = $1 AND b.id = $2 AND b.revoked_at IS NULL RETURNING ",
    kBindingColumns);
const std::string kSelectBinding =
    qor::StrCat("SELECT ", kBindingColumns,
                " FROM client_capability_bindings b WHERE b.workspace_id = $1 AND b.id = $2");
const std::string kLockBinding = kSelectBinding + " FOR UPDATE";
const std::string kLockActiveSessionBinding = qor::StrCat(
    "SELECT ", kBindingColumns,
    " FROM client_capability_bindings b WHERE b.workspace_id = $1 AND b.owner_user_id = $2 "
    "AND b.agent_id = $3 AND b.session_id = $4 AND b.revoked_at IS NULL FOR UPDATE");
const std::string kListBindings = qor::StrCat(
    "SELECT ", kBindingColumns,
    " FROM client_capability_bindings b WHERE b.workspace_id = $1 AND b.owner_user_id = $2 "
    "AND b.agent_id = $3 AND b.session_id = $4 AND b.revoked_at IS NULL "
    "ORDER BY b.created_at, b.id");
const std::string kInsertBinding = qor::StrCat(
    "INSERT INTO client_capability_bindings AS b (id, workspace_id, owner_user_id, agent_id, "
    "session_id, device_id, host_generation, access_generation) "
    "VALUES ($1, $2, $3, $4, $5, $6, $7, $8) RETURNING ",
    kBindingColumns);

// A live session of that agent in which the caller writes.
constexpr std::string_view kWritableSession =
    "SELECT 1 FROM agent_sessions s "
    "JOIN agents a ON a.workspace_id = s.workspace_id AND a.id = s.agent_id "
    "JOIN agent_session_participants p ON p.workspace_id = s.workspace_id "
    "AND p.session_id = s.id AND p.user_id = $4 "
    "WHERE s.workspace_id = $1 AND s.id = $2 AND s.agent_id = $3 AND s.archived_at IS NULL "
    "AND a.deleted_at IS NULL AND a.local_computer_enabled AND p.can_write";
constexpr std::string_view kAccessGeneration =
    "SELECT realtime_access_generation FROM workspace_memberships "
    "WHERE workspace_id = $1 AND user_id = $2";

// Every condition of a usable binding at once; $10 is now minus the heartbeat window.
const std::string kValidBinding = qor::StrCat(
    "SELECT ", kBindingColumns,
    ", h.tools::text FROM client_capability_bindings b "
    "JOIN client_capability_hosts h ON h.workspace_id = b.workspace_id "
    "AND h.device_id = b.device_id AND h.owner_user_id = b.owner_user_id "
    "JOIN agents a ON a.workspace_id = b.workspace_id AND a.id = b.agent_id "
    "JOIN agent_sessions s ON s.workspace_id = b.workspace_id AND s.id = b.session_id "
    "JOIN agent_session_participants p ON p.workspace_id = b.workspace_id "
    "AND p.session_id = b.session_id AND p.user_id = b.owner_user_id "
    "JOIN workspace_memberships m ON m.workspace_id = b.workspace_id "
    "AND m.user_id = b.owner_user_id "
    "WHERE b.id = $1 AND b.binding_generation = $2 AND b.workspace_id = $3 "
    "AND b.owner_user_id = $4 AND b.agent_id = $5 AND b.session_id = $6 AND b.device_id = $7 "
    "AND b.host_generation = $8 AND b.access_generation = $9 AND b.revoked_at IS NULL "
    "AND h.generation = b.host_generation AND h.consent_enabled AND NOT h.kill_switch_engaged "
    "AND h.last_heartbeat_at IS NOT NULL AND h.last_heartbeat_at > $10 "
    "AND a.deleted_at IS NULL AND a.local_computer_enabled "
    "AND s.agent_id = b.agent_id AND s.archived_at IS NULL AND p.can_write "
    "AND m.realtime_access_generation = b.access_generation");
// The locked check and the heartbeat it leaves in one statement: one round trip less
// inside the serializable window, so fewer validations overlap and lose a race. The host
// row that the update finds is the one locked above; $11 is now.
const std::string kValidateAndHeartbeat = qor::StrCat(
    "WITH valid AS (", kValidBinding,
    " FOR UPDATE OF b, h) "
    "UPDATE client_capability_hosts hb SET last_heartbeat_at = $11, updated_at = $11 "
    "FROM valid WHERE hb.workspace_id = $3 AND hb.device_id = $7 AND hb.owner_user_id = $4 "
    "AND hb.generation = $8 RETURNING valid.*");

constexpr std::string_view kInsertAudit =
    "INSERT INTO audit_events (workspace_id, actor_user_id, action, resource_type, "
    "resource_id, metadata, occurred_at) VALUES ($1, $2, $3, $4, $5, $6::jsonb, $7)";

constexpr std::string_view kHostResource = "client_capability_host";
constexpr std::string_view kBindingResource = "client_capability_binding";

// Validations that lose a serialization race run again: tidewire checks one binding per
// connection and per refresh, and a healthy device must not be refused for that. Distinct
// hosts race too: every heartbeat adds index entries to the pages that the others' checks
// read, and with ten runs about one validation in 500 was still refused at 8 callers on
// distinct hosts. A starved caller could still lose thirty runs in a row, so after three it
// runs alone among this store's validations (the gate). Thirty runs wait at most about
// 1.6 s in all, inside tidewire's 5 s, and the request's deadline bounds every wait.
qor::pg::RetryOptions ValidationRetryOptions(qor::pg::ConflictGate& gate) {
  qor::pg::RetryOptions o;
  o.sqlstates = {std::string(qor::pg::kSerializationFailure),
                 std::string(qor::pg::kDeadlockDetected)};
  o.attempts = 30;
  o.backoff = std::chrono::milliseconds(1);
  o.max_backoff = std::chrono::milliseconds(32);
  o.tx.isolation = qor::pg::Isolation::kSerializable;
  o.gate = &gate;
  o.alone_after = 3;
  // A random share on top, so that the losers of one race do not meet again in the next.
  o.sleep = [](const qor::Ctx& ctx, qor::Nanos d) {
    thread_local std::minstd_rand jitter(std::random_device{}());
    return qor::pg::SleepCtx(
        ctx, d + qor::Nanos(std::uniform_int_distribution<int64_t>(0, d.count())(jitter)));
  };
  return o;
}

constexpr qor::pg::TxOptions kSerializable{.isolation = qor::pg::Isolation::kSerializable};

std::unexpected<qor::Error> Classified(const qor::Error& err) {
  return qor::Fail(capabilityClassify(err));
}

// The error of the first failed read, in argument order.
template <class... R>
std::optional<qor::Error> FirstError(const R&... reads) {
  std::optional<qor::Error> out;
  ((out || reads ? void() : void(out = reads.error())), ...);
  return out;
}

qor::Result<Host> scanHost(const Row& row) {
  Host h;
  auto protocol = row.Get<std::string>(0);
  auto workspace = row.Get<std::string>(1);
  auto device = row.Get<std::string>(2);
  auto owner = row.Get<std::string>(3);
  auto instance = row.Get<std::string>(4);
  auto label = row.Get<std::string>(5);
  auto platform = row.Get<std::string>(6);
  auto generation = row.Get<int64_t>(7);
  auto tools = row.Get<std::string>(8);
  auto consent = row.Get<bool>(9);
  auto consent_version = row.Get<int32_t>(10);
  auto consent_updated = row.Get<std::optional<qor::Time>>(11);
  auto kill = row.Get<bool>(12);
  auto heartbeat = row.Get<std::optional<qor::Time>>(13);
  auto created = row.Get<qor::Time>(14);
  auto updated = row.Get<qor::Time>(15);
  if (auto e = FirstError(protocol, workspace, device, owner, instance, label, platform,
                          generation, tools, consent, consent_version, consent_updated, kill,
                          heartbeat, created, updated)) {
    return qor::Fail(*e);
  }
  auto decoded = DecodeTools(*tools);
  if (!decoded) return qor::Fail(decoded.error());
  h.protocol = std::move(*protocol);
  h.workspace_id = std::move(*workspace);
  h.device_id = std::move(*device);
  h.owner_user_id = std::move(*owner);
  h.client_instance_id = std::move(*instance);
  h.device_label = std::move(*label);
  h.platform = std::move(*platform);
  h.generation = *generation;
  h.tools = std::move(*decoded);
  h.consent_enabled = *consent;
  h.consent_version = *consent_version;
  h.consent_updated_at = *consent_updated;
  h.kill_switch_engaged = *kill;
  h.last_heartbeat_at = *heartbeat;
  h.created_at = *created;
  h.updated_at = *updated;
  return h;
}

qor::Result<Binding> scanBinding(const Row& row) {
  Binding b;
  auto id = row.Get<std::string>(0);
  auto workspace = row.Get<std::string>(1);
  auto owner = row.Get<std::string>(2);
  auto agent = row.Get<std::string>(3);
  auto session = row.Get<std::string>(4);
  auto device = row.Get<std::string>(5);
  auto host_generation = row.Get<int64_t>(6);
  auto binding_generation = row.Get<int64_t>(7);
  auto access = row.Get<std::string>(8);
  auto created = row.Get<qor::Time>(9);
  auto updated = row.Get<qor::Time>(10);
  auto revoked = row.Get<std::optional<qor::Time>>(11);
  if (auto e = FirstError(id, workspace, owner, agent, session, device, host_generation,
                          binding_generation, access, created, updated, revoked)) {
    return qor::Fail(*e);
  }
  b.id = std::move(*id);
  b.workspace_id = std::move(*workspace);
  b.owner_user_id = std::move(*owner);
  b.agent_id = std::move(*agent);
  b.session_id = std::move(*session);
  b.device_id = std::move(*device);
  b.host_generation = *host_generation;
  b.binding_generation = *binding_generation;
  b.access_generation = std::move(*access);
  b.created_at = *created;
  b.updated_at = *updated;
  b.revoked_at = *revoked;
  return b;
}

// A validated binding with its host's catalogue, which must still be an allowed one.
qor::Result<Binding> scanJoinedBinding(const Row& row) {
  auto b = scanBinding(row);
  if (!b) return b;
  auto text = row.Get<std::string>(12);
  if (!text) return qor::Fail(text.error());
  auto tools = DecodeTools(*text);
  if (!tools) return qor::Fail(tools.error());
  if (!validateToolCatalog(*tools)) {
    return qor::Fail(domain::ErrForbidden, "client capability tools are no longer allowed");
  }
  b->tools = std::move(*tools);
  return b;
}

// One row of `sql`: the scanned record, or the classified error (no row: not found).
template <class Scan>
std::invoke_result_t<Scan, const Row&> One(Querier& q, const qor::Ctx& ctx, std::string_view sql,
                                           const std::vector<qor::pg::Param>& params, Scan scan) {
  auto row = q.QueryRow(ctx, sql, params);
  if (!row) return Classified(row.error());
  return scan(*row);
}

// The host of (workspace, device) under a row lock, refused when another owner's.
qor::Result<Host> lockOwnedHost(Querier& q, const qor::Ctx& ctx, std::string_view owner,
                                std::string_view workspace_id, std::string_view device_id) {
  auto host = One(q, ctx, kLockHost, {workspace_id, device_id}, scanHost);
  if (!host) return host;
  if (host->owner_user_id != owner) return qor::Fail(domain::ErrForbidden, "client capability host");
  return host;
}

qor::Result<int64_t> revokeHostBindings(Querier& q, const qor::Ctx& ctx,
                                        std::string_view workspace_id,
                                        std::string_view device_id, qor::Time now) {
  auto n = q.Exec(ctx, kRevokeHostBindings, {workspace_id, device_id, now});
  if (!n) return Classified(n.error());
  return n;
}

struct Meta {
  std::string_view key;
  std::variant<std::string_view, std::int64_t> value;
};

// `metadata` in ascending key order.
qor::Status appendCapabilityAudit(Querier& q, const qor::Ctx& ctx, std::string_view workspace_id,
                                  std::string_view owner, std::string_view action,
                                  std::string_view resource_type, std::string_view resource_id,
                                  std::initializer_list<Meta> metadata, qor::Time now) {
  std::string json;
  qor::json::Writer w(json);
  w.BeginObject();
  for (const Meta& m : metadata) {
    w.Key(m.key);
    if (const auto* s = std::get_if<std::string_view>(&m.value)) {
      w.String(*s);
    } else {
      w.Int(std::get<std::int64_t>(m.value));
    }
  }
  w.EndObject();
  if (qor::Status st = w.status(); !st) {
    return qor::Fail(qor::Wrap(st.error(), "marshal client capability audit metadata"));
  }
  auto n = q.Exec(ctx, kInsertAudit,
                  {workspace_id, owner, action, resource_type, resource_id, json, now});
  if (!n) return Classified(n.error());
  return qor::Ok();
}

qor::Status Commit(qor::pg::Tx& tx, const qor::Ctx& ctx) {
  if (qor::Status st = tx.Commit(ctx); !st) return Classified(st.error());
  return qor::Ok();
}

std::vector<qor::pg::Param> ClaimParams(const TokenClaims& c, qor::Time now) {
  return {c.binding_id,   c.binding_generation, c.workspace_id,      c.owner_user_id,
          c.agent_id,     c.session_id,         c.device_id,         c.host_generation,
          c.access_generation, now - kHeartbeatTTL};
}

}  // namespace

qor::Error capabilityClassify(qor::Error err) {
  if (err.Is(qor::pg::ErrNoRows)) return qor::Error(domain::ErrNotFound, err.Message());
  const std::string_view state = qor::pg::SqlState(err);
  if (state == qor::pg::kForeignKeyViolation || state == qor::pg::kUniqueViolation ||
      state == qor::pg::kCheckViolation || state == qor::pg::kExclusionViolation ||
      state == qor::pg::kSerializationFailure) {
    return qor::Error(domain::ErrConflict, err.Message());
  }
  return err;
}

struct Postgres::ValidationRetry {
  qor::pg::ConflictGate gate;
  qor::pg::RetryOptions options = ValidationRetryOptions(gate);
};

Postgres::Postgres(qor::pg::Pool& pool)
    : pool_(pool), validation_(std::make_unique<ValidationRetry>()) {}

Postgres::~Postgres() = default;

qor::Result<std::unique_ptr<Postgres>> NewPostgres(qor::pg::Pool* pool) {
  if (pool == nullptr) {
    return qor::Fail(qor::ErrorKind::kInvalidArgument, "client capability database is required");
  }
  return std::make_unique<Postgres>(*pool);
}

qor::Result<Host> Postgres::RegisterHost(const qor::Ctx& ctx, std::string_view owner,
                                         std::string_view workspace_id,
                                         const RegisterHostInput& in, qor::Time now) {
  auto tx = pool_.Begin(ctx, kSerializable);
  if (!tx) return qor::Fail(tx.error());
  std::optional<Host> existing;
  if (auto row = tx->QueryRow(ctx, kLockHost, {workspace_id, in.device_id}); row) {
    auto host = scanHost(*row);
    if (!host) return host;
    existing = std::move(*host);
  } else if (!row.error().Is(qor::pg::ErrNoRows)) {
    return Classified(row.error());
  }
  const std::string tools = EncodeTools(in.tools);
  qor::Result<Host> stored = qor::Fail(domain::ErrNotFound);
  if (!existing) {
    stored = One(*tx, ctx, kInsertHost,
                 {workspace_id, in.device_id, owner, in.client_instance_id, in.device_label,
                  in.platform, kProtocol, in.generation, tools},
                 scanHost);
  } else {
    if (existing->owner_user_id != owner) {
      return qor::Fail(domain::ErrForbidden, "client capability host");
    }
    if (existing->client_instance_id != in.client_instance_id ||
        existing->generation > in.generation) {
      return qor::Fail(ErrStaleGeneration);
    }
    stored = One(*tx, ctx, kReregisterHost,
                 {workspace_id, in.device_id, in.device_label, in.platform, in.generation, tools,
                  now},
                 scanHost);
    if (stored && existing->generation < in.generation) {
      // The host fence trigger has revoked them already; this keeps the rule in one place
      // should the trigger ever change.
      if (auto n = revokeHostBindings(*tx, ctx, workspace_id, in.device_id, now); !n) {
        return qor::Fail(n.error());
      }
    }
  }
  if (!stored) return stored;
  if (qor::Status st = appendCapabilityAudit(
          *tx, ctx, workspace_id, owner, "client_capability.host_registered", kHostResource,
          in.device_id,
          {{"generation", in.generation},
           {"protocol", kProtocol},
           {"toolCount", static_cast<std::int64_t>(in.tools.size())}},
          now);
      !st) {
    return qor::Fail(st.error());
  }
  if (qor::Status st = Commit(*tx, ctx); !st) return qor::Fail(st.error());
  return stored;
}

qor::Result<Host> Postgres::Heartbeat(const qor::Ctx& ctx, std::string_view owner,
                                      std::string_view workspace_id, std::string_view device_id,
                                      std::int64_t generation, qor::Time now) {
  auto rows = pool_.Query(ctx, kHeartbeat, {workspace_id, device_id, owner, generation, now});
  if (!rows) return Classified(rows.error());
  if (!rows->empty()) return scanHost(rows->front());
  auto host = GetHost(ctx, owner, workspace_id, device_id);
  if (!host) return host;
  if (host->kill_switch_engaged) return qor::Fail(ErrKillSwitchEngaged);
  return qor::Fail(ErrStaleGeneration);
}

qor::Result<Host> Postgres::GetHost(const qor::Ctx& ctx, std::string_view owner,
                                    std::string_view workspace_id, std::string_view device_id) {
  auto host = One(pool_, ctx, kSelectHost, {workspace_id, device_id}, scanHost);
  if (!host) return host;
  if (host->owner_user_id != owner) return qor::Fail(domain::ErrForbidden, "client capability host");
  return host;
}

qor::Result<std::vector<Host>> Postgres::ListHosts(const qor::Ctx& ctx, std::string_view owner,
                                                   std::string_view workspace_id) {
  auto rows = pool_.Query(ctx, kListHosts, {workspace_id, owner});
  if (!rows) return Classified(rows.error());
  std::vector<Host> out;
  out.reserve(rows->size());
  for (const Row& row : *rows) {
    auto host = scanHost(row);
    if (!host) return qor::Fail(host.error());
    out.push_back(std::move(*host));
  }
  return out;
}

qor::Result<Host> Postgres::SetConsent(const qor::Ctx& ctx, std::string_view owner,
                                       std::string_view workspace_id, std::string_view device_id,
                                       std::int64_t generation, bool enabled, qor::Time now) {
  auto tx = pool_.Begin(ctx, kSerializable);
  if (!tx) return qor::Fail(tx.error());
  auto host = lockOwnedHost(*tx, ctx, owner, workspace_id, device_id);
  if (!host) return host;
  if (host->generation != generation) return qor::Fail(ErrStaleGeneration);
  if (enabled && host->kill_switch_engaged) return qor::Fail(ErrKillSwitchEngaged);
  if (host->consent_enabled == enabled) {
    if (qor::Status st = Commit(*tx, ctx); !st) return qor::Fail(st.error());
    return host;
  }
  std::int64_t next = host->generation;
  if (!enabled) {
    if (auto n = revokeHostBindings(*tx, ctx, workspace_id, device_id, now); !n) {
      return qor::Fail(n.error());
    }
    ++next;
  }
  auto updated = One(*tx, ctx, kSetConsent,
                     {workspace_id, device_id, owner, enabled, now, next}, scanHost);
  if (!updated) return updated;
  if (qor::Status st = appendCapabilityAudit(
          *tx, ctx, workspace_id, owner,
          enabled ? "client_capability.consent_granted" : "client_capability.consent_revoked",
          kHostResource, device_id,
          {{"consentVersion", std::int64_t{1}}, {"generation", updated->generation}}, now);
      !st) {
    return qor::Fail(st.error());
  }
  if (qor::Status st = Commit(*tx, ctx); !st) return qor::Fail(st.error());
  return updated;
}

qor::Result<Host> Postgres::EngageKillSwitch(const qor::Ctx& ctx, std::string_view owner,
                                             std::string_view workspace_id,
                                             std::string_view device_id, std::int64_t generation,
                                             qor::Time now) {
  auto tx = pool_.Begin(ctx, kSerializable);
  if (!tx) return qor::Fail(tx.error());
  auto host = lockOwnedHost(*tx, ctx, owner, workspace_id, device_id);
  if (!host) return host;
  if (host->generation != generation) return qor::Fail(ErrStaleGeneration);
  if (host->kill_switch_engaged) {
    if (qor::Status st = Commit(*tx, ctx); !st) return qor::Fail(st.error());
    return host;
  }
  if (auto n = revokeHostBindings(*tx, ctx, workspace_id, device_id, now); !n) {
    return qor::Fail(n.error());
  }
  auto updated = One(*tx, ctx, kEngageKillSwitch, {workspace_id, device_id, owner, now}, scanHost);
  if (!updated) return updated;
  if (qor::Status st = appendCapabilityAudit(*tx, ctx, workspace_id, owner,
                                             "client_capability.kill_switch_engaged",
                                             kHostResource, device_id,
                                             {{"generation", updated->generation}}, now);
      !st) {
    return qor::Fail(st.error());
  }
  if (qor::Status st = Commit(*tx, ctx); !st) return qor::Fail(st.error());
  return updated;
}

qor::Result<Binding> Postgres::Bind(const qor::Ctx& ctx, std::string_view binding_id,
                                    std::string_view owner, std::string_view workspace_id,
                                    const BindInput& in, qor::Time now) {
  auto tx = pool_.Begin(ctx, kSerializable);
  if (!tx) return qor::Fail(tx.error());
  auto host = lockOwnedHost(*tx, ctx, owner, workspace_id, in.device_id);
  if (!host) return qor::Fail(host.error());
  if (in.generation != host->generation) return qor::Fail(ErrStaleGeneration);
  if (host->kill_switch_engaged) return qor::Fail(ErrKillSwitchEngaged);
  if (!host->consent_enabled) return qor::Fail(ErrConsentRequired);
  if (!host->Available(now)) return qor::Fail(ErrHostUnavailable);
  auto session =
      tx->Query(ctx, kWritableSession, {workspace_id, in.session_id, in.agent_id, owner});
  if (!session) return Classified(session.error());
  if (session->empty()) return qor::Fail(domain::ErrForbidden, "client capability session");
  auto access = tx->QueryRow(ctx, kAccessGeneration, {workspace_id, owner});
  if (!access) return Classified(access.error());
  auto access_generation = access->Get<std::string>(0);
  if (!access_generation) return qor::Fail(access_generation.error());

  auto active = tx->Query(ctx, kLockActiveSessionBinding,
                          {workspace_id, owner, in.agent_id, in.session_id});
  if (!active) return Classified(active.error());
  if (!active->empty()) {
    auto current = scanBinding(active->front());
    if (!current) return current;
    if (current->device_id == in.device_id && current->host_generation == in.generation) {
      if (qor::Status st = Commit(*tx, ctx); !st) return qor::Fail(st.error());
      return current;
    }
    if (auto n = tx->Exec(ctx, kRevokeBinding, {workspace_id, current->id, now}); !n) {
      return Classified(n.error());
    }
  }
  auto created = One(*tx, ctx, kInsertBinding,
                     {binding_id, workspace_id, owner, in.agent_id, in.session_id, in.device_id,
                      in.generation, *access_generation},
                     scanBinding);
  if (!created) return created;
  if (qor::Status st = appendCapabilityAudit(*tx, ctx, workspace_id, owner,
                                             "client_capability.host_bound", kBindingResource,
                                             created->id,
                                             {{"agentId", in.agent_id},
                                              {"deviceId", in.device_id},
                                              {"hostGeneration", in.generation},
                                              {"sessionId", in.session_id}},
                                             now);
      !st) {
    return qor::Fail(st.error());
  }
  if (qor::Status st = Commit(*tx, ctx); !st) return qor::Fail(st.error());
  return created;
}

qor::Result<std::vector<Binding>> Postgres::ListBindings(const qor::Ctx& ctx,
                                                         std::string_view owner,
                                                         std::string_view workspace_id,
                                                         std::string_view agent_id,
                                                         std::string_view session_id) {
  auto rows = pool_.Query(ctx, kListBindings, {workspace_id, owner, agent_id, session_id});
  if (!rows) return Classified(rows.error());
  std::vector<Binding> out;
  out.reserve(rows->size());
  for (const Row& row : *rows) {
    auto b = scanBinding(row);
    if (!b) return qor::Fail(b.error());
    out.push_back(std::move(*b));
  }
  return out;
}

qor::Result<Binding> Postgres::GetBinding(const qor::Ctx& ctx, std::string_view owner,
                                          std::string_view workspace_id,
                                          std::string_view binding_id) {
  auto b = One(pool_, ctx, kSelectBinding, {workspace_id, binding_id}, scanBinding);
  if (!b) return b;
  if (b->owner_user_id != owner) return qor::Fail(domain::ErrForbidden, "client capability binding");
  return b;
}

qor::Result<Binding> Postgres::RevokeBinding(const qor::Ctx& ctx, std::string_view owner,
                                             std::string_view workspace_id,
                                             std::string_view binding_id, qor::Time now) {
  auto tx = pool_.Begin(ctx, kSerializable);
  if (!tx) return qor::Fail(tx.error());
  auto b = One(*tx, ctx, kLockBinding, {workspace_id, binding_id}, scanBinding);
  if (!b) return b;
  if (b->owner_user_id != owner) return qor::Fail(domain::ErrForbidden, "client capability binding");
  if (b->revoked_at) {
    if (qor::Status st = Commit(*tx, ctx); !st) return qor::Fail(st.error());
    return b;
  }
  auto revoked = One(*tx, ctx, kRevokeBinding, {workspace_id, binding_id, now}, scanBinding);
  if (!revoked) return revoked;
  if (qor::Status st = appendCapabilityAudit(*tx, ctx, workspace_id, owner,
                                             "client_capability.binding_revoked",
                                             kBindingResource, binding_id,
                                             {{"agentId", revoked->agent_id},
                                              {"deviceId", revoked->device_id},
                                              {"sessionId", revoked->session_id}},
                                             now);
      !st) {
    return qor::Fail(st.error());
  }
  if (qor::Status st = Commit(*tx, ctx); !st) return qor::Fail(st.error());
  return revoked;
}

qor::Result<Binding> Postgres::ValidateBinding(const qor::Ctx& ctx, const TokenClaims& claims,
                                               qor::Time now) {
  auto rows = pool_.Query(ctx, kValidBinding, ClaimParams(claims, now));
  if (!rows) return Classified(rows.error());
  if (rows->empty()) return qor::Fail(ErrHostUnavailable);
  return scanJoinedBinding(rows->front());
}

qor::Result<Binding> Postgres::ValidateBindingAndHeartbeat(const qor::Ctx& ctx,
                                                           const TokenClaims& claims,
                                                           qor::Time now) {
  Binding out;
  std::vector<qor::pg::Param> params = ClaimParams(claims, now);
  params.emplace_back(now);
  // Errors stay raw inside the run so that the retry sees their SQLSTATE.
  qor::Status st = qor::pg::RetryTx(ctx, pool_, validation_->options, [&](qor::pg::Tx& tx) {
    auto rows = tx.Query(ctx, kValidateAndHeartbeat, params);
    if (!rows) return qor::Status(qor::Fail(rows.error()));
    // No usable binding, or its host's heartbeat changed no row.
    if (rows->size() != 1) return qor::Status(qor::Fail(ErrHostUnavailable));
    auto b = scanJoinedBinding(rows->front());
    if (!b) return qor::Status(qor::Fail(b.error()));
    out = std::move(*b);
    return qor::Ok();
  });
  if (!st) return Classified(st.error());
  return out;
}

}  // namespace keelhouse::clientcapabilities
