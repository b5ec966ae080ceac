#include "tools/standins/qor-rtc/rtc.hpp"

#include <boost/url/parse_query.hpp>

#include <chrono>
#include <fstream>
#include <sstream>

#include "libs/crypto/base64.hpp"
#include "libs/crypto/crypto.hpp"
#include "libs/json/value.hpp"
#include "libs/json/writer.hpp"
#include "libs/net/websocket.hpp"

namespace qor::rtc {
namespace {

// Compared whole with req.path, and only a POST to it reaches RemoveParticipant.
constexpr std::string_view kRemovePath = "/twirp/livekit.RoomService/RemoveParticipant";
// Close reason sent with kWsNormalClosure to each removed participant's socket.
constexpr std::string_view kRemovedReason = "participant removed";

Error Invalid(std::string message) {
  return Error(ErrorKind::kInvalidArgument, std::move(message));
}

Error Unauthenticated(std::string message) {
  return Error(ErrorKind::kUnauthenticated, std::move(message));
}

// The room service's error body.
net::Response Twirp(int status, std::string_view code, std::string_view msg) {
  // The writer escapes code and msg as JSON strings; Twirp(404, "not_found", "room not found")
  // gives {"code":"not_found","msg":"room not found"} with status 404.
  std::string body;
  json::Writer w(body);
  w.BeginObject().Key("code").String(code).Key("msg").String(msg).EndObject();
  return net::Response::Json(status, std::move(body));
}

// Yields "" when the member is absent or not a string, so a missing "room" and an empty one look
// the same; Join refuses both through its empty checks.
std::string StringMember(const json::Value& v, std::string_view name) {
  const json::Value* m = v.Find(name);
  return m != nullptr && m->is_string() ? m->string_value() : std::string();
}

// True only for a JSON true; an absent member, false, the string "true" or the number 1 all give
// false.
bool BoolMember(const json::Value& v, std::string_view name) {
  const json::Value* m = v.Find(name);
  return m != nullptr && m->is_bool() && m->bool_value();
}

// Keys and values are percent-decoded, and the first parameter with this name that has a value
// wins: in "access_token&access_token=x" the bare one is skipped and "x" is returned. A query that
// fails to parse gives nullopt, which Join treats like an absent token.
std::optional<std::string> QueryValue(std::string_view raw_query, std::string_view name) {
  auto parsed = boost::urls::parse_query(raw_query);
  if (!parsed) return std::nullopt;
  for (auto param : *parsed) {
    if (param.key.decode() == name && param.has_value) return param.value.decode();
  }
  return std::nullopt;
}

}  // namespace

// Checks run in the order bind_addresses, port, keys and stop at the first failure; messages name
// the key and never echo a value, so no secret reaches an error. Other members are ignored.
Result<Config> ParseConfig(std::string_view text) {
  auto doc = json::Parse(text);
  if (!doc || !doc->is_object()) return Fail(Invalid("configuration is not a JSON object"));
  Config config;
  const json::Value* binds = doc->Find("bind_addresses");
  if (binds == nullptr || !binds->is_array() || binds->elements().empty()) {
    return Fail(Invalid("bind_addresses must list at least one address"));
  }
  for (const json::Value& b : binds->elements()) {
    if (!b.is_string() || b.string_value().empty()) {
      return Fail(Invalid("bind_addresses must hold addresses"));
    }
    config.bind_addresses.push_back(b.string_value());
  }
  const json::Value* port = doc->Find("port");
  // A missing port becomes a failed result, so the check below reports it with the same message as
  // an out-of-range or non-integer one.
  auto port_value = port != nullptr ? port->AsInt64() : Result<std::int64_t>(Fail(Invalid("")));
  if (!port_value || *port_value < 0 || *port_value > 65535) {
    return Fail(Invalid("port must be an integer from 0 to 65535"));
  }
  // The range check above keeps the value within int.
  config.port = static_cast<int>(*port_value);
  const json::Value* keys = doc->Find("keys");
  if (keys == nullptr || !keys->is_object() || keys->members().empty()) {
    return Fail(Invalid("keys must name at least one API key"));
  }
  // Assigning through config.keys[m.name] means that if members holds a name twice, the later
  // secret wins.
  for (const auto& m : keys->members()) {
    if (m.name.empty() || !m.value.is_string() || m.value.string_value().empty()) {
      return Fail(Invalid("keys must map API key names to secrets"));
    }
    config.keys[m.name] = m.value.string_value();
  }
  return config;
}

Result<Config> LoadConfig(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Fail(Invalid("cannot read the configuration file " + path));
  std::ostringstream text;
  text << in.rdbuf();
  auto config = ParseConfig(text.str());
  // Keeps the parse error and adds the file path as context.
  if (!config) return Fail(config.error(), "configuration " + path);
  return config;
}

// Order: exactly three dot-separated parts, each unpadded base64url; header alg HS256; secret
// looked up by "iss"; MAC compared; then exp and nbf. The signature is judged before the times, so
// a token signed with the wrong secret reports an invalid signature even when it has also expired.
Result<TokenClaims> VerifyToken(std::string_view token,
                                const std::map<std::string, std::string>& keys, Time now) {
  // "abc.def" has no second dot, so dot2 is npos and the token is refused; "a.b.c.d" is refused
  // for its third dot.
  const std::size_t dot1 = token.find('.');
  const std::size_t dot2 = dot1 == std::string_view::npos ? dot1 : token.find('.', dot1 + 1);
  if (dot2 == std::string_view::npos || token.find('.', dot2 + 1) != std::string_view::npos) {
    return Fail(Unauthenticated("token is not a JWT"));
  }
  auto header = crypto::Base64Decode(token.substr(0, dot1), crypto::Base64Form::kRawUrl);
  auto payload =
      crypto::Base64Decode(token.substr(dot1 + 1, dot2 - dot1 - 1), crypto::Base64Form::kRawUrl);
  auto signature = crypto::Base64Decode(token.substr(dot2 + 1), crypto::Base64Form::kRawUrl);
  if (!header || !payload || !signature) return Fail(Unauthenticated("token is not a JWT"));
  auto header_json = json::Parse(*header);
  if (!header_json || !header_json->is_object() || StringMember(*header_json, "alg") != "HS256") {
    return Fail(Unauthenticated("token is not signed with HS256"));
  }
  auto claims = json::Parse(*payload);
  if (!claims || !claims->is_object()) return Fail(Unauthenticated("token claims are invalid"));
  TokenClaims out;
  out.issuer = StringMember(*claims, "iss");
  auto key = keys.find(out.issuer);
  if (key == keys.end()) return Fail(Unauthenticated("token issuer is unknown"));
  // The MAC covers the received text up to the second dot, meaning the encoded header and payload
  // as sent, not a re-encoding of the parsed JSON.
  const std::string mac = crypto::HmacSha256(key->second, token.substr(0, dot2));
  if (!crypto::ConstantTimeEqual(mac, *signature)) {
    return Fail(Unauthenticated("token signature is invalid"));
  }
  // Now is truncated to whole seconds. With now 1800000000, exp 1800000000 already counts as
  // expired (seconds >= exp), while nbf 1800000000 is accepted (seconds < nbf fails).
  const std::int64_t seconds =
      std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  const json::Value* exp = claims->Find("exp");
  // A token without "exp", or with one AsInt64 rejects, gets the "token has expired" message, so
  // every accepted token carries an expiry.
  auto exp_value = exp != nullptr ? exp->AsInt64() : Result<std::int64_t>(Fail(Invalid("")));
  if (!exp_value || seconds >= *exp_value) return Fail(Unauthenticated("token has expired"));
  if (const json::Value* nbf = claims->Find("nbf"); nbf != nullptr) {
    auto nbf_value = nbf->AsInt64();
    if (!nbf_value || seconds < *nbf_value) return Fail(Unauthenticated("token is not valid yet"));
  }
  out.subject = StringMember(*claims, "sub");
  // A missing or non-object "video" leaves room_join and room_admin false and room empty, which
  // both routes refuse.
  if (const json::Value* video = claims->Find("video"); video != nullptr && video->is_object()) {
    out.room_join = BoolMember(*video, "roomJoin");
    out.room_admin = BoolMember(*video, "roomAdmin");
    out.room = StringMember(*video, "room");
  }
  // Re-encoded from the parsed claims; Requests writes it raw into its JSON output.
  out.claims_json = json::Encode(*claims);
  return out;
}

Rtc::Rtc(Config config, const Clock& clock) : config_(std::move(config)), clock_(&clock) {}

// The map is swapped out under the lock and the sockets are dropped after it is released. Any
// close callback that reaches Leave can then take mu, finds no entry and returns.
Rtc::~Rtc() {
  std::map<std::uint64_t, Participant> joined;
  {
    std::lock_guard lock(registry_->mu);
    joined.swap(registry_->joined);
  }
  for (auto& [id, p] : joined) p.socket->Drop();
}

// The listing route returns before a record exists, so listing never records itself. record begins
// with status 0 and empty claims, and a handler fills claims only after a token passes.
net::Response Rtc::Serve(net::Request& req) {
  if (req.path == "/standin/requests" && req.method == "GET") return Requests();
  ServedRequest record{req.method, req.path, 0, req.body, ""};
  net::Response res;
  if (req.path == "/" && (req.method == "GET" || req.method == "HEAD")) {
    res = net::Response::Text(200, "OK");
  } else if (req.path == kRemovePath && req.method == "POST") {
    res = RemoveParticipant(req, record);
  } else if (req.path == "/rtc" && req.method == "GET") {
    res = Join(req, record);
  } else {
    res = net::Response::Error(404, "404 page not found");
  }
  // take_over marks a response that hands the connection to the websocket, recorded as 101 rather
  // than its status field.
  record.status = res.take_over ? 101 : res.status;
  // Appended after the handler returns, so served_ is in completion order, not arrival order.
  std::lock_guard lock(mu_);
  served_.push_back(std::move(record));
  return res;
}

net::Response Rtc::RemoveParticipant(const net::Request& req, ServedRequest& record) {
  const std::string_view auth = req.headers.Get("Authorization").value_or("");
  // The "Bearer " match is case-sensitive; substr(7) drops exactly those seven characters.
  if (!auth.starts_with("Bearer ")) return Twirp(401, "unauthenticated", "authorization required");
  auto claims = VerifyToken(auth.substr(7), config_.keys, clock_->Now());
  if (!claims) return Twirp(401, "unauthenticated", claims.error().Message());
  // Claims are recorded as soon as the token passes, even if the body or the admin check refuses
  // afterwards.
  record.claims = claims->claims_json;
  auto body = json::Parse(req.body);
  if (!body || !body->is_object()) return Twirp(400, "malformed", "the body is not JSON");
  const std::string room = StringMember(*body, "room");
  const std::string identity = StringMember(*body, "identity");
  // Runs after the body is parsed, so a malformed body gets 400 even with a token that administers
  // no room. The token's room must equal the body's room exactly.
  if (!claims->room_admin || claims->room != room) {
    return Twirp(401, "unauthenticated", "the token does not administer this room");
  }
  // Sockets are collected under the lock and closed after it is released.
  std::vector<std::shared_ptr<net::WebSocket>> removed;
  {
    std::lock_guard lock(registry_->mu);
    // A room is known while any participant in it is not yet removed. After its last participant
    // is removed, a repeat request gets "room not found" rather than "participant not found".
    bool room_known = false;
    for (auto& [id, p] : registry_->joined) {
      if (p.removed || p.room != room) continue;
      room_known = true;
      if (p.identity != identity) continue;
      // The flag hides the entry from Participants and from later removals, while the socket stays
      // in the registry until its close callback calls Leave.
      p.removed = true;
      removed.push_back(p.socket);
    }
    if (!room_known) return Twirp(404, "not_found", "room not found");
  }
  if (removed.empty()) return Twirp(404, "not_found", "participant not found");
  // The registry keeps each socket until its close handshake is over.
  for (auto& socket : removed) socket->Close(net::kWsNormalClosure, kRemovedReason);
  return net::Response::Json(200, "{}");
}

// Refusals before the upgrade are plain 401 errors, and claims are recorded only once joining is
// allowed.
net::Response Rtc::Join(const net::Request& req, ServedRequest& record) {
  const auto token = QueryValue(req.raw_query, "access_token");
  if (!token) return net::Response::Error(401, "access_token is required");
  auto claims = VerifyToken(*token, config_.keys, clock_->Now());
  if (!claims) return net::Response::Error(401, claims.error().Message());
  // An admin token lacks roomJoin and is refused here; room and sub must also be non-empty.
  if (!claims->room_join || claims->room.empty() || claims->subject.empty()) {
    return net::Response::Error(401, "the token does not allow joining a room");
  }
  record.claims = claims->claims_json;
  net::WsAcceptOptions options;
  // Media clients are not browsers of one origin; the token alone admits them.
  options.check_origin = [](const net::Request&) { return true; };
  // The callback runs after the upgrade completes. Capturing registry_ by shared_ptr keeps the
  // registry alive for an upgrade that is still pending.
  return net::AcceptWebSocket(
      req, options,
      [registry = registry_, room = claims->room,
       identity = claims->subject](std::shared_ptr<net::WebSocket> ws) {
        std::uint64_t id;
        {
          std::lock_guard lock(registry->mu);
          // Ids start at 1 and only grow, so an id that Leave erased is never handed out again.
          id = registry->next_id++;
          registry->joined[id] = Participant{room, identity, ws};
        }
        // The close handler keeps only a weak pointer, so it does not hold the registry alive; a
        // close after the registry is freed finds lock() empty.
        std::weak_ptr<Registry> weak = registry;
        ws->Start(net::WsHandlers{.on_message = [](net::WsMessage) {},
                                  .on_close = [weak, id](const net::WsCloseInfo&) {
                                    if (auto r = weak.lock()) r->Leave(id);
                                  }});
      });
}

// socket is declared before the lock_guard, so it is destroyed after the mutex is released. An
// unknown id, such as one already swapped out by ~Rtc, just returns.
void Rtc::Registry::Leave(std::uint64_t id) {
  std::shared_ptr<net::WebSocket> socket;  // released after the lock
  std::lock_guard lock(mu);
  auto it = joined.find(id);
  if (it == joined.end()) return;
  socket = std::move(it->second.socket);
  joined.erase(it);
}

// Writes one object per record and holds mu_ through the loop. claims is already JSON text, so it
// is written raw, or as null when empty.
net::Response Rtc::Requests() const {
  std::string body;
  json::Writer w(body);
  w.BeginArray();
  std::lock_guard lock(mu_);
  for (const ServedRequest& r : served_) {
    w.BeginObject()
        .Key("method")
        .String(r.method)
        .Key("path")
        .String(r.path)
        .Key("status")
        .Int(r.status)
        .Key("body")
        .String(r.body)
        .Key("claims");
    if (r.claims.empty()) {
      w.Null();
    } else {
      w.Raw(r.claims);
    }
    w.EndObject();
  }
  w.EndArray();
  return net::Response::Json(200, std::move(body));
}

std::size_t Rtc::Participants(std::string_view room, std::string_view identity) const {
  std::lock_guard lock(registry_->mu);
  std::size_t n = 0;
  for (const auto& [id, p] : registry_->joined) {
    // The bool adds 0 or 1, so removed participants are never counted.
    n += !p.removed && p.room == room && p.identity == identity;
  }
  return n;
}

// Returns a copy taken under mu_, so callers can read it while workers keep appending.
std::vector<ServedRequest> Rtc::served() const {
  std::lock_guard lock(mu_);
  return served_;
}

}  // namespace qor::rtc
