#pragma once
// The object store of the single-machine installation: one file per object under a root
// directory (named by the SHA-256 of bucket ":" key, never by the key itself), a JSON
// metadata file beside it, and the signed upload route "/native-files/upload" that receives
// the bytes of a presigned PUT.
//
// Concurrency: a body is received into a temporary file without any store-wide lock; the
// store lock is held only to check, rename and write the metadata, and by HeadObject and
// DeleteObject. A per-object lock makes HeadObject and DeleteObject of one object wait for
// that object's upload in progress. Receptions that stream from the connection run on a
// pool of `max_receptions` threads; one whose body stalls for `stall_timeout`, or that still
// runs at the signed expiry, ends with 400 "object mismatch". GetObject and PresignPut take
// no lock. Every method is thread-safe; destroying the adapter ends running and queued
// receptions and waits for its threads.
//
// Blocking: file-system calls on the calling thread.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "libs/base/clock.hpp"
#include "libs/base/result.hpp"
#include "libs/net/http.hpp"
#include "libs/net/server.hpp"
#include "services/keelhouse/internal/filestorage/types.hpp"

namespace keelhouse::filestorage {

inline constexpr std::string_view kUploadPath = "/native-files/upload";
inline constexpr std::string_view kDesktopOrigin = "qor-app://renderer";
inline constexpr std::int64_t kNativeMaximumBytes = 104857600;  // 100 MiB

struct NativeAdapterOptions {
  const qor::Clock* clock = nullptr;  // null: the system clock
  // A reception that gets no byte for this long ends with 400 "object mismatch".
  qor::Nanos stall_timeout = std::chrono::seconds(30);
  // Receptions streamed from the connection at once; more wait for a free one.
  int max_receptions = 8;
};

class NativeAdapter;

// ErrInvalidRequest when the key is shorter than 32 bytes; the error of creating `root`
// (with its parents, mode 0700) otherwise. Trailing "/" are removed from the origin.
qor::Result<std::unique_ptr<NativeAdapter>> NewNativeAdapter(std::string root,
                                                             std::string origin,
                                                             std::string key,
                                                             NativeAdapterOptions options = {});

class NativeAdapter final : public UploadSigner, public ObjectInspector, public ObjectReader {
 public:
  ~NativeAdapter() override;
  NativeAdapter(const NativeAdapter&) = delete;
  NativeAdapter& operator=(const NativeAdapter&) = delete;

  // The signed URL origin + "/native-files/upload?payload=…&signature=…" with the header
  // Content-Type. ErrInvalidRequest unless the size is 1 to 100 MiB, ExpiresAt is in the
  // future and the checksum has 64 characters.
  qor::Result<PresignedUpload> PresignPut(const qor::Ctx& ctx,
                                          const PutObjectRequest& req) override;
  // Removes the object file, then its metadata file; absent files count as removed.
  qor::Status DeleteObject(const qor::Ctx& ctx, std::string_view bucket,
                           std::string_view key) override;
  // The metadata file's record; ErrNotFound when there is none, the decoding error when it
  // does not decode. The object file is not consulted.
  qor::Result<ObjectMetadata> HeadObject(const qor::Ctx& ctx, std::string_view bucket,
                                         std::string_view key) override;
  // The object file opened for reading; the error of opening it (a missing file included).
  qor::Result<std::unique_ptr<ObjectStream>> GetObject(const qor::Ctx& ctx,
                                                       std::string_view bucket,
                                                       std::string_view key) override;

  // Serves exactly kUploadPath; every other request goes to next unchanged. The handler and
  // anything it hands the connection to refer to this adapter, which must outlive the server.
  qor::net::Handler Handler(qor::net::Handler next);

  // The server's body limit for `req` (ServerOptions::body_limit_for): a PUT to the upload
  // path gets no buffered body, so the handler streams it from the connection itself;
  // everything else gets `fallback`. Without it the handler works from the buffered body.
  static qor::net::BodyLimit BodyLimitFor(const qor::net::Request& req,
                                          qor::net::BodyLimit fallback);

  // The path of the object file of bucket and key (its metadata file adds ".json").
  std::string ObjectPath(std::string_view bucket, std::string_view key) const;
  const std::string& root() const;

  struct Impl;

 private:
  friend qor::Result<std::unique_ptr<NativeAdapter>> NewNativeAdapter(std::string, std::string,
                                                                      std::string,
                                                                      NativeAdapterOptions);
  explicit NativeAdapter(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace keelhouse::filestorage
