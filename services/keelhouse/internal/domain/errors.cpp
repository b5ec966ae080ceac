/*
 * Defines the nine domain sentinels, each pairing an error kind with the fixed message that ends
 * the text of every error wrapping it. The domain tests assert these messages verbatim, so editing
 * one breaks them.
 */
#include "services/keelhouse/internal/domain/errors.hpp"

namespace keelhouse::domain {

using qor::ErrorKind;

const qor::Sentinel ErrAgentNotReady{ErrorKind::kAgentNotReady, "agent is not ready"};
const qor::Sentinel ErrNotFound{ErrorKind::kNotFound, "not found"};
const qor::Sentinel ErrConflict{ErrorKind::kConflict, "conflict"};
const qor::Sentinel ErrForbidden{ErrorKind::kForbidden, "forbidden"};
const qor::Sentinel ErrUnauthenticated{ErrorKind::kUnauthenticated, "unauthenticated"};
const qor::Sentinel ErrQuotaExceeded{ErrorKind::kQuotaExceeded, "quota exceeded"};
const qor::Sentinel ErrLastOwner{ErrorKind::kLastOwner,
                                 "the last workspace owner cannot be removed or demoted"};
const qor::Sentinel ErrExpired{ErrorKind::kExpired, "expired"};
const qor::Sentinel ErrInvalidToken{ErrorKind::kInvalidToken, "invalid token"};

}  // namespace keelhouse::domain
