/*
 * Tests how HTTPAdapter is built and how it lists its operations, using the files test manifest.
 * NoDoer fails the test on any transport call, because neither construction nor Operations may
 * send a request. The cases cover each Drive limit bound, both on the bound and one step past it.
 * They also cover refusing a missing transport or an invalid manifest, and the name order, raw
 * preview strings and millisecond flooring of Operations. The last test checks that neither later
 * edits to the caller's manifest nor edits to a returned listing reach the adapter.
 */
#include "services/portlatch/internal/providers/adapter.hpp"

#include <gtest/gtest.h>

#include <string>

#include "services/portlatch/internal/providers/test_manifests.hpp"

namespace portlatch::providers {
namespace {

using namespace std::chrono_literals;

// A transport that must never be used: any call records a test failure and returns an internal
// error.
class NoDoer final : public HTTPDoer {
 public:
  qor::Result<qor::net::ClientResponse> Do(const qor::Ctx&,
                                           const qor::net::ClientRequest&) override {
    ADD_FAILURE() << "no request expected";
    return qor::Fail(qor::ErrorKind::kInternal, "unexpected");
  }
};

TEST(NewHTTPAdapterWithOptions, DriveLimits) {
  constexpr std::int64_t kMiB = 1 << 20;
  struct Case {
    const char* name;
    AdapterOptions options;
    std::optional<driveUploadLimits> want;  // nullopt: construction fails
  };
  // Each byte count sits on a bound of DriveLimits or one step past it. 5242880 is exactly 5 MiB
  // and 5242881 is one byte more. 262143 is one byte under the 256 KiB unit, and 300000 is not a
  // multiple of it. 16777216 + 262144 is a whole number of units but over 16 MiB.
  const Case kCases[] = {
      {"defaults", {}, driveUploadLimits{5 * kMiB, 16 * kMiB, 8 * kMiB}},
      {"simple 5242880", {false, 5242880, 0, 0}, driveUploadLimits{5 * kMiB, 16 * kMiB, 8 * kMiB}},
      {"simple 5242881", {false, 5242881, 0, 0}, std::nullopt},
      {"simple 6 MiB", {false, 6 * kMiB, 0, 0}, std::nullopt},
      {"negative simple", {false, -1, 0, 0}, std::nullopt},
      {"total below simple", {false, 4 * kMiB, 3 * kMiB, 0}, std::nullopt},
      {"total equal to simple",
       {false, 4 * kMiB, 4 * kMiB, 0},
       driveUploadLimits{4 * kMiB, 4 * kMiB, 8 * kMiB}},
      {"total 16777217", {false, 0, 16777217, 0}, std::nullopt},
      {"chunk 262143", {false, 0, 0, 262143}, std::nullopt},
      {"chunk 300000", {false, 0, 0, 300000}, std::nullopt},
      {"chunk 262144", {false, 0, 0, 262144}, driveUploadLimits{5 * kMiB, 16 * kMiB, 262144}},
      {"chunk 16777216", {false, 0, 0, 16777216}, driveUploadLimits{5 * kMiB, 16 * kMiB, 16777216}},
      {"chunk 16777216 + 262144", {false, 0, 0, 16777216 + 262144}, std::nullopt},
  };
  NoDoer doer;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // Every case uses the same valid manifest, so success or failure depends on the options alone.
    auto adapter = NewHTTPAdapterWithOptions(testing::FilesManifest(), &doer, c.options);
    if (!c.want) {
      ASSERT_FALSE(adapter);
      // The message check ensures a failing case fails on the limits and not on some other error.
      EXPECT_EQ(adapter.error().Message(), "invalid Google Drive upload limits");
      continue;
    }
    ASSERT_TRUE(adapter) << adapter.error().Message();
    EXPECT_EQ((*adapter)->driveUpload(), *c.want);
  }
}

TEST(NewHTTPAdapterWithOptions, RefusesMissingTransportAndInvalidManifest) {
  auto no_doer = NewHTTPAdapterWithOptions(testing::FilesManifest(), nullptr, {});
  ASSERT_FALSE(no_doer);
  EXPECT_EQ(no_doer.error().Message(), "provider HTTP transport is required");
  NoDoer doer;
  Manifest bad = testing::FilesManifest();
  // The last operation is the raw row, so removing it leaves the manifest with no raw operation
  // and validation refuses it with that message.
  bad.Operations.pop_back();
  auto invalid = NewHTTPAdapterWithOptions(bad, &doer, {});
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.error().Message(), "provider acme_files must expose exactly one raw operation");
}

