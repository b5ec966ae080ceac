// The shared-computer routes: the host socket and the three internal endpoints keelhouse
// calls. The relay decides; these only read bodies and write its answers.
#include <variant>

#include "services/tidewire/internal/server/http_json.hpp"
#include "services/tidewire/internal/server/server.hpp"

namespace tidewire::server {
namespace {

using qor::net::Request;
using qor::net::Response;

Response written(const computer_relay::computerAnswer& a) {
  // The caller went away; whatever is returned reaches no one.
  if (a.silent) {
    Response gone;
    gone.status = a.status;
    gone.close = true;
    return gone;
  }
  if (a.status == 200) return writeJSONText(200, a.body);
  return writeProblem(a.status, a.code, a.detail);
}

}  // namespace

// Without a route limit of their own, bodies are cut at the server's one limit.
qor::Status Server::computerRoutes() {
  if (computers_ == nullptr) return qor::Ok();
  if (qor::Status s = mux_.Handle("GET /v1/computers/host/ws",
                                  [this](Request& req) { return computerHostSocket(req); });
      !s) {
    return s;
  }
  if (qor::Status s = mux_.Handle("POST /internal/v1/computers/invoke",
                                  internal(&Server::computerInvoke));
      !s) {
    return s;
  }
  if (qor::Status s = mux_.Handle("POST /internal/v1/computers/remote",
                                  internal(&Server::computerRemote));
      !s) {
    return s;
  }
  return mux_.Handle("POST /internal/v1/media/authorize",
                     internal(&Server::authorizeComputerMedia));
}

Response Server::computerHostSocket(Request& req) const {
  auto admitted = computers_->admitHost(req);
  if (auto* refusal = std::get_if<computer_relay::computerAnswer>(&admitted)) {
    return written(*refusal);
  }
  return computers_->acceptHost(req, std::get<computer_relay::hostAdmission>(std::move(admitted)));
}

Response Server::computerInvoke(Request& req) const {
  computer_relay::invokeRequest body;
  Response refusal;
  if (!decodeJSON(req, refusal, body)) return refusal;
  return written(computers_->invoke(req.ctx, body));
}

Response Server::computerRemote(Request& req) const {
  computer_relay::remoteRequest body;
  Response refusal;
  if (!decodeJSON(req, refusal, body)) return refusal;
  return written(computers_->remote(req.ctx, body));
}

Response Server::authorizeComputerMedia(Request& req) const {
  computer_relay::mediaRequest body;
  Response refusal;
  if (!decodeJSON(req, refusal, body)) return refusal;
  return written(computers_->authorizeMedia(req.ctx, body));
}

}  // namespace tidewire::server
