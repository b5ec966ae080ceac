/*
 * Builds operation manifests and JSON Schema strings for built-in providers. getOp and writeOp
 * share TypedOp for name, path, query, sync and schema, then set method, body, risk and retry for
 * a read or a write. TypedOp takes its schema from typedSchema, which starts from nineteen shared
 * properties. Every schema is assembled as a JSON value in any member order and then encoded with
 * keys sorted, so the output bytes depend only on content.
 */
#include "services/portlatch/internal/providers/schemas.hpp"

#include <initializer_list>
#include <utility>

#include "libs/json/value.hpp"
#include "libs/json/writer.hpp"
#include "services/portlatch/internal/providers/schema_values.hpp"

namespace portlatch::providers {
namespace {

using qor::json::Value;
using schema::Obj;
using schema::Str;
using schema::Strings;

Value Type(std::string_view type) { return Obj({{"type", Str(type)}}); }
Value Described(std::string_view type, std::string_view description) {
  return Obj({{"description", Str(description)}, {"type", Str(type)}});
}
// A string limited to the listed values, which keep their order in the array.
Value Enum(std::initializer_list<std::string_view> values) {
  return Obj({{"enum", Strings(values)}, {"type", Str("string")}});
}

// Maps are encoded with their keys sorted, whatever order they were built in.
std::string EncodeSorted(const Value& v) {
  return qor::json::Encode(v, {.member_order = qor::json::MemberOrder::kSorted});
}

// required may be null or an array, and additional chooses an open or a closed object. The member
// order here does not matter, because EncodeSorted reorders it.
Value Schema(Value properties, Value required, bool additional) {
  return Obj({{"type", Str("object")},
              {"properties", std::move(properties)},
              {"required", std::move(required)},
              {"additionalProperties", Value::Bool(additional)}});
}

// The nineteen properties every typed operation accepts, covering several providers' inputs at
// once. A required name matching one of these keeps the schema defined here.
Value TypedProperties() {
  return Obj({
      {"connection_id", Described("string", "QOR connection identifier")},
      {"provider", Described("string", "Optional provider discriminator")},
      {"body", Type("object")},
      {"variables", Type("object")},
      {"content_base64", Obj({{"type", Str("string")}, {"contentEncoding", Str("base64")}})},
      {"mime_type", Type("string")},
      {"file_name", Type("string")},
      {"metadata", Described("object", "Provider-neutral file metadata")},
      {"theme_id", Described("string", "Shopify OnlineStoreTheme GraphQL ID")},
      {"asset_key", Described("string", "Shopify theme filename")},
      {"files", Obj({{"type", Str("array")}, {"items", Value::Object()}})},
      {"upload_mode", Enum({"auto", "simple", "multipart", "resumable"})},
      {"type", Enum({"draft", "schedule", "now"})},
      {"date", Obj({{"type", Str("string")}, {"format", Str("date-time")}})},
      {"shortLink", Type("boolean")},
      {"tags", Obj({{"type", Str("array")}, {"items", Value::Object()}})},
      {"posts", Obj({{"type", Str("array")}, {"items", Type("object")}})},
      {"status", Enum({"draft", "schedule"})},
      {"releaseId", Type("string")},
  });
}

OperationManifest TypedOp(std::string_view name, std::string_view description,
                          std::string_view path, std::optional<QueryMap> query,
                          std::optional<SyncSpec> sync,
                          std::optional<std::vector<std::string>> required) {
  OperationManifest op;
  op.Name = name;
  op.Description = description;
  op.Path = path;
  // Without a query map, the operation keeps its default Query.
  if (query) op.Query = std::move(*query);
  op.Sync = std::move(sync);
  // The schema is built from required before required is moved into Required; swapping the two
  // steps would give typedSchema a moved-from list.
  op.InputSchema = typedSchema(required);
  if (required) op.Required = std::move(*required);
  return op;
}

}  // namespace

// Sets read risk, GET, no body and readRetry, whatever the path.
OperationManifest getOp(std::string_view name, std::string_view description, std::string_view path,
                        std::optional<QueryMap> query, std::optional<SyncSpec> sync,
                        std::optional<std::vector<std::string>> required) {
  OperationManifest op =
      TypedOp(name, description, path, std::move(query), std::move(sync), std::move(required));
  op.Risk = domain::kRiskRead;
  op.Method = "GET";
  op.Body = kBodyNone;
  op.Retry = readRetry;
  return op;
}

// The caller picks risk and method. The body is always JSON, with an Idempotency-Key header and
// idempotentWriteRetry, which callers such as the Postiz delete and upload override afterwards.
OperationManifest writeOp(std::string_view name, std::string_view description,
                          const domain::Risk& risk, std::string_view method, std::string_view path,
                          std::optional<QueryMap> query, std::optional<SyncSpec> sync,
                          std::optional<std::vector<std::string>> required) {
  OperationManifest op =
      TypedOp(name, description, path, std::move(query), std::move(sync), std::move(required));
  op.Risk = risk;
  op.Method = method;
  op.Body = kBodyJSON;
  op.IdempotencyHeader = "Idempotency-Key";
  op.Retry = idempotentWriteRetry;
  return op;
}

// An absent list encodes required as null and an empty one as []. Each listed name keeps its
// position in required. A name outside the shared set gains a property typed string, number or
// boolean: {"start_date","end_date"} adds two such properties, while "file_name" adds none.
std::string typedSchema(const std::optional<std::vector<std::string>>& required) {
  Value properties = TypedProperties();
  Value names = Value::Null();
  if (required) {
    names = Value::Array();
    for (const std::string& name : *required) {
      names.Push(Str(name));
      // Find keeps shared properties from being replaced and keeps a repeated name from being
      // added twice.
      if (properties.Find(name) == nullptr) {
        properties.Add(name, Obj({{"type", Strings({"string", "number", "boolean"})}}));
      }
    }
  }
  // Typed schemas are open: additionalProperties is true.
  return EncodeSorted(Schema(std::move(properties), std::move(names), true));
}

// Closed schema. product_id must be a Product GID or a bare positive integer without leading
// zeros, first ranges from 1 to 250 with default 100, and after is a cursor of 1 to 2048
// characters.
std::string shopifyProductVariantsSchema() {
  Value properties = Obj({
      {"connection_id", Described("string", "QOR connection identifier")},
      {"provider", Obj({{"type", Str("string")}, {"enum", Strings({"shopify"})}})},
      {"product_id",
       Obj({{"type", Str("string")},
            {"description",
             Str("Shopify Product GraphQL GID returned by products.list/get, or its numeric ID")},
            {"pattern", Str("^(?:gid://shopify/Product/)?[1-9][0-9]*$")}})},
      {"first", Obj({{"type", Str("integer")},
                     {"minimum", Value::Int(1)},
                     {"maximum", Value::Int(250)},
                     {"default", Value::Int(100)}})},
      {"after", Obj({{"type", Str("string")},
                     {"minLength", Value::Int(1)},
                     {"maxLength", Value::Int(2048)},
                     {"description", Str("Exact endCursor from the preceding page")}})},
  });
  return EncodeSorted(Schema(std::move(properties), Strings({"product_id"}), false));
}

// Open schema in which update changes only required, putting file_id first.
std::string driveUploadSchema(bool update) {
  Value properties = Obj({
      {"connection_id", Described("string", "QOR connection identifier")},
      {"provider", Obj({{"type", Str("string")}, {"enum", Strings({"google_drive"})}})},
      {"file_id", Type("string")},
      {"content_base64",
       Obj({{"type", Str("string")},
            {"contentEncoding", Str("base64")},
            {"description", Str("One in-memory payload, at most 16 MiB before base64 encoding")}})},
      {"mime_type", Type("string")},
      {"metadata", Type("object")},
      {"upload_mode", Obj({{"type", Str("string")},
                           {"enum", Strings({"auto", "simple", "multipart", "resumable"})},
                           {"default", Str("auto")}})},
      {"fields", Type("string")},
      {"supports_all_drives", Type("boolean")},
  });
  Value required = update ? Strings({"file_id", "content_base64", "mime_type"})
                          : Strings({"content_base64", "mime_type"});
  return EncodeSorted(Schema(std::move(properties), std::move(required), true));
}

// Closed schema requiring method and path. Query values may be scalars or arrays, and body accepts
// any JSON because its schema is empty.
std::string rawSchema() {
  Value properties = Obj({
      {"connection_id", Type("string")},
      {"provider", Type("string")},
      {"method", Enum({"GET", "POST", "PUT", "PATCH", "DELETE"})},
      {"path",
       Described("string", "Provider-relative path within the manifest allowlist; never a URL")},
      {"query", Obj({{"type", Str("object")},
                     {"additionalProperties",
                      Obj({{"type", Strings({"string", "number", "boolean", "array"})}})}})},
      {"body", Value::Object()},
  });
  return EncodeSorted(Schema(std::move(properties), Strings({"method", "path"}), false));
}

}  // namespace portlatch::providers
