#pragma once
// tidewire's settings, read once from the environment at start. Secrets come only from files
// named by *_FILE variables, read once and trimmed of Unicode white space.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "libs/base/result.hpp"

namespace tidewire::config {

struct Config {
  std::string http_address;  // HTTP_ADDR, default ":8082"
  std::string database_url;  // DATABASE_URL
  std::string nats_url;      // NATS_URL
  std::string authorization_url;                // AUTHORIZATION_URL
  std::string client_capabilities_control_url;  // CLIENT_CAPABILITIES_CONTROL_URL
  std::string internal_service_token;           // INTERNAL_SERVICE_TOKEN_FILE, >= 32 bytes
  std::string ticket_signing_key;               // TICKET_SIGNING_KEY_FILE, >= 32 bytes
  std::string document_signing_key;             // DOCUMENT_SIGNING_KEY_FILE, >= 32 bytes
  std::string livekit_api_key;                  // LIVEKIT_API_KEY_FILE, >= 3 bytes
  std::string livekit_secret;                   // LIVEKIT_API_SECRET_FILE, >= 32 bytes
  std::string livekit_public_url;               // LIVEKIT_PUBLIC_URL
  std::string livekit_control_url;              // LIVEKIT_CONTROL_URL
  std::string hocuspocus_control_url;           // HOCUSPOCUS_CONTROL_URL
  std::string hocuspocus_control_token;         // HOCUSPOCUS_CONTROL_TOKEN_FILE, >= 32 bytes
  std::vector<std::string> allowed_origins;     // ALLOWED_ORIGINS, at least one
  std::int32_t max_database_connections = 10;   // DATABASE_MAX_CONNECTIONS, 2 to 100
};

// A variable's value ("" when unset).
using Getenv = std::function<std::string(std::string_view name)>;
// A whole file's bytes, or the reason it cannot be read.
using ReadFile = std::function<qor::Result<std::string>(const std::string& path)>;

// The configuration, or the first violation in check order (invalid argument; a file read
// failure is "read NAME: <reader's error>" with that error as its cause). Null functions
// mean the process environment and the file system. No error text holds a secret.
qor::Result<Config> LoadConfig(Getenv getenv = nullptr, ReadFile read_file = nullptr);

}  // namespace tidewire::config
