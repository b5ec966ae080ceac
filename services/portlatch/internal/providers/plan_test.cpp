/*
 * Tests that HTTPAdapter::buildPlan turns a call into a method, absolute target and body, or
 * refuses it, without sending anything. Table cases go through PlanTest::Run, which checks the
 * three planned fields or, for an empty expected target, an ErrInvalidArguments refusal. The
 * fixture builds two adapters from the same manifest: adapter_ as written, and root_, whose raw
 * operations admit only the prefix "/". Separate tables cover the helpers in plan.hpp directly:
 * key sensitivity, Pipeboard RPC bodies, Shopify hosts, Postiz arguments and argument decoding.
 * Further tables cover origin choice for Shopify and Pipeboard connections.
 */
#include "services/portlatch/internal/providers/plan.hpp"

#include <gtest/gtest.h>

#include <string>

#include "services/portlatch/internal/domain/errors.hpp"
#include "services/portlatch/internal/providers/adapter.hpp"
#include "services/portlatch/internal/providers/test_calls.hpp"
#include "services/portlatch/internal/providers/test_manifests.hpp"

namespace portlatch::providers {
namespace {

using testing::Call;

// Get prefixes every expected path with this origin, so it has to match the origin the files
// manifest plans against.
constexpr std::string_view kOrigin = "https://api.acme-files.example.com";

// The base files manifest gains three operations: a POST whose "title" is required, a GET that
// maps two arguments to query names, and a GET whose fixed query reuses a mapped name.
Manifest PlanManifest() {
  Manifest m = testing::FilesManifest();
  m.Operations.push_back(writeOp("files.acme.notes.create", "Create a note", "write", "POST",
                                 "/v1/notes", std::nullopt, std::nullopt,
                                 std::vector<std::string>{"title"}));
  // The mapping lists query->q before after->a, so the "names sorted" case can show that encoding
  // orders by parameter name, not by argument order.
  m.Operations.push_back(getOp("files.acme.search", "Search", "/v1/search",
                               QueryMap{{"query", "q"}, {"after", "a"}}, std::nullopt,
                               std::nullopt));
  OperationManifest fixed = getOp("files.acme.fixed", "Fixed", "/v1/fixed",
                                  QueryMap{{"query", "q"}}, std::nullopt, std::nullopt);
  // FixedQuery writes q itself, so the "fixed replaces mapped" case shows the caller's query value
  // is dropped rather than added beside it.
  fixed.FixedQuery = {{"q", "fixed"}};
  m.Operations.push_back(fixed);
  return m;
}

// One expected outcome; when target is empty, Run checks only that the call is refused and ignores
// method and body.
struct Want {
  std::string method;
  std::string target;  // empty: the call is refused
  std::string body;
};

struct PlanCase {
  std::string name;
  std::string operation;
  std::string arguments;
  Want want;
};

class PlanTest : public ::testing::Test {
 protected:
  // The second adapter differs only in the raw policy, so the RawCalls cases can compare the same
  // raw call under two prefix sets.
  void SetUp() override {
    auto adapter = NewHTTPAdapterWithOptions(PlanManifest(), &doer_, {});
    ASSERT_TRUE(adapter) << adapter.error().Message();
    adapter_ = std::move(*adapter);
    Manifest root = PlanManifest();
    for (OperationManifest& op : root.Operations) {
      // Only operations that carry a raw policy change; every other operation keeps its manifest
      // form.
      if (op.Raw) op.Raw->PathPrefixes = {"/"};
    }
    auto rootAdapter = NewHTTPAdapterWithOptions(root, &doer_, {});
    ASSERT_TRUE(rootAdapter) << rootAdapter.error().Message();
    root_ = std::move(*rootAdapter);
  }

  // A refusal must be ErrInvalidArguments here, so calls refused with ErrUnsupported are tested
  // outside Run.
  void Run(const std::vector<PlanCase>& cases, const HTTPAdapter* adapter = nullptr) {
    if (adapter == nullptr) adapter = adapter_.get();
    for (const PlanCase& c : cases) {
      SCOPED_TRACE(c.name);
      // Call builds the invocation from the adapter's own manifest, operation name and argument
      // text, so only the argument text varies between cases.
      auto plan = adapter->buildPlan(Call(adapter->manifest(), c.operation, c.arguments));
      if (c.want.target.empty()) {
        ASSERT_FALSE(plan);
        EXPECT_TRUE(plan.error().Is(domain::ErrInvalidArguments)) << plan.error().Message();
        continue;
      }
      ASSERT_TRUE(plan) << plan.error().Message();
      EXPECT_EQ(plan->method, c.want.method);
      EXPECT_EQ(plan->target, c.want.target);
      EXPECT_EQ(plan->body, c.want.body);
    }
  }

