#pragma once
// The shared errors of the provider contract. Each sentinel is one value with a fixed text;
// callers test it with Error::Is, which sees through wrapping and joining. A provider failure
// travels as ProviderError attached to an error whose text never varies, so no provider
// answer or credential reaches an error text.

#include <cstdint>
#include <string>

#include "libs/base/error.hpp"

namespace portlatch::domain {

extern const qor::Sentinel ErrNotFound;                  // "not found"
extern const qor::Sentinel ErrAmbiguous;                 // "multiple connections available; ..."
extern const qor::Sentinel ErrDenied;                    // "connector action denied"
extern const qor::Sentinel ErrConflict;                  // "state conflict"
extern const qor::Sentinel ErrInvalidArguments;          // "invalid connector arguments"
extern const qor::Sentinel ErrUnsupported;               // "unsupported provider operation"
extern const qor::Sentinel ErrProviderPermission;        // "provider permission denied"
extern const qor::Sentinel ErrComplianceReplayConflict;  // "Shopify compliance replay conflict"

// The typed failure of a provider call. Kind is a lower-case snake_case code such as
// "network_error"; the counters are those of Result.
struct ProviderError {
  std::string Kind;
  std::int64_t StatusCode = 0;
  std::string ProviderID;
  std::int64_t Attempts = 0;
  std::int64_t RequestBytes = 0;
  std::int64_t ResponseBytes = 0;

  // Always "provider operation failed", whatever the fields hold.
  std::string Error() const;
};

// A plain error with a fixed text (kind invalid argument), as the validators return.
qor::Error PlainError(std::string text);

inline constexpr const char* kProviderErrorText = "provider operation failed";

// An error reading "provider operation failed" that carries e.
qor::Error MakeProviderError(ProviderError e);
// The ProviderError nearest the top of err's chain, joined errors included, or null. The
// pointer lives as long as err or a copy of it.
const ProviderError* AsProviderError(const qor::Error& err);

}  // namespace portlatch::domain
