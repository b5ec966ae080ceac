#pragma once
// The connection settings every request to a runtime shares, whether it goes through the
// JSON client or the reverse proxy.

#include <chrono>
#include <cstddef>

namespace keelhouse::agentproxy::internal {

inline constexpr std::chrono::seconds kConnectTimeout{5};
inline constexpr std::chrono::seconds kResponseHeaderTimeout{30};
inline constexpr std::size_t kMaxIdleConnections = 128;
inline constexpr std::size_t kMaxIdlePerRuntime = 32;

}  // namespace keelhouse::agentproxy::internal
