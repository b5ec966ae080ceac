/*
 * Pins the exact bytes of each schema builder and the defaults set by the two operation builders.
 * Expected strings are written by hand in ascending byte order of keys, so any change to a
 * property, a description or the key order shows up as a byte mismatch.
 */
#include "services/portlatch/internal/providers/schemas.hpp"

#include <gtest/gtest.h>

#include <string>

namespace portlatch::providers {
namespace {

// The nineteen shared properties, in key order, with `extra` inserted where it sorts.
std::string TypedProperties(const std::string& after_date = "",
                            const std::string& after_short_link = "") {
  // The two hooks exist because end_date sorts between date and file_name, and start_date between
  // shortLink and status ('h' and 'r' both precede 't'). files follows file_name because '_'
  // precedes 's'.
  return R"({"asset_key":{"description":"Shopify theme filename","type":"string"},)"
         R"("body":{"type":"object"},)"
         R"("connection_id":{"description":"QOR connection identifier","type":"string"},)"
         R"("content_base64":{"contentEncoding":"base64","type":"string"},)"
         R"("date":{"format":"date-time","type":"string"},)" +
         after_date +
         R"("file_name":{"type":"string"},)"
         R"("files":{"items":{},"type":"array"},)"
         R"("metadata":{"description":"Provider-neutral file metadata","type":"object"},)"
         R"("mime_type":{"type":"string"},)"
         R"("posts":{"items":{"type":"object"},"type":"array"},)"
         R"("provider":{"description":"Optional provider discriminator","type":"string"},)"
         R"("releaseId":{"type":"string"},)"
         R"("shortLink":{"type":"boolean"},)" +
         after_short_link +
         R"("status":{"enum":["draft","schedule"],"type":"string"},)"
         R"("tags":{"items":{},"type":"array"},)"
         R"("theme_id":{"description":"Shopify OnlineStoreTheme GraphQL ID","type":"string"},)"
         R"("type":{"enum":["draft","schedule","now"],"type":"string"},)"
         R"("upload_mode":{"enum":["auto","simple","multipart","resumable"],"type":"string"},)"
         R"("variables":{"type":"object"}})";
}

// Covers null versus empty required, two added scalar properties, and a required name that is
// already a shared property.
TEST(TypedSchema, ExactBytes) {
  const std::string kScalar = R"({"type":["string","number","boolean"]})";
  struct Case {
    const char* name;
    std::optional<std::vector<std::string>> required;
    std::string want;
  };
  // required keeps the given order, start_date then end_date, although the properties are sorted;
  // only object keys are reordered.
  const Case kCases[] = {
      {"no list", std::nullopt,
       R"({"additionalProperties":true,"properties":)" + TypedProperties() +
           R"(,"required":null,"type":"object"})"},
      {"empty list", std::vector<std::string>{},
       R"({"additionalProperties":true,"properties":)" + TypedProperties() +
           R"(,"required":[],"type":"object"})"},
      {"start_date, end_date", std::vector<std::string>{"start_date", "end_date"},
       R"({"additionalProperties":true,"properties":)" +
           TypedProperties(R"("end_date":)" + kScalar + ",", R"("start_date":)" + kScalar + ",") +
           R"(,"required":["start_date","end_date"],"type":"object"})"},
      {"file_name stays a string", std::vector<std::string>{"file_name"},
       R"({"additionalProperties":true,"properties":)" + TypedProperties() +
           R"(,"required":["file_name"],"type":"object"})"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(typedSchema(c.required), c.want);
  }
}

// Both modes share the same properties; only required differs.
TEST(DriveUploadSchema, ExactBytes) {
  const std::string kProperties =
      R"({"connection_id":{"description":"QOR connection identifier","type":"string"},)"
      R"("content_base64":{"contentEncoding":"base64","description":"One in-memory payload, at )"
      R"(most 16 MiB before base64 encoding","type":"string"},)"
      R"("fields":{"type":"string"},"file_id":{"type":"string"},)"
      R"("metadata":{"type":"object"},"mime_type":{"type":"string"},)"
      R"("provider":{"enum":["google_drive"],"type":"string"},)"
      R"("supports_all_drives":{"type":"boolean"},)"
      R"("upload_mode":{"default":"auto","enum":["auto","simple","multipart","resumable"],)"
      R"("type":"string"}})";
  EXPECT_EQ(driveUploadSchema(false),
            R"({"additionalProperties":true,"properties":)" + kProperties +
                R"(,"required":["content_base64","mime_type"],"type":"object"})");
  EXPECT_EQ(driveUploadSchema(true),
            R"({"additionalProperties":true,"properties":)" + kProperties +
                R"(,"required":["file_id","content_base64","mime_type"],"type":"object"})");
}

