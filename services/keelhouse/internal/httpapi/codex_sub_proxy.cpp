// The Codex (ChatGPT) subscription proxy's routes: its family texts, its error mapping, and
// connect, which registers the proxy as the runtime's "codex" provider and each model under
// its stored name, moving models still registered under their bare id.
#include <map>
#include <utility>

#include "libs/base/strcat.hpp"
#include "services/keelhouse/internal/codexsubproxy/client.hpp"
#include "services/keelhouse/internal/httpapi/problem.hpp"
#include "services/keelhouse/internal/httpapi/server.hpp"
#include "services/keelhouse/internal/httpapi/subscription_model_capabilities.hpp"
#include "services/keelhouse/internal/httpapi/subscription_proxy.hpp"

namespace keelhouse::httpapi {
namespace {

using CodexSubProxyReader = std::function<void(qor::json::ObjectReader&)>;
namespace codex = codexsubproxy;

// The runtime's name of a proxy model: ids with ":" or "/" are kept apart under "codex:".
std::string StoredName(const std::string& id) {
  // "gpt-5" stays "gpt-5", while "openai/gpt-5" becomes "codex:openai/gpt-5". An empty id has
  // neither character and stays empty.
  if (id.find_first_of(":/") == std::string::npos) return id;
  return qor::StrCat("codex:", id);
}

}  // namespace

// Fills the shared sub-proxy family descriptor with Codex texts, client calls and handlers, then
// registers the common routes from it. codex_family_ keeps the descriptor owned by the server
// after registration.
void Server::registerCodexSubProxyRoutes(qor::net::Mux& p) {
  const codex::Client* client = codex_sub_proxy_.get();
  auto f = std::make_unique<SubProxyFamily>();
  f->path = "codex-sub-proxy";
  f->audit = "agent.codex_sub_proxy";
  f->invalid_login_slug = "invalid-codex-login";
  f->invalid_login_title = "Invalid Codex login";
  f->login_failed_slug = "codex-login-failed";
  f->login_failed_title = "Codex login failed";
  f->login_failed_detail =
      "The authorization code could not be exchanged. It may be expired or already used. Start "
      "the login again and paste the code from the redirected address bar.";
  BindSubProxyClient(*f, client, codex::ErrUpstream, codex::ErrUnauthorized);
  // Both hooks capture this, so the routes call back into this server's error mapping and connect.
  f->fail = [this](const qor::net::Request& req, const qor::Error& err) {
    return failCodexSubProxy(req, err);
  };
  f->connect = [this](qor::net::Request& req) { return codexSubProxyConnect(req); };
  codex_family_ = std::move(f);
  registerSubProxyRoutes(p, *codex_family_);
}

// Only the client's two errors get Codex-specific 502 replies; any other error goes through the
// generic Fail.
qor::net::Response Server::failCodexSubProxy(const qor::net::Request& req,
                                             const qor::Error& err) const {
  if (err.Is(codex::ErrUnauthorized)) {
    return WriteProblem(req, 502, "codex-sub-proxy-unauthorized",
                        "ChatGPT subscription proxy refused this keelhouse",
                        "The sub-proxy rejected the credential. When CODEX_SUB_PROXY_ADMIN_API_KEY "
                        "is set here it must match the key the proxy was started with; when it "
                        "is not, the proxy must accept the inference key on its admin routes.");
  }
  if (err.Is(codex::ErrUpstream)) {
    return WriteProblem(req, 502, "codex-sub-proxy-upstream",
                        "ChatGPT subscription proxy unavailable",
                        "The ChatGPT subscription proxy could not be reached.");
  }
  return Fail(req, err);
}

// Reuses the first provider named "codex" whatever its base URL or key. Otherwise it creates one
// pointing at the proxy, with the proxy's API key. Any harrow failure is returned as is.
qor::Result<harrowProvider> Server::ensureCodexProvider(const qor::net::Request& req) const {
  std::vector<harrowProvider> providers;
  const CodexSubProxyReader read = [&](qor::json::ObjectReader& o) {
    o.Field("providers", providers);
  };
  if (qor::Status st = callHarrow(req, "GET", "/api/providers", std::nullopt, &read); !st) {
    return qor::Fail(st.error());
  }
  for (const harrowProvider& p : providers) {
    if (p.name == "codex") return p;
  }
  std::string body;
  qor::json::Writer w(body);
  w.BeginObject();
  w.Key("name").String("codex");
  w.Key("framework").String("api-based");
  w.Key("api_key").String(codex_sub_proxy_->APIKey());
  w.Key("base_url").String(codex_sub_proxy_->ProviderBaseURL());
  w.EndObject();
  harrowProvider created;
  const CodexSubProxyReader created_read = [&](qor::json::ObjectReader& o) {
    o.Field("provider", created);
  };
  if (qor::Status st = callHarrow(req, "POST", "/api/providers", body, &created_read); !st) {
    return qor::Fail(st.error());
  }
  return created;
}

// The order: authorize, fetch the proxy's models, refuse an empty list with 502, ensure the
// provider, index its existing models, then create, refresh or move each model in the proxy's
// order. The first failure stops the loop.
qor::net::Response Server::codexSubProxyConnect(qor::net::Request& req) {
  if (auto refused = authorizeSubscriptionProxy(req)) return std::move(*refused);
  auto details = codex_sub_proxy_->ModelDetails(req.ctx);
  if (!details) return failCodexSubProxy(req, details.error());
  if (details->empty()) {
    return WriteProblem(req, 502, "codex-sub-proxy-models", "No Codex models available",
                        "The ChatGPT subscription proxy reported no models.");
  }
  auto provider = ensureCodexProvider(req);
  if (!provider) return Fail(req, provider.error());
  auto models = listHarrowModels(req);
  if (!models) return Fail(req, models.error());
  bool classifier = false;
  // The existing models of this provider, keyed by model name. IndexProviderModels also sets
  // classifier; while it is false, the first model created here is made the classifier.
  std::map<std::string, harrowModel> index = IndexProviderModels(*models, provider->id, classifier);

  // Passed as the fallback input modalities to every metadata build. A model reporting none gets
  // an empty input list.
  const std::vector<std::string> fallback{"text"};
  std::vector<std::string> discovered;
  for (std::size_t position = 0; position < details->size(); ++position) {
    const codex::ModelInfo& info = (*details)[position];
    discovered.push_back(info.id);
    const std::string stored = StoredName(info.id);
    const std::vector<std::string> input = info.input_modalities.value_or(std::vector<std::string>{});
    auto bare = index.find(info.id);
    // A model still under its bare id whose stored name differs. For "openai/gpt-5" under that
    // name, with no "codex:openai/gpt-5", a copy is created under the new name keeping display
    // name, enabled, classifier, tier and kind, and the bare one is then disabled.
    if (bare != index.end() && stored != info.id) {
      const harrowModel& former = bare->second;
      if (auto it = index.find(stored); it != index.end()) {
        // If the stored-name model already exists it is only refreshed; an entry whose id is 0 is
        // left untouched.
        if (it->second.id != 0) {
          if (qor::Status st =
                  refreshHarrowModel(req, it->second, info.id, info.capabilities, input, fallback);
              !st) {
            return Fail(req, st.error());
          }
        }
      } else {
        harrowModel copy;
        copy.provider_id = provider->id;
        copy.model = stored;
        copy.display_name = former.display_name;
        copy.enabled = former.enabled;
        copy.is_classifier = former.is_classifier;
        copy.tier_hint = former.tier_hint;
        copy.kind = former.kind.empty() ? "llm" : former.kind;
        copy.metadata =
            subscriptionModelMetadata(former.metadata, info.id, info.capabilities, input, fallback)
                .metadata;
        std::string body;
        qor::json::Writer w(body);
        WriteHarrowModelBody(w, copy);
        if (qor::Status st = callHarrow(req, "POST", "/api/models", body, nullptr); !st) {
          return Fail(req, st.error());
        }
      }
      // The bare entry is disabled, not deleted, and only when it is still enabled.
      if (former.enabled) {
        if (qor::Status st = callHarrow(req, "PUT", qor::StrCat("/api/models/", former.id),
                                        std::string(R"({"enabled":false})"), nullptr);
            !st) {
          return Fail(req, st.error());
        }
      }
      continue;
    }
    // Already under its stored name, so only the metadata and capabilities are refreshed.
    if (auto it = index.find(stored); it != index.end()) {
      if (qor::Status st =
              refreshHarrowModel(req, it->second, info.id, info.capabilities, input, fallback);
          !st) {
        return Fail(req, st.error());
      }
      continue;
    }
    // A new model is enabled, uses the bare id as display name, and can be the classifier only at
    // position 0.
    harrowModel model;
    model.provider_id = provider->id;
    model.model = stored;
    model.display_name = info.id;
    model.kind = "llm";
    model.enabled = true;
    model.is_classifier = position == 0 && !classifier;
    model.metadata =
        subscriptionModelMetadata(std::nullopt, info.id, info.capabilities, input, fallback)
            .metadata;
    auto created = createHarrowModel(req, model);
    if (!created) return Fail(req, created.error());
    if (position == 0) classifier = true;
    // Indexing the created model makes a repeated id later in the list refresh it instead of
    // creating it twice.
    index.insert_or_assign(stored, std::move(*created));
  }
  // discovered holds every id the proxy reported, bare and in order, including moved ones.
  return subProxyConnected(req, "agent.codex_sub_proxy", *provider, discovered);
}

}  // namespace keelhouse::httpapi
