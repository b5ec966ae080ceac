/*
 * Runs one pass over the stored runtime rows. Deleted rows are removed through the client and,
 * once confirmed gone, marked; live rows are applied and their observations recorded; the store
 * purge runs last. Errors are collected rather than ending the pass.
 */
#include "services/keelhouse/internal/runtimeplane/service.hpp"

#include <utility>

#include "services/keelhouse/internal/domain/errors.hpp"

namespace keelhouse::runtimeplane {

Result<bool> Service::DeleteAndConfirm(const Ctx& ctx, std::string_view workspace_id) {
  if (Status s = client_.Delete(ctx, workspace_id); !s) return qor::Fail(s.error());
  // Reading back after the delete is what confirms removal, and a successful read means the
  // runtime still exists. Only not found counts as gone; any other read error is returned, so the
  // row is not marked.
  auto still = client_.Get(ctx, workspace_id);
  if (still) return false;
  if (still.error().Is(domain::ErrNotFound)) return true;
  return qor::Fail(still.error());
}

std::vector<Error> Service::ReconcileAll(const Ctx& ctx) {
  auto intents = repository_.ListRuntimeIntents(ctx);
  if (!intents) return {intents.error()};
  // One time for the whole pass: every mark and the purge agree on it.
  const qor::Time now = clock_.Now();
  std::vector<Error> errors;
  for (const Intent& intent : *intents) {
    // Checked only before each row, so a row already begun is finished; returning here also skips
    // the purge.
    if (auto e = ctx.Err()) {
      errors.push_back(*e);
      return errors;
    }
    if (intent.deleted) {
      auto gone = DeleteAndConfirm(ctx, intent.workspace_id);
      if (!gone) {
        errors.push_back(gone.error());
      } else if (*gone) {
        if (Status s = repository_.MarkRuntimeDeleted(ctx, intent.workspace_id, now); !s) {
          errors.push_back(s.error());
        }
      }
      continue;
    }
    auto observed = client_.Apply(ctx, intent);
    if (!observed) {
      errors.push_back(observed.error());
      continue;
    }
    if (observed->phase.empty()) observed->phase = intent.phase;
    if (Status s = repository_.ObserveRuntime(ctx, intent.workspace_id, *observed); !s) {
      errors.push_back(s.error());
    }
  }
  if (auto purged = repository_.PurgeExpiredWorkspaces(ctx, now, kPurgeLimit); !purged) {
    errors.push_back(purged.error());
  }
  return errors;
}

}  // namespace keelhouse::runtimeplane
