#pragma once
// CPU and memory requirements of an agent runtime: strict decoding, the bounds, the canonical
// text the store keeps, and the four fixed sizes (tiers) autoscaling moves agents between.
// Pure functions over values; thread-safe.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "libs/base/result.hpp"

namespace keelhouse::agentruntimeplane {

// Amounts by resource name ("cpu" in millicore quantities, "memory" in Ki/Mi/Gi). Texts are
// kept as given; numbers are worked out only to test bounds.
struct ResourceRequirements {
  std::map<std::string, std::string> requests;  // "requests", omitted when empty
  std::map<std::string, std::string> limits;    // "limits", omitted when empty
};

// Decodes one JSON object with only "requests" and "limits" (objects of texts). Errors
// (invalid argument): "runtime resources must be a JSON object" for anything but an object,
// "runtime resources must contain one JSON object" for trailing data, otherwise the
// decoder's message.
qor::Result<ResourceRequirements> DecodeResources(std::string_view text);

// The canonical JSON text: "requests" before "limits", keys in byte order, empty maps left
// out ("{}" for nothing). Conflict when a map holds more than "cpu" and "memory" or an
// amount is outside its bounds.
qor::Result<std::string> CanonicalResources(const ResourceRequirements& r);

// Stored resources (empty counts as "{}") in canonical form; "durable runtime resources are
// invalid" / "durable runtime resources are outside supported limits".
qor::Result<std::string> NormalizeStoredResources(std::string_view raw);
// Resources a runtime reported, with "ephemeral-storage" entries dropped; "observed runtime
// resources are invalid", "... contain an unsupported request" / "... limit", or the conflict
// of CanonicalResources.
qor::Result<std::string> NormalizeObservedResources(std::string_view raw);
// True when both are valid and their canonical texts are equal byte for byte.
bool ResourcesEqual(std::string_view stored, std::string_view observed);

// Millicores of a CPU quantity ("250m", "1.5", "2"); empty gives the default.
qor::Result<std::int64_t> CpuMilli(std::string_view quantity, std::int64_t default_milli);
// MiB of a memory quantity ("512Mi", "4Gi", "1048577Ki" rounded up); empty gives the default.
qor::Result<std::int64_t> MemoryMi(std::string_view quantity, std::int64_t default_mi);

// The workload of one agent as the store counts it. Nothing measures usage here: the usage
// fields stay zero and has_usage false.
struct AgentDemand {
  std::int64_t sessions = 0;
  std::int64_t workflows = 0;
  std::int64_t schedules = 0;
  std::int64_t recent_runs = 0;  // created in the last 24 hours
  std::int64_t active_runs = 0;  // queued or running
  std::int64_t cpu_usage_milli = 0;
  std::int64_t memory_usage_mi = 0;
  bool has_usage = false;
};

inline constexpr int kMaxResourceTier = 3;

// The tier (0 to 3) the demand calls for.
int TargetResourceTier(const AgentDemand& d);
// The canonical text of a tier's row; the tier is clamped into 0 to 3.
std::string ResourcesForTier(int tier);
// The tier whose row the stored resources equal, or -1 for explicit resources.
int CurrentResourceTier(std::string_view stored);

}  // namespace keelhouse::agentruntimeplane
