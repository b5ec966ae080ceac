#pragma once
// The domain errors every keelhouse service and repository returns. Each is a sentinel: wrap
// it with context (qor::Wrap, qor::Fail(err, "context")) and test it with Error::Is, which
// sees through any number of wrappings. The HTTP layer maps them to problem responses.

#include "libs/base/error.hpp"

namespace keelhouse::domain {

extern const qor::Sentinel ErrAgentNotReady;    // "agent is not ready"
extern const qor::Sentinel ErrNotFound;         // "not found"
extern const qor::Sentinel ErrConflict;         // "conflict"
extern const qor::Sentinel ErrForbidden;        // "forbidden"
extern const qor::Sentinel ErrUnauthenticated;  // "unauthenticated"
extern const qor::Sentinel ErrQuotaExceeded;    // "quota exceeded"
extern const qor::Sentinel ErrLastOwner;  // "the last workspace owner cannot be removed or demoted"
extern const qor::Sentinel ErrExpired;    // "expired"
extern const qor::Sentinel ErrInvalidToken;  // "invalid token"

}  // namespace keelhouse::domain
