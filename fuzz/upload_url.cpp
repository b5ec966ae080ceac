// The local object store's signed upload route: the query's payload and signature, the
// signed payload's JSON, the headers and the body. Input: a flags byte, a Content-Type line,
// then a line and the body. With flag 1 the line is the payload's JSON and the target signs
// it (so the payload reader and the upload are reached past the signature), otherwise the
// line is the raw query. Flag 2 sends the desktop Origin, flag 4 any other Origin, flag 8
// asks with OPTIONS. Properties: nothing unsigned is accepted; an accepted upload is stored
// with the body's length and digest; a refused one leaves no file behind.

#include <dirent.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "fuzz/check.hpp"
#include "fuzz/lines.hpp"
#include "fuzz/scratch.hpp"
#include "libs/base/clock.hpp"
#include "libs/base/strcat.hpp"
#include "libs/crypto/base64.hpp"
#include "libs/crypto/crypto.hpp"
#include "libs/json/value.hpp"
#include "services/keelhouse/internal/filestorage/native_adapter.hpp"

namespace filestorage = keelhouse::filestorage;

namespace {

constexpr std::string_view kKey = "fuzzing-key-fuzzing-key-fuzzing-key!";
// 2026-06-01T00:00:00Z; the seeds' payloads expire a quarter of an hour later.
constexpr std::int64_t kNowSeconds = 1780272000;

const std::string* root = nullptr;
qor::FakeClock* fake_clock = nullptr;
filestorage::NativeAdapter* adapter = nullptr;
qor::net::Handler handler;

bool RootEmpty() {
  DIR* dir = ::opendir(root->c_str());
  if (dir == nullptr) return false;
  bool empty = true;
  while (dirent* e = ::readdir(dir)) {
    std::string_view name = e->d_name;
    if (name != "." && name != "..") empty = false;
  }
  ::closedir(dir);
  return empty;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  root = &qor::fuzz::MakeScratchDir("fuzz-upload");
  fake_clock = new qor::FakeClock(qor::Time{} + std::chrono::seconds(kNowSeconds));
  auto made = filestorage::NewNativeAdapter(*root, "http://files.test", std::string(kKey),
                                            {.clock = fake_clock, .max_receptions = 1});
  if (!made) std::abort();
  adapter = made->release();
  handler = adapter->Handler([](qor::net::Request&) { return qor::net::Response::Error(404, "x"); });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint8_t flags = data[0];
  std::string_view rest = qor::fuzz::Bytes(data + 1, size - 1);
  const std::string_view content_type = qor::fuzz::TakeLine(rest);
  const std::string_view line = qor::fuzz::TakeLine(rest);
  const bool signed_here = (flags & 1) != 0;

  qor::net::Request req;
  req.method = (flags & 8) ? "OPTIONS" : "PUT";
  req.path = std::string(filestorage::kUploadPath);
  if (signed_here) {
    const std::string payload = qor::crypto::Base64UrlRaw(line);
    const std::string signature = qor::crypto::Base64UrlRaw(qor::crypto::HmacSha256(kKey, payload));
    req.raw_query = qor::StrCat("payload=", payload, "&signature=", signature);
  } else {
    req.raw_query = std::string(line);
  }
  req.has_query = true;
  req.target = qor::StrCat(req.path, "?", req.raw_query);
  req.headers.Add("Content-Type", content_type);
  if (flags & 2) req.headers.Add("Origin", filestorage::kDesktopOrigin);
  if (flags & 4) req.headers.Add("Origin", "https://elsewhere.test");
  req.body = std::string(rest);

  qor::net::Response res = handler(req);
  QOR_FUZZ_CHECK(res.status == 200 || res.status == 204 || res.status == 400 ||
                 res.status == 401 || res.status == 403);
  if (res.status == 200) {
    QOR_FUZZ_CHECK(signed_here);
    auto payload = qor::json::Parse(line);
    QOR_FUZZ_CHECK(payload.has_value() && payload->is_object());
    // Members left out of the signed payload are empty.
    auto text = [&](std::string_view name) {
      const qor::json::Value* v = payload->Find(name);
      return v != nullptr ? v->string_value() : std::string();
    };
    const std::string bucket = text("Bucket");
    const std::string key = text("ObjectKey");
    const std::string digest = qor::crypto::Sha256Hex(req.body);
    QOR_FUZZ_CHECK(res.headers.Get("ETag") == std::optional<std::string_view>(digest));
    const qor::Ctx ctx = qor::Ctx::Background();
    auto meta = adapter->HeadObject(ctx, bucket, key);
    QOR_FUZZ_CHECK(meta.has_value());
    QOR_FUZZ_CHECK(meta->content_length == static_cast<std::int64_t>(req.body.size()));
    QOR_FUZZ_CHECK(meta->metadata_sha256 == digest);
    QOR_FUZZ_CHECK(std::filesystem::file_size(adapter->ObjectPath(bucket, key)) ==
                   req.body.size());
    QOR_FUZZ_CHECK(adapter->DeleteObject(ctx, bucket, key).has_value());
  }
  QOR_FUZZ_CHECK(RootEmpty());
  return 0;
}