// Nested keys are sorted too: after precedes connection_id and first inside properties.
TEST(ShopifyProductVariantsSchema, ExactBytes) {
  EXPECT_EQ(shopifyProductVariantsSchema(),
            R"({"additionalProperties":false,"properties":{)"
            R"("after":{"description":"Exact endCursor from the preceding page",)"
            R"("maxLength":2048,"minLength":1,"type":"string"},)"
            R"("connection_id":{"description":"QOR connection identifier","type":"string"},)"
            R"("first":{"default":100,"maximum":250,"minimum":1,"type":"integer"},)"
            R"("product_id":{"description":"Shopify Product GraphQL GID returned by )"
            R"(products.list/get, or its numeric ID",)"
            R"("pattern":"^(?:gid://shopify/Product/)?[1-9][0-9]*$","type":"string"},)"
            R"("provider":{"enum":["shopify"],"type":"string"}},)"
            R"("required":["product_id"],"type":"object"})");
}

// body's empty schema encodes as {}, and the nested additionalProperties object inside query is
// sorted as well.
TEST(RawSchema, ExactBytes) {
  EXPECT_EQ(rawSchema(),
            R"({"additionalProperties":false,"properties":{"body":{},)"
            R"("connection_id":{"type":"string"},)"
            R"("method":{"enum":["GET","POST","PUT","PATCH","DELETE"],"type":"string"},)"
            R"("path":{"description":"Provider-relative path within the manifest allowlist; )"
            R"(never a URL","type":"string"},"provider":{"type":"string"},)"
            R"("query":{"additionalProperties":{"type":["string","number","boolean","array"]},)"
            R"("type":"object"}},"required":["method","path"],"type":"object"})");
}

// Reads get risk read, GET, no body, three attempts without write retry, and no idempotency
// header. The write takes its risk from the string "draft"; since posts is a shared property, its
// schema equals typedSchema of the same list.
TEST(OperationBuilders, ReadAndWriteDefaults) {
  const OperationManifest read = getOp("files.drive.files.list", "List files", "/drive/v3/files",
                                       QueryMap{{"query", "q"}}, std::nullopt, std::nullopt);
  EXPECT_EQ(read.Risk, "read");
  EXPECT_EQ(read.Method, "GET");
  EXPECT_EQ(read.Body, kBodyNone);
  EXPECT_EQ(read.Retry.MaxAttempts, 3);
  EXPECT_FALSE(read.Retry.RetryableWrite);
  EXPECT_TRUE(read.IdempotencyHeader.empty());
  EXPECT_EQ(read.Query.at("query"), "q");
  EXPECT_EQ(read.InputSchema, typedSchema(std::nullopt));
  // Both built operations also pass OperationManifest::validate.
  EXPECT_TRUE(read.validate());

  const OperationManifest write =
      writeOp("social.postiz.posts.create", "Create a post", "draft", "POST", "/public/v1/posts",
              std::nullopt, std::nullopt, std::vector<std::string>{"posts"});
  EXPECT_EQ(write.Risk, "draft");
  EXPECT_EQ(write.Body, kBodyJSON);
  EXPECT_EQ(write.IdempotencyHeader, "Idempotency-Key");
  EXPECT_TRUE(write.Retry.RetryableWrite);
  EXPECT_EQ(write.Required, (std::vector<std::string>{"posts"}));
  EXPECT_EQ(write.InputSchema, typedSchema(std::vector<std::string>{"posts"}));
  EXPECT_TRUE(write.validate());
}

}  // namespace
}  // namespace portlatch::providers
