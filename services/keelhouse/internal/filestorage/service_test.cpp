/*
 * Tests drive Service through in-memory fakes. FakeRepository plays the database and binds each
 * idempotency key to its first intent. FakeStore plays signer and inspector, with switches that
 * break the expiry contract or fail deletes. Each test builds its own FakeClock at kStart, so
 * expiry is reached only by explicit Advance calls. Cases are table-driven under SCOPED_TRACE.
 * Only the ReadFile test uses the native adapter over a temporary directory, because FakeStore is
 * not an ObjectReader.
 */
#include "services/keelhouse/internal/filestorage/service.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "libs/crypto/crypto.hpp"
#include "services/keelhouse/internal/filestorage/native_adapter.hpp"

namespace keelhouse::filestorage {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The 123456789 ns fraction lies below microsecond precision, so the expectations below floor
// kStart to microseconds: issued_at keeps 123456000 ns.
const qor::Time kStart = qor::Time(std::chrono::sys_days(std::chrono::year(2026) / 12 / 15)) + 123456789ns;

// Keeps intents in memory; the key binds to the first intent, as the database does.
class FakeRepository final : public Repository {
 public:
  qor::Result<std::pair<UploadIntent, bool>> Create(const qor::Ctx&, const IdempotencyScope& key,
                                                    std::string_view fingerprint,
                                                    const UploadIntent& intent) override {
    ++creates;
    last_fingerprint = std::string(fingerprint);
    // The "|"-joined workspace, project, actor and key mirror the fields of IdempotencyScope. An
    // empty project simply leaves two separators side by side.
    std::string k = key.scope.workspace_id + "|" + key.scope.project_id + "|" + key.actor_id + "|" + key.key;
    // A repeated key answers the stored intent with false and ignores the new fingerprint. Any
    // conflict seen in these tests must therefore come from the service's own comparison of what
    // comes back.
    if (auto it = keys_.find(k); it != keys_.end()) return std::pair(intents_[it->second], false);
    keys_[k] = intent.id;
    intents_[intent.id] = intent;
    return std::pair(intent, true);
  }
  qor::Result<UploadIntent> Get(const qor::Ctx&, const Scope& scope, std::string_view id) override {
    auto it = intents_.find(std::string(id));
    // Not-found is tested before scope, so an unknown id never reports a scope mismatch.
    if (it == intents_.end()) return qor::Fail(ErrNotFound);
    if (!(it->second.scope == scope)) return qor::Fail(ErrScopeMismatch);
    return it->second;
  }
  qor::Result<UploadIntent> MarkAborted(const qor::Ctx&, const Scope&, std::string_view id) override {
    // operator[] inserts a default intent when the id is unknown.
    auto& in = intents_[std::string(id)];
    // Only a pending intent becomes aborted; a verified one keeps its status.
    if (in.status == kStatusPending) in.status = std::string(kStatusAborted);
    return in;
  }
  qor::Result<UploadIntent> MarkVerified(const qor::Ctx&, const Scope&, std::string_view id,
                                         const VerifiedObject& v) override {
    auto& in = intents_[std::string(id)];
    // Verification is recorded whatever the current status is.
    in.status = std::string(kStatusVerified);
    in.verified = v;
    return in;
  }
  int creates = 0;
  std::string last_fingerprint;

