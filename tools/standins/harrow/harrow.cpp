/*
 * An HTTP server that answers the runtime's routes from scripts set through /_control routes. Runs
 * step through scripted statuses, one step per GET, give paged events and can be cancelled. The
 * provider and model catalog, automation import and activation, session ancestry and event
 * receipts each have their own scripted replies and faults. Serve checks the X-Harrow-Token header
 * against a stored digest, dispatches by path and records most requests for /_control/requests.
 * All shared data sits in State under one mutex, and fault and echo delays sleep only after the
 * lock is released. RunDueTasks starts runs for scheduled tasks that have come due and posts each
 * answer to the sidecar through PostAnswer.
 */
#include "tools/standins/harrow/harrow.hpp"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <optional>
#include <set>
#include <thread>
#include <utility>

#include "libs/base/strcat.hpp"
#include "libs/cron/cron.hpp"
#include "libs/crypto/base64.hpp"
#include "libs/crypto/crypto.hpp"
#include "libs/json/value.hpp"
#include "libs/json/writer.hpp"
#include "libs/net/client.hpp"
#include "libs/net/websocket.hpp"
#include "libs/text/text.hpp"
#include "libs/text/utf8.hpp"

namespace qor::harrow {
namespace {

using json::Value;

// One scripted misbehavior of a run route, matched by "on" against post, get, events or cancel and
// used once. FaultReply applies its fields in a fixed order of precedence.
struct Fault {
  std::string on;
  int status = 0;
  int64_t delay_ms = 0;
  bool redirect = false;
  // When set, the normal body is padded with spaces up to this many bytes.
  int64_t body_bytes = 0;
  // When set, an undeclared member is added before the normal body's closing brace.
  bool extra_key = false;
  // When set, a second JSON value follows the normal body.
  bool two_values = false;
  // When set, this text replaces the normal body and is sent with status 200.
  std::optional<std::string> body;
  bool process = false;  // carry the request out before answering with the fault
};

// The script of one run, keyed by run id. ScriptOf creates a default script on first lookup.
struct Script {
  // A GET of the run advances one step along this list, and the last status repeats.
  std::vector<std::string> statuses{"accepted", "running", "success"};
  // Each cancel takes the next entry of this list, and the last entry repeats.
  std::vector<std::string> cancel_statuses{"cancelled"};
  std::optional<std::string> output;  // JSON text
  std::optional<std::vector<std::pair<std::string, std::string>>> events;  // kind, payload
  // The most events one page returns.
  size_t page_size = 100;
  // When set, it overrides the workspace the run was started with.
  std::optional<std::string> tenant_id;
  std::vector<Fault> faults;
};

struct Event {
  // The event's 1-based position in its run's list.
  int64_t cursor = 0;
  std::string kind;
  std::string payload;
};

struct Run {
  std::string id, session_id, tenant_id, input, digest;
  // Index into the script's statuses; Status caps it at the last one.
  size_t status_index = 0;
  std::optional<std::string> cancel_status;
  // The number of cancels so far, which picks the cancel status.
  size_t cancels = 0;
  bool cancel_requested = false;
  std::vector<Event> events;
};

struct Recorded {
  std::string method, target, body;
  std::vector<net::Headers::Field> headers;
  std::string actor = "null";  // the actor context's claims as JSON
};

// The session ancestry the runtime knows: each session's chain (nearest parent first, the
// root last). A scripted status other than 200 or a raw body replaces every answer.
struct AncestryScript {
  std::map<std::string, std::vector<std::string>> chains;
  int status = 200;
  std::optional<std::string> body;
};

// Faults of the automation import and activation, each used by the next call of its kind.
struct AutomationScript {
  int import_status = 0;
  std::string missing_entry;    // resourceId left out of the next import receipt
  std::string foreign_entry;    // resourceId whose author the next receipt changes
  std::string activate_digest;  // digest of the next activation receipt
};

// One scripted answer of the event receipt route.
struct EventReply {
  // 202 unless a script sets another status.
  int status = 202;
  std::optional<std::string> body;  // sent as is; none: the default receipt (or an error)
  // When set, the delivery waits for a release before it answers.
  bool hold = false;
};

// The string elements of an array, skipping others. A null pointer or a non-array gives an empty
// list.
std::vector<std::string> Strings(const Value* v) {
  std::vector<std::string> out;
  if (v == nullptr || !v->is_array()) return out;
  for (const Value& e : v->elements()) {
    if (e.is_string()) out.push_back(e.string_value());
  }
  return out;
}

// 0 for an absent value or one that is not an integer.
int64_t Int(const Value* v) {
  if (v == nullptr) return 0;
  auto n = v->AsInt64();
  return n ? *n : 0;
}

bool Bool(const Value* v) { return v != nullptr && v->is_bool() && v->bool_value(); }

// Absent or mistyped fields keep their defaults. An empty statuses array also keeps the default
// three, so a run always has a status to report.
Script ParseScript(const Value& v) {
  Script s;
  if (auto st = Strings(v.Find("statuses")); !st.empty()) s.statuses = st;
  if (auto st = Strings(v.Find("cancel_statuses")); !st.empty()) s.cancel_statuses = st;
  // Stored as encoded JSON text and written raw into the record.
  if (const Value* o = v.Find("output")) s.output = json::Encode(*o);
  if (const Value* ev = v.Find("events"); ev != nullptr && ev->is_array()) {
    s.events.emplace();
    for (const Value& e : ev->elements()) {
      const Value* kind = e.Find("kind");
      const Value* payload = e.Find("payload");
      // A missing kind becomes empty, and a missing payload becomes "{}".
      s.events->push_back({kind != nullptr && kind->is_string() ? kind->string_value() : "",
                           payload != nullptr ? json::Encode(*payload) : "{}"});
    }
  }
  // Only a positive page size applies; zero or a negative value keeps 100.
  if (int64_t n = Int(v.Find("page_size")); n > 0) s.page_size = static_cast<size_t>(n);
  if (const Value* t = v.Find("tenant_id"); t != nullptr && t->is_string()) {
    s.tenant_id = t->string_value();
  }
  if (const Value* fs = v.Find("faults"); fs != nullptr && fs->is_array()) {
    for (const Value& f : fs->elements()) {
      Fault fault;
      if (const Value* on = f.Find("on"); on != nullptr && on->is_string()) fault.on = on->string_value();
      fault.status = static_cast<int>(Int(f.Find("status")));
      fault.delay_ms = Int(f.Find("delay_ms"));
      fault.redirect = Bool(f.Find("redirect"));
      fault.body_bytes = Int(f.Find("body_bytes"));
      fault.extra_key = Bool(f.Find("extra_key"));
      fault.two_values = Bool(f.Find("two_values"));
      fault.process = Bool(f.Find("process"));
      if (const Value* b = f.Find("body"); b != nullptr && b->is_string()) fault.body = b->string_value();
      s.faults.push_back(std::move(fault));
    }
  }
  return s;
}

// The statuses after which a run has output; Record writes null output for any other status.
bool Terminal(std::string_view s) {
  return s == "success" || s == "failed" || s == "skipped" || s == "rejected" ||
         s == "cancelled" || s == "timed_out" || s == "interrupted";
}

net::Response JsonReply(int status, std::string body) { return net::Response::Json(status, std::move(body)); }


// The runtime's model providers and models, seedable and with scripted failures.
struct Catalog {
  std::vector<Value> providers;  // objects with "id", "name", "framework", "base_url"
  std::vector<Value> models;     // objects with "id", "provider_id", "model", ...
  int64_t next_id = 1;
  std::vector<std::pair<std::string, int>> faults;  // (on, status), each used once

