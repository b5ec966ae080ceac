#include "tools/standins/subproxy/subproxy.hpp"

#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "libs/base/strcat.hpp"
#include "libs/crypto/crypto.hpp"
#include "libs/json/value.hpp"
#include "libs/json/writer.hpp"

namespace qor::subproxy {
namespace {

using json::Value;

// One scripted override, used by the next authorized request on path. A status of 0 counts as 200
// for the body variants. A 3xx uses location, and any other non-2xx gives a fixed error body. In
// the 2xx range, empty wins over body, and body wins over oversized. If none of these is set, the
// normal reply is sent and a given 2xx status is ignored.
struct Fault {
  std::string path;
  int status = 0;
  std::string location;
  bool empty = false;
  std::optional<std::string> body;
  int64_t oversized = 0;
};

struct Recorded {
  std::string method, target, authorization, body;
};

// Lenient readers: a missing or wrongly typed field becomes "", 0 or false, so a script field of
// the wrong type is ignored rather than rejected.
std::string Text(const Value* v) { return v != nullptr && v->is_string() ? v->string_value() : ""; }

int64_t Int(const Value* v) {
  if (v == nullptr || !v->is_number()) return 0;
  // A number that AsInt64 cannot give also reads as 0.
  auto n = v->AsInt64();
  return n ? *n : 0;
}

bool Bool(const Value* v) { return v != nullptr && v->is_bool() && v->bool_value(); }

net::Response Reply(int status, std::string body) {
  return net::Response::Json(status, std::move(body));
}

// A valid JSON start whose string runs on for `bytes` bytes in all.
std::string Oversized(int64_t bytes) {
  // The prefix is 20 bytes. For oversized 100, 80 'x' bytes follow and the closing three bytes
  // make 103 in total. Below 20 there is no padding and the result is 23 bytes.
  std::string out = "{\"account\":{\"name\":\"";
  if (static_cast<int64_t>(out.size()) < bytes) out.append(static_cast<size_t>(bytes) - out.size(), 'x');
  out += "\"}}";
  return out;
}

}  // namespace

// Every field is guarded by mu, which Serve holds for the whole request, including Control. models
// and accounts hold already encoded JSON text that is spliced raw into replies.
struct Standin::State {
  std::mutex mu;
  std::string models = R"([{"id":"claude-sonnet-4","capabilities":["vision"]}])";  // guarded by mu
  std::string accounts = "[]";   // guarded by mu
  bool omit_accounts = false;    // guarded by mu
  std::vector<Fault> faults;     // guarded by mu
  std::vector<Recorded> requests;  // guarded by mu

  // Matches the exact path, not a prefix, and removes the first match. Faults queued for one path
  // are therefore used in the order they were posted, one per request. The fault is copied out
  // before erase invalidates f.
  std::optional<Fault> TakeFault(std::string_view path) {
    for (auto f = faults.begin(); f != faults.end(); ++f) {
      if (f->path == path) {
        Fault out = *f;
        faults.erase(f);
        return out;
      }
    }
    return std::nullopt;
  }

