/*
 * Table tests of buildTypedBody for each body mode, of normalizeGraphQLVariables, and of the JSON
 * and file-name helpers. Every builder call shares one consumed set and the invocation ID "inv-1".
 * Except in the multipart and empty-key cases, the idempotency key is "idem-1". A case either pins
 * the exact body and content type, or expects a refusal that is ErrInvalidArguments. Multipart
 * cases first read the random boundary back out of the content type, then compare the whole body
 * against it.
 */
#include "services/portlatch/internal/providers/body.hpp"

#include <gtest/gtest.h>

#include <string>

#include "services/portlatch/internal/domain/errors.hpp"

namespace portlatch::providers {
namespace {

// Only the name and body mode are set; GraphQL and RPC tests fill in the document, action,
// idempotency variable or filter on the returned copy.
OperationManifest Op(BodyMode mode) {
  OperationManifest op;
  op.Name = "files.acme.items.update";
  op.Body = std::move(mode);
  return op;
}

// Arguments with these names never reach a payload map, so "empty payload map" yields an empty
// body although it passes two arguments.
const ConsumedSet kConsumed = {"connection_id", "provider", "expected_external_id", "item_id"};

// When ok is false, body and content_type are not compared; maximum is 0 in modes whose cases
// exercise no size limit.
struct BodyCase {
  const char* name;
  ArgumentMap arguments;
  std::int64_t maximum;
  bool ok;
  std::string body = "";
  std::string content_type = "";
};

void RunTable(const OperationManifest& op, const std::vector<BodyCase>& cases) {
  for (const BodyCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = buildTypedBody(op, c.arguments, kConsumed, "inv-1", "idem-1", c.maximum);
    if (!c.ok) {
      ASSERT_FALSE(got);
      EXPECT_TRUE(got.error().Is(domain::ErrInvalidArguments));
      // Every refusal carries this same generic message, whichever argument is at fault.
      EXPECT_EQ(got.error().Message(), "invalid connector arguments");
      continue;
    }
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(got->Body, c.body);
    EXPECT_EQ(got->ContentType, c.content_type);
  }
}

TEST(BuildTypedBody, JSON) {
  const std::string kJSON = "application/json";
  RunTable(
      Op(kBodyJSON),
      {
          {"string body keeps its quotes", {{"body", R"("hello")"}}, 0, true, R"("hello")", kJSON},
          {"body compacted, others ignored",
           {{"body", "{ \"a\" : [1, 2] }"}, {"x", "1"}},
           0,
           true,
           R"({"a":[1,2]})",
           kJSON},
          {"invalid body", {{"body", "{"}}, 0, false},
          {"empty payload map",
           {{"connection_id", R"("c1")"}, {"item_id", R"("7")"}},
           0,
           true,
           "",
           kJSON},
          {"payload sorted and compacted",
           {{"b", " 1 "},
            {"a", R"("<x>")"},
            {"item_id", R"("7")"},
            {"mime_type", "1"},
            {"variables", "{}"},
            {"file_name", R"("f")"},
            {"content_base64", R"("")"}},
           0,
           true,
           R"({"a":"\u003cx\u003e","b":1})",
           kJSON},
          {"name starting with underscore",
           {{"_note", "true"}},
           0,
           true,
           R"({"_note":true})",
           kJSON},
          {"name starting with a digit", {{"1st", "true"}}, 0, false},
          {"name with a non-ASCII letter", {{"caf\xc3\xa9", "true"}}, 0, false},
          {"name with a dash", {{"a-b", "true"}}, 0, false},
          {"name of 65 bytes", {{std::string(65, 'a'), "1"}}, 0, false},
      });
}

// None mode reads no argument: a digit-led name and invalid JSON still give no body and no content
// type.
TEST(BuildTypedBody, None) {
  RunTable(Op(kBodyNone), {{"arguments ignored", {{"1st", "{"}}, 0, true, "", ""}});
}

// The maximum counts decoded bytes: "YWJj" is 3 bytes, so 3 passes and 2 fails. It is also checked
// against an estimate from the text before decoding, which is why a padded 4-byte value needs a
// maximum of 6. Only the standard padded alphabet is accepted, and the value must be a non-empty
// string. A "mime_type" replaces application/octet-stream only when it is lower-case, has no
// parameters or blanks, and is at most 128 bytes ("application/" is 12 plus 116).
TEST(BuildTypedBody, Base64) {
  const std::string kOctets = "application/octet-stream";
  RunTable(Op(kBodyBase64),
           {
               {"exactly the maximum", {{"content_base64", R"("YWJj")"}}, 3, true, "abc", kOctets},
               {"one byte over", {{"content_base64", R"("YWJj")"}}, 2, false},
               // "abcd" is 4 bytes, but its text is estimated as 6 before decoding.
               {"estimate over the maximum", {{"content_base64", R"("YWJjZA==")"}}, 5, false},
               {"estimate at the maximum",
                {{"content_base64", R"("YWJjZA==")"}},
                6,
                true,
                "abcd",
                kOctets},
               {"absent", {}, 10, false},
               {"empty", {{"content_base64", R"("")"}}, 10, false},
               {"not a string", {{"content_base64", "12"}}, 10, false},
               {"not padded", {{"content_base64", R"("YWJjZA")"}}, 10, false},
               {"URL alphabet", {{"content_base64", R"("-_-_")"}}, 10, false},
               {"mime type",
                {{"content_base64", R"("YWJj")"}, {"mime_type", R"("text/csv")"}},
                10,
                true,
                "abc",
                "text/csv"},
               {"mime type with a parameter",
                {{"content_base64", R"("YWJj")"}, {"mime_type", R"("text/csv; charset=utf-8")"}},
                10,
                false},
               {"upper-case mime type",
                {{"content_base64", R"("YWJj")"}, {"mime_type", R"("Text/CSV")"}},
                10,
                false},
               {"mime type with a blank",
                {{"content_base64", R"("YWJj")"}, {"mime_type", R"(" text/csv")"}},
                10,
                false},
               {"mime type of 128 bytes",
                {{"content_base64", R"("YWJj")"},
                 {"mime_type", "\"application/" + std::string(116, 'x') + "\""}},
                10,
                true,
                "abc",
                "application/" + std::string(116, 'x')},
               {"mime type of 129 bytes",
                {{"content_base64", R"("YWJj")"},
                 {"mime_type", "\"application/" + std::string(117, 'x') + "\""}},
                10,
                false},
           });
}

// Multipart mode needs a "mime_type" and accepts an empty idempotency key, which run passes.
TEST(BuildTypedBody, MultipartBase64) {
  const OperationManifest op = Op(kBodyMultipartBase64);
  const auto run = [&](ArgumentMap args, std::int64_t maximum) {
    return buildTypedBody(op, args, kConsumed, "inv-1", "", maximum);
  };
  // The default maximum of 1000 is well above any body these arguments produce.
  const auto refused = [&](const char* name, ArgumentMap args, std::int64_t maximum = 1000) {
    SCOPED_TRACE(name);
    auto got = run(std::move(args), maximum);
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().Is(domain::ErrInvalidArguments));
  };
  // base is a minimal valid set; with copies it and sets or overrides one argument.
  const ArgumentMap base = {{"content_base64", R"("YWJj")"}, {"mime_type", R"("text/plain")"}};
  const auto with = [&](std::string name, std::string value) {
    ArgumentMap a = base;
    a[name] = std::move(value);
    return a;
  };
  refused("no mime type", {{"content_base64", R"("YWJj")"}});
  refused("file name with a slash", with("file_name", R"("a/b")"));
  refused("file name with a backslash", with("file_name", R"("a\\b")"));
  refused("file name with a tab", with("file_name", R"("a\tb")"));
  refused("empty file name", with("file_name", R"("")"));
  refused("file name not a string", with("file_name", "7"));
  // base passes at 1000 but not at 100, because the limit covers the whole multipart body: its two
  // 60-character boundary lines alone exceed 100 bytes, against only 3 content bytes.
  refused("whole body over the maximum", base, 100);