  // Both adapters share this scripted doer; PreviewShowsTheQuery checks that it records no
  // request.
  testing::ScriptedDoer doer_;
  std::unique_ptr<HTTPAdapter> adapter_;
  std::unique_ptr<HTTPAdapter> root_;  // its raw operation admits the prefix "/"
};

std::string Get(std::string_view pathAndQuery) { return std::string(kOrigin) + std::string(pathAndQuery); }

// Empty or blank argument text decodes to an empty map, but any other text must be exactly one
// JSON object. A required argument counts as present even when it is an empty string. It is
// refused only when it is missing or null.
TEST_F(PlanTest, Arguments) {
  const std::string list = "files.acme.items.list";
  const std::string create = "files.acme.notes.create";
  const Want refused;
  Run({
      {"empty", list, "", {"GET", Get("/v1/items"), ""}},
      {"blank", list, " \n\t", {"GET", Get("/v1/items"), ""}},
      {"null", list, "null", refused},
      {"array", list, "[]", refused},
      {"two objects", list, "{}{}", refused},
      {"repeated name keeps the last", list, R"({"query":"a","query":"b"})",
       {"GET", Get("/v1/items?q=b"), ""}},
      {"required null", create, R"({"title":null})", refused},
      {"required missing", create, "{}", refused},
      {"required empty string", create, R"({"title":""})",
       {"POST", Get("/v1/notes"), R"({"title":""})"}},
  });
}

// Path values follow safePathValue: '~', ':', '@' and '+' stay literal, while '/', '%', "." and
// ".." are refused. At 513 characters a value is one over the 512 limit. Numbers and booleans go
// in as their JSON text, so 1.50 stays "1.50". A one-item array is unwrapped once. The path
// argument is consumed, so only the remaining arguments reach the body.
TEST_F(PlanTest, PathValues) {
  const std::string update = "files.acme.items.update";
  const Want refused;
  Run({
      {"plain", update, R"({"item_id":"ab~c:d@e+f"})",
       {"PATCH", Get("/v1/items/ab~c:d@e+f"), ""}},
      {"dot", update, R"({"item_id":"."})", refused},
      {"dot dot", update, R"({"item_id":".."})", refused},
      {"slash", update, R"({"item_id":"a/b"})", refused},
      {"percent", update, R"({"item_id":"a%2Fb"})", refused},
      {"empty", update, R"({"item_id":""})", refused},
      {"513 characters", update, R"({"item_id":")" + std::string(513, 'a') + R"("})", refused},
      {"number keeps its text", update, R"({"item_id":1.50})", {"PATCH", Get("/v1/items/1.50"), ""}},
      {"boolean", update, R"({"item_id":true})", {"PATCH", Get("/v1/items/true"), ""}},
      {"one-item array", update, R"({"item_id":[7]})", {"PATCH", Get("/v1/items/7"), ""}},
      {"two-item array", update, R"({"item_id":[7,8]})", refused},
      {"nested array", update, R"({"item_id":[[7]]})", refused},
      {"object", update, R"({"item_id":{}})", refused},
      {"body keeps the rest", update, R"({"item_id":"x","name":"n"})",
       {"PATCH", Get("/v1/items/x"), R"({"name":"n"})"}},
  });
}

TEST_F(PlanTest, QueryValues) {
  const std::string list = "files.acme.items.list";
  const Want refused;
  // items101 is "[" plus 101 quoted x's; cutting its last five bytes, `,"x"]`, and closing the
  // bracket gives 100 items, exactly kMaxQueryValueItems.
  std::string items101 = "[";
  for (int i = 0; i < 101; ++i) items101 += (i ? ",\"x\"" : "\"x\"");
  items101 += "]";
  std::string items100 = items101.substr(0, items101.size() - 5) + "]";
  // The expected target repeats q=x once per item: the first after "?", then 99 more after "&".
  std::string q100 = "/v1/items?q=x";
  for (int i = 1; i < 100; ++i) q100 += "&q=x";
  // An empty array adds no parameter, but null and an object are refused. An inner one-item array
  // is unwrapped like the outer one. Values keep their order, a blank encodes as "+" and '&' as
  // %26. The 16383 letters plus their two quotes make 16385 bytes of argument text, one over
  // kMaxQueryValueBytes.
  Run({
      {"101 items", list, R"({"query":)" + items101 + "}", refused},
      {"100 items", list, R"({"query":)" + items100 + "}", {"GET", Get(q100), ""}},
      {"empty array adds nothing", list, R"({"query":[]})", {"GET", Get("/v1/items"), ""}},
      {"inner one-item array", list, R"({"query":[["a"]]})", {"GET", Get("/v1/items?q=a"), ""}},
      {"inner two-item array", list, R"({"query":[["a","b"]]})", refused},
      {"null", list, R"({"query":null})", refused},
      {"object", list, R"({"query":{}})", refused},
      {"repeated values in order, blanks as +", list, R"({"query":["b a","a&b",3,false]})",
       {"GET", Get("/v1/items?q=b+a&q=a%26b&q=3&q=false"), ""}},
      {"names sorted", "files.acme.search", R"({"query":"z","after":"c"})",
       {"GET", Get("/v1/search?a=c&q=z"), ""}},
      {"fixed replaces mapped", "files.acme.fixed", R"({"query":"mine"})",
       {"GET", Get("/v1/fixed?q=fixed"), ""}},
      {"value over 16384 bytes", list, R"({"query":")" + std::string(16383, 'a') + R"("})",
       refused},
  });
}

TEST_F(PlanTest, EncodedQueryLimit) {
  // Five raw query members encode as 14 bytes of names, "=" and "&" plus their values.
  const auto args = [](std::size_t last) {
    std::string q;
    // Each of a..d carries 16000 bytes, below the per-value limit, so only the encoded total can
    // cause a refusal.
    for (char name : std::string("abcd")) {
      q += qor::StrCat("\"", std::string(1, name), "\":\"", std::string(16000, 'x'), "\",");
    }
    q += qor::StrCat("\"e\":\"", std::string(last, 'x'), "\"");
    return qor::StrCat(R"({"method":"GET","path":"/v1/big","query":{)", q, "}}");
  };
  // 4 × 16000 + 1522 value bytes + 14 bytes of names, "=" and "&" = 65536, exactly
  // kMaxEncodedQueryBytes; the x's need no escaping, so one more byte, 1523, must be refused.
  auto ok = adapter_->buildPlan(Call(adapter_->manifest(), "files.acme.raw", args(1522)));
  ASSERT_TRUE(ok) << ok.error().Message();
  // The check subtracts the origin, path and "?" from the target, leaving just the encoded query.
  EXPECT_EQ(ok->target.size() - Get("/v1/big?").size(), 65536u);
  auto over = adapter_->buildPlan(Call(adapter_->manifest(), "files.acme.raw", args(1523)));
  ASSERT_FALSE(over);
  EXPECT_TRUE(over.error().Is(domain::ErrInvalidArguments));
}

TEST_F(PlanTest, RawCalls) {
  const std::string raw = "files.acme.raw";
  const Want refused;
  // connection_id and provider are part of every raw call built here and are accepted. Unlike
  // them, headers and expected_external_id are refused.
  const auto call = [](std::string_view method, std::string_view path, std::string_view extra = "") {
    return qor::StrCat(R"({"connection_id":"conn-1","provider":"acme_files","method":")", method,
                       R"(","path":")", path, "\"", extra, "}");
  };
  // A prefix ending in "/" admits itself and paths below it, but not the same path without its
  // slash. A prefix without a trailing slash, "/v2/items", admits only that exact path. Methods
  // must match the policy with case kept. The body is re-emitted compactly. Query keys
  // percent-escape '[', ']' and '$' but keep '.'. A key containing '-' is refused even though it
  // is not sensitive.
  Run({
      {"below a slash prefix", raw, call("GET", "/v1/items/9"), {"GET", Get("/v1/items/9"), ""}},
      {"the slash prefix itself", raw, call("GET", "/v1/"), {"GET", Get("/v1/"), ""}},
      {"above a slash prefix", raw, call("GET", "/v1"), refused},
      {"exact prefix", raw, call("GET", "/v2/items"), {"GET", Get("/v2/items"), ""}},
      {"below an exact prefix", raw, call("GET", "/v2/items/1"), refused},
      {"method case matters", raw, call("get", "/v1/items"), refused},
      {"method outside the policy", raw, call("DELETE", "/v1/items"), refused},
      {"traversal", raw, call("GET", "/v1/../admin"), refused},
      {"body compacted", raw, call("POST", "/v1/items", R"(,"body":{ "a" : [1, 2] })"),
       {"POST", Get("/v1/items"), R"({"a":[1,2]})"}},
      {"query", raw, call("GET", "/v1/items", R"(,"query":{"page[size]":2,"x.y$":"a b"})"),
       {"GET", Get("/v1/items?page%5Bsize%5D=2&x.y%24=a+b"), ""}},
      {"sensitive key by case", raw, call("GET", "/v1/items", R"(,"query":{"API_KEY":"k"})"),
       refused},
      {"sensitive key with dots", raw,
       call("GET", "/v1/items", R"(,"query":{"access.token":"k"})"), refused},
      {"sensitive key with dollars", raw,
       call("GET", "/v1/items", R"(,"query":{"$client_secret$":"k"})"), refused},
      {"key with a hyphen", raw, call("GET", "/v1/items", R"(,"query":{"page-size":"1"})"),
       refused},
      {"expected_external_id", raw, call("GET", "/v1/items", R"(,"expected_external_id":"x")"),
       refused},
      {"unknown member", raw, call("GET", "/v1/items", R"(,"headers":{})"), refused},
  });
  // Unlike the "/v1/" prefix, "/" admits only the root path itself, not every path below it.
  Run({{"root admits root", raw, call("GET", "/"), {"GET", Get("/"), ""}},
       {"root admits nothing else", raw, call("GET", "/v1/items"), refused}},
      root_.get());
}

// Per this table, sensitivity ignores case and accepts one '-', '.' or '_' between words and a '$'
// at either end. "api__key" with two underscores and the plural "keys" are not matched.
TEST(SensitiveQueryKey, Mapping) {
  struct PlanCase {
    const char* key;
    bool sensitive;
  };
  const PlanCase kCases[] = {
      {"key", true},           {"ApiKey", true},        {"api-key", true},
      {"api.key", true},       {"$signature", true},    {"OAUTH_TOKEN", true},
      {"authorization", true}, {"client.secret", true}, {"credential$", true},
      {"keys", false},         {"page", false},         {"api__key", false},
  };
  for (const PlanCase& c : kCases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(sensitiveQueryKey(c.key), c.sensitive);
  }
}

// Per this table, a body must be one object with jsonrpc "2.0" and an id, which may be null. Its
// method must be tools/list or tools/call, and params, when present, must be an object. No member
// may be added at either level. tools/call also needs params with a name not starting with '-' and
// object arguments. Anything after the object, or an empty body, is refused.
TEST(ValidatePipeboardRawRPC, Bodies) {
  struct PlanCase {
    const char* body;
    bool ok;
  };
  const PlanCase kCases[] = {
      {R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})", true},
      {R"({"jsonrpc":"2.0","id":null,"method":"tools/list","params":{}})", true},
      {R"({"jsonrpc":"2.0","id":1,"method":"tools/list","params":[]})", false},
      {R"({"jsonrpc":"2.0","id":1,"method":"tools/list"} {})", false},
      {R"({"jsonrpc":"2.0","method":"tools/list"})", false},
      {R"({"jsonrpc":"1.0","id":1,"method":"tools/list"})", false},
      {R"({"jsonrpc":"2.0","id":1,"method":"tools/list","extra":1})", false},
      {R"({"jsonrpc":"2.0","id":"a","method":"tools/call","params":{"name":"get_ads","arguments":{}}})",
       true},
      {R"({"jsonrpc":"2.0","id":"a","method":"tools/call","params":{"name":"-bad","arguments":{}}})",
       false},
      {R"({"jsonrpc":"2.0","id":"a","method":"tools/call","params":{"name":"x","arguments":[]}})",
       false},
      {R"({"jsonrpc":"2.0","id":"a","method":"tools/call","params":{"name":"x","arguments":{},"y":1}})",
       false},
      {R"({"jsonrpc":"2.0","id":"a","method":"tools/call"})", false},
      {R"({"jsonrpc":"2.0","id":"a","method":"resources/list"})", false},
      {"", false},
  };
  for (const PlanCase& c : kCases) {
    SCOPED_TRACE(c.body);
    EXPECT_EQ(static_cast<bool>(validatePipeboardRawRPC(c.body)), c.ok);
  }
}

