/*
 * Keeps the process's recent revocations and the live grants it issued, and matches them against
 * each other. Register refuses a covered grant; Apply stores a revocation, collects covered
 * grants' callbacks under mu_ and runs them afterwards through RunCallbacks without it. Each
 * entry's serial lets a successful callback remove only the entry it was taken from. Register and
 * IsRevoked prune by the injected clock first.
 */
#include "services/tidewire/revocations.hpp"

#include <algorithm>
#include <chrono>

#include "libs/json/decode.hpp"
#include "libs/json/writer.hpp"
#include "services/tidewire/codec.hpp"
#include "services/tidewire/errors.hpp"
#include "services/tidewire/patterns.hpp"

namespace tidewire {
namespace {

using qor::ErrorKind;
using qor::Fail;

// Retention for both tables; pruning is strict, so an item exactly 24 hours old is kept and one a
// nanosecond older goes.
constexpr std::chrono::hours kRetention{24};

// Whether the scope names anything below the workspace; only then does revocationMatches also
// require the generations to agree.
bool NamesNarrower(const Scope& s) {
  return !s.project_id.empty() || !s.channel_id.empty() || !s.conversation_id.empty() ||
         !s.document_id.empty() || !s.agent_id.empty() || !s.session_id.empty() ||
         !s.connector_installation_id.empty();
}

// issued_at must be set; expires_at may stay the zero time, but once set must be strictly later,
// so an expiry equal to issuance is refused.
bool ValidGrant(const activeGrant& g) {
  return validIdentifier(g.id) && g.principal.Validate() && g.scope.Validate() &&
         validIdentifier(g.generation) && g.issued_at != qor::Time{} &&
         (g.expires_at == qor::Time{} || g.expires_at > g.issued_at);
}

}  // namespace

qor::Status Revocation::Validate() const {
  if (!validIdentifier(id) || !actor.Validate() || !scope.Validate() ||
      !validIdentifier(generation) || revoked_at == qor::Time{}) {
    return Fail(ErrorKind::kInvalidArgument, "revocation is invalid");
  }
  // Empty means every user and skips the check; otherwise it must be an identifier, so "u 1" is
  // refused.
  if (!target_user_id.empty() && !validIdentifier(target_user_id)) {
    return Fail(ErrorKind::kInvalidArgument, "revocation targetUserId is invalid");
  }
  return qor::Ok();
}

void WriteJson(qor::json::Writer& w, const Revocation& r) {
  w.BeginObject();
  w.Key("id").String(r.id);
  w.Key("actor");
  WriteJson(w, r.actor);
  if (!r.target_user_id.empty()) w.Key("targetUserId").String(r.target_user_id);
  w.Key("scope");
  WriteJson(w, r.scope);
  w.Key("generation").String(r.generation);
  w.Key("revokedAt").Time(r.revoked_at);
  w.EndObject();
}

void DecodeJson(qor::json::ObjectReader& o, Revocation& r) {
  o.Field("id", r.id);
  o.Field("actor", r.actor);
  o.Field("targetUserId", r.target_user_id);
  o.Field("scope", r.scope);
  o.Field("generation", r.generation);
  o.Field("revokedAt", r.revoked_at);
}

qor::Result<Revocation> DecodeRevocation(std::string_view text) {
  Revocation r;
  if (qor::Status s = qor::json::Decode(text, r, kLenientDecode); !s) {
    return Fail(s.error(), "decode revocation");
  }
  return r;
}

bool revocationMatches(const Principal& principal, qor::Time issued_at,
                       std::string_view generation, const Revocation& revocation,
                       const Scope& grant_scope) {
  // Equal times count as covered: a grant issued exactly at revoked_at is ended, one issued a
  // nanosecond later survives.
  if (revocation.revoked_at < issued_at) return false;
  // Contains compares the workspace and each narrower member the revocation names.
  if (!revocation.scope.Contains(grant_scope)) return false;
  if (!revocation.target_user_id.empty() && revocation.target_user_id != principal.user_id) {
    return false;
  }
  // A workspace-only revocation covers every generation of its users; one naming, say, a project
  // covers only grants of its own generation.
  if (NamesNarrower(revocation.scope) && generation != revocation.generation) return false;
  return true;
}

void RevocationRegistry::pruneLocked() {
  const qor::Time now = clock_.Now();
  std::erase_if(revocations_,
                [&](const auto& kv) { return kv.second.revoked_at + kRetention < now; });
  // Realtime entries leave with their sockets; voice and document entries would otherwise
  // stay for the life of the process.
  std::erase_if(grants_, [&](const auto& kv) {
    const Entry& e = kv.second;
    return e.grant.kind != kRealtimeGrant && e.registered_at + kRetention < now;
  });
}

qor::Status RevocationRegistry::Register(activeGrant grant) {
  if (!ValidGrant(grant)) return Fail(ErrorKind::kInvalidArgument, "active grant is invalid");
  std::lock_guard lock(mu_);
  pruneLocked();
  // The check and the insertion share one critical section with Apply's scan, so a grant is either
  // refused here or already stored when Apply looks at the table.
  for (const auto& [id, r] : revocations_) {
    if (revocationMatches(grant.principal, grant.issued_at, grant.generation, r, grant.scope)) {
      return Fail(ErrDenied);
    }
  }
  std::string id = grant.id;
  // Every registration takes a fresh serial, including one replacing an entry of the same id, so a
  // pending callback of the replaced entry cannot remove the new one.
  grants_.insert_or_assign(std::move(id), Entry{std::move(grant), clock_.Now(), next_serial_++});
  return qor::Ok();
}

void RevocationRegistry::Unregister(std::string_view grant_id) {
  std::lock_guard lock(mu_);
  grants_.erase(std::string(grant_id));
}

std::vector<std::string> RevocationRegistry::ActiveGrantIDs() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> ids;
  ids.reserve(grants_.size());
  for (const auto& [id, e] : grants_) ids.push_back(id);
  return ids;
}

