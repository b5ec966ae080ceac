// Provider answers as portlatch's manifest-driven adapter reads them: status, header fields
// and body of every attempt, for calls to several providers. Input: a byte choosing the call,
// a byte choosing the status, header lines ("Name: value") up to an empty line, then the
// body; every attempt of the call gets the same answer. Properties: a successful call's data
// is JSON that never holds the credential's secret (however the provider spelled it), and
// its status is the answer's.

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "fuzz/check.hpp"
#include "fuzz/lines.hpp"
#include "libs/base/strcat.hpp"
#include "libs/json/value.hpp"
#include "services/portlatch/internal/domain/contract.hpp"
#include "services/portlatch/internal/providers/adapter.hpp"
#include "services/portlatch/internal/providers/catalog.hpp"
#include "services/portlatch/internal/providers/clickup.hpp"
#include "services/portlatch/internal/providers/gmail.hpp"
#include "services/portlatch/internal/providers/plan.hpp"

namespace domain = portlatch::domain;
namespace providers = portlatch::providers;

namespace {

// Holds a "/" so that a provider's "\/" spelling of it differs from the JSON encoder's.
constexpr std::string_view kSecret = "tok/en-0123456789+secret";
constexpr std::string_view kShop = "acme-store.myshopify.com";

class Answering final : public providers::HTTPDoer {
 public:
  qor::Result<qor::net::ClientResponse> Do(const qor::Ctx&,
                                           const qor::net::ClientRequest&) override {
    return answer;
  }
  qor::net::ClientResponse answer;
};

struct Call {
  providers::Manifest (*manifest)();
  std::string_view operation;
  std::string_view arguments;
  std::string_view config;
  std::string_view external_id;
};

const Call kCalls[] = {
    {providers::shopifyManifest, "commerce.shopify.products.list", "{}",
     R"({"shop_domain":"acme-store.myshopify.com"})", kShop},
    {providers::shopifyManifest, "commerce.shopify.graphql", R"({"query":"{ shop { name } }"})",
     R"({"shop_domain":"acme-store.myshopify.com"})", kShop},
    {providers::pipeboardManifest, "ads.pipeboard.campaigns.list", "{}",
     R"({"ads_provider":"meta_ads"})", ""},
    {providers::driveManifest, "files.drive.files.get", R"({"file_id":"f1"})", "", ""},
    {providers::driveManifest, "files.drive.files.download", R"({"file_id":"f1"})", "", ""},
    {providers::gmailManifest, "outreach.gmail.messages.list", "{}", "", ""},
    {providers::postizManifest, "social.postiz.integrations.list", "{}", "", ""},
    {providers::clickupManifest, "files.clickup.workspaces.list", "{}", "", ""},
};

struct Adapter {
  std::unique_ptr<providers::HTTPAdapter> adapter;
  domain::Invocation invocation;
};

Answering doer;
std::vector<Adapter> adapters;

domain::Invocation Invocation(const providers::Manifest& m, const Call& c) {
  domain::Invocation inv;
  inv.ID = "inv-1";
  inv.Principal.WorkspaceID = "ws-1";
  inv.Connection.ID = "conn-1";
  inv.Connection.WorkspaceID = "ws-1";
  inv.Connection.Capability = m.Capability;
  inv.Connection.Provider = m.Provider;
  inv.Connection.ExternalID = c.external_id;
  inv.Connection.Config = c.config;
  inv.Connection.Enabled = true;
  inv.Operation.Name = c.operation;
  inv.Arguments = c.arguments;
  const std::string wire =
      qor::StrCat(R"({"kind":"api_token","secret":")", kSecret, R"(","header":")",
                  m.CredentialHeader, R"(","scheme":")", m.CredentialScheme, R"(","version":"v1"})");
  if (!inv.Credential.UnmarshalJSON(wire)) std::abort();
  return inv;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  for (const Call& c : kCalls) {
    auto made = providers::NewHTTPAdapterWithOptions(c.manifest(), &doer, {});
    if (!made) std::abort();
    Adapter a{std::move(*made), {}};
    a.adapter->WithClock([] { return qor::Time(std::chrono::seconds(1'767'225'600)); });
    a.adapter->WithSleeper([](const qor::Ctx&, qor::Nanos) { return qor::Ok(); });
    a.invocation = Invocation(a.adapter->manifest(), c);
    if (auto plan = a.adapter->buildPlan(a.invocation); !plan) {
      std::fprintf(stderr, "%s: %s\n", std::string(c.operation).c_str(),
                   plan.error().Message().c_str());
      std::abort();
    }
    adapters.push_back(std::move(a));
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  static constexpr int kStatuses[] = {200, 201, 202, 204, 206, 299, 301, 400,
                                      401, 403, 404, 409, 429, 500, 502, 503};
  const Adapter& a = adapters[data[0] % adapters.size()];
  const int status = (data[1] & 0x80) ? 100 + (data[1] & 0x7f) * 4 : kStatuses[data[1] % 16];
  std::string_view rest = qor::fuzz::Bytes(data + 2, size - 2);
  qor::net::ClientResponse answer;
  answer.head.status = status;
  for (const auto& [name, value] : qor::fuzz::TakeFields(rest)) {
    answer.head.headers.push_back({std::string(name), std::string(value)});
  }
  answer.body = std::string(rest);
  doer.answer = std::move(answer);

  auto result = a.adapter->Invoke(qor::Ctx::Background(), a.invocation);
  if (!result) return 0;
  QOR_FUZZ_CHECK(result->ProviderStatus == status);
  QOR_FUZZ_CHECK(result->Data.find(kSecret) == std::string::npos);
  // Members a provider repeated stay repeated, as the adapter read them.
  if (!result->Data.empty()) {
    QOR_FUZZ_CHECK(
        qor::json::Parse(result->Data, {.repeated_members = qor::json::RepeatedMembers::kLastWins})
            .has_value());
  }
  return 0;
}
