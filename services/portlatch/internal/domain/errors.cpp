/*
 * Defines the contract's shared sentinels, each with a fixed kind and text, and the helpers that
 * build and read provider failures. MakeProviderError attaches a ProviderError as a payload to an
 * unavailable-kind error whose text is always kProviderErrorText. The payload is keyed by the
 * address of a char private to this file, and AsProviderError looks it up by that same address, so
 * the two only work as a pair.
 */
#include "services/portlatch/internal/domain/errors.hpp"

#include <memory>
#include <utility>

namespace portlatch::domain {

using qor::ErrorKind;

const qor::Sentinel ErrNotFound{ErrorKind::kNotFound, "not found"};
// The kind is invalid argument, since the text asks the caller to supply connection_id.
const qor::Sentinel ErrAmbiguous{ErrorKind::kInvalidArgument,
                                 "multiple connections available; connection_id is required"};
const qor::Sentinel ErrDenied{ErrorKind::kForbidden, "connector action denied"};
const qor::Sentinel ErrConflict{ErrorKind::kConflict, "state conflict"};
const qor::Sentinel ErrInvalidArguments{ErrorKind::kInvalidArgument, "invalid connector arguments"};
const qor::Sentinel ErrUnsupported{ErrorKind::kInvalidArgument, "unsupported provider operation"};
const qor::Sentinel ErrProviderPermission{ErrorKind::kForbidden, "provider permission denied"};
const qor::Sentinel ErrComplianceReplayConflict{ErrorKind::kConflict,
                                                "Shopify compliance replay conflict"};

namespace {
// Identity of the payload; only its address matters.
constexpr char kProviderErrorKey = 0;
}  // namespace

qor::Error PlainError(std::string text) {
  return qor::Error(ErrorKind::kInvalidArgument, std::move(text));
}

std::string ProviderError::Error() const { return kProviderErrorText; }

qor::Error MakeProviderError(ProviderError e) {
  return qor::WithPayload(qor::Error(ErrorKind::kUnavailable, kProviderErrorText),
                          &kProviderErrorKey, std::make_shared<const ProviderError>(std::move(e)));
}

// The cast holds because only MakeProviderError stores a payload under this key, and it always
// stores a ProviderError.
const ProviderError* AsProviderError(const qor::Error& err) {
  return static_cast<const ProviderError*>(err.Payload(&kProviderErrorKey));
}

}  // namespace portlatch::domain
