#pragma once
// The Pipeboard call budget: an adapter that reserves one call with keelhouse before each
// invocation of the Pipeboard adapter it wraps. Immutable; safe for concurrent calls.

#include <memory>

#include "libs/base/result.hpp"
#include "services/portlatch/internal/domain/interfaces.hpp"

namespace portlatch::providers {

class budgetedAdapter final : public domain::Adapter, public domain::ActionPreviewer {
 public:
  domain::Capability Capability() const override { return inner_->Capability(); }
  qor::Result<domain::Result> Invoke(const qor::Ctx& ctx,
                                     const domain::Invocation& invocation) const override;
  std::vector<domain::Operation> Operations() const override { return inner_->Operations(); }
  qor::Result<domain::ActionPreview> Preview(const domain::Invocation& invocation) const override {
    return previewer_->Preview(invocation);
  }
  std::string Provider() const override { return inner_->Provider(); }

 private:
  friend qor::Result<std::shared_ptr<domain::Adapter>> WithProviderCallBudget(
      std::shared_ptr<domain::Adapter> inner, domain::ProviderCallBudget* budget);
  budgetedAdapter(std::shared_ptr<domain::Adapter> inner,
                  const domain::ActionPreviewer* previewer, domain::ProviderCallBudget* budget)
      : inner_(std::move(inner)), previewer_(previewer), budget_(budget) {}

  std::shared_ptr<domain::Adapter> inner_;
  const domain::ActionPreviewer* previewer_;  // inner_ itself
  domain::ProviderCallBudget* budget_;        // not owned; outlives the adapter
};

// Errors: "Pipeboard call budget configuration is invalid" (no inner adapter, no budget, or an
// adapter other than Pipeboard's ads adapter), "Pipeboard adapter does not support previews".
qor::Result<std::shared_ptr<domain::Adapter>> WithProviderCallBudget(
    std::shared_ptr<domain::Adapter> inner, domain::ProviderCallBudget* budget);

}  // namespace portlatch::providers