TEST(HTTPAdapter, OperationsSortedWithRawRowsAndWholeMilliseconds) {
  NoDoer doer;
  Manifest m = testing::FilesManifest();
  // Declared out of order: the raw row first.
  std::rotate(m.Operations.begin(), m.Operations.begin() + 2, m.Operations.end());
  m.Operations[1].Retry.BaseDelay = 1500us;
  m.Operations[1].RequiredScopes = {"items.read"};
  // Only the Shopify flag is set; the zero byte counts take the Drive defaults.
  auto adapter = NewHTTPAdapterWithOptions(m, &doer, {.ShopifyThemeWritesEnabled = true});
  ASSERT_TRUE(adapter) << adapter.error().Message();
  EXPECT_EQ((*adapter)->Provider(), "acme_files");
  EXPECT_EQ((*adapter)->Capability(), "files");
  EXPECT_TRUE((*adapter)->shopifyThemeWritesEnabled());

  const std::vector<domain::Operation> ops = (*adapter)->Operations();
  ASSERT_EQ(ops.size(), 3u);
  EXPECT_EQ(ops[0].Name, "files.acme.items.list");
  EXPECT_EQ(ops[1].Name, "files.acme.items.update");
  EXPECT_EQ(ops[2].Name, "files.acme.raw");

  EXPECT_EQ(ops[0].Mode, "typed");
  EXPECT_EQ(ops[0].Preview.Method, "GET");
  EXPECT_EQ(ops[0].Preview.Path, "/v1/items");
  // The 1500 µs base delay set above floors to 1 ms.
  EXPECT_EQ(ops[0].Retry.BaseDelayMillis, 1);
  EXPECT_EQ(ops[0].Retry.MaxAttempts, 3);
  EXPECT_EQ(ops[0].RequiredScopes, (std::vector<std::string>{"items.read"}));
  EXPECT_EQ(ops[0].Capability, "files");
  EXPECT_EQ(ops[0].Provider, "acme_files");

  EXPECT_EQ(ops[1].Preview.Path, "/v1/items/{item_id}");
  EXPECT_EQ(ops[1].Preview.Summary, "Update an item");
  EXPECT_TRUE(ops[1].Retry.SupportsIdempotency);
  EXPECT_EQ(ops[1].Retry.BaseDelayMillis, 200);

  EXPECT_EQ(ops[2].Mode, "raw");
  EXPECT_EQ(ops[2].Risk, "raw");
  // The raw row's two methods and two prefixes are joined by "|" and "," in their declared order.
  EXPECT_EQ(ops[2].Preview.Method, "GET|POST");
  EXPECT_EQ(ops[2].Preview.Path, "/v1/,/v2/items");
  EXPECT_EQ(ops[2].InputSchema, rawSchema());
  for (const domain::Operation& op : ops) {
    SCOPED_TRACE(op.Name);
    EXPECT_TRUE(op.Validate());
  }
}

TEST(HTTPAdapter, KeepsItsOwnCopyOfTheManifest) {
  NoDoer doer;
  Manifest m = testing::FilesManifest();
  auto adapter = NewHTTPAdapterWithOptions(m, &doer, {});
  ASSERT_TRUE(adapter);
  const std::vector<domain::Operation> before = (*adapter)->Operations();

  // Every edit below is made after construction, including removing an operation. The listing, the
  // name index and the stored manifest must not show any of them.
  m.Operations[0].Query["extra"] = "x";
  m.Operations[0].Description = "changed";
  m.Operations[1].Required.push_back("other");
  m.Operations[2].Raw->Methods.push_back("DELETE");
  m.Operations[2].Raw->PathPrefixes[0] = "/";
  m.Operations.pop_back();

  const std::vector<domain::Operation> after = (*adapter)->Operations();
  ASSERT_EQ(after.size(), before.size());
  EXPECT_EQ(after[0].Description, "List items");
  EXPECT_EQ(after[2].Preview.Method, "GET|POST");
  EXPECT_EQ(after[2].Preview.Path, "/v1/,/v2/items");
  const OperationManifest* list = (*adapter)->operation("files.acme.items.list");
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(list->Query.size(), 1u);
  EXPECT_EQ((*adapter)->operation("files.acme.items.update")->Required.size(), 1u);
  EXPECT_EQ((*adapter)->manifest().Operations[2].Raw->Methods.size(), 2u);
  EXPECT_EQ((*adapter)->operation("files.acme.missing"), nullptr);

  // And what a caller does with a listing stays with the caller.
  std::vector<domain::Operation> listed = (*adapter)->Operations();
  // Changing a returned row must not change what the next call returns.
  listed[0].Name = "mine";
  EXPECT_EQ((*adapter)->Operations()[0].Name, "files.acme.items.list");
}

}  // namespace
}  // namespace portlatch::providers
