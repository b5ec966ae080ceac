/*
 * Validates and canonicalises an agent's runtime resource JSON and maps demand to fixed autoscale
 * tiers. DecodeResources parses the requests and limits object. CpuMilli and MemoryMi turn
 * quantity strings into millicores and MiB, and CanonicalResources checks those against fixed
 * bounds before re-encoding the original strings with sorted keys. Stored and observed texts pass
 * through separate normalisers, so ResourcesEqual compares like with like. CurrentResourceTier
 * finds the tier row a stored text equals, and TargetResourceTier picks the tier that demand calls
 * for.
 */
#include "services/keelhouse/internal/agentruntimeplane/resources.hpp"

#include <re2/re2.h>

#include <array>
#include <charconv>

#include "libs/base/strcat.hpp"
#include "libs/json/decode.hpp"
#include "libs/json/writer.hpp"
#include "services/keelhouse/internal/agentruntimeplane/internal/sql.hpp"
#include "services/keelhouse/internal/domain/errors.hpp"

namespace keelhouse::agentruntimeplane {
namespace {

using internal::Conflict;
using qor::Error;
using qor::ErrorKind;
using qor::Fail;

// Longest quantity string either parser accepts.
constexpr std::size_t kMaxQuantityLength = 24;
// Caps whole cores so that w * 1000 stays far inside int64.
constexpr std::int64_t kMaxWholeCores = 1000000;
// 2^40; even scaled by 1024 for Gi the result stays within int64.
constexpr std::int64_t kMaxMemoryNumber = std::int64_t{1} << 40;

const RE2& DecimalQuantity() {
  // Digits with at most three fraction digits, which is millicore precision; no sign, exponent or
  // suffix.
  static const RE2 re(R"(^[0-9]+(?:\.[0-9]{1,3})?$)");
  return re;
}
const RE2& MemoryQuantity() {
  // Only the binary suffixes Ki, Mi and Gi; a bare number or a decimal such as 1.5Gi fails.
  static const RE2 re(R"(^([0-9]+)(Ki|Mi|Gi)$)");
  return re;
}

// The whole view must be consumed. Overflow fails; a leading minus parses, leaving negatives to
// the callers' range checks.
bool ParseInt(std::string_view s, std::int64_t& out) {
  auto r = std::from_chars(s.data(), s.data() + s.size(), out);
  return r.ec == std::errc() && r.ptr == s.data() + s.size();
}

// An all-whitespace input yields an empty view.
std::string_view TrimSpace(std::string_view s) {
  constexpr std::string_view kSpace = " \t\r\n";
  auto b = s.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(kSpace) - b + 1);
}

// A missing key reads as empty, which the quantity parsers turn into their default.
std::string_view Entry(const std::map<std::string, std::string>& m, const char* key) {
  auto it = m.find(key);
  return it == m.end() ? std::string_view() : std::string_view(it->second);
}

struct TierRow {
  const char* cpu_request;
  const char* memory_request;
  const char* cpu_limit;
  const char* memory_limit;
};
// Indexed by tier. The top row sits exactly on CanonicalResources' upper bounds: 1500m, 4Gi (4096
// Mi), 3475m and 7616Mi.
constexpr std::array<TierRow, kMaxResourceTier + 1> kAutoscaleTiers = {{
    {"250m", "512Mi", "2", "4Gi"},
    {"250m", "1Gi", "2", "4Gi"},
    {"750m", "2Gi", "3", "6Gi"},
    {"1500m", "4Gi", "3475m", "7616Mi"},
}};

}  // namespace

// Requires a leading '{' so arrays, scalars and blank text fail before decoding. Trailing data
// gets its own message; other decode errors pass through unchanged.
qor::Result<ResourceRequirements> DecodeResources(std::string_view text) {
  std::string_view trimmed = TrimSpace(text);
  if (trimmed.empty() || trimmed.front() != '{') {
    return Fail(ErrorKind::kInvalidArgument, "runtime resources must be a JSON object");
  }
  ResourceRequirements r;
  qor::Status s =
      qor::json::DecodeObject(trimmed, qor::json::DecodeOptions{}, [&](qor::json::ObjectReader& o) {
        // An absent field leaves its map empty.
        o.Field("requests", r.requests);
        o.Field("limits", r.limits);
      });
  if (!s) {
    if (s.error().Is(qor::json::ErrTrailingData)) {
      return Fail(ErrorKind::kInvalidArgument, "runtime resources must contain one JSON object");
    }
    return Fail(s.error());
  }
  return r;
}