  // Any other method or path under /_control/ gets 404. Nothing here clears the request log.
  net::Response Control(const net::Request& req) {
    if (req.method == "GET" && req.path == "/_control/requests") {
      std::string out;
      json::Writer w(out);
      w.BeginArray();
      for (const Recorded& r : requests) {
        w.BeginObject();
        w.Key("method").String(r.method);
        w.Key("target").String(r.target);
        w.Key("authorization").String(r.authorization);
        w.Key("body").String(r.body);
        w.EndObject();
      }
      w.EndArray();
      return Reply(200, std::move(out));
    }
    if (req.method != "POST" || req.path != "/_control/script") return Reply(404, "{}");
    // An empty body reads as {} and so is a 204 no-op. A parse failure or a non-object gives 400
    // with nothing changed. Absent fields keep their earlier values, and faults are appended to
    // the queue, not replaced.
    auto script = json::Parse(req.body.empty() ? "{}" : req.body);
    if (!script || !script->is_object()) return Reply(400, "{\"error\":\"script\"}");
    // A non-array models or accounts value is ignored. Re-encoding keeps the stored text valid
    // JSON.
    if (const Value* m = script->Find("models"); m != nullptr && m->is_array()) models = json::Encode(*m);
    if (const Value* a = script->Find("accounts"); a != nullptr && a->is_array()) {
      accounts = json::Encode(*a);
    }
    // The key's presence alone decides whether the flag is set, so any non-bool value sets it to
    // false.
    if (script->Find("omit_accounts") != nullptr) omit_accounts = Bool(script->Find("omit_accounts"));
    if (const Value* fs = script->Find("faults"); fs != nullptr && fs->is_array()) {
      for (const Value& f : fs->elements()) {
        Fault fault;
        fault.path = Text(f.Find("path"));
        fault.status = static_cast<int>(Int(f.Find("status")));
        fault.location = Text(f.Find("location"));
        fault.empty = Bool(f.Find("empty"));
        if (const Value* b = f.Find("body"); b != nullptr && b->is_string()) fault.body = b->string_value();
        fault.oversized = Int(f.Find("oversized"));
        faults.push_back(std::move(fault));
      }
    }
    return Reply(204, "");
  }
};

Standin::Standin(Shape shape, std::string admin_key, std::string api_key)
    : shape_(shape),
      admin_key_(std::move(admin_key)),
      api_key_(std::move(api_key)),
      state_(std::make_unique<State>()) {}

Standin::~Standin() = default;

net::Response Standin::Serve(net::Request& req) {
  State& st = *state_;
  std::unique_lock lock(st.mu);
  if (req.path.starts_with("/_control/")) return st.Control(req);
  const std::string authorization(req.headers.Get("Authorization").value_or(""));
  // Recorded before the key check, so rejected 401 requests also appear, with an empty
  // authorization when the header is absent.
  st.requests.push_back({req.method, req.target, authorization, req.body});

  const bool admin = req.path.starts_with("/admin");
  const std::string& key = admin ? admin_key_ : api_key_;
  const std::string want = StrCat("Bearer ", key);
  // The SHA-256 digests of the header and the expected value are compared, not the raw strings. An
  // empty configured key rejects every request on that side. main accepts an empty
  // SUBPROXY_ADMIN_KEY, which then shuts out all /admin routes.
  if (key.empty() || !crypto::DigestEqual(crypto::Sha256(authorization), crypto::Sha256(want))) {
    return Reply(401, "{\"error\":\"unauthorized\"}");
  }
  // Faults are taken only after the key check passes, so an unauthorized request leaves the queue
  // alone. For example, {"path":"/v1/models","status":302} gives 302 with Location /elsewhere.
  if (std::optional<Fault> f = st.TakeFault(req.path)) {
    if (f->status >= 300 && f->status < 400) {
      net::Response r = net::Response::Text(f->status, "");
      r.headers.Set("Location", f->location.empty() ? "/elsewhere" : f->location);
      return r;
    }
    // For example, status 503, or even 150, returns that status with the fixed scripted error
    // body.
    if (f->status != 0 && (f->status < 200 || f->status > 299)) {
      return Reply(f->status, "{\"error\":\"scripted\"}");
    }
    // For example, {"empty":true} with no status gives 200 with an empty body.
    const int status = f->status != 0 ? f->status : 200;
    if (f->empty) return Reply(status, "");
    if (f->body) return Reply(status, *f->body);
    if (f->oversized > 0) return Reply(status, Oversized(f->oversized));
  }

  // The shape changes only the diagnostics version key and value, the start reply's redirect_uri
  // and the account's plan.
  const bool codex = shape_ == Shape::kCodex;
  std::string out;
  json::Writer w(out);
  if (req.method == "GET" && req.path == "/admin/diagnostics") {
    w.BeginObject();
    w.Key("status").String("ok");
    w.Key("transport").String("oauth");
    w.Key(codex ? "codex_cli_version" : "cc_version").String(codex ? "0.9.0" : "2.1.0");
    if (!st.omit_accounts) w.Key("accounts").Raw(st.accounts);
    w.EndObject();
    return Reply(200, std::move(out));
  }
  if (req.method == "POST" && req.path == "/admin/oauth/start") {
    w.BeginObject();
    w.Key("authorize_url").String("https://login.example/authorize?state=st_1");
    w.Key("state").String("st_1");
    if (codex) w.Key("redirect_uri").String("http://localhost:1455/auth/callback");
    w.EndObject();
    return Reply(200, std::move(out));
  }
  if (req.method == "POST" && req.path == "/admin/oauth/complete") {
    auto body = json::Parse(req.body);
    const std::string code = body ? Text(body->Find("code")) : "";
    w.BeginObject().Key("account").BeginObject();
    w.Key("id").String("acc_" + code);
    w.Key("name").String(code + "@example.com");
    w.Key("priority").Int(1);
    if (codex) w.Key("plan").String("pro");
    w.Key("managed").Bool(true);
    w.Key("limited").Bool(false);
    w.Key("has_refresh_token").Bool(true);
    w.Key("expires_at_ms").Int(1767225600000);
    w.EndObject().EndObject();
    return Reply(201, std::move(out));
  }
  // Any id gets 204, and the scripted accounts list is left unchanged.
  if (req.method == "DELETE" && req.path.starts_with("/admin/accounts/")) return Reply(204, "");
  if (req.method == "GET" && req.path == "/v1/models") {
    w.BeginObject().Key("object").String("list").Key("data").Raw(st.models).EndObject();
    return Reply(200, std::move(out));
  }
  return Reply(404, "{\"error\":\"not found\"}");
}

}  // namespace qor::subproxy