  // Removes and returns the first fault for on, or 0 when there is none, so scripted statuses fire
  // once each and in order.
  int TakeFault(std::string_view on) {
    for (auto f = faults.begin(); f != faults.end(); ++f) {
      if (f->first == on) {
        const int status = f->second;
        faults.erase(f);
        return status;
      }
    }
    return 0;
  }
  // Starts above the largest id in either list. With seeded ids 1 and 7, the next id is 8. next_id
  // never goes down, so an id stays used after its record is deleted.
  int64_t NextID() {
    int64_t max = 0;
    for (const auto* list : {&providers, &models}) {
      for (const Value& v : *list) max = std::max(max, Int(v.Find("id")));
    }
    next_id = std::max(next_id, max + 1);
    return next_id++;
  }
  std::string Listing(std::string_view key, const std::vector<Value>& list) const {
    std::string out;
    json::Writer w(out);
    w.BeginObject().Key(key).BeginArray();
    for (const Value& v : list) w.Value(v);
    w.EndArray().EndObject();
    return out;
  }
  static std::string One(std::string_view key, const Value& v) {
    std::string out;
    json::Writer w(out);
    w.BeginObject().Key(key).Value(v).EndObject();
    return out;
  }
  // POST /_control/catalog: {"providers", "models"} replace the lists when present,
  // "faults": [{"on": "create_provider"|"delete_provider", "status"}] are added.
  void Script(const Value& v) {
    // A present list replaces the old one wholesale; an absent one leaves it untouched.
    if (const Value* p = v.Find("providers"); p != nullptr && p->is_array()) providers = p->elements();
    if (const Value* m = v.Find("models"); m != nullptr && m->is_array()) models = m->elements();
    if (const Value* fs = v.Find("faults"); fs != nullptr && fs->is_array()) {
      for (const Value& f : fs->elements()) {
        const Value* on = f.Find("on");
        faults.emplace_back(on != nullptr && on->is_string() ? on->string_value() : "",
                            static_cast<int>(Int(f.Find("status"))));
      }
    }
  }
  // The provider and model routes; nullopt for any other request.
  std::optional<net::Response> Serve(const net::Request& req, const std::vector<std::string>& seg) {
    if (seg.size() < 2 || seg[0] != "api" || (seg[1] != "providers" && seg[1] != "models")) {
      return std::nullopt;
    }
    const bool provider = seg[1] == "providers";
    std::vector<Value>& list = provider ? providers : models;
    if (seg.size() == 2 && req.method == "GET") {
      return JsonReply(200, Listing(provider ? "providers" : "models", list));
    }
    if (seg.size() == 2 && req.method == "POST") {
      // Only provider creation has a scripted fault, so creating a model never fails this way.
      if (int status = provider ? TakeFault("create_provider") : 0; status != 0) {
        return JsonReply(status, "{\"error\":\"scripted\"}");
      }
      auto body = json::Parse(req.body);
      if (!body || !body->is_object()) return JsonReply(400, "{\"error\":\"body\"}");
      Value record = Value::Object();
      record.Add("id", Value::Int(NextID()));
      for (const Value::Member& m : body->members()) {
        if (m.name != "api_key") record.Add(m.name, m.value);  // a key is never shown again
      }
      list.push_back(record);
      // Answers 201 with the stored record, including its new id.
      return JsonReply(201, One(provider ? "provider" : "model", record));
    }
    // Ids are matched as the decimal text of the stored integer, so "007" never finds record 7.
    if (seg.size() != 3) return std::nullopt;
    auto it = std::find_if(list.begin(), list.end(), [&](const Value& v) {
      return std::to_string(Int(v.Find("id"))) == seg[2];
    });
    // The fault is taken before the lookup, so it fires even for an unknown id.
    if (provider && req.method == "DELETE") {
      if (int status = TakeFault("delete_provider"); status != 0) {
        return JsonReply(status, "{\"error\":\"scripted\"}");
      }
      if (it == list.end()) return JsonReply(404, "{\"error\":\"unknown provider\"}");
      list.erase(it);
      return JsonReply(204, "");
    }
    // A merge: members in the body replace or add, and all others are kept.
    if (!provider && req.method == "PUT") {
      if (it == list.end()) return JsonReply(404, "{\"error\":\"unknown model\"}");
      auto body = json::Parse(req.body);
      if (!body || !body->is_object()) return JsonReply(400, "{\"error\":\"body\"}");
      for (const Value::Member& m : body->members()) {
        if (Value* old = it->Find(m.name)) {
          *old = m.value;
        } else {
          it->Add(m.name, m.value);
        }
      }
      return JsonReply(200, One("model", *it));
    }
    // A GET of a single record, among others, falls through to the caller's later routes.
    return std::nullopt;
  }
};

// The claims of an actor-context header ("qor_actor_" + base64url(JSON) + "." + MAC), as
// JSON text; "null" when absent or unreadable.
std::string ActorClaims(const net::Request& req) {
  const auto header = req.headers.Get("X-QOR-Actor-Context");
  if (!header) return "null";
  std::string_view token = *header;
  // The prefix is optional; without it the whole value is decoded.
  if (token.starts_with("qor_actor_")) token.remove_prefix(std::string_view("qor_actor_").size());
  // Only the text before the first dot is decoded.
  auto claims = crypto::Base64Decode(token.substr(0, token.find('.')), crypto::Base64Form::kRawUrl);
  if (!claims || !json::Parse(*claims)) return "null";
  // Re-encoded, so the stored text is well-formed JSON that /_control/requests can write raw.
  return json::Encode(*json::Parse(*claims));
}

// A "scheduled_task" definition of an import. It has a next occurrence only once its
// migration is active and its expression and zone parse.
struct ScheduledTask {
  std::string migration_id, id, prompt, author, digest, tenant_id;
  bool enabled = false;
  std::optional<cron::CronSchedule> schedule;
  timefmt::Zone zone;
  // Set by activation and moved past now each time RunDueTasks takes the task.
  std::optional<Time> next;
};

}  // namespace

// Everything the handlers share. Each guarded field is read and written only while mu is held, and
// events_changed waits on that same mutex.
struct Standin::State {
  std::mutex mu;
  std::vector<std::shared_ptr<net::WebSocket>> sockets;  // guarded by mu
  std::map<std::string, Script> scripts;  // guarded by mu
  std::map<std::string, Run> runs;        // guarded by mu
  std::vector<Recorded> requests;         // guarded by mu
  AutomationScript automations;           // guarded by mu
  std::map<std::string, std::string> migration_digests;  // migration id -> digest; guarded by mu
  Catalog catalog;  // guarded by mu
  AncestryScript ancestry;                                // guarded by mu
  std::vector<ScheduledTask> tasks;                       // in import order; guarded by mu
  int64_t echo_delay_ms = 0;  // of the next echo only; guarded by mu
  // Event receipts: the scripted replies, the event ids seen, the deliveries held, and the
  // tickets of holds: a held delivery waits until its ticket is below the released mark.
  std::deque<EventReply> event_replies;  // guarded by mu
  std::set<std::string> event_ids;       // guarded by mu
  int events_held = 0;                   // guarded by mu
  // The next hold ticket to hand out, so holds are numbered in arrival order.
  uint64_t event_hold_tickets = 0;       // guarded by mu
  // Holds with a ticket below this mark may answer; a release raises it.
  uint64_t event_released_below = 0;     // guarded by mu
  // Signalled when a hold starts or a release happens; used only with mu.
  std::condition_variable events_changed;