// Accepted hosts are lower case with no port or '@' and end in ".myshopify.com" after at least one
// label. No label may be empty or start or end with '-', though "--" inside a label passes.
TEST(ValidShopifyDomain, Table) {
  struct PlanCase {
    std::string host;
    bool ok;
  };
  const std::string longLabel(63, 'a');
  // 3 labels of 63 + 3 dots + 49-byte label + ".myshopify.com" (14) = 254 bytes.
  const std::string over = longLabel + "." + longLabel + "." + longLabel + "." +
                           std::string(48, 'b') + ".myshopify.com";
  const PlanCase kCases[] = {
      {"shop.myshopify.com", true},
      {"my--shop.myshopify.com", true},
      {"a.b.myshopify.com", true},
      {"Shop.myshopify.com", false},
      {"shop.myshopify.com:443", false},
      {".myshopify.com", false},
      {"myshopify.com", false},
      {"-shop.myshopify.com", false},
      {"shop-.myshopify.com", false},
      {"a..b.myshopify.com", false},
      {"shop.example.com", false},
      {"shop@x.myshopify.com", false},
      {"", false},
      {over, false},
      {over.substr(1), true},
  };
  // The assertion guards the length arithmetic above; over.substr(1) removes one byte, and its
  // 253-byte host is accepted, so 253 is the largest length that passes.
  ASSERT_EQ(over.size(), 254u);
  for (const PlanCase& c : kCases) {
    SCOPED_TRACE(c.host);
    EXPECT_EQ(validShopifyDomain(c.host), c.ok);
  }
}