 private:
  std::map<std::string, std::string> keys_;
  std::map<std::string, UploadIntent> intents_;
};

// A signer and inspector whose answers the test sets.
class FakeStore final : public UploadSigner, public ObjectInspector {
 public:
  qor::Result<PresignedUpload> PresignPut(const qor::Ctx&, const PutObjectRequest& req) override {
    last = req;
    PresignedUpload up{req.intent_id, "PUT", "http://x/up", {{"Content-Type", req.content_type}},
                       req.expires_at};
    // Shifting the expiry by 1 µs makes the presigned answer disagree with the request, which the
    // service must refuse.
    if (break_contract) up.expires_at += 1us;
    return up;
  }
  qor::Status DeleteObject(const qor::Ctx&, std::string_view, std::string_view) override {
    if (fail_delete) return qor::Fail(qor::ErrorKind::kInternal, "disk gone");
    return qor::Ok();
  }
  qor::Result<ObjectMetadata> HeadObject(const qor::Ctx&, std::string_view, std::string_view) override {
    // Every head answers not-found, so FakeStore cannot take a finalize to success.
    return qor::Fail(ErrNotFound);
  }
  PutObjectRequest last;
  bool break_contract = false;
  bool fail_delete = false;
};

Config BaseConfig(const qor::Clock* clock) {
  Config c;
  c.bucket = std::string(kLocalBucket);
  c.allowed_content_types = {"text/plain", "image/png", "image/jpeg"};
  // 4 << 20 is 4194304 bytes, the general size ceiling that the validation cases probe at one byte
  // over.
  c.maximum_size_bytes = 4 << 20;
  // Ten minutes lies inside the 15-minute ceiling that the configuration cases find.
  c.intent_ttl = 10min;
  c.clock = clock;
  return c;
}

CreateUploadInput Input() {
  CreateUploadInput in;
  // An empty project id scopes the upload to the workspace itself.
  in.scope = {"ws_1", ""};
  in.actor_id = "user_1";
  // Sixteen characters; the "key of 15" case shows that one fewer is rejected.
  in.idempotency_key = "idem-key-0000001";
  in.file_name = "notes.txt";
  in.content_type = "text/plain";
  in.size_bytes = 5;
  // The digest of the same five bytes that size_bytes declares.
  in.checksum_sha256 = qor::crypto::Sha256Hex("hello");
  return in;
}

TEST(NewService, Configuration) {
  qor::FakeClock clock(kStart);
  FakeRepository repo;
  FakeStore store;
  struct Case {
    const char* name;
    void (*edit)(Config&);
    bool dependencies;
    const char* want;  // null: success
  };
  // The lifetime bound is inclusive: exactly 15 minutes passes, but 1 ns more fails, as does zero.
  const Case cases[] = {
      {"valid", [](Config&) {}, true, nullptr},
      {"missing dependency", [](Config&) {}, false, "file storage dependencies are incomplete"},
      {"lifetime of 15 minutes", [](Config& c) { c.intent_ttl = 15min; }, true, nullptr},
      {"lifetime of 15 minutes and 1 ns", [](Config& c) { c.intent_ttl = 15min + 1ns; }, true,
       "file storage configuration is invalid"},
      {"lifetime 0", [](Config& c) { c.intent_ttl = 0s; }, true,
       "file storage configuration is invalid"},
      {"maximum size 0", [](Config& c) { c.maximum_size_bytes = 0; }, true,
       "file storage configuration is invalid"},
      {"bad bucket", [](Config& c) { c.bucket = "Bad_Bucket"; }, true,
       "file storage configuration is invalid"},
      {"bad content type", [](Config& c) { c.allowed_content_types = {"text"}; }, true,
       "allowed file content type is invalid"},
      {"no content type", [](Config& c) { c.allowed_content_types.clear(); }, true,
       "at least one file content type must be allowed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Config config = BaseConfig(&clock);
    c.edit(config);
    // A null signer alone is enough to trigger the dependency error; the store still fills the
    // inspector slot.
    auto s = NewService(config, &repo, c.dependencies ? &store : nullptr, &store);
    if (c.want == nullptr) {
      EXPECT_TRUE(s) << s.error().Message();
    } else {
      ASSERT_FALSE(s);
      EXPECT_EQ(s.error().Message(), c.want);
    }
  }
}

TEST(CreateUpload, Validation) {
  qor::FakeClock clock(kStart);
  FakeRepository repo;
  FakeStore store;
  auto service = NewService(BaseConfig(&clock), &repo, &store, &store);
  ASSERT_TRUE(service);
  struct Case {
    const char* name;
    void (*edit)(CreateUploadInput&);
    bool ok;
  };
  // Logos are capped at 2097152 bytes, below the general 4194304. A content type carrying a
  // parameter is not matched against its bare form.
  const Case cases[] = {
      {"valid", [](CreateUploadInput&) {}, true},
      {"bad workspace id", [](CreateUploadInput& in) { in.scope.workspace_id = "w"; }, false},
      {"bad project id", [](CreateUploadInput& in) { in.scope.project_id = "-p"; }, false},
      {"bad actor", [](CreateUploadInput& in) { in.actor_id = "a b"; }, false},
      {"key of 15", [](CreateUploadInput& in) { in.idempotency_key = "123456789012345"; }, false},
      {"name with slash", [](CreateUploadInput& in) { in.file_name = "a/b"; }, false},
      {"size 0", [](CreateUploadInput& in) { in.size_bytes = 0; }, false},
      {"size over maximum", [](CreateUploadInput& in) { in.size_bytes = (4 << 20) + 1; }, false},
      {"type not allowed", [](CreateUploadInput& in) { in.content_type = "image/gif"; }, false},
      {"type with parameter not allowed",
       [](CreateUploadInput& in) { in.content_type = "text/plain; charset=utf-8"; }, false},
      {"checksum of 63", [](CreateUploadInput& in) { in.checksum_sha256.pop_back(); }, false},
      {"unknown purpose", [](CreateUploadInput& in) { in.purpose = "banner"; }, false},
      {"workspace logo with project",
       [](CreateUploadInput& in) {
         in.purpose = "workspace-logo";
         in.content_type = "image/png";
         in.scope.project_id = "prj_1";
       },
       false},
      {"project logo without project",
       [](CreateUploadInput& in) {
         in.purpose = "project-logo";
         in.content_type = "image/png";
       },
       false},
      {"logo of 2097153 bytes",
       [](CreateUploadInput& in) {
         in.purpose = "agent-logo";
         in.content_type = "image/png";
         in.size_bytes = 2097153;
       },
       false},
      {"logo of 2097152 bytes",
       [](CreateUploadInput& in) {
         in.purpose = "agent-logo";
         in.content_type = "image/png";
         in.size_bytes = 2097152;
       },
       true},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CreateUploadInput in = Input();
    // A fresh key per case keeps a valid case from replaying an intent that an earlier case
    // stored.
    in.idempotency_key += std::to_string(n++);
    c.edit(in);
    int before = repo.creates;
    auto up = (*service)->CreateUpload(qor::Ctx::Background(), in);
    EXPECT_EQ(up.has_value(), c.ok) << (up ? "" : up.error().Message());
    if (!c.ok) {
      ASSERT_FALSE(up);
      EXPECT_TRUE(up.error().Is(ErrInvalidRequest));
      // Rejected input must fail before the repository is called.
      EXPECT_EQ(repo.creates, before);  // nothing written
    }
  }
}

TEST(CreateUpload, NormalizesAndPresigns) {
  qor::FakeClock clock(kStart);
  FakeRepository repo;
  FakeStore store;
  int calls = 0;
  Config config = BaseConfig(&clock);
  // The first generated id becomes the intent id, the second the object id.
  config.generate_id = [&]() -> qor::Result<std::string> {
    return std::string(calls++ == 0 ? "intentintentintentintent" : "obobjectobjectobjectobje");
  };
  auto service = NewService(config, &repo, &store, &store);
  ASSERT_TRUE(service);
  CreateUploadInput in = Input();
  in.file_name = "  notes.txt ";
  in.content_type = "Text/Plain";
  std::string upper = qor::crypto::Sha256Hex("hello");
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  in.checksum_sha256 = " " + upper;
  auto up = (*service)->CreateUpload(qor::Ctx::Background(), in);
  ASSERT_TRUE(up) << up.error().Message();
  // Intent ids are the generated id behind the "upl_" prefix.
  EXPECT_EQ(up->intent_id, "upl_intentintentintentintent");
  EXPECT_EQ(up->expires_at, std::chrono::floor<std::chrono::microseconds>(kStart) + 10min);
  // The object key is "objects/", then the id's first two characters, a slash and the whole id:
  // "ob" from "obobject…".
  EXPECT_EQ(store.last.object_key, "objects/ob/obobjectobjectobjectobje");
  EXPECT_EQ(store.last.bucket, "qor-local-files");
  EXPECT_EQ(store.last.content_type, "text/plain");
  EXPECT_EQ(store.last.checksum_sha256, qor::crypto::Sha256Hex("hello"));
  EXPECT_EQ(store.last.issued_at, std::chrono::floor<std::chrono::microseconds>(kStart));
  CreateUploadInput normalized = Input();
  // The fingerprint matches that of the untrimmed, lower-case Input(). Normalization therefore
  // happens before the fingerprint is taken.
  EXPECT_EQ(repo.last_fingerprint, UploadFingerprint(normalized));

  // The same request again answers the stored intent, whatever ids the generator gives now.
  clock.Advance(1min);
  // One minute in, the intent is still pending and unexpired, so the replay succeeds.
  auto again = (*service)->CreateUpload(qor::Ctx::Background(), in);
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_EQ(again->intent_id, up->intent_id);
  EXPECT_EQ(again->expires_at, up->expires_at);

  // Same key, different size: the stored intent no longer matches the request.
  CreateUploadInput bigger = in;
  bigger.size_bytes = 6;
  auto conflict = (*service)->CreateUpload(qor::Ctx::Background(), bigger);
  ASSERT_FALSE(conflict);
  EXPECT_TRUE(conflict.error().Is(ErrConflict));

  // Ten minutes in, now is kStart + 10 min, 789 ns past expires_at, so the replay is refused as
  // expired.
  clock.Advance(9min);
  auto expired = (*service)->CreateUpload(qor::Ctx::Background(), in);
  ASSERT_FALSE(expired);
  EXPECT_TRUE(expired.error().Is(ErrExpired));
}

TEST(CreateUpload, GeneratorAndSignerFailures) {
  qor::FakeClock clock(kStart);
  FakeRepository repo;
  FakeStore store;
  struct Case {
    const char* name;
    std::vector<const char*> ids;  // null: the generator fails
    bool break_contract;
    const char* want;
  };
  const Case cases[] = {
      {"intent id fails", {nullptr}, false, "generate upload intent identifier"},
      {"intent id too short", {"short"}, false, "generate upload intent identifier"},
      {"object id fails", {"intentintentintentintent", nullptr}, false, "generate object identifier"},
      {"object id with a dot", {"intentintentintentintent", "object.objectobjectobject"}, false,
       "generate object identifier"},
      {"signer changes the expiry", {"intentintentintentinten2", "objectobjectobjectobject"}, true,
       "upload signer returned an invalid contract"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::size_t next = 0;
    Config config = BaseConfig(&clock);
    config.generate_id = [&]() -> qor::Result<std::string> {
      // std::min pins later calls to the last entry, so a one-entry list fails or repeats on every
      // call.
      const char* id = c.ids[std::min(next++, c.ids.size() - 1)];
      if (id == nullptr) return qor::Fail(qor::ErrorKind::kInternal, "no entropy");
      return std::string(id);
    };
    // The store is shared across cases, so the flag is reset on every iteration.
    store.break_contract = c.break_contract;
    auto service = NewService(config, &repo, &store, &store);
    ASSERT_TRUE(service);
    CreateUploadInput in = Input();
    // The "g" suffix and counter keep keys distinct within the shared repository.
    in.idempotency_key += "g" + std::to_string(n++);
    auto up = (*service)->CreateUpload(qor::Ctx::Background(), in);
    ASSERT_FALSE(up);
    EXPECT_EQ(up.error().Message(), c.want);
  }
}

TEST(AbortUpload, FailedDeleteIsPendingCleanup) {
  qor::FakeClock clock(kStart);
  FakeRepository repo;
  FakeStore store;
  store.fail_delete = true;
  auto service = NewService(BaseConfig(&clock), &repo, &store, &store);
  ASSERT_TRUE(service);
  auto up = (*service)->CreateUpload(qor::Ctx::Background(), Input());
  ASSERT_TRUE(up);
  clock.Advance(1h);  // expiry plays no part in an abort
  auto aborted = (*service)->AbortUpload(qor::Ctx::Background(), Input().scope, up->intent_id);
  ASSERT_TRUE(aborted) << aborted.error().Message();
  EXPECT_TRUE(aborted->aborted);
  EXPECT_FALSE(aborted->already_verified);
  EXPECT_TRUE(aborted->cleanup_pending);
  // Field order and names of the serialized result are fixed; all four fields appear even when
  // false.
  EXPECT_EQ(ToJson(*aborted), "{\"intentId\":\"" + up->intent_id +
                                  "\",\"aborted\":true,\"alreadyVerified\":false,"
                                  "\"cleanupPending\":true}");

  struct Case {
    const char* name;
    Scope scope;
    std::string id;
  };
  // Ids need the "upl_" prefix and at least 24 characters after it; a scope id of one character is
  // malformed.
  const Case invalid[] = {
      {"id without prefix", Input().scope, up->intent_id.substr(4)},
      {"id of 23 after the prefix", Input().scope, "upl_" + std::string(23, 'a')},
      {"bad scope", Scope{"w", ""}, up->intent_id},
  };
  for (const Case& c : invalid) {
    SCOPED_TRACE(c.name);
    // Both abort and finalize must reject malformed input before any lookup.
    auto r = (*service)->AbortUpload(qor::Ctx::Background(), c.scope, c.id);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(ErrInvalidRequest));
    auto f = (*service)->FinalizeUpload(qor::Ctx::Background(), c.scope, c.id);
    ASSERT_FALSE(f);
    EXPECT_TRUE(f.error().Is(ErrInvalidRequest));
  }
}

TEST(ReadFile, ProvesLengthAndDigest) {
  std::string tmpl = (fs::temp_directory_path() / "filestorage-read-XXXXXX").string();
  // mkdtemp replaces the trailing XXXXXX in place and creates a unique directory.
  const std::string dir = ::mkdtemp(tmpl.data());
  {
    qor::FakeClock clock(kStart);
    // A native adapter rooted at the temporary directory, with a base URL and a 32-character key.
    auto adapter = NewNativeAdapter(dir, "http://x", std::string(32, 'k'));
    ASSERT_TRUE(adapter);
    FakeRepository repo;
    // Passed as the inspector, the adapter also serves as the reader because it implements
    // ObjectReader.
    auto service = NewService(BaseConfig(&clock), &repo, adapter->get(), adapter->get());
    ASSERT_TRUE(service);
    const std::string key = "objects/ab/abcdefghijklmnopqrstuvwxyz";
    VerifiedObject file;
    file.storage_key = key;
    file.file_name = "notes.txt";
    file.content_type = "text/plain";
    file.size_bytes = 5;
    file.checksum_sha256 = qor::crypto::Sha256Hex("hello");
    struct Case {
      const char* name;
      const char* stored;  // null: no object
      bool ok;
    };
    // Shorter, longer and same-length-but-different contents show that length and digest are each
    // checked.
    const Case cases[] = {
        {"exact", "hello", true},
        {"one byte short", "hell", false},
        {"one byte long", "hello!", false},
        {"other bytes", "jello", false},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      // Each case overwrites the object file at the adapter's own path, truncating what the
      // previous case left.
      std::ofstream((*adapter)->ObjectPath(kLocalBucket, key), std::ios::binary | std::ios::trunc)
          << c.stored;
      auto bytes = (*service)->ReadFile(qor::Ctx::Background(), file);
      if (c.ok) {
        ASSERT_TRUE(bytes) << bytes.error().Message();
        EXPECT_EQ(*bytes, c.stored);
      } else {
        ASSERT_FALSE(bytes);
        EXPECT_TRUE(bytes.error().Is(ErrObjectMismatch));
      }
    }
    VerifiedObject missing = file;
    // An absent object fails with the store's error, not with ErrObjectMismatch.
    missing.storage_key = "objects/zz/zzzzzzzzzzzzzzzzzzzzzzzzzzzzzz";
    auto none = (*service)->ReadFile(qor::Ctx::Background(), missing);
    ASSERT_FALSE(none);
    EXPECT_FALSE(none.error().Is(ErrObjectMismatch));
    VerifiedObject bad = file;
    // A content type outside the allowed list is refused as an invalid request.
    bad.content_type = "image/gif";
    auto refused = (*service)->ReadFile(qor::Ctx::Background(), bad);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().Is(ErrInvalidRequest));

    // Without an object reader the service cannot read.
    FakeStore store;
    // FakeStore does not implement ObjectReader, so this service has no reader.
    auto blind = NewService(BaseConfig(&clock), &repo, &store, &store);
    ASSERT_TRUE(blind);
    auto unavailable = (*blind)->ReadFile(qor::Ctx::Background(), file);
    ASSERT_FALSE(unavailable);
    EXPECT_EQ(unavailable.error().Message(), "file storage reader is unavailable");
  }
  // The inner block has already destroyed the adapter and service before the directory is removed.
  fs::remove_all(dir);
}

}  // namespace
}  // namespace keelhouse::filestorage