  // Creates a default script for an unscripted id, so every run has statuses to walk.
  Script& ScriptOf(const std::string& id) { return scripts[id]; }

  // A new run with its scripted events, or its first status event.
  Run& AddRun(Run run) {
    if (const auto& events = ScriptOf(run.id).events) {
      for (const auto& [kind, payload] : *events) {
        // Cursors are 1-based positions in the run's event list.
        run.events.push_back({static_cast<int64_t>(run.events.size()) + 1, kind, payload});
      }
    }
    // Adds nothing when the script has its own events.
    AddStatusEvent(run);
    const std::string id = run.id;
    // When the id already exists, emplace keeps the stored run and returns it, and the new run is
    // dropped.
    return runs.emplace(id, std::move(run)).first->second;
  }

  // A cancel status overrides the walk. Otherwise the index is capped at the last status: index 5
  // with three statuses gives the third.
  const std::string& Status(const Run& run) {
    if (run.cancel_status) return *run.cancel_status;
    const Script& s = ScriptOf(run.id);
    return s.statuses[std::min(run.status_index, s.statuses.size() - 1)];
  }

  // Default events: one "status" event per status reached.
  void AddStatusEvent(Run& run) {
    if (ScriptOf(run.id).events) return;
    std::string payload = "{\"status\":" + json::Quote(Status(run)) + "}";
    run.events.push_back({static_cast<int64_t>(run.events.size()) + 1, "status", payload});
  }

  // The script's tenant overrides the run's own. Output appears only once the status is terminal:
  // the scripted output raw, or else "Done: " followed by the input.
  std::string Record(const Run& run) {
    const Script& s = ScriptOf(run.id);
    const std::string& status = Status(run);
    std::string out;
    json::Writer w(out);
    w.BeginObject();
    w.Key("run_id").String(run.id);
    w.Key("session_id").String(run.session_id);
    w.Key("tenant_id").String(s.tenant_id.value_or(run.tenant_id));
    w.Key("status").String(status);
    w.Key("request_digest").String(run.digest);
    w.Key("output");
    if (!Terminal(status)) {
      w.Null();
    } else if (s.output) {
      w.Raw(*s.output);
    } else {
      w.String("Done: " + run.input);
    }
    w.Key("cancel_requested").Bool(run.cancel_requested);
    w.Key("parent_run_id").Null();
    w.EndObject();
    return out;
  }

  // Returns events after cursor "after", at most page_size of them. The answer's cursor is the
  // last event written, or "after" when none is. has_more is true only when a full page still left
  // an event behind. With five events, page size 2 and after 0, the page holds events 1 and 2,
  // cursor 2 and has_more true.
  std::string Page(const Run& run, int64_t after) {
    const Script& s = ScriptOf(run.id);
    std::string out;
    json::Writer w(out);
    w.BeginObject();
    w.Key("events").BeginArray();
    int64_t cursor = after;
    size_t n = 0;
    bool more = false;
    for (const Event& e : run.events) {
      if (e.cursor <= after) continue;
      if (n == s.page_size) {
        more = true;
        break;
      }
      w.BeginObject();
      w.Key("cursor").Int(e.cursor);
      w.Key("run_id").String(run.id);
      w.Key("kind").String(e.kind);
      w.Key("payload").Raw(e.payload);
      w.EndObject();
      cursor = e.cursor;
      ++n;
    }
    w.EndArray();
    w.Key("cursor").Int(cursor);
    w.Key("has_more").Bool(more);
    w.EndObject();
    return out;
  }