// "250m" gives 250. "1.5" gives whole 1 and fraction "5", padded to "500", so 1500. Empty input
// returns default_milli.
qor::Result<std::int64_t> CpuMilli(std::string_view q, std::int64_t default_milli) {
  if (q.empty()) return default_milli;
  const Error invalid(ErrorKind::kInvalidArgument, "invalid cpu quantity");
  if (q.size() > kMaxQuantityLength || q.front() == '+') return Fail(invalid);
  if (q.back() == 'm') {
    std::string_view rest = q.substr(0, q.size() - 1);
    // Millicores must be a whole number, so "1.5m" is invalid.
    if (rest.empty() || rest.find('.') != std::string_view::npos) return Fail(invalid);
    std::int64_t v = 0;
    if (!ParseInt(rest, v)) {
      return Fail(ErrorKind::kInvalidArgument,
                  qor::StrCat("parse cpu millicores \"", rest, "\": invalid syntax"));
    }
    return v;
  }
  if (!RE2::FullMatch(q, DecimalQuantity())) return Fail(invalid);
  std::string_view whole = q.substr(0, q.find('.'));
  std::string frac;
  if (whole.size() < q.size()) frac = std::string(q.substr(whole.size() + 1));
  std::int64_t w = 0;
  if (!ParseInt(whole, w) || w > kMaxWholeCores) return Fail(invalid);
  // The pattern allows at most three fraction digits, so this only pads, for example "5" to "500".
  frac.resize(3, '0');
  std::int64_t f = 0;
  if (!ParseInt(frac, f)) return Fail(invalid);
  return w * 1000 + f;
}

// "512Mi" gives 512 and "2Gi" gives 2048. Ki rounds up, so "1536Ki" gives (1536 + 1023) / 1024 = 2
// and any nonzero amount stays at least 1.
qor::Result<std::int64_t> MemoryMi(std::string_view q, std::int64_t default_mi) {
  if (q.empty()) return default_mi;
  const Error invalid(ErrorKind::kInvalidArgument, "invalid memory quantity");
  std::string number;
  std::string unit;
  if (q.size() > kMaxQuantityLength || !RE2::FullMatch(q, MemoryQuantity(), &number, &unit)) {
    return Fail(invalid);
  }
  std::int64_t n = 0;
  if (!ParseInt(number, n) || n > kMaxMemoryNumber) return Fail(invalid);
  if (unit == "Gi") return n * 1024;
  if (unit == "Ki") return (n + 1023) / 1024;
  return n;
}

// At most two keys per map, only cpu and memory. Absent entries take defaults (cpu 250m request
// and 2000m limit, memory 1024 and 4096 Mi), but those defaults are used only for the range
// checks. Every failure is a domain conflict.
qor::Result<std::string> CanonicalResources(const ResourceRequirements& r) {
  for (const auto* m : {&r.requests, &r.limits}) {
    if (m->size() > 2) return Fail(Conflict());
    for (const auto& [key, value] : *m) {
      if (key != "cpu" && key != "memory") return Fail(Conflict());
    }
  }
  auto cpu_request = CpuMilli(Entry(r.requests, "cpu"), 250);
  if (!cpu_request || *cpu_request < 250 || *cpu_request > 1500) return Fail(Conflict());
  auto cpu_limit = CpuMilli(Entry(r.limits, "cpu"), 2000);
  // A limit below its request fails: a 1500m request with a limit of "1" (1000) conflicts.
  if (!cpu_limit || *cpu_limit < 1 || *cpu_limit > 3475 || *cpu_limit < *cpu_request) {
    return Fail(Conflict());
  }
  auto memory_request = MemoryMi(Entry(r.requests, "memory"), 1024);
  if (!memory_request || *memory_request < 512 || *memory_request > 4096) return Fail(Conflict());
  auto memory_limit = MemoryMi(Entry(r.limits, "memory"), 4096);
  if (!memory_limit || *memory_limit < 1 || *memory_limit > 7616 ||
      *memory_limit < *memory_request) {
    return Fail(Conflict());
  }
  // Re-encodes the caller's strings, not the parsed numbers, so "1" and "1000m" stay distinct
  // texts. Empty maps are omitted, so {} stays {}.
  std::string out;
  qor::json::Writer w(out);
  auto text = [](qor::json::Writer& w, const std::string& v) { w.String(v); };
  w.BeginObject();
  if (!r.requests.empty()) w.Key("requests").SortedObject(r.requests, text);
  if (!r.limits.empty()) w.Key("limits").SortedObject(r.limits, text);
  w.EndObject();
  if (!w.status())
    return Fail(Error(domain::ErrConflict, "runtime resources could not be encoded"));
  return out;
}

