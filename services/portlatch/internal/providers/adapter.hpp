#pragma once
// The generic manifest-driven HTTP adapter. Built once at start from a validated private
// copy of a manifest; immutable afterwards, so any number of requests may use it at once.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "libs/base/clock.hpp"
#include "libs/base/ctx.hpp"
#include "libs/base/result.hpp"
#include "libs/net/client.hpp"
#include "services/portlatch/internal/domain/interfaces.hpp"
#include "services/portlatch/internal/providers/manifest.hpp"

namespace portlatch::providers {

// The transport of every provider request. Implementations are thread-safe, follow no
// redirects and hold the response body to the request's limit.
class HTTPDoer {
 public:
  virtual ~HTTPDoer() = default;
  virtual qor::Result<qor::net::ClientResponse> Do(const qor::Ctx& ctx,
                                                   const qor::net::ClientRequest& request) = 0;
};

// Options of one adapter; a byte count of 0 takes its default.
struct AdapterOptions {
  bool ShopifyThemeWritesEnabled = false;
  std::int64_t DriveSimpleUploadMaxBytes = 0;
  std::int64_t DriveUploadMaxBytes = 0;
  std::int64_t DriveResumableChunkBytes = 0;
};

struct driveUploadLimits {
  std::int64_t simpleMaxBytes = 0;  // largest content of one simple upload request
  std::int64_t maxBytes = 0;        // largest content at all
  std::int64_t chunkBytes = 0;      // one chunk of a resumable upload

  friend bool operator==(const driveUploadLimits&, const driveUploadLimits&) = default;
};

inline constexpr std::int64_t kDriveSimpleUploadDefaultBytes = 5 << 20;
inline constexpr std::int64_t kDriveUploadDefaultBytes = 16 << 20;
inline constexpr std::int64_t kDriveResumableChunkDefaultBytes = 8 << 20;
inline constexpr std::int64_t kDriveResumableChunkUnit = 256 << 10;

struct requestPlan;

using NowFunc = std::function<qor::Time()>;
// Waits for the delay or until ctx ends; reports the end of ctx as its error.
using SleepFunc = std::function<qor::Status(const qor::Ctx& ctx, qor::Nanos delay)>;

// n random bytes (Drive multipart boundaries). Must be safe to call from several threads.
using RandomFunc = std::function<qor::Result<std::string>(std::size_t n)>;
struct driveTransferStats;
struct driveHTTPResponse;
struct driveSessionRecovery;

class HTTPAdapter final : public domain::Adapter, public domain::ActionPreviewer {
 public:
  domain::Capability Capability() const override;
  // Plans the call, sends it with the manifest's retry rule and reads the answer.
  qor::Result<domain::Result> Invoke(const qor::Ctx& ctx,
                                     const domain::Invocation& invocation) const override;
  // One operation per manifest operation, sorted by name; shares nothing with the adapter.
  std::vector<domain::Operation> Operations() const override;
  // What the call would send, without sending it.
  qor::Result<domain::ActionPreview> Preview(const domain::Invocation& invocation) const override;
  std::string Provider() const override;

  const Manifest& manifest() const { return manifest_; }
  // The operation of that name, or null.
  const OperationManifest* operation(std::string_view name) const;
  const driveUploadLimits& driveUpload() const { return driveUpload_; }
  bool shopifyThemeWritesEnabled() const { return shopifyThemeWritesEnabled_; }

  // The checked request of one call; no side effect.
  qor::Result<requestPlan> buildPlan(const domain::Invocation& invocation) const;
  // The origin of the connection's requests.
  qor::Result<HTTPSOrigin> origin(const domain::Connection& connection) const;

  struct contextCheck {
    std::int64_t requestBytes = 0;
    std::int64_t responseBytes = 0;
    qor::Status status;
  };
  // Asks Vantro whether the key belongs to the connected organisation without restrictions.
  contextCheck validateVantroContext(const qor::Ctx& ctx, const domain::Invocation& invocation,
                                     std::string_view authorization) const;

