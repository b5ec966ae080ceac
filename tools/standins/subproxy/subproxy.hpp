#pragma once
// subproxy-standin: a model-subscription proxy as keelhouse sees one, in the Claude or the
// Codex shape. Admin API under "/admin" behind the admin key, model list under "/v1" behind
// the inference key (401 without the right "Authorization: Bearer <key>"):
//   GET    /admin/diagnostics      {"status", "transport", "cc_version" | "codex_cli_version",
//                                   "accounts": [...]}
//   POST   /admin/oauth/start      {"authorize_url", "state"} (Codex adds "redirect_uri")
//   POST   /admin/oauth/complete   {"account": {...}} named after the posted code
//   DELETE /admin/accounts/{id}    204
//   GET    /v1/models              {"object": "list", "data": [...]}
// Control, without keys: POST /_control/script replaces any of
//   "models"    the "data" list (any JSON array)
//   "accounts"  the diagnostics' accounts (any JSON array); "omit_accounts": true leaves the
//               key out
//   "faults"    [{"path", "status", "location", "empty", "body", "oversized"}], each used once,
//               in order, by the next request on that exact path: a status (a 3xx with
//               "location"), an empty 2xx body, a given body, or a 2xx JSON body of
//               "oversized" bytes
// and GET /_control/requests returns every request received outside /_control as
// [{"method", "target", "authorization", "body"}].

#include <memory>
#include <string>

#include "libs/net/http.hpp"

namespace qor::subproxy {

enum class Shape { kClaude, kCodex };

class Standin {
 public:
  Standin(Shape shape, std::string admin_key, std::string api_key);
  ~Standin();
  Standin(const Standin&) = delete;
  Standin& operator=(const Standin&) = delete;

  // Thread-safe.
  net::Response Serve(net::Request& req);

 private:
  struct State;
  Shape shape_;
  std::string admin_key_, api_key_;
  std::unique_ptr<State> state_;
};

}  // namespace qor::subproxy
