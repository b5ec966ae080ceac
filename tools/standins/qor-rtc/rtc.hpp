#pragma once
// qor-rtc: the media server's stand-in. It offers what tidewire and the supervisor use of the
// media server: GET "/" for readiness, the room service's participant removal behind an
// admin token, and a join socket at "/rtc" that holds one participant of one room until the
// socket closes. Tokens are HS256 JWTs signed with the secret of the key named by "iss".
// Every request served is recorded; GET "/standin/requests" lists them for tests.

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "libs/base/clock.hpp"
#include "libs/base/result.hpp"
#include "libs/net/http.hpp"

namespace qor::net {
class WebSocket;
}

namespace qor::rtc {

// What qor-rtc reads of the media configuration file; every other key is accepted and
// ignored.
struct Config {
  std::vector<std::string> bind_addresses;  // IP addresses to listen on
  int port = 0;                             // 0 picks a free port (tests)
  std::map<std::string, std::string> keys;  // API key name -> secret
};

// The JSON (YAML-compatible) configuration text: "bind_addresses" a non-empty list of texts,
// "port" an integer 0-65535, "keys" a non-empty object of non-empty texts. Errors name the
// offending key, never a secret.
Result<Config> ParseConfig(std::string_view text);
Result<Config> LoadConfig(const std::string& path);

// The parts of a verified token's claims that qor-rtc judges.
struct TokenClaims {
  std::string issuer;
  std::string subject;
  bool room_join = false;
  bool room_admin = false;
  std::string room;
  std::string claims_json;  // the whole claims object as signed
};

// A compact JWT whose header says HS256, signed with keys[iss], with "exp" after now and
// "nbf" (when present) at or before now, in whole seconds. Unauthenticated otherwise.
Result<TokenClaims> VerifyToken(std::string_view token, const std::map<std::string, std::string>& keys,
                                Time now);

struct ServedRequest {
  std::string method;
  std::string path;
  int status = 0;
  std::string body;
  std::string claims;  // the verified token's claims JSON, or empty
};

// The routes over the participant registry. Thread-safe: handlers run on any worker.
class Rtc {
 public:
  Rtc(Config config, const Clock& clock);
  ~Rtc();

  net::Response Serve(net::Request& req);

  // Sockets currently joined to a room as identity.
  std::size_t Participants(std::string_view room, std::string_view identity) const;
  std::vector<ServedRequest> served() const;

 private:
  struct Participant {
    std::string room;
    std::string identity;
    std::shared_ptr<net::WebSocket> socket;  // kept until it has closed
    bool removed = false;                    // closing; no longer in the room
  };

  // Shared with the sockets' close callbacks, which may run after the Rtc is gone.
  struct Registry {
    std::mutex mu;
    std::uint64_t next_id = 1;                    // guarded by mu
    std::map<std::uint64_t, Participant> joined;  // guarded by mu
    void Leave(std::uint64_t id);
  };

  net::Response RemoveParticipant(const net::Request& req, ServedRequest& record);
  net::Response Join(const net::Request& req, ServedRequest& record);
  net::Response Requests() const;

  const Config config_;
  const Clock* clock_;
  std::shared_ptr<Registry> registry_ = std::make_shared<Registry>();
  mutable std::mutex mu_;
  std::vector<ServedRequest> served_;  // guarded by mu_
};

}  // namespace qor::rtc
