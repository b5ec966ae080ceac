// Service methods of event reads, realtime authorization, revocation delivery and the
// workspace bootstrap.

#include "libs/base/clock.hpp"
#include "services/keelhouse/internal/collaboration/access.hpp"
#include "services/keelhouse/internal/collaboration/bootstrap.hpp"
#include "services/keelhouse/internal/collaboration/event_reads.hpp"
#include "services/keelhouse/internal/collaboration/postgres.hpp"
#include "services/keelhouse/internal/collaboration/revocation_worker.hpp"
#include "services/keelhouse/internal/collaboration/service.hpp"

namespace keelhouse::collaboration {

// workspace_id is copied into an owned string first because the page loader captures it and the
// repository by reference. Those captures point at locals of this call, so VisibleEvents must be
// finished with the lambda before Events returns. The lambda reads one page from Postgres for this
// workspace at the cursor and page size that VisibleEvents asks for.
Result<EventPage> Service::Events(const Ctx& ctx, const domain::Principal& principal,
                                  std::string_view workspace_id, std::string_view after,
                                  int limit) {
  Postgres& db = *repository_;
  const std::string workspace(workspace_id);
  return VisibleEvents(ctx, *authorizer_, principal, workspace_id, after, limit,
                       [&db, &workspace](const Ctx& c, std::string_view cursor, int page) {
                         return db.Events(c, workspace, cursor, page);
                       });
}

Result<RealtimeGrant> Service::AuthorizeRealtime(const Ctx& ctx,
                                                 const domain::Principal& principal,
                                                 std::string_view action,
                                                 const ResourceScope& scope) {
  // The service adds nothing here: it forwards to the free function with its authorizer, and the
  // principal, action and scope pass through unchanged.
  return collaboration::AuthorizeRealtime(ctx, *authorizer_, principal, action, scope);
}

// The delivery time is taken from the default clock, not from the caller. An empty outbox_id
// returns ok without touching the database. No lease is checked, so this request-side mark wins
// over a worker that has claimed the same row.
Status Service::MarkRealtimeRevocationDelivered(const Ctx& ctx, std::string_view outbox_id) {
  return collaboration::MarkRealtimeRevocationDelivered(*repository_, ctx, outbox_id,
                                                        qor::DefaultClock().Now());
}

Result<collaboration::Bootstrap> Service::Bootstrap(const Ctx& ctx,
                                                    const domain::Principal& principal,
                                                    std::string_view workspace_id) {
  // The service passes itself and the sources pointer as ConfigureBootstrapSources last set it.
  return LoadBootstrap(ctx, *this, principal, workspace_id, bootstrap_sources_);
}

// Only the pointer is kept. The caller must keep the sources alive for as long as Bootstrap may
// read them.
void Service::ConfigureBootstrapSources(BootstrapSources* sources) {
  bootstrap_sources_ = sources;
}

}  // namespace keelhouse::collaboration
