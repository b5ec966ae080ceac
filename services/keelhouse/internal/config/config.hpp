#pragma once
// keelhouse's API configuration: every setting from the environment, read once at start by
// Load into one record. Load applies defaults, parses durations, integers, booleans, lists
// and the provider redirect map, then checks the whole set and reports every violation at
// once, in check order, in one joined error. The record is filled in full either way.
//
// Values that do not parse as durations or integers silently take their defaults; only
// QOR_LOCAL_DEVELOPMENT and the two strict file-storage booleans report a bad value. Checks
// marked "staging and production" apply whenever QOR_ENV is not exactly "development" or
// "test". A password in a URL that a violation prints is masked as "xxxxx".
//
// The record holds secrets (keys, tokens): never log it. Load blocks only on the CPU;
// the record is read-only afterwards and may be shared between threads.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "libs/base/clock.hpp"
#include "libs/base/result.hpp"
#include "libs/config/config.hpp"

namespace keelhouse::config {

// Defaults that name hosts of the deployment.
inline constexpr std::string_view kWebAppOrigin = "https://app.qor.example";
inline constexpr std::string_view kAPIOrigin = "https://api.qor.example";
inline constexpr std::string_view kDocumentsOrigin = "wss://docs.qor.example";
inline constexpr std::string_view kDefaultInvitationFrom = "QOR <invitations@qor.example>";
// The object store's in-cluster service host (the only host insecure HTTP may reach).
inline constexpr std::string_view kObjectStoreHost = "object-store.qor-system.svc.cluster.local";
// The key prefix of the e-mail sending service.
inline constexpr std::string_view kResendKeyPrefix = "re_";

struct Config {
  std::string environment;  // QOR_ENV
  bool local_development = false;
  std::string http_addr;
  std::string database_url;
  std::string kratos_public_url;
  std::vector<std::string> allowed_origins;
  qor::Nanos shutdown_timeout{};
  qor::Nanos read_header_timeout{};
  qor::Nanos request_timeout{};
  qor::Nanos database_timeout{};
  qor::Nanos invitation_ttl{};
  qor::Nanos device_code_ttl{};
  qor::Nanos access_token_ttl{};
  qor::Nanos refresh_token_ttl{};
  qor::Nanos ws_ticket_ttl{};
  std::string ws_ticket_signing_key;  // bytes
  qor::Nanos client_capability_token_ttl{};
  std::string client_capability_token_key;  // bytes
  std::string harrow_token_key;             // bytes
  std::int64_t harrow_port = 0;
  std::int64_t max_owned_workspaces = 0;
  std::int64_t max_members = 0;
  std::int64_t max_connections = 0;
  std::string connector_service_token_file;  // PORTLATCH_SERVICE_TOKEN_FILE
  std::string connector_service_token;       // PORTLATCH_SERVICE_TOKEN
  std::string portlatch_url;
  std::string collaboration_service_token_file;  // TIDEWIRE_SERVICE_TOKEN_FILE
  std::string collaboration_service_token;       // TIDEWIRE_SERVICE_TOKEN
  std::string tidewire_url;
  std::string document_collaboration_url;
  std::string file_storage_endpoint;
  std::string file_storage_public_endpoint;
  std::string file_storage_bucket;
  std::string file_storage_region;
  std::string file_storage_access_key_file;
  std::string file_storage_secret_key_file;
  std::string file_storage_session_token_file;
  bool file_storage_allow_private = false;
  bool file_storage_allow_insecure_http = false;
  std::int64_t file_storage_maximum_size_bytes = 0;
  qor::Nanos file_storage_intent_ttl{};
  std::vector<std::string> file_storage_content_types;
  std::string connector_credential_keys_file;
  std::string outreach_blind_index_key_file;
  std::string oauth_providers_file;
  std::vector<std::string> oauth_return_urls;
  std::map<std::string, std::string> oauth_provider_redirects;
  std::string gmail_pubsub_topic;
  std::string workspace_runtime_service_account;
  std::string workspace_namespace_prefix;
  std::string kubernetes_api_url;
  std::string kubernetes_ca_file;
  std::string kubernetes_bearer_token_file;
  std::string resend_api_key;
  std::string invitation_from;
  std::string app_public_url;
  std::string egress_proxy_url;
  qor::Nanos maintenance_scheduler_tick{};
  std::vector<std::string> platform_admin_identity_ids;
  std::int64_t runtime_capacity_limit = 0;
  std::int64_t runtime_storage_pool_gib = 0;
  std::int64_t runtime_storage_high_water = 0;
  std::string claude_sub_proxy_url;
  std::string claude_sub_proxy_api_key;
  std::string claude_sub_proxy_admin_api_key;
  std::string codex_sub_proxy_url;
  std::string codex_sub_proxy_api_key;
  std::string codex_sub_proxy_admin_api_key;
  std::string subscription_proxy_workspace_id;
  std::string subscription_proxy_agent_id;
  bool subscription_proxy_workspace_shared = false;
};

struct Loaded {
  Config config;       // filled in full, also when status carries violations
  qor::Status status;  // Ok, or every violation joined one per line in check order
};

// Reads and checks the configuration from env.
Loaded Load(const qor::config::Env& env);

// True when environment relaxes the staging and production rules ("development", "test").
bool IsRelaxedEnvironment(std::string_view environment);

}  // namespace keelhouse::config
