/*
 * Builds HTTPAdapter instances from a manifest and lists their operations.
 * NewHTTPAdapterWithOptions checks the transport, validates a private copy of the manifest,
 * indexes its operations by name, works out the Drive upload limits through DriveLimits, and
 * installs the real clock, sleeper and random source. Any failure returns an error and no adapter.
 * After that the adapter is only read: Capability, Provider, operation and Operations all answer
 * from the stored manifest and its index.
 */
#include "services/portlatch/internal/providers/adapter.hpp"

#include <algorithm>
#include <utility>

#include "libs/base/strcat.hpp"
#include "libs/crypto/crypto.hpp"
#include "services/portlatch/internal/providers/io.hpp"

namespace portlatch::providers {
namespace {

// Puts sep only between items, so an empty list gives an empty string and {"GET","POST"} with "|"
// gives "GET|POST".
std::string Join(const std::vector<std::string>& items, std::string_view sep) {
  std::string out;
  for (const std::string& item : items) {
    if (!out.empty()) out.append(sep);
    out.append(item);
  }
  return out;
}

// Replaces each zero option with its default, then requires 1 ≤ simple ≤ 5 MiB, simple ≤ total ≤
// 16 MiB, and a chunk that is a whole multiple of 256 KiB between 256 KiB and 16 MiB. A negative
// value is not zero, so it is kept and then fails: a simple limit of -1 is below 1. A chunk of
// 300000 fails because 300000 % 262144 is not 0.
qor::Result<driveUploadLimits> DriveLimits(const AdapterOptions& options) {
  driveUploadLimits limits{
      options.DriveSimpleUploadMaxBytes == 0 ? kDriveSimpleUploadDefaultBytes
                                             : options.DriveSimpleUploadMaxBytes,
      options.DriveUploadMaxBytes == 0 ? kDriveUploadDefaultBytes : options.DriveUploadMaxBytes,
      options.DriveResumableChunkBytes == 0 ? kDriveResumableChunkDefaultBytes
                                            : options.DriveResumableChunkBytes,
  };
  if (limits.simpleMaxBytes < 1 || limits.simpleMaxBytes > kDriveSimpleUploadDefaultBytes ||
      limits.maxBytes < limits.simpleMaxBytes || limits.maxBytes > kDriveUploadDefaultBytes ||
      limits.chunkBytes < kDriveResumableChunkUnit ||
      limits.chunkBytes > kDriveUploadDefaultBytes ||
      limits.chunkBytes % kDriveResumableChunkUnit != 0) {
    return qor::Fail(qor::ErrorKind::kInvalidArgument, "invalid Google Drive upload limits");
  }
  return limits;
}

}  // namespace

Manifest cloneManifest(const Manifest& manifest) {
  // Every member is a value type, so a copy is already deep.
  return manifest;
}

qor::Result<std::unique_ptr<HTTPAdapter>> NewHTTPAdapterWithOptions(const Manifest& manifest,
                                                                    HTTPDoer* doer,
                                                                    const AdapterOptions& options) {
  // The transport is checked before the manifest, so a missing doer is reported even when the
  // manifest is also invalid.
  if (doer == nullptr) {
    return qor::Fail(qor::ErrorKind::kInvalidArgument, "provider HTTP transport is required");
  }
  Manifest copy = cloneManifest(manifest);
  if (qor::Status st = copy.validate(); !st) return qor::Fail(st.error());
  std::unique_ptr<HTTPAdapter> adapter(new HTTPAdapter());
  // The index takes its own copy of each operation before copy is moved into manifest_. For a
  // repeated name, std::map::emplace keeps the first entry.
  for (const OperationManifest& op : copy.Operations) adapter->operations_.emplace(op.Name, op);
  auto limits = DriveLimits(options);
  if (!limits) return qor::Fail(limits.error());
  adapter->manifest_ = std::move(copy);
  adapter->doer_ = doer;
  adapter->shopifyThemeWritesEnabled_ = options.ShopifyThemeWritesEnabled;
  adapter->driveUpload_ = *limits;
  adapter->now_ = [] { return qor::DefaultClock().Now(); };
  adapter->sleep_ = sleepContext;
  adapter->random_ = qor::crypto::RandomBytes;
  return adapter;
}

domain::Capability HTTPAdapter::Capability() const { return manifest_.Capability; }

std::string HTTPAdapter::Provider() const { return manifest_.Provider; }

// The std::less<> comparator lets find take the string_view directly, without building a
// std::string.
const OperationManifest* HTTPAdapter::operation(std::string_view name) const {
  auto it = operations_.find(name);
  return it == operations_.end() ? nullptr : &it->second;
}

std::vector<domain::Operation> HTTPAdapter::Operations() const {
  std::vector<domain::Operation> out;
  out.reserve(manifest_.Operations.size());
  for (const OperationManifest& op : manifest_.Operations) {
    domain::Operation o;
    o.Name = op.Name;
    o.Description = op.Description;
    o.Capability = manifest_.Capability;
    o.Provider = manifest_.Provider;
    o.Risk = op.Risk;
    o.Mode = op.Raw ? domain::kModeRaw : domain::kModeTyped;
    o.InputSchema = op.InputSchema;
    o.RequiredScopes = op.RequiredScopes;
    o.InternalOnly = op.InternalOnly;
    o.Retry.MaxAttempts = op.Retry.MaxAttempts;
    // floor keeps whole milliseconds, so a base delay of 1500 µs is listed as 1.
    o.Retry.BaseDelayMillis =
        std::chrono::floor<std::chrono::milliseconds>(op.Retry.BaseDelay).count();
    o.Retry.SupportsIdempotency = op.Retry.RetryableWrite;
    // A raw operation has no single method or path, so its preview lists every allowed method
    // joined by "|" and every path prefix joined by ",".
    if (op.Raw) {
      o.Preview.Method = Join(op.Raw->Methods, "|");
      o.Preview.Path = Join(op.Raw->PathPrefixes, ",");
    } else {
      o.Preview.Method = op.Method;
      o.Preview.Path = op.Path;
    }
    o.Preview.Summary = op.Description;
    out.push_back(std::move(o));
  }
  // Sorting by name makes the listing independent of the order in which the manifest declares its
  // operations.
  std::sort(out.begin(), out.end(),
            [](const domain::Operation& a, const domain::Operation& b) { return a.Name < b.Name; });
  return out;
}

}  // namespace portlatch::providers
