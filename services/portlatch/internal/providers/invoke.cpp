#include "services/portlatch/internal/domain/errors.hpp"
#include "services/portlatch/internal/providers/adapter.hpp"

namespace portlatch::providers {

// Provider calls (plans, retries, answer checks) are not built yet: every call is refused
// before any request is made.
qor::Result<domain::Result> HTTPAdapter::Invoke(const qor::Ctx&, const domain::Invocation&) const {
  return qor::Fail(domain::ErrUnsupported);
}

// Previews render a request plan, which is not built yet; every call is refused.
qor::Result<domain::ActionPreview> HTTPAdapter::Preview(const domain::Invocation&) const {
  return qor::Fail(domain::ErrUnsupported);
}

}  // namespace portlatch::providers