bool RevocationRegistry::IsRevoked(const Principal& principal, qor::Time issued_at,
                                   const Scope& scope, std::string_view generation) {
  std::lock_guard lock(mu_);
  pruneLocked();
  for (const auto& [id, r] : revocations_) {
    if (revocationMatches(principal, issued_at, generation, r, scope)) return true;
  }
  return false;
}

std::unordered_map<std::string, RevocationRegistry::Entry>::iterator
RevocationRegistry::TakeLocked(std::unordered_map<std::string, Entry>::iterator it,
                               std::vector<Pending>& pending) {
  // Without a callback there is nothing to run, so the entry goes now; the erase's returned
  // iterator keeps the caller's loop valid.
  if (!it->second.grant.revoke) return grants_.erase(it);
  pending.push_back(Pending{it->first, it->second.serial, it->second.grant.revoke});
  return std::next(it);
}

std::vector<std::pair<std::string, qor::Error>> RevocationRegistry::RunCallbacks(
    const qor::Ctx& ctx, std::vector<Pending> pending) {
  std::vector<std::pair<std::string, qor::Error>> failed;
  for (Pending& p : pending) {
    // No lock is held here, so a callback may call Register or Unregister on this registry without
    // deadlocking on mu_.
    qor::Status s = p.revoke(ctx);
    if (!s) {
      failed.emplace_back(std::move(p.id), std::move(s.error()));
      continue;
    }
    std::lock_guard lock(mu_);
    // The holder may have unregistered it meanwhile, or its id may now name a newer grant.
    auto it = grants_.find(p.id);
    if (it != grants_.end() && it->second.serial == p.serial) grants_.erase(it);
  }
  return failed;
}

qor::Status RevocationRegistry::Apply(const qor::Ctx& ctx, const Revocation& revocation) {
  if (qor::Status s = revocation.Validate(); !s) return s;
  std::vector<Pending> pending;
  {
    std::lock_guard lock(mu_);
    // try_emplace leaves an existing entry untouched, so reapplying an id never moves its
    // revoked_at or actor.
    auto [it, inserted] = revocations_.try_emplace(revocation.id, revocation);
    if (!inserted) {
      const Revocation& held = it->second;
      // Actor and revoked_at are not compared: a repeat differing only there succeeds, and the
      // retained entry still governs matching.
      if (held.target_user_id != revocation.target_user_id ||
          held.generation != revocation.generation || held.scope != revocation.scope) {
        return Fail(ErrorKind::kConflict, "revocation id collision");
      }
    }
    const Revocation& r = it->second;
    for (auto g = grants_.begin(); g != grants_.end();) {
      const activeGrant& grant = g->second.grant;
      if (revocationMatches(grant.principal, grant.issued_at, grant.generation, r, grant.scope)) {
        g = TakeLocked(g, pending);
      } else {
        ++g;
      }
    }
  }
  // Runs after the lock is released; the revocation is already stored, so failed callbacks leave
  // their grants registered while new covered grants are still refused.
  auto failed = RunCallbacks(ctx, std::move(pending));
  if (failed.empty()) return qor::Ok();
  std::vector<qor::Error> errors;
  errors.reserve(failed.size());
  for (auto& [id, err] : failed) errors.push_back(std::move(err));
  return Fail(qor::Join(std::move(errors)), "revocation controls failed");
}

std::vector<std::string> RevocationRegistry::Disconnect(const qor::Ctx& ctx,
                                                        const std::vector<std::string>& ids) {
  std::vector<Pending> pending;
  {
    std::lock_guard lock(mu_);
    for (const std::string& id : ids) {
      auto it = grants_.find(id);
      // Takes each id at most once: a repeat finds its Pending already queued and is skipped, so
      // its callback runs once; an entry without a callback was erased at its first listing.
      bool listed_twice = std::any_of(pending.begin(), pending.end(),
                                      [&](const Pending& p) { return p.id == id; });
      if (it != grants_.end() && !listed_twice) TakeLocked(it, pending);
    }
  }
  std::vector<std::string> failed_ids;
  for (auto& [id, err] : RunCallbacks(ctx, std::move(pending))) failed_ids.push_back(id);
  return failed_ids;
}

}  // namespace tidewire
