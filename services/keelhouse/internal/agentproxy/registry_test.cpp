/*
 * Tests route matching and table validation. The built-in table is decoded once and shared; its
 * totals, naming rules and selected rows are pinned, and every route is checked to be reachable.
 * Small hand-built tables exercise each pattern form and each refusal message of NewRegistry.
 * DecodeRegistry is checked for the prefix it adds on decode failures and for passing validation
 * messages through unchanged.
 */
#include "services/keelhouse/internal/agentproxy/registry.hpp"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "services/keelhouse/internal/agentproxy/internal/embedded_routes.hpp"

namespace keelhouse::agentproxy {
namespace {

const Registry& Default() {
  // The function-local static decodes the embedded table once for every test in this file.
  static const Registry registry = NewDefaultRegistry().value();
  return registry;
}

TEST(RegistryDecide, BuiltInTable) {
  struct Case {
    const char* name;
    const char* method;
    const char* path;
    std::optional<std::string> route;  // nullopt: no match
    // Left at its default for cases with no match, where it is never compared.
    rbac::Action action = {};
  };
  // "/api/vault/notes" leaves no segment for "{rest...}". So GET there reaches a separate list
  // route, while DELETE, which has none, matches nothing.
  const Case cases[] = {
      {"note path of three segments", "GET", "/api/vault/notes/a/b/c.md", "vault-note-read",
       rbac::kAgentRead},
      {"note of one segment", "PUT", "/api/vault/notes/a.md", "vault-note-write",
       rbac::kAgentWrite},
      {"rest needs a segment", "GET", "/api/vault/notes", "vault-notes-list", rbac::kAgentRead},
      {"rest needs a segment to delete", "DELETE", "/api/vault/notes", std::nullopt},
      {"integer provider", "GET", "/api/providers/12", "provider-read", rbac::kAgentRead},
      {"non-integer provider", "GET", "/api/providers/abc", std::nullopt},
      {"signed provider", "GET", "/api/providers/+1", std::nullopt},
      {"integer action", "POST", "/api/models/7/enable", "model-enable", rbac::kAgentWrite},
      {"catalog before item", "GET", "/api/models/catalog", "models-catalog", rbac::kAgentRead},
      {"fixed search before skill", "GET", "/api/skills/search", "skills-search", rbac::kAgentRead},
      {"skill by name", "GET", "/api/skills/writer", "skill-read", rbac::kAgentRead},
      {"lower-case method", "get", "/api/health", "health", rbac::kAgentRead},
      {"mixed-case method", "Patch", "/api/events/e1", "event-update", rbac::kAgentWrite},
      {"path case matters", "GET", "/api/Health", std::nullopt},
      {"trailing slash", "GET", "/api/health/", std::nullopt},
      {"double slash", "GET", "/api//health", std::nullopt},
      {"dot segment", "GET", "/api/./health", std::nullopt},
      {"dot-dot segment", "GET", "/api/x/../health", std::nullopt},
      {"api alone", "GET", "/api", std::nullopt},
      {"api root", "GET", "/api/", std::nullopt},
      {"empty path", "GET", "", std::nullopt},
      {"relative path", "GET", "api/health", std::nullopt},
      {"websocket", "WS", "/ws/collaboration", "agent-collaboration-websocket", rbac::kAgentRead},
      {"lower-case websocket", "ws", "/ws/collaboration", "agent-collaboration-websocket",
       rbac::kAgentRead},
      {"websocket default path", "WS", "/ws", std::nullopt},
      {"websocket path with GET", "GET", "/ws/collaboration", std::nullopt},
      {"websocket trailing slash", "WS", "/ws/collaboration/", std::nullopt},
      {"no POST on health", "POST", "/api/health", std::nullopt},
      {"unknown method", "TRACE", "/api/health", std::nullopt},
      {"pin session model", "PUT", "/api/sessions/s-1/model", "session-model-pin",
       rbac::kAgentWrite},
      {"unpin session model", "DELETE", "/api/sessions/s-1/model", "session-model-unpin",
       rbac::kAgentWrite},
      {"extra segment", "GET", "/api/sessions/s-1/model/x", std::nullopt},
      {"logs cleared", "DELETE", "/api/logs", "logs-clear", rbac::kAgentWrite},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The method's case is folded but the path's is not. Any unclean path ("//", ".", "..", a
    // trailing "/") or path outside "/api/" fails before a route is tried.
    auto d = Default().Decide(c.method, c.path);
    // Comparing presence first stops a wrong match or miss before the name check would read an
    // empty optional.
    ASSERT_EQ(d.has_value(), c.route.has_value());
    if (!d) continue;
    EXPECT_EQ(d->route.name, *c.route);
    EXPECT_EQ(d->action, c.action);
  }
}

TEST(RegistryDecide, PatternForms) {
  // Each route shows one pattern form: a rest in the middle, an unknown variable type, an empty
  // variable name, a "..." name that is not the rest form, an int variable, a pattern with a
  // trailing slash, and the WebSocket root.
  auto registry = NewRegistry({
      {"tail", "GET", "/api/a/{rest...}/end", "read"},
      {"uuid", "GET", "/api/u/{id:uuid}", "read"},
      {"empty variable", "GET", "/api/e/{}", "read"},
      {"any name", "GET", "/api/n/{x...}", "read"},
      {"int", "GET", "/api/i/{n:int}", "read"},
      {"trailing pattern slash", "GET", "/api/t/", "write"},
      {"socket root", "WS", "/", "read"},
  });
  ASSERT_TRUE(registry) << registry.error().Message();
  struct Case {
    const char* method;
    const char* path;
    std::optional<std::string> route;
  };
  // For example, "/api/a/x/y" has no "end" for the tail pattern, and "/api/n/one/two" has one
  // segment too many for "{x...}".
  const Case cases[] = {
      {"GET", "/api/a/x/end", "tail"},
      {"GET", "/api/a/x/y/z/end", "tail"},
      {"GET", "/api/a/end", std::nullopt},
      {"GET", "/api/a/x/y", std::nullopt},
      {"GET", "/api/u/6f1c2a4e-8b3d-4c5e-9f00-112233445566", std::nullopt},
      {"GET", "/api/e/anything", "empty variable"},
      {"GET", "/api/n/one", "any name"},
      {"GET", "/api/n/one/two", std::nullopt},
      {"GET", "/api/i/0042", "int"},
      {"GET", "/api/i/\xd9\xa1", std::nullopt},  // an Arabic-Indic digit
      {"GET", "/api/i/-1", std::nullopt},
      {"GET", "/api/t", "trailing pattern slash"},
      {"WS", "/", "socket root"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto d = registry->Decide(c.method, c.path);
    ASSERT_EQ(d.has_value(), c.route.has_value());
    if (!d) continue;
    EXPECT_EQ(d->route.name, *c.route);
  }
  // The trailing-slash route was declared "write", so its decision carries the write action.
  EXPECT_EQ(registry->Decide("GET", "/api/t")->action, rbac::kAgentWrite);
}

TEST(RegistryBuiltIn, Totals) {
  const std::vector<Route>& routes = Default().routes();
  // The method counts below sum to this: 51 + 30 + 10 + 6 + 3 + 1 = 101.
  ASSERT_EQ(routes.size(), 101u);
  std::map<std::string, int> methods;
  std::map<std::string, int> access;
  std::map<std::string, int> variables;
  std::set<std::string> names;
  for (const Route& r : routes) {
    SCOPED_TRACE(r.name);
    ++methods[r.method];
    ++access[r.access];
    // GET and WS routes must be read and every other method write. Hence 52 reads (51 GET + 1 WS)
    // and 49 writes (30 POST + 10 DELETE + 6 PUT + 3 PATCH).
    EXPECT_EQ(r.access, r.method == "GET" || r.method == "WS" ? kAccessRead : kAccessWrite);
    EXPECT_TRUE(names.insert(r.name).second) << "repeated name";
    for (std::size_t open = r.path.find('{'); open != std::string::npos;
         open = r.path.find('{', open + 1)) {
      // Counts each variable with its braces and any type, so "{id:int}" is counted apart from
      // "{id}".
      ++variables[r.path.substr(open, r.path.find('}', open) - open + 1)];
    }
    // Lower-case words joined by "-".
    EXPECT_FALSE(r.name.front() == '-' || r.name.back() == '-' ||
                 r.name.find("--") != std::string::npos);
    for (char ch : r.name) EXPECT_TRUE((ch >= 'a' && ch <= 'z') || ch == '-') << r.name;
  }
  EXPECT_EQ(methods,
            (std::map<std::string, int>{
                {"GET", 51}, {"POST", 30}, {"DELETE", 10}, {"PUT", 6}, {"PATCH", 3}, {"WS", 1}}));
  EXPECT_EQ(access, (std::map<std::string, int>{{"read", 52}, {"write", 49}}));
  EXPECT_EQ(variables, (std::map<std::string, int>{{"{id}", 20},
                                                   {"{name}", 10},
                                                   {"{id:int}", 9},
                                                   {"{session_id}", 5},
                                                   {"{rest...}", 3},
                                                   {"{run_id}", 2},
                                                   {"{artifact_id}", 1}}));
  // Every route is reachable: no earlier route takes its own path.
  for (const Route& r : routes) {
    SCOPED_TRACE(r.name);
    std::string path = r.path;
    // Every variable becomes "7", which fills a plain variable, an int variable and a one-segment
    // rest alike. So "/api/models/{id:int}/enable" is looked up as "/api/models/7/enable".
    // Restarting the search from the front works because "7" adds no brace.
    for (std::size_t open; (open = path.find('{')) != std::string::npos;) {
      path.replace(open, path.find('}', open) - open + 1, "7");
    }
    auto d = Default().Decide(r.method, path);
    // Decide returns the first match, so getting this route's own name back proves no earlier
    // route shadows it. This is also why "skills-search" must come before the "{name}" skill
    // route.
    ASSERT_TRUE(d);
    EXPECT_EQ(d->route.name, r.name);
  }
}

TEST(RegistryBuiltIn, TellingRows) {
  // Each row must appear exactly once by name and equal the decoded route in every field, with the
  // method already upper-case.
  const Route rows[] = {
      {"health", "GET", "/api/health", "read"},
      {"artifact-content", "GET", "/api/artifacts/{artifact_id}/content", "read"},
      {"files-upload", "POST", "/api/upload", "write"},
      {"vault-note-read", "GET", "/api/vault/notes/{rest...}", "read"},
      {"vault-note-write", "PUT", "/api/vault/notes/{rest...}", "write"},
      {"vault-note-delete", "DELETE", "/api/vault/notes/{rest...}", "write"},
      {"vault-commit", "GET", "/api/vault/commit", "read"},
      {"skill-archive", "POST", "/api/skills/{name}/archive", "write"},
      {"scheduled-task-update", "PATCH", "/api/scheduled-tasks/{id}", "write"},
      {"scheduled-run-read", "GET", "/api/scheduled-runs/{run_id}", "read"},
      {"workflow-mcp-tools", "GET", "/api/mcp-tools", "read"},
      {"event-rotate-secret", "POST", "/api/events/{id}/rotate-secret", "write"},
      {"logs-clear", "DELETE", "/api/logs", "write"},
      {"provider-read", "GET", "/api/providers/{id:int}", "read"},
      {"model-enable", "POST", "/api/models/{id:int}/enable", "write"},
      {"models-catalog", "GET", "/api/models/catalog", "read"},
      {"mcp-custom-put-name", "PUT", "/api/mcps/{name}", "write"},
      {"session-model-pin", "PUT", "/api/sessions/{session_id}/model", "write"},
      {"agent-collaboration-websocket", "WS", "/ws/collaboration", "read"},
  };
  for (const Route& want : rows) {
    SCOPED_TRACE(want.name);
    int found = 0;
    for (const Route& r : Default().routes()) {
      if (r.name != want.name) continue;
      ++found;
      EXPECT_EQ(r, want);
    }
    EXPECT_EQ(found, 1);
  }
}

TEST(RegistryNew, Refusals) {
  struct Case {
    const char* name;
    std::vector<Route> routes;
    const char* message;
  };
  // Access is matched exactly, unlike the method, so "Read" fails. The message shows the method
  // upper-cased as stored. Quoting escapes the quote and the newline in a name.
  const Case cases[] = {
      {"empty name", {{"", "GET", "/api/x", "read"}}, "agent route fields cannot be empty"},
      {"empty method", {{"x", "", "/api/x", "read"}}, "agent route fields cannot be empty"},
      {"empty path", {{"x", "GET", "", "read"}}, "agent route fields cannot be empty"},
      {"capital access",
       {{"x", "GET", "/api/x", "Read"}},
       "agent route \"x\" has invalid access \"Read\""},
      {"empty access", {{"x", "GET", "/api/x", ""}}, "agent route \"x\" has invalid access \"\""},
      {"unsupported method",
       {{"x", "fetch", "/api/x", "read"}},
       "agent route \"x\" uses unsupported method \"FETCH\""},
      {"relative websocket", {{"x", "WS", "ws", "read"}}, "websocket route \"x\" must be absolute"},
      {"HTTP outside api",
       {{"x", "GET", "/ws/x", "read"}},
       "HTTP agent route \"x\" must be below /api"},
      {"HTTP api alone",
       {{"x", "POST", "/api", "write"}},
       "HTTP agent route \"x\" must be below /api"},
      {"duplicate in any case",
       {{"a", "GET", "/api/x", "read"}, {"b", "get", "/api/x", "read"}},
       "duplicate agent route GET /api/x"},
      {"first failure wins",
       {{"a", "GET", "/api/x", "Write"}, {"", "GET", "/api/y", "read"}},
       "agent route \"a\" has invalid access \"Write\""},
      {"quoted name",
       {{"a\"b\n", "GET", "/api/x", "none"}},
       "agent route \"a\\\"b\\n\" has invalid access \"none\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases are const, so NewRegistry gets a copy of each route list to upper-case.
    auto registry = NewRegistry(c.routes);
    ASSERT_FALSE(registry);
    EXPECT_EQ(registry.error().Message(), c.message);
  }
}

TEST(RegistryNew, KeepsOrderAndUpperCasesMethods) {
  // Route "a" passes with WS on "/api/x" because WebSocket routes only need a leading "/". Three
  // methods on one path make three distinct keys.
  auto registry = NewRegistry({{"b", "get", "/api/x", "read"},
                               {"a", "Ws", "/api/x", "read"},
                               {"c", "delete", "/api/x", "write"}});
  ASSERT_TRUE(registry) << registry.error().Message();
  EXPECT_EQ(registry->routes(), (std::vector<Route>{{"b", "GET", "/api/x", "read"},
                                                    {"a", "WS", "/api/x", "read"},
                                                    {"c", "DELETE", "/api/x", "write"}}));
  // The lookup folds "get" to match the stored "GET", and table order picks "b".
  auto d = registry->Decide("get", "/api/x");
  ASSERT_TRUE(d);
  EXPECT_EQ(d->route, (Route{"b", "GET", "/api/x", "read"}));
}

TEST(RegistryDecode, Text) {
  // The extra "note" member is ignored, and the method comes back upper-cased.
  auto ok = internal::DecodeRegistry(
      R"([{"name":"x","method":"get","path":"/api/x","access":"read","note":1}])");
  ASSERT_TRUE(ok) << ok.error().Message();
  EXPECT_EQ(ok->routes(), (std::vector<Route>{{"x", "GET", "/api/x", "read"}}));

  // An unterminated object, an object where an array is expected, a number where the name string
  // is read, and text after the array: each fails decoding and carries the prefix.
  for (const char* text : {"{", R"({"name":"x"})", R"([{"name":7}])", "[] []"}) {
    SCOPED_TRACE(text);
    auto bad = internal::DecodeRegistry(text);
    ASSERT_FALSE(bad);
    EXPECT_TRUE(bad.error().Message().starts_with("decode embedded agent route registry: "))
        << bad.error().Message();
  }
  // A decodable but invalid table keeps the validation message as it is.
  auto invalid = internal::DecodeRegistry(R"([{"name":"x","method":"GET","path":"/x"}])");
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.error().Message(), "agent route \"x\" has invalid access \"\"");
}

}  // namespace
}  // namespace keelhouse::agentproxy
