// The Claude subscription proxy's routes: its family texts, its error mapping, and connect,
// which registers the proxy as the runtime's "openai" provider with every model it offers.
#include <map>
#include <utility>

#include "libs/base/strcat.hpp"
#include "services/keelhouse/internal/claudesubproxy/client.hpp"
#include "services/keelhouse/internal/httpapi/problem.hpp"
#include "services/keelhouse/internal/httpapi/server.hpp"
#include "services/keelhouse/internal/httpapi/subscription_model_capabilities.hpp"
#include "services/keelhouse/internal/httpapi/subscription_proxy.hpp"

namespace keelhouse::httpapi {
namespace {

using Reader = std::function<void(qor::json::ObjectReader&)>;
namespace claude = claudesubproxy;

}  // namespace

// Builds the family that the shared subscription-proxy routes use, with Claude's texts, error
// mapping and connect handler, then registers those routes.
void Server::registerClaudeSubProxyRoutes(qor::net::Mux& p) {
  const claude::Client* client = claude_sub_proxy_.get();
  auto f = std::make_unique<SubProxyFamily>();
  f->path = "claude-sub-proxy";
  f->audit = "agent.claude_sub_proxy";
  f->invalid_login_slug = "invalid-claude-login";
  f->invalid_login_title = "Invalid Claude login";
  f->login_failed_slug = "claude-login-failed";
  f->login_failed_title = "Claude login failed";
  f->login_failed_detail =
      "The authorization code could not be exchanged. It may be expired or already used. Start "
      "the login again and paste the full code#state value.";
  // Ties the family to the client and names which client errors mean the proxy is unreachable and
  // which mean it refused the credential.
  BindSubProxyClient(*f, client, claude::ErrUpstream, claude::ErrUnauthorized);
  f->fail = [this](const qor::net::Request& req, const qor::Error& err) {
    return failClaudeSubProxy(req, err);
  };
  f->connect = [this](qor::net::Request& req) { return claudeSubProxyConnect(req); };
  // The family is kept on the server and registered from there, so the routes are built over the
  // object the server owns.
  claude_family_ = std::move(f);
  registerSubProxyRoutes(p, *claude_family_);
}

qor::net::Response Server::failClaudeSubProxy(const qor::net::Request& req,
                                              const qor::Error& err) const {
  // A refused management credential is this service's own misconfiguration, so it is reported as
  // 502 with the variable to set, not as an authentication failure of the caller.
  if (err.Is(claude::ErrUnauthorized)) {
    return WriteProblem(req, 502, "claude-sub-proxy-unauthorized",
                        "Claude subscription proxy refused this keelhouse",
                        "The sub-proxy rejected the management credential. "
                        "CLAUDE_SUB_PROXY_ADMIN_API_KEY must be set here to the same value the "
                        "proxy was started with.");
  }
  if (err.Is(claude::ErrUpstream)) {
    return WriteProblem(req, 502, "claude-sub-proxy-upstream",
                        "Claude subscription proxy unavailable",
                        "The Claude subscription proxy could not be reached.");
  }
  // Any other error goes to the shared mapping.
  return Fail(req, err);
}

// Finds or creates the runtime provider the proxy is served as. Every provider named "claude" is
// deleted on the way, and the first one named "openai" is returned as it stands. Only when none
// exists is one created with the proxy's API key and base URL.
qor::Result<harrowProvider> Server::ensureClaudeProvider(const qor::net::Request& req) const {
  std::vector<harrowProvider> providers;
  const Reader read = [&](qor::json::ObjectReader& o) { o.Field("providers", providers); };
  if (qor::Status st = callHarrow(req, "GET", "/api/providers", std::nullopt, &read); !st) {
    return qor::Fail(st.error());
  }
  std::optional<harrowProvider> openai;
  for (const harrowProvider& p : providers) {
    if (p.name == "claude") {
      // The old registration goes whatever the runtime answers.
      (void)callHarrow(req, "DELETE", qor::StrCat("/api/providers/", p.id), std::nullopt, nullptr);
    } else if (p.name == "openai" && !openai) {
      openai = p;
    }
  }
  if (openai) return *openai;
  std::string body;
  qor::json::Writer w(body);
  w.BeginObject();
  w.Key("name").String("openai");
  w.Key("framework").String("api-based");
  w.Key("api_key").String(claude_sub_proxy_->APIKey());
  w.Key("base_url").String(claude_sub_proxy_->ProviderBaseURL());
  w.EndObject();
  harrowProvider created;
  const Reader created_read = [&](qor::json::ObjectReader& o) { o.Field("provider", created); };
  if (qor::Status st = callHarrow(req, "POST", "/api/providers", body, &created_read); !st) {
    return qor::Fail(st.error());
  }
  return created;
}

qor::net::Response Server::claudeSubProxyConnect(qor::net::Request& req) {
  if (auto refused = authorizeSubscriptionProxy(req)) return std::move(*refused);
  auto details = claude_sub_proxy_->ModelDetails(req.ctx);
  if (!details) return failClaudeSubProxy(req, details.error());
  // An empty model list is refused before any provider or model in the runtime is touched.
  if (details->empty()) {
    return WriteProblem(req, 502, "claude-sub-proxy-models", "No Claude models available",
                        "The Claude subscription proxy reported no models.");
  }
  auto provider = ensureClaudeProvider(req);
  if (!provider) return Fail(req, provider.error());
  auto models = listHarrowModels(req);
  if (!models) return Fail(req, models.error());
  bool classifier = false;
  // classifier starts false and is passed to the indexing call; below, a new model is made the
  // classifier only while it is still false.
  std::map<std::string, harrowModel> index = IndexProviderModels(*models, provider->id, classifier);

  std::vector<std::string> discovered;
  for (std::size_t position = 0; position < details->size(); ++position) {
    const claude::ModelInfo& info = (*details)[position];
    discovered.push_back(info.id);
    // Ids starting with "claude-" fall back to text, image and file input, any other to text only;
    // the proxy's own input modalities, when reported, are passed alongside.
    const std::vector<std::string> fallback =
        info.id.starts_with("claude-") ? std::vector<std::string>{"text", "image", "file"}
                                       : std::vector<std::string>{"text"};
    const std::vector<std::string> input = info.input_modalities.value_or(std::vector<std::string>{});
    // A model already in the runtime is refreshed in place and is not made the classifier.
    if (auto it = index.find(info.id); it != index.end()) {
      if (qor::Status st =
              refreshHarrowModel(req, it->second, info.id, info.capabilities, input, fallback);
          !st) {
        return Fail(req, st.error());
      }
      continue;
    }
    harrowModel model;
    model.provider_id = provider->id;
    model.model = info.id;
    model.display_name = info.id;
    model.kind = "llm";
    model.enabled = true;
    // Only the first model the proxy lists can become the classifier, and only if it is new and
    // classifier is still false; e.g. with models a, b and c all new, a is created as classifier
    // and b and c are not.
    model.is_classifier = position == 0 && !classifier;
    model.metadata =
        subscriptionModelMetadata(std::nullopt, info.id, info.capabilities, input, fallback)
            .metadata;
    auto created = createHarrowModel(req, model);
    if (!created) return Fail(req, created.error());
    if (position == 0) classifier = true;
    // Adding the created model means a repeated id later in the list is refreshed instead of
    // created twice.
    index.insert_or_assign(info.id, std::move(*created));
  }
  // discovered holds every listed id, refreshed and created alike.
  return subProxyConnected(req, "agent.claude_sub_proxy", *provider, discovered);
}

}  // namespace keelhouse::httpapi