  // Replace the clock, the sleeper and the random source; only before the adapter serves
  // (tests).
  void WithClock(NowFunc now) { now_ = std::move(now); }
  void WithSleeper(SleepFunc sleep) { sleep_ = std::move(sleep); }
  void WithRandom(RandomFunc random) { random_ = std::move(random); }

  // Google Drive content uploads (drive_upload.cpp, drive_resumable.cpp). Each call owns its
  // statistics; the adapter is only read.
  qor::Result<domain::Result> invokeDriveUpload(const qor::Ctx& ctx,
                                                const domain::Invocation& invocation,
                                                const requestPlan& plan) const;
  qor::Result<domain::Result> invokeDriveBoundedUpload(const qor::Ctx& ctx,
                                                       const domain::Invocation& invocation,
                                                       const requestPlan& plan) const;
  // The file's result when an earlier attempt created it; nullopt when not found.
  qor::Result<std::optional<domain::Result>> probeCreatedDriveFile(
      const qor::Ctx& ctx, const domain::Invocation& invocation, const requestPlan& plan,
      driveTransferStats& stats) const;
  // One exchange; any status is an answer. Errors: driveNetworkError, the context's error,
  // ErrInvalidArguments, and the ProviderErrors credential_error, response_error and
  // response_too_large.
  qor::Result<driveHTTPResponse> doDriveRequest(const qor::Ctx& ctx,
                                                const domain::Invocation& invocation,
                                                std::string_view method, std::string_view target,
                                                std::string_view body,
                                                std::string_view contentType,
                                                const qor::net::HeaderFields* extra,
                                                driveTransferStats& stats) const;
  qor::Result<domain::Result> invokeDriveResumableUpload(const qor::Ctx& ctx,
                                                         const domain::Invocation& invocation,
                                                         const requestPlan& plan) const;
  // The session URL.
  qor::Result<std::string> startDriveResumableSession(const qor::Ctx& ctx,
                                                      const domain::Invocation& invocation,
                                                      const requestPlan& plan,
                                                      driveTransferStats& stats) const;
  // The upload's result; nullopt asks for a new session.
  qor::Result<std::optional<domain::Result>> transferDriveChunks(
      const qor::Ctx& ctx, const domain::Invocation& invocation, const requestPlan& plan,
      std::string_view session, driveTransferStats& stats) const;
  qor::Result<driveSessionRecovery> probeDriveResumableSession(
      const qor::Ctx& ctx, const domain::Invocation& invocation, const requestPlan& plan,
      std::string_view session, std::int64_t maximum, driveTransferStats& stats) const;

 private:
  friend qor::Result<std::unique_ptr<HTTPAdapter>> NewHTTPAdapterWithOptions(
      const Manifest& manifest, HTTPDoer* doer, const AdapterOptions& options);
  HTTPAdapter() = default;

  Manifest manifest_;
  HTTPDoer* doer_ = nullptr;  // not owned; outlives the adapter
  std::map<std::string, OperationManifest, std::less<>> operations_;
  bool shopifyThemeWritesEnabled_ = false;
  driveUploadLimits driveUpload_;
  NowFunc now_;
  SleepFunc sleep_;
  RandomFunc random_;
};

// Validates a deep copy of manifest and fixes the Drive upload limits. Errors: "provider HTTP
// transport is required" (no doer), the manifest's validation error, "invalid Google Drive
// upload limits". The doer must outlive the adapter.
qor::Result<std::unique_ptr<HTTPAdapter>> NewHTTPAdapterWithOptions(const Manifest& manifest,
                                                                    HTTPDoer* doer,
                                                                    const AdapterOptions& options);

// A copy that shares nothing mutable with manifest.
Manifest cloneManifest(const Manifest& manifest);

}  // namespace portlatch::providers