  // Looks up run faults without creating a script. A matching fault is removed as it is returned.
  std::optional<Fault> TakeFault(const std::string& id, std::string_view on) {
    auto it = scripts.find(id);
    if (it == scripts.end()) return std::nullopt;
    auto& faults = it->second.faults;
    for (auto f = faults.begin(); f != faults.end(); ++f) {
      if (f->on == on) {
        Fault out = *f;
        faults.erase(f);
        return out;
      }
    }
    return std::nullopt;
  }
};

// Only the token's digest is kept, and Serve compares digests. When client creation fails, client_
// stays empty, and PostAnswer reports that as unavailable.
Standin::Standin(std::string token, StartupFaults faults, Sidecar sidecar, const Clock& clock)
    : token_digest_(crypto::Sha256(token)),
      faults_(std::move(faults)),
      sidecar_(std::move(sidecar)),
      clock_(clock),
      state_(std::make_unique<State>()) {
  net::ClientOptions options;
  options.timeout = std::chrono::seconds(30);
  auto client = net::Client::Create(options);
  if (client) client_ = std::move(*client);
}

// A rate below 1 becomes 1.
RateClock::RateClock(int64_t rate, const Clock& base)
    : base_(base), rate_(std::max<int64_t>(rate, 1)), start_(base.Now()) {}

// Scales the time since construction: with rate 60, ten real seconds read as ten minutes after
// start.
Time RateClock::Now() const { return start_ + (base_.Now() - start_) * rate_; }

// Unparsable or non-object text gives default faults; exit_code and clock_rate are set only when
// present.
StartupFaults ParseStartupFaults(std::string_view text) {
  StartupFaults f;
  auto v = json::Parse(text);
  if (!v || !v->is_object()) return f;
  f.health_delay_ms = Int(v->Find("health_delay_ms"));
  f.never_ready = Bool(v->Find("never_ready"));
  if (const Value* p = v->Find("protocol"); p != nullptr && p->is_string()) {
    f.protocol = p->string_value();
  }
  f.exit_after_ms = Int(v->Find("exit_after_ms"));
  if (const Value* c = v->Find("exit_code"); c != nullptr) f.exit_code = static_cast<int>(Int(c));
  if (const Value* r = v->Find("clock_rate"); r != nullptr) f.clock_rate = Int(r);
  return f;
}

// Ready once health_delay_ms have passed on the steady clock since started_, unless never_ready is
// set; until then it answers 503 with "starting".
net::Response Standin::Health() const {
  const bool ready =
      !faults_.never_ready && std::chrono::steady_clock::now() - started_ >=
                                  std::chrono::milliseconds(faults_.health_delay_ms);
  std::string out;
  json::Writer w(out);
  w.BeginObject();
  w.Key("status").String(ready ? "ready" : "starting");
  w.Key("protocol").String(faults_.protocol);
  w.EndObject();
  return JsonReply(ready ? 200 : 503, std::move(out));
}

Standin::~Standin() = default;

namespace {

// The answer a fault gives instead of (or after) the normal one.
net::Response FaultReply(const Fault& f, std::string normal) {
  // The delay comes before every other field and adds to whatever answer follows.
  if (f.delay_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(f.delay_ms));
  if (f.redirect) {
    net::Response r = net::Response::Text(302, "");
    r.headers.Set("Location", "/elsewhere");
    return r;
  }
  if (f.status != 0) return JsonReply(f.status, "{\"error\":\"scripted\"}");
  if (f.body) return JsonReply(200, *f.body);
  // Inserted before the last character, which is the normal object's closing brace. Skipped for
  // bodies of one character or fewer.
  if (f.extra_key && normal.size() > 1) {
    normal.insert(normal.size() - 1, ",\"undeclared\":true");
  }
  if (f.two_values) normal += " {}";
  // Pads with spaces to at least body_bytes; a longer body is left as it is.
  if (f.body_bytes > 0 && normal.size() < static_cast<size_t>(f.body_bytes)) {
    normal.append(static_cast<size_t>(f.body_bytes) - normal.size(), ' ');
  }
  return JsonReply(200, std::move(normal));
}

// The non-empty pieces of a path: repeated and trailing slashes add none, so "//api/v1/" gives
// "api" and "v1".
std::vector<std::string> Segments(std::string_view path) {
  std::vector<std::string> out;
  size_t at = 0;
  while (at < path.size()) {
    if (path[at] == '/') {
      ++at;
      continue;
    }
    size_t end = path.find('/', at);
    if (end == std::string_view::npos) end = path.size();
    out.emplace_back(path.substr(at, end - at));
    at = end;
  }
  return out;
}

// A query counts only when it starts with "after="; otherwise the result is 0. Unparsable text
// gives -1, and the caller answers 400 for it and for any negative value.
int64_t AfterParam(std::string_view query) {
  constexpr std::string_view kAfter = "after=";
  if (!query.starts_with(kAfter)) return 0;
  try {
    return std::stoll(std::string(query.substr(kAfter.size())));
  } catch (...) {
    return -1;
  }
}

// What the request carried, as JSON; a repeated header keeps its last value.
net::Response Echo(const net::Request& req) {
  std::map<std::string, std::string> headers;
  // A std::map, so the echoed headers come out sorted by name.
  for (const auto& h : req.headers.fields()) headers[h.name] = h.value;
  std::string out;
  json::Writer w(out);
  w.BeginObject();
  w.Key("method").String(req.method);
  w.Key("path").String(req.path);
  w.Key("query").String(req.raw_query);
  w.Key("headers").BeginObject();
  for (const auto& [name, value] : headers) w.Key(name).String(value);
  w.EndObject();
  w.EndObject();
  return JsonReply(200, std::move(out));
}

std::string Text(const Value* v) { return v != nullptr && v->is_string() ? v->string_value() : ""; }

// One authorization entry of an import receipt.
void WriteAuthorization(json::Writer& w, const std::string& kind, const std::string& resource,
                        const std::string& digest, const std::string& author, bool enabled) {
  w.BeginObject();
  w.Key("kind").String(kind);
  w.Key("resourceId").String(resource);
  w.Key("definitionDigest").String(digest);
  w.Key("authorUserId").String(author);
  w.Key("enabled").Bool(enabled);
  w.EndObject();
}

// A scheduled task as imported; its schedule stays empty when the expression or the zone
// does not parse, so it never comes due.
ScheduledTask ImportedTask(const std::string& migration_id, const Value& def,
                           const std::string& tenant_id) {
  ScheduledTask t;
  t.migration_id = migration_id;
  t.id = Text(def.Find("id"));
  t.prompt = Text(def.Find("prompt"));
  t.author = Text(def.Find("author_user_id"));
  // The digest of the re-encoded definition, the same value the import receipt lists for it.
  t.digest = crypto::Sha256Hex(json::Encode(def));
  t.tenant_id = tenant_id;
  t.enabled = Bool(def.Find("enabled"));
  const std::string zone_name = Text(def.Find("timezone"));
  // An empty timezone means UTC.
  auto zone = cron::ResolveScheduleZone(zone_name.empty() ? "UTC" : zone_name);
  auto schedule = cron::ParseCron(text::TrimSpace(Text(def.Find("cron_expression"))));
  if (zone && schedule) {
    t.zone = std::move(*zone);
    t.schedule = std::move(*schedule);
  }
  return t;
}

// POST /api/qor/automations/import and /activate: the receipt the transfer expects, echoing
// the migration id, with one authorization per definition and per attached schedule. An
// import keeps its scheduled tasks (a repeated one replaces them); an activation sets each
// one's first occurrence after now.
net::Response ServeAutomation(const std::string& operation, const std::string& body,
                              const std::string& tenant_id, Time now, AutomationScript& script,
                              std::map<std::string, std::string>& digests,
                              std::vector<ScheduledTask>& tasks) {
  auto request = json::Parse(body);
  if (!request || !request->is_object()) return JsonReply(400, "{\"error\":\"body\"}");
  const std::string migration_id = Text(request->Find("migration_id"));
  std::string out;
  json::Writer w(out);
  w.BeginObject();
  w.Key("migration_id").String(migration_id);
  if (operation == "activate") {
    for (ScheduledTask& t : tasks) {
      // A task that already has a next time keeps it, so a repeated activation does not move it; a
      // task with no schedule never gets one.
      if (t.migration_id != migration_id || t.next || !t.schedule) continue;
      t.next = cron::NextCronOccurrence(*t.schedule, t.zone, now);
    }
    // Prefers the digest of this migration's last import over the digest in the request.
    std::string digest = digests.contains(migration_id) ? digests[migration_id]
                                                         : Text(request->Find("digest"));
    // A scripted digest is used once and then cleared.
    if (!script.activate_digest.empty()) digest = std::exchange(script.activate_digest, "");
    w.Key("digest").String(digest);
    w.Key("phase").String("active");
    w.EndObject();
    return JsonReply(200, std::move(out));
  }
  // A scripted import status answers once and clears, before anything is stored.
  if (int status = std::exchange(script.import_status, 0); status != 0) {
    return JsonReply(status, "{\"error\":\"scripted\"}");
  }
  // Both are cleared by this import even when they match no entry.
  const std::string missing = std::exchange(script.missing_entry, "");
  const std::string foreign = std::exchange(script.foreign_entry, "");
  // The digest of the raw request body text.
  digests[migration_id] = crypto::Sha256Hex(body);
  // Drops the migration's earlier tasks before this import adds its own.
  std::erase_if(tasks, [&](const ScheduledTask& t) { return t.migration_id == migration_id; });
  w.Key("digest").String(digests[migration_id]);
  w.Key("phase").String("copied");
  w.Key("authorizations").BeginArray();
  auto entry = [&](const std::string& kind, const std::string& resource, const Value& def,
                   std::string author, bool enabled) {
    // A left-out entry still keeps any task its definition creates.
    if (resource == missing) return;
    if (resource == foreign) author = "foreign-author";
    WriteAuthorization(w, kind, resource, crypto::Sha256Hex(json::Encode(def)), author, enabled);
  };
  if (const Value* defs = request->Find("definitions"); defs != nullptr && defs->is_array()) {
    for (const Value& d : defs->elements()) {
      const std::string id = Text(d.Find("id"));
      entry(Text(d.Find("kind")), id, d, Text(d.Find("author_user_id")), Bool(d.Find("enabled")));
      if (Text(d.Find("kind")) == "scheduled_task") {
        tasks.push_back(ImportedTask(migration_id, d, tenant_id));
      }
      const Value* schedules = d.Find("schedules");
      if (schedules == nullptr || !schedules->is_array()) continue;
      for (const Value& s : schedules->elements()) {
        // Hashes the definition id, a zero byte and the node id. The separator keeps the pairs
        // ("ab", "c") and ("a", "bc") from giving the same resource id.
        std::string data = id;
        data.push_back('\0');
        data += Text(s.Find("node_id"));
        entry("workflow", "schedule:" + crypto::Sha256Hex(data), s,
              Text(s.Find("author_user_id")), Bool(s.Find("enabled")));
      }
    }
  }
  w.EndArray();
  w.EndObject();
  return JsonReply(200, std::move(out));
}

// Absent fields keep their defaults, so a script without a status answers 200.
AncestryScript ParseAncestryScript(const Value& v) {
  AncestryScript s;
  if (const Value* chains = v.Find("chains"); chains != nullptr && chains->is_object()) {
    for (const auto& m : chains->members()) s.chains[m.name] = Strings(&m.value);
  }
  if (const Value* status = v.Find("status"); status != nullptr) {
    s.status = static_cast<int>(Int(status));
  }
  if (const Value* b = v.Find("body"); b != nullptr && b->is_string()) s.body = b->string_value();
  return s;
}

// POST /api/qor/session-ancestry: the chains of the requested sessions the runtime knows.
net::Response ServeSessionAncestry(const std::string& body, const AncestryScript& script) {
  // A raw body wins and is sent with the scripted status, even when that status is 200.
  if (script.body) return JsonReply(script.status, *script.body);
  if (script.status != 200) return JsonReply(script.status, "{\"error\":\"scripted\"}");
  auto request = json::Parse(body);
  const Value* ids = request && request->is_object() ? request->Find("session_ids") : nullptr;
  if (ids == nullptr || !ids->is_array()) return JsonReply(400, "{\"error\":\"session_ids\"}");
  std::string out;
  json::Writer w(out);
  w.BeginObject().Key("ancestries").BeginObject();
  std::vector<std::string> written;
  for (const std::string& id : Strings(ids)) {
    auto chain = script.chains.find(id);
    // Unknown ids are left out, and a repeated id is written once.
    if (chain == script.chains.end() || std::ranges::find(written, id) != written.end()) continue;
    written.push_back(id);
    w.Key(id).BeginArray();
    for (const std::string& parent : chain->second) w.String(parent);
    w.EndArray();
  }
  w.EndObject().EndObject();
  return JsonReply(200, std::move(out));
}

// Sends every message back as it came; the socket is held until it ends.
net::Response EchoSocket(const net::Request& req, std::mutex& mu,
                         std::vector<std::shared_ptr<net::WebSocket>>& sockets) {
  return net::AcceptWebSocket(req, {}, [&mu, &sockets](std::shared_ptr<net::WebSocket> ws) {
    // The handlers hold only a weak pointer, so they do not keep their own socket alive; the
    // strong reference lives in sockets.
    std::weak_ptr<net::WebSocket> weak = ws;
    ws->Start({.on_message =
                   [weak](net::WsMessage m) {
                     auto s = weak.lock();
                     if (!s) return;
                     if (m.type == net::WsMessageType::kBinary) {
                       s->SendBinary(std::move(m.data));
                     } else {
                       s->Send(std::move(m.data));
                     }
                   },
               .on_close =
                   [weak, &mu, &sockets](const net::WsCloseInfo&) {
                     std::lock_guard lock(mu);
                     // Removes the closed socket from the shared list under the same mutex that
                     // guards additions.
                     std::erase_if(sockets, [&](const auto& s) { return s == weak.lock(); });
                   }});
    // The socket stays alive in the list until its close handler removes it.
    std::lock_guard lock(mu);
    sockets.push_back(std::move(ws));
  });
}

}  // namespace

net::Response Standin::Serve(net::Request& req) {
  const auto token = req.headers.Get("X-Harrow-Token");
  // Compares digests rather than the raw tokens.
  if (!token || !crypto::DigestEqual(crypto::Sha256(*token), token_digest_)) {
    return JsonReply(401, "{\"error\":\"unauthorized\"}");
  }
  const std::vector<std::string> seg = Segments(req.path);
  // Health is answered only after the token check.
  if (req.method == "GET" && req.path == "/healthz") return Health();
  State& st = *state_;
  if (req.path == "/ws/collaboration") return EchoSocket(req, st.mu, st.sockets);
  if (seg.size() >= 2 && seg[0] == "_control" && seg[1] == "events" && req.method == "POST") {
    // The action is the third segment, empty for the bare route, and "?" for deeper paths, so
    // those reach EventControl's 404.
    return EventControl(req, seg.size() == 3 ? seg[2] : seg.size() == 2 ? "" : "?");
  }
  // Event routes are dispatched before the shared lock, because they take it themselves and a hold
  // waits on it.
  if (req.method == "POST" && req.path == "/api/qor/events/receive") return EventReceipt(req);
  if (!seg.empty() && seg[0] == "_control") {
    // Control requests are not recorded.
    std::lock_guard lock(st.mu);
    if (req.method == "GET" && seg.size() == 2 && seg[1] == "requests") {
      std::string out;
      json::Writer w(out);
      w.BeginArray();
      for (const Recorded& r : st.requests) {
        w.BeginObject();
        w.Key("method").String(r.method);
        w.Key("target").String(r.target);
        w.Key("headers").BeginArray();
        for (const auto& h : r.headers) w.BeginArray().String(h.name).String(h.value).EndArray();
        w.EndArray();
        w.Key("body").String(r.body);
        w.Key("actor").Raw(r.actor);
        w.EndObject();
      }
      w.EndArray();
      return JsonReply(200, std::move(out));
    }
    if (seg.size() == 2 && seg[1] == "catalog") {
      if (req.method == "GET") {
        std::string out;
        json::Writer w(out);
        w.BeginObject().Key("providers").BeginArray();
        for (const Value& v : st.catalog.providers) w.Value(v);
        w.EndArray().Key("models").BeginArray();
        for (const Value& v : st.catalog.models) w.Value(v);
        w.EndArray().EndObject();
        return JsonReply(200, std::move(out));
      }
      // An empty body counts as "{}", and any method other than GET scripts the catalog.
      auto script = json::Parse(req.body.empty() ? "{}" : req.body);
      if (!script || !script->is_object()) return JsonReply(400, "{\"error\":\"script\"}");
      st.catalog.Script(*script);
      return JsonReply(204, "");
    }
    if (req.method == "POST" && seg.size() == 3 && seg[1] == "runs") {
      auto script = json::Parse(req.body.empty() ? "{}" : req.body);
      if (!script || !script->is_object()) return JsonReply(400, "{\"error\":\"script\"}");
      // Replaces any earlier script for this run id, including its unused faults.
      st.scripts[seg[2]] = ParseScript(*script);
      return JsonReply(204, "");
    }
    if (req.method == "POST" && seg.size() == 2 && seg[1] == "automations") {
      auto script = json::Parse(req.body.empty() ? "{}" : req.body);
      if (!script || !script->is_object()) return JsonReply(400, "{\"error\":\"script\"}");
      // Replaces the whole automation script, so absent fields clear their faults.
      st.automations = {.import_status = static_cast<int>(Int(script->Find("import_status"))),
                        .missing_entry = Text(script->Find("missing_entry")),
                        .foreign_entry = Text(script->Find("foreign_entry")),
                        .activate_digest = Text(script->Find("activate_digest"))};
      return JsonReply(204, "");
    }
    if (req.method == "POST" && seg.size() == 2 && seg[1] == "session-ancestry") {
      auto script = json::Parse(req.body.empty() ? "{}" : req.body);
      if (!script || !script->is_object()) return JsonReply(400, "{\"error\":\"script\"}");
      st.ancestry = ParseAncestryScript(*script);
      return JsonReply(204, "");
    }
    if (req.method == "POST" && seg.size() == 2 && seg[1] == "echo") {
      auto script = json::Parse(req.body.empty() ? "{}" : req.body);
      if (!script || !script->is_object()) return JsonReply(400, "{\"error\":\"script\"}");
      st.echo_delay_ms = Int(script->Find("delay_ms"));
      return JsonReply(204, "");
    }
    if (req.method == "POST" && seg.size() == 4 && seg[1] == "runs" && seg[3] == "forget") {
      st.runs.erase(seg[2]);
      return JsonReply(204, "");
    }
    return JsonReply(404, "{\"error\":\"not found\"}");
  }
  {
    std::lock_guard lock(st.mu);
    // Catalog requests are recorded only when the catalog answers them.
    if (auto answer = st.catalog.Serve(req, seg)) {
      st.requests.push_back({req.method, req.target, req.body, req.headers.fields(), ActorClaims(req)});
      return std::move(*answer);
    }
  }
  if (req.method == "POST" && seg.size() == 4 && seg[0] == "api" && seg[1] == "qor" &&
      seg[2] == "automations" && (seg[3] == "import" || seg[3] == "activate")) {
    std::lock_guard lock(st.mu);
    st.requests.push_back({req.method, req.target, req.body, req.headers.fields(), ActorClaims(req)});
    return ServeAutomation(seg[3], req.body,
                           std::string(req.headers.Get("X-QOR-Workspace").value_or("")),
                           clock_.Now(), st.automations, st.migration_digests, st.tasks);
  }
  if (req.method == "POST" && req.path == "/api/qor/session-ancestry") {
    std::lock_guard lock(st.mu);
    // Ancestry requests are recorded without actor claims, so their actor reads "null".
    st.requests.push_back({req.method, req.target, req.body, req.headers.fields()});
    return ServeSessionAncestry(req.body, st.ancestry);
  }
  // Any other /api/ path outside /api/v1/runs is echoed back.
  if (seg.size() < 3 || seg[0] != "api" || seg[1] != "v1" || seg[2] != "runs") {
    if (!req.path.starts_with("/api/")) return JsonReply(404, "{\"error\":\"not found\"}");
    int64_t delay_ms = 0;
    {
      std::lock_guard lock(st.mu);
      st.requests.push_back({req.method, req.target, req.body, req.headers.fields()});
      // The echo delay serves one request and is then reset.
      delay_ms = std::exchange(st.echo_delay_ms, 0);
    }
    if (delay_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
    return Echo(req);
  }

  std::unique_lock lock(st.mu);
  st.requests.push_back({req.method, req.target, req.body, req.headers.fields(), ActorClaims(req)});
  if (req.method == "POST" && seg.size() == 3) {
    auto body = json::Parse(req.body);
    const Value* run_id = body ? body->Find("run_id") : nullptr;
    if (!body || !body->is_object() || run_id == nullptr || !run_id->is_string()) {
      return JsonReply(400, "{\"error\":\"run request\"}");
    }
    const std::string id = run_id->string_value();
    auto key = req.headers.Get("Idempotency-Key");
    // The Idempotency-Key header must equal the run id.
    if (!key || *key != id) return JsonReply(400, "{\"error\":\"idempotency key\"}");
    std::optional<Fault> fault = st.TakeFault(id, "post");
    // A fault with a status or a redirect answers without creating the run, unless process is set.
    // Other faults, such as a delay or a changed body, create the run first.
    const bool process = !fault || fault->process || (fault->status == 0 && !fault->redirect);
    // A repeated POST returns the stored run unchanged.
    if (process && !st.runs.contains(id)) {
      Run run;
      run.id = id;
      const Value* session = body->Find("session_id");
      const Value* input = body->Find("input");
      run.session_id = session != nullptr && session->is_string() ? session->string_value() : "";
      run.input = input != nullptr && input->is_string() ? input->string_value() : "";
      run.tenant_id = std::string(req.headers.Get("X-QOR-Workspace").value_or(""));
      run.digest = crypto::Sha256Hex(req.body);
      st.AddRun(std::move(run));
    }
    auto it = st.runs.find(id);
    // Empty when the fault kept the run from being created.
    std::string normal = it == st.runs.end() ? "" : st.Record(it->second);
    // Unlocked before FaultReply, whose delay may sleep.
    lock.unlock();
    if (fault) return FaultReply(*fault, std::move(normal));
    return JsonReply(200, std::move(normal));
  }
  if (seg.size() < 4) return JsonReply(404, "{\"error\":\"not found\"}");
  const std::string id = seg[3];
  auto it = st.runs.find(id);
  if (it == st.runs.end()) return JsonReply(404, "{\"error\":\"unknown run\"}");
  Run& run = it->second;
  std::string kind;
  std::string normal;
  if (req.method == "GET" && seg.size() == 4) {
    kind = "get";
    const Script& s = st.ScriptOf(id);
    // Each GET advances one status and records its event, until the last status is reached or the
    // run is cancelled.
    if (!run.cancel_status && run.status_index + 1 < s.statuses.size()) {
      ++run.status_index;
      st.AddStatusEvent(run);
    }
    normal = st.Record(run);
  } else if (req.method == "GET" && seg.size() == 5 && seg[4] == "events") {
    kind = "events";
    const int64_t after = AfterParam(req.raw_query);
    if (after < 0) return JsonReply(400, "{\"error\":\"after\"}");
    normal = st.Page(run, after);
  } else if (req.method == "POST" && seg.size() == 5 && seg[4] == "cancel") {
    kind = "cancel";
    const Script& s = st.ScriptOf(id);
    run.cancel_requested = true;
    // The cancel count picks the status and is capped at the last one, so with ["cancelling",
    // "cancelled"] a third cancel still gives "cancelled".
    run.cancel_status = s.cancel_statuses[std::min(run.cancels, s.cancel_statuses.size() - 1)];
    ++run.cancels;
    // A non-terminal cancel status adds no event.
    if (Terminal(*run.cancel_status)) st.AddStatusEvent(run);
    normal = st.Record(run);
  } else {
    return JsonReply(404, "{\"error\":\"not found\"}");
  }
  // The fault is taken after the state change, so the change stays even when the answer
  // misbehaves.
  std::optional<Fault> fault = st.TakeFault(id, kind);
  lock.unlock();
  if (fault) return FaultReply(*fault, std::move(normal));
  return JsonReply(200, std::move(normal));
}

// Records the delivery, takes the next scripted reply (by default 202 with a receipt) and notes
// whether the event id was seen before.
net::Response Standin::EventReceipt(const net::Request& req) {
  State& st = *state_;
  auto event = json::Parse(req.body);
  // An unparsable body gives an empty id, which all such deliveries share, so the second of them
  // counts as a duplicate.
  const std::string event_id = event ? Text(event->Find("eventId")) : "";
  std::unique_lock lock(st.mu);
  st.requests.push_back({req.method, req.target, req.body, req.headers.fields()});
  EventReply reply;
  if (!st.event_replies.empty()) {
    reply = std::move(st.event_replies.front());
    st.event_replies.pop_front();
  }
  // Duplicates are decided before any hold, so a held first delivery has already claimed the id.
  const bool duplicate = !st.event_ids.insert(event_id).second;
  if (reply.hold) {
    // The notify wakes a pending "held" control call.
    const uint64_t ticket = st.event_hold_tickets++;
    ++st.events_held;
    st.events_changed.notify_all();
    // wait_for releases mu while it waits, and after a minute the delivery answers even without a
    // release.
    st.events_changed.wait_for(lock, std::chrono::minutes(1),
                               [&] { return st.event_released_below > ticket; });
    --st.events_held;
  }
  lock.unlock();
  // A scripted body is sent with the scripted status, whatever that status is.
  if (reply.body) return JsonReply(reply.status, std::move(*reply.body));
  // A status other than 200 or 202 without a body answers with a scripted error.
  if (reply.status != 200 && reply.status != 202) {
    return JsonReply(reply.status, "{\"error\":\"scripted\"}");
  }
  std::string out;
  json::Writer w(out);
  w.BeginObject();
  w.Key("delivery_id").String("dlv_" + event_id);
  w.Key("status").String("accepted");
  w.Key("duplicate").Bool(duplicate);
  w.EndObject();
  return JsonReply(reply.status, std::move(out));
}

// The bare action queues replies; "release" and "held" manage the deliveries on hold.
net::Response Standin::EventControl(const net::Request& req, const std::string& action) {
  State& st = *state_;
  auto body = json::Parse(req.body.empty() ? "{}" : req.body);
  if (!body || !body->is_object()) return JsonReply(400, "{\"error\":\"script\"}");
  std::unique_lock lock(st.mu);
  if (action.empty()) {
    if (const Value* replies = body->Find("replies"); replies != nullptr && replies->is_array()) {
      for (const Value& r : replies->elements()) {
        EventReply reply;
        if (const Value* status = r.Find("status")) reply.status = static_cast<int>(Int(status));
        if (const Value* receipt = r.Find("receipt")) reply.body = json::Encode(*receipt);
        if (const Value* raw = r.Find("body"); raw != nullptr && raw->is_string()) {
          reply.body = raw->string_value();
        }
        reply.hold = Bool(r.Find("hold"));
        // count defaults to 1 and is capped at 1000 copies; zero or a negative count adds none.
        const int64_t count = r.Find("count") != nullptr ? Int(r.Find("count")) : 1;
        for (int64_t i = 0; i < count && i < 1000; ++i) st.event_replies.push_back(reply);
      }
    }
    return JsonReply(204, "");
  }
  if (action == "release") {
    // Every held delivery, or the `count` held longest.
    int64_t released = st.events_held;
    if (const Value* count = body->Find("count")) {
      // With two deliveries held and count 5, released is 2. The mark rises by that much but never
      // past the tickets handed out.
      released = std::clamp<int64_t>(Int(count), 0, released);
      st.event_released_below = std::min(
          st.event_released_below + static_cast<uint64_t>(released), st.event_hold_tickets);
    } else {
      // Without count, every ticket handed out so far is released.
      st.event_released_below = st.event_hold_tickets;
    }
    st.events_changed.notify_all();
    return JsonReply(200, "{\"released\":" + std::to_string(released) + "}");
  }
  if (action == "held") {
    // Waits up to timeout_ms, clamped to 0 through 60000, for at least count deliveries to be
    // held, then reports the current number either way.
    const int64_t want = Int(body->Find("count"));
    const int64_t timeout_ms = std::min<int64_t>(Int(body->Find("timeout_ms")), 60000);
    st.events_changed.wait_for(lock, std::chrono::milliseconds(std::max<int64_t>(timeout_ms, 0)),
                               [&] { return st.events_held >= want; });
    return JsonReply(200, "{\"held\":" + std::to_string(st.events_held) + "}");
  }
  return JsonReply(404, "{\"error\":\"not found\"}");
}

namespace {

Result<std::string> RandomID(std::string_view prefix) {
  // Gives the prefix followed by 32 hex digits from 16 random bytes.
  auto bytes = crypto::RandomBytes(16);
  if (!bytes) return Fail(bytes.error(), "run id");
  return StrCat(prefix, crypto::HexEncode(*bytes));
}

// The answer a finished run gives: its output, a JSON string as its text.
std::string OutputText(const std::string& record) {
  auto v = json::Parse(record);
  const Value* output = v ? v->Find("output") : nullptr;
  if (output == nullptr) return "";
  return output->is_string() ? output->string_value() : json::Encode(*output);
}

// dm_send takes one line of at most 100,000 characters: control characters (line breaks
// among them) become spaces.
std::string DirectMessageText(std::string_view s) {
  std::string out;
  // CutRunes limits the text to 100,000 characters first. Only runes that decode as control
  // characters change; every other rune's bytes are copied as they are.
  for (std::string_view rest = text::CutRunes(s, 100000); !rest.empty();) {
    const text::Rune r = text::DecodeRune(rest);
    if (r.valid && text::IsControl(r.cp)) {
      out.push_back(' ');
    } else {
      out.append(rest.substr(0, r.size));
    }
    rest.remove_prefix(r.size);
  }
  return out;
}

}  // namespace

// Works in two phases. Under the lock it collects the enabled tasks that are due and sets each
// one's next time after now; then, per task, it starts a run, walks it to its last status and
// posts the answer. Because the next time is taken from now, missed occurrences collapse to one
// run: with a half-hourly schedule, a task due at 10:00 but checked at 10:35 runs once and is next
// due at 11:00.
std::vector<ScheduledRun> Standin::RunDueTasks(const Ctx& ctx) {
  State& st = *state_;
  const Time now = clock_.Now();
  std::vector<ScheduledTask> due;
  {
    std::lock_guard lock(st.mu);
    for (ScheduledTask& t : st.tasks) {
      // A task without a next time, never activated or never parsed, never comes due.
      if (!t.enabled || !t.next || *t.next > now) continue;
      due.push_back(t);
      t.next = cron::NextCronOccurrence(*t.schedule, t.zone, now);
    }
  }
  std::vector<ScheduledRun> out;
  for (const ScheduledTask& t : due) {
    auto run_id = RandomID("run_");
    auto session_id = RandomID("ses_");
    if (!run_id || !session_id) {
      // A failed id gives an entry with an empty run id and the error, and the other tasks
      // continue.
      out.push_back({t.id, "", Fail(run_id ? session_id.error() : run_id.error())});
      continue;
    }
    std::string answer;
    {
      std::lock_guard lock(st.mu);
      Run started;
      started.id = *run_id;
      started.session_id = *session_id;
      started.tenant_id = t.tenant_id;
      started.input = t.prompt;
      started.digest = crypto::Sha256Hex(t.prompt);
      Run& run = st.AddRun(std::move(started));
      // Nobody reads this run, so it walks to its last status at once.
      const Script& script = st.ScriptOf(run.id);
      while (run.status_index + 1 < script.statuses.size()) {
        ++run.status_index;
        st.AddStatusEvent(run);
      }
      // The answer is the record's output, flattened into one dm_send line.
      answer = DirectMessageText(OutputText(st.Record(run)));
    }
    // PostAnswer runs outside the lock.
    out.push_back(
        {t.id, *run_id, PostAnswer(ctx, t.id, t.digest, t.author, *run_id, *session_id, answer)});
  }
  return out;
}

namespace {

// POST origin + path with a JSON body through skiffmate; the body of a 200 answer.
Result<std::string> PostToSidecar(net::Client& client, const Ctx& ctx, const Sidecar& sidecar,
                                  std::string_view path, std::string body,
                                  const std::string& actor_context = "") {
  net::ClientRequest req;
  req.method = "POST";
  req.url = StrCat(sidecar.origin, path);
  req.headers = {{"Content-Type", "application/json"},
                 {"Accept", "application/json"},
                 {"X-QOR-Sidecar-Token", sidecar.token}};
  // The actor context header is sent only when one is given.
  if (!actor_context.empty()) req.headers.push_back({"X-QOR-Actor-Context", actor_context});
  req.body = std::move(body);
  auto resp = client.Do(ctx, req);
  if (!resp) return Fail(resp.error(), StrCat("POST ", path));
  // Any status other than 200, other 2xx codes included, fails as unavailable with the body in the
  // message.
  if (resp->status() != 200) {
    return Fail(ErrorKind::kUnavailable,
                StrCat("POST ", path, " answered ", resp->status(), ": ", resp->body));
  }
  return std::move(resp->body);
}

}  // namespace

// Makes two sidecar calls under one 30 s timeout. The first is an authorization for the task's
// run; its actorContext is then sent as a header on a JSON-RPC tools/call of dm_send to the task's
// author, with the run id as the idempotency key.
Status Standin::PostAnswer(const Ctx& ctx, const std::string& task_id, const std::string& digest,
                           const std::string& author, const std::string& run_id,
                           const std::string& session_id, const std::string& answer) {
  if (sidecar_.origin.empty() || client_ == nullptr) {
    return Fail(ErrorKind::kUnavailable, "no skiffmate to post the answer through");
  }
  const Ctx call = ctx.WithTimeout(std::chrono::seconds(30));
  std::string grant;
  {
    json::Writer w(grant);
    w.BeginObject();
    w.Key("action").String("authorize");
    w.Key("kind").String("scheduled_task");
    w.Key("resourceId").String(task_id);
    w.Key("definitionDigest").String(digest);
    w.Key("runId").String(run_id);
    w.Key("sessionId").String(session_id);
    w.EndObject();
  }
  auto granted =
      PostToSidecar(*client_, call, sidecar_, "/runtime/automations/authorization", grant);
  if (!granted) return Fail(granted.error());
  auto reply = json::Parse(*granted);
  const std::string actor = reply ? Text(reply->Find("actorContext")) : "";
  // An authorization answer without actorContext stops here, before any message is sent.
  if (actor.empty()) {
    return Fail(ErrorKind::kUnavailable, StrCat("authorization without actor context: ", *granted));
  }
  std::string send;
  {
    json::Writer w(send);
    w.BeginObject();
    w.Key("jsonrpc").String("2.0");
    w.Key("id").Int(1);
    w.Key("method").String("tools/call");
    w.Key("params").BeginObject();
    w.Key("name").String("dm_send");
    w.Key("arguments").BeginObject();
    w.Key("userId").String(author);
    w.Key("body").String(answer);
    w.Key("idempotencyKey").String(run_id);
    w.EndObject().EndObject().EndObject();
  }
  auto sent = PostToSidecar(*client_, call, sidecar_, "/mcp/dm", send, actor);
  if (!sent) return Fail(sent.error());
  auto rpc = json::Parse(*sent);
  const Value* result = rpc ? rpc->Find("result") : nullptr;
  // A missing result, a non-object result or one flagged isError all fail, with the sidecar's
  // answer in the message.
  if (result == nullptr || !result->is_object() || Bool(result->Find("isError"))) {
    return Fail(ErrorKind::kUnavailable, StrCat("dm_send failed: ", *sent));
  }
  return Ok();
}

}  // namespace qor::harrow
