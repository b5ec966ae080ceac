/*
 * Wraps Pipeboard's ads adapter so each Invoke first reserves one provider call in a budget,
 * tagged by provider, operation and caller source. WithProviderCallBudget refuses any other
 * adapter, and any adapter that cannot preview, since the wrapper forwards previews to it.
 */
#include "services/portlatch/internal/providers/budget.hpp"

#include "services/portlatch/internal/domain/errors.hpp"

namespace portlatch::providers {

qor::Result<std::shared_ptr<domain::Adapter>> WithProviderCallBudget(
    std::shared_ptr<domain::Adapter> inner, domain::ProviderCallBudget* budget) {
  if (inner == nullptr || budget == nullptr || inner->Provider() != "pipeboard" ||
      inner->Capability() != "ads") {
    return qor::Fail(domain::PlainError("Pipeboard call budget configuration is invalid"));
  }
  const auto* previewer = dynamic_cast<const domain::ActionPreviewer*>(inner.get());
  if (previewer == nullptr) {
    return qor::Fail(domain::PlainError("Pipeboard adapter does not support previews"));
  }
  return std::shared_ptr<domain::Adapter>(
      new budgetedAdapter(std::move(inner), previewer, budget));
}

qor::Result<domain::Result> budgetedAdapter::Invoke(const qor::Ctx& ctx,
                                                    const domain::Invocation& invocation) const {
  domain::ProviderCallReservation reservation;
  reservation.Provider = inner_->Provider();
  // Only the "connector-sync" actor counts as sync; every other principal is interactive.
  reservation.Source =
      invocation.Principal.ActorID == "connector-sync" ? "sync" : "interactive";
  reservation.Operation = invocation.Operation.Name;
  auto allowance = budget_->ReserveProviderCall(ctx, invocation.Connection.WorkspaceID,
                                                invocation.Connection.ID, reservation);
  // A failed or denied reservation returns before the inner adapter runs; a denial becomes a 429
  // quota error.
  if (!allowance) return qor::Fail(allowance.error());
  if (!allowance->Allowed) {
    domain::ProviderError quota;
    quota.Kind = "provider_quota_exceeded";
    quota.StatusCode = 429;
    return qor::Fail(domain::MakeProviderError(std::move(quota)));
  }
  // Nothing here releases the reservation if the inner call fails.
  return inner_->Invoke(ctx, invocation);
}

}  // namespace portlatch::providers
