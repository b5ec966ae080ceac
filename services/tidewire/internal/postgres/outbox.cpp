// The event outbox role of PostgresStore.
#include <vector>

#include "libs/pg/pool.hpp"
#include "libs/text/text.hpp"
#include "services/tidewire/internal/postgres/store.hpp"
#include "services/tidewire/patterns.hpp"

namespace tidewire::postgres {
namespace {

using qor::ErrorKind;
using qor::Fail;

// Upper bound on the limit ClaimOutbox accepts.
constexpr int kOutboxMaxClaim = 1000;
// Bounded, and cut so that PostgreSQL never refuses the row: a refused release would leave
// the row leased and its error lost.
constexpr std::size_t kMaxOutboxError = 1000;

// Rows are due when unpublished, available at or before now and not under a live lease; a lease
// ending exactly at now counts as ended. Each claim adds one to attempt_count, and SKIP LOCKED
// keeps concurrent claimers on disjoint rows.
constexpr std::string_view kClaimOutbox =
    "WITH due AS (SELECT event_id FROM collaboration_event_outbox "
    "WHERE published_at IS NULL AND available_at <= $2::timestamptz "
    "AND (lease_expires_at IS NULL OR lease_expires_at <= $2::timestamptz) "
    "ORDER BY available_at, event_id LIMIT $4 FOR UPDATE SKIP LOCKED) "
    "UPDATE collaboration_event_outbox o SET lease_owner = $1, "
    "lease_expires_at = $3::timestamptz, attempt_count = o.attempt_count + 1 "
    "FROM due WHERE o.event_id = due.event_id "
    "RETURNING o.event_id, o.subject, o.payload::text";

// An empty owner publishes regardless of who holds the lease. A row already published matches
// nothing, so marking twice fails.
constexpr std::string_view kMarkPublished =
    "UPDATE collaboration_event_outbox SET published_at = $3::timestamptz, lease_owner = NULL, "
    "lease_expires_at = NULL, last_error = '' "
    "WHERE event_id = $1 AND published_at IS NULL AND ($2 = '' OR lease_owner = $2)";

// Hands the row back for a later attempt without touching attempt_count; only the lease owner can,
// and only before publication.
constexpr std::string_view kRelease =
    "UPDATE collaboration_event_outbox SET available_at = $3::timestamptz, lease_owner = NULL, "
    "lease_expires_at = NULL, last_error = $4 "
    "WHERE event_id = $1 AND lease_owner = $2 AND published_at IS NULL";

// Any count other than one, including zero for a wrong owner, an ended lease or an already
// published row, is reported as a lost lease.
qor::Status OneRow(const qor::Result<std::int64_t>& changed) {
  if (!changed) return Fail(changed.error());
  if (*changed != 1) return Fail(ErrorKind::kConflict, "outbox lease lost");
  return qor::Ok();
}

}  // namespace

qor::Result<std::vector<OutboxEntry>> PostgresStore::ClaimOutbox(const qor::Ctx& ctx,
                                                                 std::string_view owner,
                                                                 int limit, qor::Time now,
                                                                 qor::Time lease_until) {
  // Here limit comes before now and lease_until, unlike ClaimExpiredActiveGrants.
  if (!validIdentifier(owner) || limit < 1 || limit > kOutboxMaxClaim || !(lease_until > now)) {
    return Fail(ErrorKind::kInvalidArgument, "outbox lease is invalid");
  }
  // Entries keep RETURNING order, which the query does not fix.
  auto rows = pool_.Query(ctx, kClaimOutbox, {owner, now, lease_until, limit});
  if (!rows) return Fail(rows.error());
  std::vector<OutboxEntry> entries;
  entries.reserve(rows->size());
  for (const qor::pg::Row& row : *rows) {
    OutboxEntry e;
    auto id = row.Get<std::string>(0);
    auto subject = row.Get<std::string>(1);
    auto payload = row.Get<std::string>(2);
    if (!id) return Fail(id.error());
    if (!subject) return Fail(subject.error());
    if (!payload) return Fail(payload.error());
    entries.push_back(OutboxEntry{std::move(*id), std::move(*subject), std::move(*payload)});
  }
  return entries;
}

qor::Status PostgresStore::MarkOutboxPublished(const qor::Ctx& ctx, std::string_view event_id,
                                               std::string_view owner,
                                               qor::Time published_at) {
  // owner is not validated here, since an empty one is meaningful.
  return OneRow(pool_.Exec(ctx, kMarkPublished, {event_id, owner, published_at}));
}

qor::Status PostgresStore::ReleaseOutbox(const qor::Ctx& ctx, std::string_view event_id,
                                         std::string_view owner, qor::Time available_at,
                                         std::string_view failure) {
  // Cut to at most kMaxOutboxError bytes; the tests show that a cut inside a multibyte character
  // drops that character and that NUL bytes are removed.
  const std::string stored =
      qor::text::SanitizeForStorage(failure, kMaxOutboxError, qor::text::CutUnit::kBytes);
  return OneRow(pool_.Exec(ctx, kRelease, {event_id, owner, available_at, stored}));
}

}  // namespace tidewire::postgres