  struct Case {
    const char* name;
    ArgumentMap arguments;
    std::string disposition;
  };
  // Without "file_name" the part is named upload. A name with a space is quoted, and a non-ASCII
  // one is sent as filename*=utf-8'' with its UTF-8 bytes percent-encoded in upper-case hex.
  // filename always precedes name.
  const Case kCases[] = {
      {"default name", base, "form-data; filename=upload; name=file"},
      {"quoted name", with("file_name", R"("my report.txt")"),
       "form-data; filename=\"my report.txt\"; name=file"},
      {"non-ASCII name", with("file_name", "\"r\xc3\xa9sum\xc3\xa9.txt\""),
       "form-data; filename*=utf-8''r%C3%A9sum%C3%A9.txt; name=file"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    auto got = run(c.arguments, 1000);
    ASSERT_TRUE(got) << got.error().Message();
    const std::string kPrefix = "multipart/form-data; boundary=";
    ASSERT_TRUE(got->ContentType.starts_with(kPrefix)) << got->ContentType;
    const std::string boundary = got->ContentType.substr(kPrefix.size());
    // The boundary is 60 lower-case hexadecimal characters.
    EXPECT_EQ(boundary.size(), 60u);
    EXPECT_EQ(boundary.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(got->Body, "--" + boundary + "\r\nContent-Disposition: " + c.disposition +
                             "\r\nContent-Type: text/plain\r\n\r\nabc\r\n--" + boundary + "--\r\n");
  }
  // Identical arguments give different boundaries, so the boundary is not derived from the inputs.
  auto first = run(base, 1000);
  auto second = run(base, 1000);
  ASSERT_TRUE(first && second);
  EXPECT_NE(first->ContentType, second->ContentType);
}

// In GraphQL mode the body pairs the manifest's document, as "query", with a "variables" object.
// That object is the compacted "variables" argument if given, which must be an object, else the
// payload map, else {}. When "variables" is given, other payload arguments such as "x" are
// ignored.
TEST(BuildTypedBody, GraphQL) {
  OperationManifest op = Op(kBodyGraphQL);
  op.GraphQLDocument = "query Items($first: Int) { items(first: $first) { id } }";
  const std::string kJSON = "application/json";
  const std::string kQuery =
      R"({"query":"query Items($first: Int) { items(first: $first) { id } }",)";
  RunTable(op, {
                   {"given variables",
                    {{"variables", R"( {"first": 5} )"}, {"x", "1"}},
                    0,
                    true,
                    kQuery + R"("variables":{"first":5}})",
                    kJSON},
                   {"variables not an object", {{"variables", "[1]"}}, 0, false},
                   {"payload as variables",
                    {{"b", "2"}, {"a", "1"}, {"item_id", "7"}},
                    0,
                    true,
                    kQuery + R"("variables":{"a":1,"b":2}})",
                    kJSON},
                   {"no variables", {}, 0, true, kQuery + R"("variables":{}})", kJSON},
               });

  // Once an idempotency variable is named, the call's idempotency key overwrites any caller value
  // for it, and the variables come out with sorted keys.
  op.GraphQLIdempotencyVariable = "idempotencyKey";
  RunTable(op, {{"key replaces the caller's value",
                 {{"variables", R"({"idempotencyKey":"mine","first":1})"}},
                 0,
                 true,
                 kQuery + R"("variables":{"first":1,"idempotencyKey":"idem-1"}})",
                 kJSON}});
  // With that variable set, an empty idempotency key is refused rather than sent.
  auto empty_key = buildTypedBody(op, {}, kConsumed, "inv-1", "", 0);
  ASSERT_FALSE(empty_key);
  EXPECT_TRUE(empty_key.error().Is(domain::ErrInvalidArguments));
}

// The filter turns "product_id" into a "productFilter" search term "product_id:<digits>". The id
// must be a string: a Product global ID, or 1 to 20 plain digits with no leading zero. For this
// operation name, only "first" (an integer from 1 to 250), a non-empty "after" without line
// breaks, and the id are allowed. Output keys are sorted.
TEST(NormalizeGraphQLVariables, VariantsFilter) {
  OperationManifest op = Op(kBodyGraphQL);
  op.Name = "commerce.shopify.products.variants.list";
  op.GraphQLIDSearchFilter =
      GraphQLIDSearchFilter{"product_id", "productFilter", "product_id", "Product"};
  struct Case {
    const char* name;
    std::string variables;
    std::string want;  // empty: refused
  };
  const Case kCases[] = {
      {"global id", R"({"product_id":"gid://shopify/Product/42"})",
       R"({"productFilter":"product_id:42"})"},
      {"numeric id with paging", R"({"after":"cur","first":250,"product_id":"42"})",
       R"({"after":"cur","first":250,"productFilter":"product_id:42"})"},
      {"first 1", R"({"first":1,"product_id":"42"})",
       R"({"first":1,"productFilter":"product_id:42"})"},
      {"20 digits", R"({"product_id":"12345678901234567890"})",
       R"({"productFilter":"product_id:12345678901234567890"})"},
      {"first 0", R"({"first":0,"product_id":"42"})", ""},
      {"first 251", R"({"first":251,"product_id":"42"})", ""},
      {"first 1.0", R"({"first":1.0,"product_id":"42"})", ""},
      {"first as text", R"({"first":"5","product_id":"42"})", ""},
      {"extra variable", R"({"product_id":"42","query":"x"})", ""},
      {"empty cursor", R"({"after":"","product_id":"42"})", ""},
      {"cursor with a line break", R"({"after":"a\nb","product_id":"42"})", ""},
      {"leading zero", R"({"product_id":"042"})", ""},
      {"21 digits", R"({"product_id":"123456789012345678901"})", ""},
      {"other GID type", R"({"product_id":"gid://shopify/ProductVariant/42"})", ""},
      {"id as a number", R"({"product_id":42})", ""},
      {"no id", R"({"first":5})", ""},
      {"null", "null", ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    auto got = normalizeGraphQLVariables(op, c.variables);
    if (c.want.empty()) {
      ASSERT_FALSE(got);
      EXPECT_TRUE(got.error().Is(domain::ErrInvalidArguments));
    } else {
      ASSERT_TRUE(got) << got.error().Message();
      EXPECT_EQ(*got, c.want);
    }
  }
  // Under another operation name the same filter applies, but other variables such as "query" pass
  // through.
  op.Name = "commerce.shopify.products.search";
  auto other = normalizeGraphQLVariables(op, R"({"product_id":"7","query":"x"})");
  ASSERT_TRUE(other);
  EXPECT_EQ(*other, R"({"productFilter":"product_id:7","query":"x"})");
  // An operation without a filter gets its variables back byte for byte, blanks included.
  EXPECT_EQ(normalizeGraphQLVariables(Op(kBodyGraphQL), "{ \"a\" : 1 }").value(), "{ \"a\" : 1 }");
}

// RPC mode wraps the payload map in a JSON-RPC 2.0 "tools/call" request. Its id is the invocation
// ID, and its params carry the manifest's action as "name". Every object's keys are sorted, and
// consumed names such as connection_id are dropped. An empty payload still sends "arguments":{}.
TEST(BuildTypedBody, RPC) {
  OperationManifest op = Op(kBodyRPC);
  op.RPCAction = "get_campaigns";
  RunTable(op, {{"members in order",
                 {{"limit", "10"}, {"account_id", R"("act_1")"}, {"connection_id", R"("c")"}},
                 0,
                 true,
                 R"({"id":"inv-1","jsonrpc":"2.0","method":"tools/call","params":{"arguments":)"
                 R"({"account_id":"act_1","limit":10},"name":"get_campaigns"}})",
                 "application/json"},
                {"empty arguments",
                 {},
                 0,
                 true,
                 R"({"id":"inv-1","jsonrpc":"2.0","method":"tools/call","params":{"arguments":)"
                 R"({},"name":"get_campaigns"}})",
                 "application/json"},
                {"bad payload name", {{"1x", "1"}}, 0, false}});
}

// buildTypedBody refuses raw mode, and also drive_upload, which its declaration excludes.
TEST(BuildTypedBody, RefusesOtherModes) {
  RunTable(Op(kBodyRaw), {{"raw", {}, 0, false}});
  RunTable(Op(kBodyDriveUpload), {{"drive upload", {}, 0, false}});
}

// compactJSON keeps number text such as "1.50" and leaves "<" unescaped, unlike the payload
// encoding; it refuses trailing values ("1 2") and empty input. isJSONObject trims blanks but
// refuses a second value, arrays and null. safeMultipartFileName allows spaces and parentheses,
// caps names at 255 bytes, and refuses NUL, DEL and carriage return.
TEST(JSONHelpers, Table) {
  EXPECT_EQ(compactJSON(" { \"a\" : [ 1 , \"<b c>\" ] } ").value(), R"({"a":[1,"<b c>"]})");
  EXPECT_EQ(compactJSON("1.50").value(), "1.50");
  EXPECT_FALSE(compactJSON("{"));
  EXPECT_FALSE(compactJSON("1 2"));
  EXPECT_TRUE(compactJSON("").error().Is(domain::ErrInvalidArguments));
  EXPECT_TRUE(isJSONObject(" {} "));
  EXPECT_TRUE(isJSONObject(R"({"a":1})"));
  EXPECT_FALSE(isJSONObject("[]"));
  EXPECT_FALSE(isJSONObject("{"));
  EXPECT_FALSE(isJSONObject("{}{}"));
  EXPECT_FALSE(isJSONObject("null"));
  EXPECT_TRUE(safeMultipartFileName("report (final).pdf"));
  EXPECT_TRUE(safeMultipartFileName(std::string(255, 'a')));
  EXPECT_FALSE(safeMultipartFileName(std::string(256, 'a')));
  EXPECT_FALSE(safeMultipartFileName(std::string("a\0b", 3)));
  EXPECT_FALSE(safeMultipartFileName("a\x7f"));
  EXPECT_FALSE(safeMultipartFileName("a\r"));
}

}  // namespace
}  // namespace portlatch::providers