qor::Result<std::string> NormalizeStoredResources(std::string_view raw) {
  // Blank stored text counts as {}. Any failure is reported as internal rather than as a conflict.
  auto decoded = DecodeResources(TrimSpace(raw).empty() ? std::string_view("{}") : raw);
  if (!decoded) return Fail(ErrorKind::kInternal, "durable runtime resources are invalid");
  auto canonical = CanonicalResources(*decoded);
  if (!canonical) {
    return Fail(ErrorKind::kInternal, "durable runtime resources are outside supported limits");
  }
  return canonical;
}

qor::Result<std::string> NormalizeObservedResources(std::string_view raw) {
  // Observed resources may also carry ephemeral-storage. It is checked here and then dropped, so
  // it never affects the comparison; any other extra key is an internal error.
  auto decoded = DecodeResources(TrimSpace(raw).empty() ? std::string_view("{}") : raw);
  if (!decoded) return Fail(ErrorKind::kInternal, "observed runtime resources are invalid");
  auto supported = [](const std::string& key) {
    return key == "cpu" || key == "memory" || key == "ephemeral-storage";
  };
  for (const auto& [key, value] : decoded->requests) {
    if (!supported(key)) {
      return Fail(ErrorKind::kInternal,
                  "observed runtime resources contain an unsupported request");
    }
  }
  for (const auto& [key, value] : decoded->limits) {
    if (!supported(key)) {
      return Fail(ErrorKind::kInternal, "observed runtime resources contain an unsupported limit");
    }
  }
  decoded->requests.erase("ephemeral-storage");
  decoded->limits.erase("ephemeral-storage");
  return CanonicalResources(*decoded);
}

// A normalisation failure on either side compares as unequal.
bool ResourcesEqual(std::string_view stored, std::string_view observed) {
  auto a = NormalizeStoredResources(stored);
  if (!a) return false;
  auto b = NormalizeObservedResources(observed);
  return b && *a == *b;
}

// Workflows and schedules count together. For example, 4 sessions gives tier 1, 21 gives 2 and 101
// gives 3. Measured usage can only raise the tier: 500 millicores at tier 0 lifts it to 2.
int TargetResourceTier(const AgentDemand& d) {
  const std::int64_t w = d.workflows + d.schedules;
  int tier = (d.sessions > 3 || w > 1 || d.recent_runs > 5) ? 1 : 0;
  if (d.sessions > 20 || w > 5 || d.recent_runs > 50 || d.active_runs > 2) tier = 2;
  if (d.sessions > 100 || w > 20 || d.recent_runs > 200 || d.active_runs > 8) tier = 3;
  if (d.has_usage) {
    if ((d.cpu_usage_milli > 450 || d.memory_usage_mi > 1500) && tier < 2) tier = 2;
    if (d.cpu_usage_milli > 1100 || d.memory_usage_mi > 3200) tier = 3;
  }
  return tier;
}

std::string ResourcesForTier(int tier) {
  // An out-of-range tier is clamped, so -1 uses row 0.
  tier = std::clamp(tier, 0, kMaxResourceTier);
  const TierRow& row = kAutoscaleTiers[static_cast<std::size_t>(tier)];
  ResourceRequirements r;
  r.requests = {{"cpu", row.cpu_request}, {"memory", row.memory_request}};
  r.limits = {{"cpu", row.cpu_limit}, {"memory", row.memory_limit}};
  auto canonical = CanonicalResources(r);
  return canonical ? *canonical : std::string("{}");  // every row is within bounds
}

// Tries tiers from 0 upward and returns the first whose canonical text equals the stored one. It
// returns -1 for resources that match no tier row, such as explicitly set ones.
int CurrentResourceTier(std::string_view stored) {
  for (int tier = 0; tier <= kMaxResourceTier; ++tier) {
    if (ResourcesEqual(stored, ResourcesForTier(tier))) return tier;
  }
  return -1;
}

}  // namespace keelhouse::agentruntimeplane
