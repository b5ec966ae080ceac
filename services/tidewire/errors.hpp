#pragma once
// tidewire's package-wide error values. Callers compare by identity (Error::Is), which also
// holds through wrapping.

#include "libs/base/error.hpp"

namespace tidewire {

inline constexpr qor::Sentinel ErrDenied{qor::ErrorKind::kForbidden, "access denied"};
inline constexpr qor::Sentinel ErrInvalidToken{qor::ErrorKind::kInvalidToken, "invalid token"};
inline constexpr qor::Sentinel ErrExpired{qor::ErrorKind::kExpired, "token expired"};
inline constexpr qor::Sentinel ErrAlreadyUsed{qor::ErrorKind::kInvalidToken,
                                              "ticket already used"};
inline constexpr qor::Sentinel ErrCursorExpired{qor::ErrorKind::kExpired, "cursor expired"};

}  // namespace tidewire
