#pragma once
// The per-process revocation registry: the revocations of the last 24 hours and the live
// grants this instance handed out (realtime sockets, voice and document grants), so that a
// revocation ends the grants it covers and refuses covered grants that register later.

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "libs/base/clock.hpp"
#include "libs/base/ctx.hpp"
#include "libs/base/result.hpp"
#include "services/tidewire/scope.hpp"

namespace qor::json {
class ObjectReader;
class Writer;
}  // namespace qor::json

namespace tidewire {

// JSON members in this order: "id", "actor", "targetUserId" (omitted when empty), "scope",
// "generation", "revokedAt" (RFC 3339).
struct Revocation {
  std::string id;
  Principal actor;             // recorded and forwarded, never used for matching
  std::string target_user_id;  // empty: every user
  Scope scope;                 // the part of the workspace that is revoked
  std::string generation;      // the access generation that is revoked
  qor::Time revoked_at{};

  // "revocation is invalid" or "revocation targetUserId is invalid" (invalid argument).
  qor::Status Validate() const;
  friend bool operator==(const Revocation&, const Revocation&) = default;
};

void WriteJson(qor::json::Writer& w, const Revocation& r);
void DecodeJson(qor::json::ObjectReader& o, Revocation& r);
// Reads a revocation as the bus carries it (lenient rules of codec.hpp: undeclared members
// ignored). Invalid argument on malformed text; nothing is validated.
qor::Result<Revocation> DecodeRevocation(std::string_view text);

inline constexpr std::string_view kRealtimeGrant = "realtime";
inline constexpr std::string_view kVoiceGrant = "voice";
inline constexpr std::string_view kDocumentGrant = "document";

// One live grant of this instance, held only in memory.
struct activeGrant {
  std::string id;    // an identifier; the registry's key
  std::string kind;  // kRealtimeGrant, kVoiceGrant or kDocumentGrant
  Principal principal;
  Scope scope;
  std::string generation;    // the access generation keelhouse authorized it under
  qor::Time issued_at{};     // when keelhouse authorized it
  qor::Time expires_at{};    // unset, or later than issued_at
  // Ends the grant; may be empty. Runs without the registry's lock held, so it may call the
  // registry itself, take other locks or block on the network.
  std::function<qor::Status(const qor::Ctx&)> revoke;
};

// True when the revocation covers a grant with these properties: revoked at or after the
// grant's authorization, the same workspace, every narrower member of the revocation's scope
// empty or equal to the grant's, the target user empty or the holder, and, when the
// revocation names anything narrower than the workspace, the same generation.
bool revocationMatches(const Principal& principal, qor::Time issued_at,
                       std::string_view generation, const Revocation& revocation,
                       const Scope& grant_scope);

// Thread-safe: one mutex guards both tables and is never held while a grant's callback runs.
// Nothing is persisted. The clock is not owned and must outlive the registry.
class RevocationRegistry {
 public:
  explicit RevocationRegistry(const qor::Clock& clock = qor::DefaultClock()) : clock_(clock) {}
  RevocationRegistry(const RevocationRegistry&) = delete;
  RevocationRegistry& operator=(const RevocationRegistry&) = delete;

  // Stores the grant under its id (replacing an entry of that id). "active grant is
  // invalid" for an invalid grant, ErrDenied when a retained revocation covers it; nothing
  // is stored then.
  qor::Status Register(activeGrant grant);
  // Removes the entry if present.
  void Unregister(std::string_view grant_id);
  // The ids of all live grants, in no fixed order.
  std::vector<std::string> ActiveGrantIDs() const;
  // Revokes the listed grants (unknown ids are ignored) and returns the ids whose callback
  // failed; those stay registered.
  std::vector<std::string> Disconnect(const qor::Ctx& ctx, const std::vector<std::string>& ids);
  // True when a retained revocation covers a grant with these properties.
  bool IsRevoked(const Principal& principal, qor::Time issued_at, const Scope& scope,
                 std::string_view generation);
  // Records the revocation (before any callback runs) and revokes every live grant it covers.
  // The validation error; "revocation id collision" when a retained revocation of that id
  // differs in target user, generation or scope (the retained one stays); "revocation
  // controls failed: ..." with each failed callback's error on its own line.
  qor::Status Apply(const qor::Ctx& ctx, const Revocation& revocation);

 private:
  struct Entry {
    activeGrant grant;
    qor::Time registered_at;
    std::uint64_t serial;  // tells a re-registered id from the entry a callback was for
  };
  struct Pending {
    std::string id;
    std::uint64_t serial;
    std::function<qor::Status(const qor::Ctx&)> revoke;
  };

  // Drops revocations more than 24 hours past their revocation time, and voice and document
  // entries registered more than 24 hours ago (their stored rows stay the durable record).
  void pruneLocked();
  // Runs the callbacks without the lock and removes each grant whose callback succeeded.
  // Returns the failed ones' ids and errors.
  std::vector<std::pair<std::string, qor::Error>> RunCallbacks(const qor::Ctx& ctx,
                                                                std::vector<Pending> pending);
  // Sets aside the entry's callback, or deletes the entry at once when it has none; returns
  // the iterator after it.
  std::unordered_map<std::string, Entry>::iterator TakeLocked(
      std::unordered_map<std::string, Entry>::iterator it, std::vector<Pending>& pending);

  const qor::Clock& clock_;
  mutable std::mutex mu_;
  std::unordered_map<std::string, Revocation> revocations_;  // guarded by mu_
  std::unordered_map<std::string, Entry> grants_;            // guarded by mu_
  std::uint64_t next_serial_ = 0;                            // guarded by mu_
};

}  // namespace tidewire