// kOriginShopifyConnection takes the host from the connection rather than the manifest, and the
// raw operation is limited to paths under "/admin/api/".
Manifest ShopifyManifest() {
  Manifest m;
  m.Provider = "shopify";
  m.Capability = "commerce";
  m.APIVersion = "2025-01";
  m.OriginKind = kOriginShopifyConnection;
  m.CredentialHeader = "X-Shopify-Access-Token";
  m.MaxRequestBytes = 1 << 20;
  m.MaxResponseBytes = 1 << 20;
  OperationManifest raw = testing::RawOperation("commerce.shopify.raw");
  raw.Raw->PathPrefixes = {"/admin/api/"};
  m.Operations = {getOp("commerce.shopify.shop.get", "Shop", "/admin/api/2025-01/shop.json",
                        std::nullopt, std::nullopt, std::nullopt),
                  raw};
  return m;
}

// The connection's external id gives the host. A config shop_domain must equal it, unless it is
// empty, and a config that is not an object is refused. A theme mutation needs both the adapter
// option and the connection's theme_writes_enabled; otherwise it is ErrUnsupported. A GET body is
// never judged a mutation.
TEST(PlanOrigin, ShopifyConnection) {
  testing::ScriptedDoer doer;
  const std::string mutation =
      R"({"method":"POST","path":"/admin/api/2025-01/graphql.json","body":{"query":"mutation { themeUpdate(id: 1) { theme { id } } }"}})";
  const std::string query =
      R"({"method":"POST","path":"/admin/api/2025-01/graphql.json","body":{"query":"query { themes { id } }"}})";
  const std::string getMutation =
      R"({"method":"GET","path":"/admin/api/2025-01/graphql.json","body":{"query":"mutation { themeUpdate }"}})";
  struct PlanCase {
    std::string name;
    bool option;
    std::string operation;
    std::string arguments;
    std::string externalID;
    std::string config;
    std::string want;  // target, or the error: "invalid", "unsupported"
  };
  const std::string shopGet = "commerce.shopify.shop.get";
  const std::string raw = "commerce.shopify.raw";
  const std::string graphql = "https://shop.myshopify.com/admin/api/2025-01/graphql.json";
  const PlanCase kCases[] = {
      {"external id", false, shopGet, "", "shop.myshopify.com", "",
       "https://shop.myshopify.com/admin/api/2025-01/shop.json"},
      {"upper case", false, shopGet, "", "Shop.myshopify.com", "", "invalid"},
      {"config agrees", false, shopGet, "", "shop.myshopify.com",
       R"({"shop_domain":"shop.myshopify.com"})",
       "https://shop.myshopify.com/admin/api/2025-01/shop.json"},
      {"config empty shop_domain", false, shopGet, "", "shop.myshopify.com",
       R"({"shop_domain":""})", "https://shop.myshopify.com/admin/api/2025-01/shop.json"},
      {"config differs", false, shopGet, "", "shop.myshopify.com",
       R"({"shop_domain":"other.myshopify.com"})", "invalid"},
      {"config not an object", false, shopGet, "", "shop.myshopify.com", "[]", "invalid"},
      {"theme mutation, both off", false, raw, mutation, "shop.myshopify.com", "", "unsupported"},
      {"theme mutation, option only", true, raw, mutation, "shop.myshopify.com", "", "unsupported"},
      {"theme mutation, connection only", false, raw, mutation, "shop.myshopify.com",
       R"({"theme_writes_enabled":true})", "unsupported"},
      {"theme mutation, both on", true, raw, mutation, "shop.myshopify.com",
       R"({"theme_writes_enabled":true})", graphql},
      {"theme query", false, raw, query, "shop.myshopify.com", "", graphql},
      {"GET is never a mutation", false, raw, getMutation, "shop.myshopify.com", "", graphql},
  };
  for (const PlanCase& c : kCases) {
    SCOPED_TRACE(c.name);
    // The adapter is rebuilt per case because the option is fixed at construction; only its first
    // field varies here.
    auto adapter = NewHTTPAdapterWithOptions(ShopifyManifest(), &doer, {c.option, 0, 0, 0});
    ASSERT_TRUE(adapter) << adapter.error().Message();
    auto plan = (*adapter)->buildPlan(
        Call((*adapter)->manifest(), c.operation, c.arguments, c.config, c.externalID));
    if (c.want == "invalid" || c.want == "unsupported") {
      ASSERT_FALSE(plan);
      EXPECT_TRUE(plan.error().Is(c.want == "invalid" ? domain::ErrInvalidArguments
                                                      : domain::ErrUnsupported));
      continue;
    }
    ASSERT_TRUE(plan) << plan.error().Message();
    EXPECT_EQ(plan->target, c.want);
  }
}

