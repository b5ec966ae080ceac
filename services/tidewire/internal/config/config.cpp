/*
 * Builds tidewire's Config from environment variables and files, checking in a fixed order: the
 * six secret files, DATABASE_MAX_CONNECTIONS, HTTP_ADDR, the seven required URLs, then
 * ALLOWED_ORIGINS, and returning the first failure. Getenv and ReadFile are injected so tests can
 * supply both, and null ones fall back to the process environment and qor::config::ReadFile.
 * Secrets and URLs are placed through tables of pointers to Config members, so each group is
 * filled by one loop. Error texts built here name the variable, not the value that was read.
 */
#include "services/tidewire/internal/config/config.hpp"

#include <array>
#include <cstdlib>
#include <utility>

#include "libs/base/strcat.hpp"
#include "libs/config/config.hpp"
#include "libs/config/secret.hpp"
#include "libs/text/text.hpp"

namespace tidewire::config {
namespace {

using qor::ErrorKind;
using qor::Fail;
using qor::StrCat;

// The listen address when HTTP_ADDR is unset or blank; its empty host with a port passes
// SplitsIntoHostAndPort.
constexpr std::string_view kDefaultHTTPAddress = ":8082";
// The one origin allowed to contain '/', since every other ALLOWED_ORIGINS entry must be a host
// pattern.
constexpr std::string_view kAppOrigin = "qor-app://renderer";

// getenv answers unset variables the same way as empty ones, so callers test empty() for both
// unset and all-blank values.
std::string Trimmed(const Getenv& getenv, std::string_view name) {
  return std::string(qor::text::TrimSpace(getenv(name)));
}

// Reads the file named by variable `name` and keeps its trimmed content. The length check counts
// bytes after trimming, so 31 characters plus a newline fail a 32-byte minimum. A read failure
// keeps the reader's error as cause under "read NAME".
qor::Result<std::string> Secret(const Getenv& getenv, const ReadFile& read_file,
                                std::string_view name, std::size_t min_bytes) {
  std::string path = Trimmed(getenv, name);
  if (path.empty()) return Fail(ErrorKind::kInvalidArgument, StrCat(name, " is required"));
  auto content = read_file(path);
  if (!content) return Fail(content.error(), StrCat("read ", name));
  std::string value(qor::text::TrimSpace(*content));
  if (value.size() < min_bytes) {
    return Fail(ErrorKind::kInvalidArgument, StrCat(name, " contains an invalid value"));
  }
  return value;
}

// Splits at the last colon; an IPv6 host must be in brackets and the host may be empty.
bool SplitsIntoHostAndPort(std::string_view addr) {
  // The port is whatever follows the last colon, so "[::1]:8082" splits into "[::1]" and "8082",
  // while "8082" with no colon fails.
  std::size_t colon = addr.rfind(':');
  if (colon == std::string_view::npos) return false;
  std::string_view host = addr.substr(0, colon);
  // A bracketed host must close its bracket and hold no further brackets inside; its colons are
  // allowed.
  if (host.starts_with('[')) {
    if (!host.ends_with(']')) return false;
    host = host.substr(1, host.size() - 2);
    return host.find_first_of("[]") == std::string_view::npos;
  }
  // An unbracketed host may hold no colon, so "::1:8082" fails, and neither host nor port may hold
  // a bracket.
  return host.find_first_of(":[]") == std::string_view::npos &&
         addr.substr(colon + 1).find_first_of("[]") == std::string_view::npos;
}

}  // namespace

qor::Result<Config> LoadConfig(Getenv getenv, ReadFile read_file) {
  // Null functions are replaced up front so the rest of the load calls them without checking.
  if (!getenv) {
    getenv = [](std::string_view name) {
      const char* v = std::getenv(std::string(name).c_str());
      return std::string(v == nullptr ? "" : v);
    };
  }
  if (!read_file) {
    read_file = [](const std::string& path) { return qor::config::ReadFile(path, std::nullopt); };
  }

  Config c;
  // Each secret's variable, its minimum trimmed length in bytes, and the Config member that
  // receives it.
  struct SecretFile {
    std::string_view name;
    std::size_t min_bytes;
    std::string Config::*field;
  };
  const std::array<SecretFile, 6> secrets = {{
      {"INTERNAL_SERVICE_TOKEN_FILE", 32, &Config::internal_service_token},
      {"TICKET_SIGNING_KEY_FILE", 32, &Config::ticket_signing_key},
      {"DOCUMENT_SIGNING_KEY_FILE", 32, &Config::document_signing_key},
      {"LIVEKIT_API_KEY_FILE", 3, &Config::livekit_api_key},
      {"LIVEKIT_API_SECRET_FILE", 32, &Config::livekit_secret},
      {"HOCUSPOCUS_CONTROL_TOKEN_FILE", 32, &Config::hocuspocus_control_token},
  }};
  // Secrets are checked first and in table order, so a missing secret variable is reported before
  // any missing URL.
  for (const SecretFile& s : secrets) {
    auto value = Secret(getenv, read_file, s.name, s.min_bytes);
    if (!value) return Fail(value.error());
    c.*s.field = std::move(*value);
  }

  // Only a non-blank value overrides the default of 10; out-of-range numbers, words and
  // overflowing numbers all give the same error.
  if (std::string max = Trimmed(getenv, "DATABASE_MAX_CONNECTIONS"); !max.empty()) {
    auto n = qor::config::ParseInt(max);
    if (!n || *n < 2 || *n > 100) {
      return Fail(ErrorKind::kInvalidArgument,
                  "DATABASE_MAX_CONNECTIONS must be between 2 and 100");
    }
    // The range check just above makes this narrowing cast exact.
    c.max_database_connections = static_cast<std::int32_t>(*n);
  }

  c.http_address = Trimmed(getenv, "HTTP_ADDR");
  if (c.http_address.empty()) c.http_address = kDefaultHTTPAddress;
  if (!SplitsIntoHostAndPort(c.http_address)) {
    return Fail(ErrorKind::kInvalidArgument, "HTTP_ADDR must contain a host and port");
  }

  const std::array<std::pair<std::string_view, std::string Config::*>, 7> urls = {{
      {"DATABASE_URL", &Config::database_url},
      {"NATS_URL", &Config::nats_url},
      {"AUTHORIZATION_URL", &Config::authorization_url},
      {"CLIENT_CAPABILITIES_CONTROL_URL", &Config::client_capabilities_control_url},
      {"LIVEKIT_PUBLIC_URL", &Config::livekit_public_url},
      {"LIVEKIT_CONTROL_URL", &Config::livekit_control_url},
      {"HOCUSPOCUS_CONTROL_URL", &Config::hocuspocus_control_url},
  }};
  // Each URL is trimmed and must be non-empty; its form is not checked here.
  for (const auto& [name, field] : urls) {
    c.*field = Trimmed(getenv, name);
    if ((c.*field).empty()) return Fail(ErrorKind::kInvalidArgument, StrCat(name, " is required"));
  }

  // Entries come back trimmed, with empty ones dropped and order and repeats kept, as the tests
  // expect.
  for (std::string& origin : qor::config::SplitList(getenv("ALLOWED_ORIGINS"))) {
    // A '/', '?' or '#' would add a scheme, path, query or fragment, which only kAppOrigin may
    // carry; a colon for a port is allowed.
    if (origin != kAppOrigin && origin.find_first_of("/?#") != std::string::npos) {
      return Fail(ErrorKind::kInvalidArgument,
                  "ALLOWED_ORIGINS entries must be host patterns or the exact "
                  "qor-app://renderer origin");
    }
    c.allowed_origins.push_back(std::move(origin));
  }
  // A value of only commas and blanks yields no entries and fails here.
  if (c.allowed_origins.empty()) {
    return Fail(ErrorKind::kInvalidArgument, "ALLOWED_ORIGINS is required");
  }
  return c;
}

}  // namespace tidewire::config
