// Lets the Node peer tests drive tidewire's own grant code: it issues a voice token for the
// media SDK's verifier and calls HTTPDocumentControl against the documents server. Secrets
// and inputs come one per line on standard input, never on the command line; the answer is
// one JSON line on standard output.
#include <iostream>
#include <string>
#include <vector>

#include "libs/base/ctx.hpp"
#include "libs/json/writer.hpp"
#include "services/tidewire/internal/computer_relay/computers.hpp"
#include "services/tidewire/internal/grants/control.hpp"
#include "services/tidewire/internal/grants/grants.hpp"

namespace {

std::vector<std::string> ReadLines(std::size_t n) {
  std::vector<std::string> lines;
  std::string line;
  while (lines.size() < n && std::getline(std::cin, line)) lines.push_back(line);
  lines.resize(n);
  return lines;
}

int Answer(const qor::Status& status) {
  std::string out;
  qor::json::Writer w(out);
  w.BeginObject();
  if (status) {
    w.Key("ok").Bool(true);
  } else {
    w.Key("error").String(status.error().Message());
  }
  w.EndObject();
  std::cout << out << "\n";
  return 0;
}

// Input: control token, grant id.
int DisconnectGrant(const std::string& url) {
  const auto in = ReadLines(2);
  auto control = tidewire::grants::NewHTTPDocumentControl(url, in[0]);
  if (!control) return Answer(qor::Fail(control.error()));
  return Answer((*control)->DisconnectGrant(qor::Ctx::Background(), in[1]));
}

// Input: API key, API secret, user id, workspace id, project id, channel id, generation.
int VoiceToken() {
  const auto in = ReadLines(7);
  auto issuer = tidewire::grants::NewVoiceGrantIssuer(in[0], in[1], "ws://127.0.0.1:7880",
                                                      std::chrono::seconds(120));
  if (!issuer) return Answer(qor::Fail(issuer.error()));
  tidewire::Scope scope;
  scope.workspace_id = in[3];
  scope.project_id = in[4];
  scope.channel_id = in[5];
  auto grant = issuer->Issue(tidewire::Principal{.user_id = in[2], .identity_id = ""}, scope,
                             in[6], qor::Time(std::chrono::seconds(1800000000)));
  if (!grant) return Answer(qor::Fail(grant.error()));
  auto claims = issuer->signer().VerifiedClaimsJSON(grant->token);
  if (!claims) return Answer(qor::Fail(claims.error()));
  std::string out;
  qor::json::Writer w(out);
  w.BeginObject()
      .Key("token")
      .String(grant->token)
      .Key("identity")
      .String(tidewire::grants::voiceParticipantIdentity(in[2], in[6]))
      .Key("room")
      .String(tidewire::grants::voiceRoomName(in[3], in[5]))
      .Key("claims")
      .Raw(*claims)
      .EndObject();
  std::cout << out << "\n";
  return 0;
}

// Input: API key, API secret, session id, user id, workspace id, computer id. The two media
// tokens of a shared computer's screen session, as the relay signs them.
int VideoTokens() {
  const auto in = ReadLines(6);
  auto issuer = tidewire::grants::NewVoiceGrantIssuer(in[0], in[1], "ws://127.0.0.1:7880",
                                                      std::chrono::seconds(120));
  if (!issuer) return Answer(qor::Fail(issuer.error()));
  tidewire::computer_relay::computerVideo video;
  video.claims.user_id = in[3];
  video.claims.workspace_id = in[4];
  video.claims.computer_id = in[5];
  video.id = video.room = in[2];
  video.viewer = in[2] + "_viewer";
  video.host_identity = in[2] + "_host";
  const qor::Time now = qor::DefaultClock().Now();
  std::string out;
  qor::json::Writer w(out);
  w.BeginObject();
  for (const bool host : {true, false}) {
    auto token = issuer->signer().Sign(
        tidewire::computer_relay::videoTokenClaims(video, host, now, issuer->api_key()));
    if (!token) return Answer(qor::Fail(token.error()));
    w.Key(host ? "host" : "viewer").String(*token);
  }
  w.EndObject();
  std::cout << out << "\n";
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 2 && args[0] == "disconnect-grant") return DisconnectGrant(args[1]);
  if (args.size() == 1 && args[0] == "voice-token") return VoiceToken();
  if (args.size() == 1 && args[0] == "video-tokens") return VideoTokens();
  std::cerr << "usage: tidewire_grants_peer disconnect-grant <control-url> | voice-token | "
               "video-tokens\n";
  return 2;
}