// The origin comes from the config's ads_provider: meta_ads and tiktok_ads map to their own hosts,
// and other members of the config are ignored. An unknown, non-string or missing provider is
// refused, and so is empty config text. The body passes the RPC check and comes out unchanged.
TEST(PlanOrigin, PipeboardConnection) {
  Manifest m;
  m.Provider = "pipeboard";
  m.Capability = "ads";
  m.APIVersion = "mcp";
  m.OriginKind = kOriginPipeboardConnection;
  m.CredentialHeader = "Authorization";
  m.CredentialScheme = "Bearer";
  m.MaxRequestBytes = 1 << 20;
  m.MaxResponseBytes = 1 << 20;
  OperationManifest raw = testing::RawOperation("ads.pipeboard.raw");
  // The policy allows only POST on the exact path "/mcp".
  raw.Raw = RawPolicy{{"POST"}, {"/mcp"}};
  m.Operations = {raw};
  testing::ScriptedDoer doer;
  auto adapter = NewHTTPAdapterWithOptions(m, &doer, {});
  ASSERT_TRUE(adapter) << adapter.error().Message();
  const std::string args =
      R"({"method":"POST","path":"/mcp","body":{"jsonrpc":"2.0","id":1,"method":"tools/list"}})";
  struct PlanCase {
    const char* config;
    const char* want;  // empty: refused
  };
  const PlanCase kCases[] = {
      {R"({"ads_provider":"meta_ads","x":1})", "https://meta-ads.mcp.pipeboard.co/mcp"},
      {R"({"ads_provider":"tiktok_ads"})", "https://tiktok-ads.mcp.pipeboard.co/mcp"},
      {R"({"ads_provider":"bing_ads"})", ""},
      {R"({"ads_provider":1})", ""},
      {"{}", ""},
      {"", ""},
  };
  for (const PlanCase& c : kCases) {
    SCOPED_TRACE(c.config);
    auto plan = (*adapter)->buildPlan(Call((*adapter)->manifest(), "ads.pipeboard.raw", args,
                                           c.config));
    if (std::string_view(c.want).empty()) {
      ASSERT_FALSE(plan);
      EXPECT_TRUE(plan.error().Is(domain::ErrInvalidArguments));
      continue;
    }
    ASSERT_TRUE(plan) << plan.error().Message();
    EXPECT_EQ(plan->target, c.want);
    EXPECT_EQ(plan->body, R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})");
  }
}

