/*
 * Tests the file-storage service end to end against a Postgres test database and a native adapter
 * that serves a per-test temporary directory over a test HTTP server. SetUpTestSuite opens one
 * pool for the whole suite and seeds the users, workspaces and memberships that every test shares.
 * SetUp builds a fresh adapter, repository, service and server for each test, and all of them read
 * the same FakeClock, so a test controls expiry by moving that clock. Most tests run CreateUpload,
 * then a raw PUT through Upload, then FinalizeUpload, ReadFile or AbortUpload, and check both the
 * results and the rows in file_upload_intents. RepositoryRules calls the Postgres repository
 * directly to check its validation, scope and idempotency rules.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "libs/base/strcat.hpp"
#include "libs/crypto/crypto.hpp"
#include "libs/net/test_util.hpp"
#include "libs/pg/pool.hpp"
#include "services/keelhouse/internal/database/testing.hpp"
#include "services/keelhouse/internal/filestorage/native_adapter.hpp"
#include "services/keelhouse/internal/filestorage/postgres.hpp"
#include "services/keelhouse/internal/filestorage/service.hpp"

namespace keelhouse::filestorage {
namespace {

using namespace std::chrono_literals;
using qor::net::testing::RawClient;
using qor::net::testing::RawResponse;
namespace fs = std::filesystem;

// The seed script makes kOwner an owner of both workspaces and gives kStranger no membership at
// all; RepositoryRules depends on that to get a conflict for a non-member actor.
constexpr const char* kOwner = "11111111-1111-4111-8111-111111111111";
constexpr const char* kStranger = "22222222-2222-4222-8222-222222222222";
constexpr const char* kWorkspace = "33333333-3333-4333-8333-333333333333";
constexpr const char* kOtherWorkspace = "44444444-4444-4444-8444-444444444444";
constexpr std::string_view kOrigin = "http://files.test";
// The start time carries 123456789ns so tests can show that stored times are floored to
// microseconds: after Advance(1min), verifiedAt serializes as 10:01:00.123456Z.
const qor::Time kStart =
    qor::Time(std::chrono::sys_days(std::chrono::year(2026) / 12 / 15)) + 10h + 123456789ns;

qor::Ctx Ctx() { return qor::Ctx::Background().WithTimeout(30s); }

class FileStorageTest : public ::testing::Test {
 protected:
  // Runs once per suite, and TearDown never clears the database, so intents from earlier tests
  // stay behind; that is why each test uses its own idempotency keys and intent ids.
  static void SetUpTestSuite() {
    auto pool = database::FreshTestPool();
    ASSERT_TRUE(pool) << pool.error().Message();
    // Takes the raw pointer out of the returned owner; TearDownTestSuite deletes it.
    pool_ = pool->release();
    ASSERT_TRUE(pool_->ExecScript(Ctx(), qor::StrCat(
        "INSERT INTO users (id, identity_id, email) VALUES ('", kOwner,
        "', 'id-owner', 'owner@example.com'), ('", kStranger, "', 'id-stranger', 's@example.com');"
        "INSERT INTO workspaces (id, name, slug) VALUES ('", kWorkspace, "', 'Acme', 'acme'), ('",
        kOtherWorkspace, "', 'Other', 'other');"
        "INSERT INTO workspace_memberships (workspace_id, user_id, role) VALUES ('", kWorkspace,
        "', '", kOwner, "', 'owner'), ('", kOtherWorkspace, "', '", kOwner, "', 'owner');")));
  }
  static void TearDownTestSuite() {
    delete pool_;
    pool_ = nullptr;
  }

  void SetUp() override {
    ASSERT_TRUE(pool_);
    // mkdtemp rewrites the XXXXXX in place, which is why it gets the writable tmpl.data() and not
    // a copy.
    std::string tmpl = (fs::temp_directory_path() / "filestorage-pg-XXXXXX").string();
    dir_ = ::mkdtemp(tmpl.data());
    // A 32-byte key is exactly the shortest one NewNativeAdapter accepts. The adapter gets the
    // same clock as the service, so signed expiry and intent expiry agree.
    auto adapter = NewNativeAdapter(dir_ + "/files", std::string(kOrigin),
                                    std::string(32, 'k'), NativeAdapterOptions{.clock = &clock_});
    ASSERT_TRUE(adapter);
    adapter_ = std::move(*adapter);
    auto repo = NewPostgres(pool_);
    ASSERT_TRUE(repo);
    repo_ = std::move(*repo);
    // 4 << 20 is a 4 MiB maximum upload size.
    service_ = MakeService(4 << 20);
    ASSERT_TRUE(service_);
    qor::net::ServerOptions options;
    // The adapter decides the body limit, so upload PUTs reach the handler with their body still
    // on the connection and are streamed. Every other request keeps the default limit.
    options.body_limit_for = [](const qor::net::Request& req) {
      return NativeAdapter::BodyLimitFor(req, qor::net::BodyLimit{});
    };
    // Requests to any path other than the upload path fall through to a 404 "no".
    server_ = qor::net::testing::StartServer(
        adapter_->Handler([](qor::net::Request&) { return qor::net::Response::Text(404, "no"); }),
        options);
    ASSERT_TRUE(server_);
  }
  void TearDown() override {
    // The server goes first so that no request reaches the adapter after it is destroyed.
    // Destroying the adapter joins its reception workers.
    server_.reset();
    adapter_.reset();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // Builds a service that shares the repository, adapter and clock, with a caller-chosen maximum
  // size; the adapter is passed for both adapter parameters. When construction fails it records a
  // test failure and returns nullptr.
  std::unique_ptr<Service> MakeService(std::int64_t maximum) {
    Config config;
    config.bucket = std::string(kLocalBucket);
    config.allowed_content_types = {"text/plain", "image/png"};
    config.maximum_size_bytes = maximum;
    config.intent_ttl = 10min;
    config.clock = &clock_;
    auto s = NewService(config, repo_.get(), adapter_.get(), adapter_.get());
    EXPECT_TRUE(s) << s.error().Message();
    return s ? std::move(*s) : nullptr;
  }

  // Returns the id of the workspace's project with slug 'general'. On a failed query it records a
  // failure and returns an empty string.
  static std::string GeneralProject(const char* workspace) {
    auto row = pool_->QueryRow(Ctx(), "SELECT id FROM projects WHERE workspace_id = $1 AND slug = 'general'",
                               {workspace});
    EXPECT_TRUE(row);
    return row ? *row->Get<std::string>(0) : "";
  }

  // Builds a request whose size and SHA-256 match body exactly, scoped to kWorkspace with no
  // project and made by kOwner.
  CreateUploadInput Input(std::string_view body, std::string key) {
    CreateUploadInput in;
    in.scope = {kWorkspace, ""};
    in.actor_id = kOwner;
    in.idempotency_key = std::move(key);
    in.file_name = "notes.txt";
    in.content_type = "text/plain";
    in.size_bytes = static_cast<std::int64_t>(body.size());
    in.checksum_sha256 = qor::crypto::Sha256Hex(body);
    return in;
  }

  // Sends the PUT by hand. Cutting the origin off the presigned URL leaves the path and query as
  // the request target, Content-Type comes from the presigned headers, and the body is sent in the
  // same write.
  RawResponse Upload(const PresignedUpload& up, std::string_view body) {
    RawClient client(server_->port());
    EXPECT_TRUE(client.Send(qor::StrCat(
        "PUT ", up.url.substr(kOrigin.size()), " HTTP/1.1\r\nHost: files.test\r\nContent-Type: ",
        up.headers.at("Content-Type"), "\r\nContent-Length: ", body.size(), "\r\n\r\n", body)));
    auto res = client.Read();
    EXPECT_TRUE(res);
    return res ? *res : RawResponse{};
  }

  static qor::pg::Pool* pool_;
  qor::FakeClock clock_{kStart};
  std::string dir_;
  std::unique_ptr<NativeAdapter> adapter_;
  std::unique_ptr<Postgres> repo_;
  std::unique_ptr<Service> service_;
  std::unique_ptr<qor::net::Server> server_;
};

qor::pg::Pool* FileStorageTest::pool_ = nullptr;

TEST_F(FileStorageTest, UploadLifecycle) {
  const std::string body = "the bytes of a file";
  CreateUploadInput in = Input(body, "lifecycle-key-0001");
  auto up = service_->CreateUpload(Ctx(), in);
  ASSERT_TRUE(up) << up.error().Message();
  EXPECT_EQ(up->method, "PUT");
  EXPECT_TRUE(up->url.starts_with("http://files.test/native-files/upload?payload=")) << up->url;
  EXPECT_EQ(up->headers, (std::map<std::string, std::string>{{"Content-Type", "text/plain"}}));
  // Expiry is the start time floored to microseconds plus the 10-minute intent_ttl.
  EXPECT_EQ(up->expires_at, std::chrono::floor<std::chrono::microseconds>(kStart) + 10min);

  // Reads the stored intent: it must be pending, retained until 30 days after expiry, and have no
  // project because the scope's project is empty.
  auto row = pool_->QueryRow(
      Ctx(), "SELECT status, retention_until = expires_at + interval '30 days', storage_key, "
             "project_id IS NULL, request_fingerprint FROM file_upload_intents WHERE id = $1",
      {up->intent_id});
  ASSERT_TRUE(row) << row.error().Message();
  EXPECT_EQ(*row->Get<std::string>(0), "pending");
  EXPECT_TRUE(*row->Get<bool>(1));
  const std::string storage_key = *row->Get<std::string>(2);
  EXPECT_TRUE(*row->Get<bool>(3));
  EXPECT_EQ(*row->Get<std::string>(4), UploadFingerprint(in));

  // The same request again: the same intent, URL and expiry.
  clock_.Advance(1min);
  // One minute later the TTL has not run out, so the same key and request return the stored intent
  // and not a new one.
  auto again = service_->CreateUpload(Ctx(), in);
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_EQ(again->intent_id, up->intent_id);
  EXPECT_EQ(again->url, up->url);
  EXPECT_EQ(again->expires_at, up->expires_at);
  // Same key, but a size one byte larger gives a different fingerprint, so the service reports a
  // conflict.
  CreateUploadInput bigger = in;
  bigger.size_bytes += 1;
  auto conflict = service_->CreateUpload(Ctx(), bigger);
  ASSERT_FALSE(conflict);
  EXPECT_TRUE(conflict.error().Is(ErrConflict));

  const Scope scope{kWorkspace, ""};
  // No bytes have been uploaded yet, so finalize reports the object as not found.
  auto early = service_->FinalizeUpload(Ctx(), scope, up->intent_id);
  ASSERT_FALSE(early);
  EXPECT_TRUE(early.error().Is(ErrNotFound));

  RawResponse put = Upload(*up, body);
  EXPECT_EQ(put.status, 200);
  EXPECT_EQ(put.Header("ETag"), qor::crypto::Sha256Hex(body));

  // The finalize scope must match the intent's own scope exactly: another workspace fails, and so
  // does a project inside the same workspace.
  auto elsewhere = service_->FinalizeUpload(Ctx(), Scope{kOtherWorkspace, ""}, up->intent_id);
  ASSERT_FALSE(elsewhere);
  EXPECT_TRUE(elsewhere.error().Is(ErrScopeMismatch));
  auto in_project = service_->FinalizeUpload(Ctx(), Scope{kWorkspace, GeneralProject(kWorkspace)},
                                             up->intent_id);
  ASSERT_FALSE(in_project);
  EXPECT_TRUE(in_project.error().Is(ErrScopeMismatch));
  auto nowhere = service_->FinalizeUpload(Ctx(), scope, "upl_" + std::string(24, 'n'));
  ASSERT_FALSE(nowhere);
  EXPECT_TRUE(nowhere.error().Is(ErrNotFound));

  auto verified = service_->FinalizeUpload(Ctx(), scope, up->intent_id);
  ASSERT_TRUE(verified) << verified.error().Message();
  EXPECT_EQ(verified->storage_key, storage_key);
  EXPECT_EQ(verified->etag, qor::crypto::Sha256Hex(body));
  EXPECT_EQ(verified->size_bytes, static_cast<std::int64_t>(body.size()));
  // The clock was advanced by one minute, so verified_at is 10:01:00.123456 once floored.
  EXPECT_EQ(verified->verified_at, std::chrono::floor<std::chrono::microseconds>(clock_.Now()));
  EXPECT_EQ(ToJson(*verified),
            qor::StrCat("{\"intentId\":\"", up->intent_id, "\",\"workspaceId\":\"", kWorkspace,
                        "\",\"fileName\":\"notes.txt\",\"contentType\":\"text/plain\",\"sizeBytes\":19,"
                        "\"checksumSha256\":\"", in.checksum_sha256, "\",\"etag\":\"",
                        qor::crypto::Sha256Hex(body), "\",\"verifiedAt\":\"2026-12-15T10:01:00.123456Z\"}"));
  clock_.Advance(1s);
  // A second finalize one second later returns an object equal to the first one, verified_at
  // included; the later clock time is not recorded.
  auto twice = service_->FinalizeUpload(Ctx(), scope, up->intent_id);
  ASSERT_TRUE(twice) << twice.error().Message();
  EXPECT_EQ(*twice, *verified);

  auto bytes = service_->ReadFile(Ctx(), *verified);
  ASSERT_TRUE(bytes) << bytes.error().Message();
  EXPECT_EQ(*bytes, body);
  // Cuts one byte off the stored object so that ReadFile has to notice that the length or hash no
  // longer matches the verified record.
  std::ofstream(adapter_->ObjectPath(kLocalBucket, storage_key), std::ios::trunc)
      << body.substr(0, body.size() - 1);
  auto short_read = service_->ReadFile(Ctx(), *verified);
  ASSERT_FALSE(short_read);
  EXPECT_TRUE(short_read.error().Is(ErrObjectMismatch));

  // Aborting an intent that is already verified changes nothing and deletes nothing.
  auto abort = service_->AbortUpload(Ctx(), scope, up->intent_id);
  ASSERT_TRUE(abort) << abort.error().Message();
  EXPECT_FALSE(abort->aborted);
  EXPECT_TRUE(abort->already_verified);
  EXPECT_FALSE(abort->cleanup_pending);
  EXPECT_TRUE(adapter_->HeadObject(Ctx(), kLocalBucket, storage_key));  // the object stays

  // Once the intent is verified, reusing its key for a new upload is a conflict.
  auto after = service_->CreateUpload(Ctx(), in);
  ASSERT_FALSE(after);
  EXPECT_TRUE(after.error().Is(ErrConflict));
}

TEST_F(FileStorageTest, ExpiryAndAbort) {
  const std::string body = "expiring";
  auto up = service_->CreateUpload(Ctx(), Input(body, "expiry-key-000001"));
  ASSERT_TRUE(up) << up.error().Message();
  ASSERT_EQ(Upload(*up, body).status, 200);
  const Scope scope{kWorkspace, ""};

  // Lowering the maximum size below the intent's size makes it a conflict.
  auto strict = MakeService(4);
  auto too_big = strict->FinalizeUpload(Ctx(), scope, up->intent_id);
  ASSERT_FALSE(too_big);
  EXPECT_TRUE(too_big.error().Is(ErrConflict));

  // Setting the clock exactly to expires_at already counts as expired, for both finalize and a
  // repeated create.
  clock_.Set(up->expires_at);
  auto expired = service_->FinalizeUpload(Ctx(), scope, up->intent_id);
  ASSERT_FALSE(expired);
  EXPECT_TRUE(expired.error().Is(ErrExpired));
  auto expired_create = service_->CreateUpload(Ctx(), Input(body, "expiry-key-000001"));
  ASSERT_FALSE(expired_create);
  EXPECT_TRUE(expired_create.error().Is(ErrExpired));

  // Abort runs twice and both calls report aborted. The uploaded object is deleted, which leaves
  // the adapter root empty.
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    auto abort = service_->AbortUpload(Ctx(), scope, up->intent_id);
    ASSERT_TRUE(abort) << abort.error().Message();
    EXPECT_TRUE(abort->aborted);
    EXPECT_FALSE(abort->already_verified);
    EXPECT_FALSE(abort->cleanup_pending);
  }
  EXPECT_TRUE(fs::is_empty(adapter_->root()));
  // Moving the clock back inside the window does not revive the intent: an aborted intent can only
  // conflict.
  clock_.Set(kStart);
  auto finalize_aborted = service_->FinalizeUpload(Ctx(), scope, up->intent_id);
  ASSERT_FALSE(finalize_aborted);
  EXPECT_TRUE(finalize_aborted.error().Is(ErrConflict));
}

TEST_F(FileStorageTest, MismatchKeepsIntentPending) {
  const std::string body = "right bytes";
  auto up = service_->CreateUpload(Ctx(), Input(body, "mismatch-key-0001"));
  ASSERT_TRUE(up);
  // Wrong bytes of the right length fail the hash check. The adapter answers 400 and unlinks its
  // temporary file, and the intent stays pending, so a correct retry goes through.
  RawResponse wrong = Upload(*up, "wrong bytes");
  EXPECT_EQ(wrong.status, 400);
  EXPECT_EQ(wrong.body, "object mismatch\n");
  EXPECT_TRUE(fs::is_empty(adapter_->root()));
  ASSERT_EQ(Upload(*up, body).status, 200);
  EXPECT_TRUE(service_->FinalizeUpload(Ctx(), Scope{kWorkspace, ""}, up->intent_id));
}

TEST_F(FileStorageTest, StalledUploadDelaysNoOtherFinalize) {
  // The stalled upload sends 10 of its 2000 bytes and then stops. The loop polls for up to about 5
  // seconds until an upload- temporary file shows that a worker has started receiving it.
  const std::string stalled_body(2000, 's');
  auto stalled = service_->CreateUpload(Ctx(), Input(stalled_body, "stalled-key-00001"));
  ASSERT_TRUE(stalled);
  RawClient stalled_client(server_->port());
  ASSERT_TRUE(stalled_client.Send(qor::StrCat(
      "PUT ", stalled->url.substr(kOrigin.size()),
      " HTTP/1.1\r\nHost: files.test\r\nContent-Type: text/plain\r\nContent-Length: 2000\r\n\r\n",
      stalled_body.substr(0, 10))));
  bool receiving = false;
  for (int i = 0; i < 5000 && !receiving; ++i) {
    for (const auto& e : fs::directory_iterator(adapter_->root())) {
      receiving = receiving || e.path().filename().string().starts_with("upload-");
    }
    if (!receiving) std::this_thread::sleep_for(1ms);
  }
  ASSERT_TRUE(receiving);

  const std::string body = "meanwhile";
  auto other = service_->CreateUpload(Ctx(), Input(body, "other-key-0000001"));
  ASSERT_TRUE(other);
  // Another object must upload and finalize within 5 seconds while the stalled reception is still
  // open, which shows that a reception does not hold the store-wide lock while it waits for bytes.
  auto started = std::chrono::steady_clock::now();
  ASSERT_EQ(Upload(*other, body).status, 200);
  auto verified = service_->FinalizeUpload(Ctx(), Scope{kWorkspace, ""}, other->intent_id);
  ASSERT_TRUE(verified) << verified.error().Message();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);

  // Closing the stalled connection ends its body short, so nothing is stored and its intent cannot
  // be finalized.
  stalled_client.Close();
  auto pending = service_->FinalizeUpload(Ctx(), Scope{kWorkspace, ""}, stalled->intent_id);
  ASSERT_FALSE(pending);
  EXPECT_TRUE(pending.error().Is(ErrNotFound));
}

TEST_F(FileStorageTest, RepositoryRules) {
  const std::string project = GeneralProject(kWorkspace);
  const std::string other_project = GeneralProject(kOtherWorkspace);
  // Builds an intent from a 24-character id: the object key is objects/<first two
  // characters>/<id>, the size is 3 with the checksum of "abc", and the window is 10 minutes from
  // the floored start.
  auto intent = [&](std::string id, std::string project_id, std::string actor) {
    UploadIntent in;
    in.id = "upl_" + id;
    in.scope = {kWorkspace, std::move(project_id)};
    in.actor_id = std::move(actor);
    in.object_key = "objects/" + id.substr(0, 2) + "/" + id;
    in.file_name = "a.txt";
    in.content_type = "text/plain";
    in.size_bytes = 3;
    in.checksum_sha256 = qor::crypto::Sha256Hex("abc");
    in.issued_at = std::chrono::floor<std::chrono::microseconds>(kStart);
    in.expires_at = in.issued_at + 10min;
    in.status = "pending";
    return in;
  };
  const std::string fingerprint(64, 'f');
  auto create = [&](const UploadIntent& in, std::string key, std::string_view fp) {
    return repo_->Create(Ctx(), IdempotencyScope{in.scope, in.actor_id, std::move(key)}, fp, in);
  };
  struct Case {
    const char* name;
    UploadIntent intent;
    std::string fingerprint;
    const qor::Sentinel* want;
  };
  UploadIntent long_window = intent("repowindowrepowindowrepo", "", kOwner);
  // 15 minutes plus 1 microsecond is just over the longest window the repository accepts.
  long_window.expires_at = long_window.issued_at + 15min + 1us;
  UploadIntent foreign_project = intent("repoforeignrepoforeignre", other_project, kOwner);
  UploadIntent not_uuid_workspace = intent("reponotuuidreponotuuidre", "", kOwner);
  not_uuid_workspace.scope.workspace_id = "ws_1";
  // Malformed input (a non-UUID actor or workspace, a window that is too long, an upper-case
  // fingerprint) is an invalid request. Rules that need the database to check (membership, a
  // project from another workspace) are conflicts.
  const Case cases[] = {
      {"actor not a UUID", intent("repoactorrepoactorrepoac", "", "user_1"), fingerprint,
       &ErrInvalidRequest},
      {"workspace not a UUID", not_uuid_workspace, fingerprint, &ErrInvalidRequest},
      {"window over 15 minutes", long_window, fingerprint, &ErrInvalidRequest},
      {"fingerprint in upper case", intent("repoupperrepoupperrepoup", "", kOwner),
       std::string(63, 'f') + "F", &ErrInvalidRequest},
      {"actor not a member", intent("repostrangerrepostranger", "", kStranger), fingerprint,
       &ErrConflict},
      {"project of another workspace", foreign_project, fingerprint, &ErrConflict},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = create(c.intent, "repository-key-001", c.fingerprint);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(*c.want)) << r.error().Message();
  }

  UploadIntent first = intent("repofirstrepofirstrepofi", "", kOwner);
  // The first create under a key reports a new row (second is true). The same key and fingerprint
  // with a different intent id hands back the stored intent with second false.
  auto made = create(first, "repository-key-002", fingerprint);
  ASSERT_TRUE(made) << made.error().Message();
  EXPECT_TRUE(made->second);
  auto same = create(intent("reposecondreposecondrepo", "", kOwner), "repository-key-002", fingerprint);
  ASSERT_TRUE(same) << same.error().Message();
  EXPECT_FALSE(same->second);
  EXPECT_EQ(same->first.id, first.id);
  // Same key and fingerprint but a different checksum is refused, so the repository compares the
  // stored intent's contents and not only the fingerprint.
  UploadIntent other_checksum = intent("repothirdrepothirdrepoth", "", kOwner);
  other_checksum.checksum_sha256 = qor::crypto::Sha256Hex("abd");
  auto refused = create(other_checksum, "repository-key-002", fingerprint);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Is(ErrConflict));
  // The same key is accepted again under a project scope, so the idempotency scope includes the
  // project.
  auto in_project = create(intent("repoprojectrepoprojectre", project, kOwner), "repository-key-002",
                           fingerprint);
  ASSERT_TRUE(in_project) << in_project.error().Message();
  EXPECT_TRUE(in_project->second);

  // Reading a workspace-level intent through a project scope is a scope mismatch.
  auto scoped = repo_->Get(Ctx(), Scope{kWorkspace, project}, first.id);
  ASSERT_FALSE(scoped);
  EXPECT_TRUE(scoped.error().Is(ErrScopeMismatch));

  VerifiedObject v;
  v.intent_id = first.id;
  v.workspace_id = kWorkspace;
  v.storage_key = first.object_key;
  v.file_name = first.file_name;
  v.content_type = first.content_type;
  v.size_bytes = first.size_bytes;
  v.checksum_sha256 = first.checksum_sha256;
  v.etag = "etag";
  struct MarkCase {
    const char* name;
    qor::Time verified_at;
    const char* etag;
  };
  // MarkVerified refuses a verified_at equal to the expiry and an etag wrapped in quotes.
  const MarkCase refused_marks[] = {
      {"at the expiry", first.expires_at, "etag"},
      {"quoted etag", first.issued_at, "\"etag\""},
  };
  for (const MarkCase& c : refused_marks) {
    SCOPED_TRACE(c.name);
    VerifiedObject bad = v;
    bad.verified_at = c.verified_at;
    bad.etag = c.etag;
    auto r = repo_->MarkVerified(Ctx(), first.scope, first.id, bad);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(ErrConflict));
  }
  // verified_at equal to issued_at is accepted, so the window counts as closed at its start and
  // open at its end.
  v.verified_at = first.issued_at;
  auto marked = repo_->MarkVerified(Ctx(), first.scope, first.id, v);
  ASSERT_TRUE(marked) << marked.error().Message();
  EXPECT_EQ(marked->status, "verified");
  ASSERT_TRUE(marked->verified);
  EXPECT_EQ(*marked->verified, v);
  // Marking the intent again with a different verified_at is a conflict, and aborting a verified
  // intent leaves its status as verified.
  VerifiedObject later = v;
  later.verified_at += 1us;
  auto second = repo_->MarkVerified(Ctx(), first.scope, first.id, later);
  ASSERT_FALSE(second);
  EXPECT_TRUE(second.error().Is(ErrConflict));
  auto unchanged = repo_->MarkAborted(Ctx(), first.scope, first.id);
  ASSERT_TRUE(unchanged);
  EXPECT_EQ(unchanged->status, "verified");
}

}  // namespace
}  // namespace keelhouse::filestorage