// These calls bypass Run because an unknown operation or a foreign provider is ErrUnsupported. A
// disabled connection is ErrInvalidArguments.
TEST_F(PlanTest, RefusesForeignCalls) {
  domain::Invocation unknown = Call(adapter_->manifest(), "files.acme.nothing", "");
  domain::Invocation otherProvider = Call(adapter_->manifest(), "files.acme.items.list", "");
  otherProvider.Connection.Provider = "other";
  domain::Invocation disabled = Call(adapter_->manifest(), "files.acme.items.list", "");
  disabled.Connection.Enabled = false;
  EXPECT_TRUE(adapter_->buildPlan(unknown).error().Is(domain::ErrUnsupported));
  EXPECT_TRUE(adapter_->buildPlan(otherProvider).error().Is(domain::ErrUnsupported));
  EXPECT_TRUE(adapter_->buildPlan(disabled).error().Is(domain::ErrInvalidArguments));
}

// A preview gives the method, the path with its encoded query and no origin, and the operation
// summary, all without a request reaching the doer.
TEST_F(PlanTest, PreviewShowsTheQuery) {
  auto preview = adapter_->Preview(
      Call(adapter_->manifest(), "files.acme.items.list", R"({"query":"a b"})"));
  ASSERT_TRUE(preview) << preview.error().Message();
  EXPECT_EQ(preview->Method, "GET");
  EXPECT_EQ(preview->Path, "/v1/items?q=a+b");
  EXPECT_EQ(preview->Summary, "List items");
  EXPECT_TRUE(doer_.requests().empty());
}

}  // namespace
}  // namespace portlatch::providers

namespace portlatch::providers {
namespace {

// Each case decodes its arguments and then validates them against an operation that carries only a
// name, plus a raw policy when raw is set.
TEST(ValidatePostizArguments, Table) {
  struct PlanCase {
    std::string name;
    std::string operation;
    std::string arguments;
    bool raw = false;
    bool ok = false;
  };
  const std::string list = "social.postiz.posts.list";
  const std::string create = "social.postiz.posts.create";
  const std::string draft = "social.postiz.drafts.create";
  const std::string post = R"("date":"2026-01-01T10:00:00Z","shortLink":false,"tags":[])";
  // Equal instants written as Z and +00:00 pass, while an end one second before the start is
  // refused. A body on integrations.list is refused, but a raw operation is not judged. For
  // posts.create, "now" needs a non-empty posts array, "draft" does not, and shortLink must be
  // present, though it may be null. drafts.create accepts only "draft". A status update accepts
  // only "schedule", and a releaseId may not contain a line feed.
  const PlanCase kCases[] = {
      {"equal start and end", list,
       R"({"start_date":"2026-01-01T10:00:00Z","end_date":"2026-01-01T10:00:00+00:00"})", false,
       true},
      {"end one second early", list,
       R"({"start_date":"2026-01-01T10:00:01Z","end_date":"2026-01-01T10:00:00Z"})", false, false},
      {"two-hour offset", list,
       R"({"start_date":"2026-01-01T10:00:00+02:00","end_date":"2026-01-02T10:00:00Z"})", false,
       false},
      {"fractional seconds", list,
       R"({"start_date":"2026-01-01T10:00:00.5Z","end_date":"2026-01-02T10:00:00Z"})", false, true},
      {"missing end", list, R"({"start_date":"2026-01-01T10:00:00Z"})", false, false},
      {"body refused", "social.postiz.integrations.list", R"({"body":{}})", false, false},
      {"raw not judged", "social.postiz.raw", R"({"body":{}})", true, true},
      {"draft without posts", create, std::string("{") + R"("type":"draft",)" + post + "}", false,
       true},
      {"now with empty posts", create,
       std::string("{") + R"("type":"now","posts":[],)" + post + "}", false, false},
      {"now with a post", create, std::string("{") + R"("type":"now","posts":[{}],)" + post + "}",
       false, true},
      {"null tags and link", create,
       R"({"type":"draft","date":"2026-01-01T10:00:00Z","shortLink":null,"tags":null})", false,
       true},
      {"missing shortLink", create, R"({"type":"draft","date":"2026-01-01T10:00:00Z","tags":[]})",
       false, false},
      {"unknown type", create, std::string("{") + R"("type":"later",)" + post + "}", false, false},
      {"drafts.create with now", draft,
       std::string("{") + R"("type":"now","posts":[{}],)" + post + "}", false, false},
      {"drafts.create with draft", draft, std::string("{") + R"("type":"draft",)" + post + "}",
       false, true},
      {"status schedule", "social.postiz.posts.status.update", R"({"status":"schedule"})", false,
       true},
      {"status other", "social.postiz.posts.status.update", R"({"status":"now"})", false, false},
      {"release id", "social.postiz.posts.release_id.update", R"({"releaseId":"r-1"})", false,
       true},
      {"release id with a line feed", "social.postiz.posts.release_id.update",
       R"({"releaseId":"r\n1"})", false, false},
  };
  for (const PlanCase& c : kCases) {
    SCOPED_TRACE(c.name);
    OperationManifest op;
    op.Name = c.operation;
    // Giving the operation a raw policy is what makes the validator accept the body it otherwise
    // refuses.
    if (c.raw) op.Raw = RawPolicy{{"GET"}, {"/"}};
    auto args = decodeArguments(c.arguments, 1 << 20);
    ASSERT_TRUE(args);
    qor::Status st = validatePostizArguments(op, *args);
    EXPECT_EQ(static_cast<bool>(st), c.ok);
    if (!st) {
      EXPECT_TRUE(st.error().Is(domain::ErrInvalidArguments));
    }
  }
}

// Each value is the compact text the encoder writes; a plain string is that text already and
// stays a view of the call's arguments.
TEST(DecodeArguments, CompactValues) {
  // The input has blanks around the object, escapes, HTML characters, a number with a trailing
  // zero, a spaced nested value, UTF-8 text, a repeated name and a null.
  const std::string raw =
      R"( {"plain":"abc 123","esc":"a\u0041\/","html":"<b>&","num":1.50,"nest":{ "x" : [1, 2] },)"
      "\"text\":\"caf\xc3\xa9\","
      R"("dup":1,"dup":"two","nul":null} )";
  auto args = decodeArguments(raw, 1 << 20);
  ASSERT_TRUE(args) << args.error().Message();
  const std::map<std::string, std::string> want = {
      {"plain", R"("abc 123")"}, {"esc", R"("aA/")"},         {"html", R"("\u003cb\u003e\u0026")"},
      {"num", "1.50"},           {"nest", R"({"x":[1,2]})"}, {"text", "\"caf\xc3\xa9\""},
      {"dup", R"("two")"},       {"nul", "null"}};
  ASSERT_EQ(args->size(), want.size());
  for (const auto& [name, text] : want) {
    SCOPED_TRACE(name);
    const std::string_view* got = findArgument(*args, name);
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(*got, text);
  }
  const std::string_view* plain = findArgument(*args, "plain");
  // Because the plain value points into raw, raw must outlive the map that decodes it.
  EXPECT_TRUE(plain->data() >= raw.data() && plain->data() < raw.data() + raw.size());

  // A copied map keeps its own text for owned values and the same view for plain ones.
  ArgumentMap copy = *args;
  // Clearing the original after copying shows the copy owns "esc"; "plain" still reads because raw
  // is alive.
  args.value().clear();
  EXPECT_EQ(*findArgument(copy, "esc"), R"("aA/")");
  EXPECT_EQ(*findArgument(copy, "plain"), R"("abc 123")");

  // Each is refused: a top-level array, a member without a value, trailing text after the object,
  // and a top-level string.
  for (std::string_view bad : {"[1]", "{\"a\":}", "{\"a\":1} 2", "\"s\""}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(decodeArguments(bad, 1 << 20));
  }
  // The text is 12 bytes, over the maximum of 8, so decoding is refused.
  EXPECT_FALSE(decodeArguments(R"({"a":"xxxx"})", 8));
  // Blank text under the same 8-byte maximum still gives an empty map rather than an error.
  auto blank = decodeArguments(" \n", 8);
  ASSERT_TRUE(blank);
  EXPECT_TRUE(blank->empty());
}

}  // namespace
}  // namespace portlatch::providers
