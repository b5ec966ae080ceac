/*
 * Tests LoadConfig against an in-memory environment and file map, so neither process state nor the
 * disk is touched. Environment starts as a complete valid setup; each table case changes it,
 * loads, and compares the error message (empty for success) before running an optional check on
 * the Config. After every failure the loop also checks that no file's first line of three or more
 * bytes appears in the message. A second test confirms that a read failure keeps the reader's
 * error kind.
 */
#include "services/tidewire/internal/config/config.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

namespace tidewire::config {
namespace {

// Exactly 32 bytes, the minimum for every secret but the LiveKit key.
const std::string k32(32, 's');
// Adds a line end so cases can show trimming happens before the length check.
std::string WithLineEnd(std::string s) {
  s.push_back('\n');
  return s;
}
// 38 bytes; it is stored with a line end in the token file, so the defaults case shows it comes
// back trimmed.
const std::string kToken = std::string("token-").append(k32);

struct Environment {
  // Every required variable is set, so an unchanged setup loads; the *_FILE paths are keys of
  // `files`.
  std::map<std::string, std::string, std::less<>> env = {
      {"INTERNAL_SERVICE_TOKEN_FILE", "/s/token"},
      {"TICKET_SIGNING_KEY_FILE", "/s/ticket"},
      {"DOCUMENT_SIGNING_KEY_FILE", "/s/document"},
      {"LIVEKIT_API_KEY_FILE", "/s/lk-key"},
      {"LIVEKIT_API_SECRET_FILE", "/s/lk-secret"},
      {"HOCUSPOCUS_CONTROL_TOKEN_FILE", "/s/hp"},
      {"DATABASE_URL", "postgres://db/qor"},
      {"NATS_URL", "nats://127.0.0.1:4222"},
      {"AUTHORIZATION_URL", "http://127.0.0.1:8080/internal/v1/realtime/authorize"},
      {"CLIENT_CAPABILITIES_CONTROL_URL", "http://127.0.0.1:8080"},
      {"LIVEKIT_PUBLIC_URL", "ws://127.0.0.1:7880"},
      {"LIVEKIT_CONTROL_URL", "http://127.0.0.1:7880"},
      {"HOCUSPOCUS_CONTROL_URL", "http://127.0.0.1:1234"},
      {"ALLOWED_ORIGINS", "qor-app://renderer"},
  };
  // The LiveKit key file holds 6 bytes, above its 3-byte minimum.
  std::map<std::string, std::string> files = {
      {"/s/token", WithLineEnd(kToken)},
      {"/s/ticket", k32},
      {"/s/document", k32},
      {"/s/lk-key", "APIkey"},
      {"/s/lk-secret", k32},
      {"/s/hp", k32},
  };

  // Wires both lookups to the maps; a missing path fails kUnavailable with an "open" message,
  // which a case expects verbatim after the "read NAME: " prefix.
  qor::Result<Config> Load() const {
    return LoadConfig(
        [this](std::string_view name) {
          auto it = env.find(name);
          return it == env.end() ? std::string() : it->second;
        },
        [this](const std::string& path) -> qor::Result<std::string> {
          auto it = files.find(path);
          if (it == files.end()) {
            return qor::Fail(qor::ErrorKind::kUnavailable,
                             "open " + path + ": no such file or directory");
          }
          return it->second;
        });
  }
};

TEST(LoadConfig, Cases) {
  struct Case {
    const char* name;
    // Edits the valid setup before loading.
    std::function<void(Environment&)> change;
    const char* error;  // "" for success
    // Runs only when the load succeeds.
    std::function<void(const Config&)> check = nullptr;
  };
  // Cases sit on each bound: 32 bytes plus a newline passes while 31 plus a newline fails, " ab\n"
  // trims to 2 bytes and fails the 3-byte key minimum, and connection counts 2, 100 and " 20 "
  // pass while 1, 101, "ten" and 2147483648 fail.
  const Case cases[] = {
      {"defaults", [](Environment&) {}, "",
       [](const Config& c) {
         // With nothing changed, the address and connection count take their defaults, the token
         // loses its line end, and the single origin is kept.
         EXPECT_EQ(c.http_address, ":8082");
         EXPECT_EQ(c.max_database_connections, 10);
         EXPECT_EQ(c.internal_service_token, kToken);
         EXPECT_EQ(c.allowed_origins, std::vector<std::string>{"qor-app://renderer"});
       }},
      {"secret of 32 characters and a line end",
       [](Environment& s) { s.files["/s/ticket"] = WithLineEnd(k32); }, "",
       [](const Config& c) { EXPECT_EQ(c.ticket_signing_key, k32); }},
      {"secret of 31 characters and a line end",
       [](Environment& s) { s.files["/s/document"] = WithLineEnd(std::string(31, 's')); },
       "DOCUMENT_SIGNING_KEY_FILE contains an invalid value"},
      {"LiveKit key of 3 bytes", [](Environment& s) { s.files["/s/lk-key"] = "abc"; }, "",
       [](const Config& c) { EXPECT_EQ(c.livekit_api_key, "abc"); }},
      {"LiveKit key of 2 bytes", [](Environment& s) { s.files["/s/lk-key"] = " ab\n"; },
       "LIVEKIT_API_KEY_FILE contains an invalid value"},
      {"secret files before the URLs",
       [](Environment& s) {
         // Removing a secret variable while blanking a URL shows the secret check runs first.
         s.env.erase("INTERNAL_SERVICE_TOKEN_FILE");
         s.env["DATABASE_URL"] = "";
       },
       "INTERNAL_SERVICE_TOKEN_FILE is required"},
      {"unreadable secret file", [](Environment& s) { s.files.erase("/s/hp"); },
       "read HOCUSPOCUS_CONTROL_TOKEN_FILE: open /s/hp: no such file or directory"},
      {"max connections 2", [](Environment& s) { s.env["DATABASE_MAX_CONNECTIONS"] = "2"; }, "",
       [](const Config& c) { EXPECT_EQ(c.max_database_connections, 2); }},
      {"max connections 100", [](Environment& s) { s.env["DATABASE_MAX_CONNECTIONS"] = "100"; }, "",
       [](const Config& c) { EXPECT_EQ(c.max_database_connections, 100); }},
      {"max connections with blanks", [](Environment& s) { s.env["DATABASE_MAX_CONNECTIONS"] = " 20 "; },
       "", [](const Config& c) { EXPECT_EQ(c.max_database_connections, 20); }},
      {"max connections 1", [](Environment& s) { s.env["DATABASE_MAX_CONNECTIONS"] = "1"; },
       "DATABASE_MAX_CONNECTIONS must be between 2 and 100"},
      {"max connections 101", [](Environment& s) { s.env["DATABASE_MAX_CONNECTIONS"] = "101"; },
       "DATABASE_MAX_CONNECTIONS must be between 2 and 100"},
      {"max connections a word", [](Environment& s) { s.env["DATABASE_MAX_CONNECTIONS"] = "ten"; },
       "DATABASE_MAX_CONNECTIONS must be between 2 and 100"},
      {"max connections 2^31",
       [](Environment& s) { s.env["DATABASE_MAX_CONNECTIONS"] = "2147483648"; },
       "DATABASE_MAX_CONNECTIONS must be between 2 and 100"},
      {"bare port", [](Environment& s) { s.env["HTTP_ADDR"] = "8082"; },
       "HTTP_ADDR must contain a host and port"},
      {"unbracketed IPv6 host", [](Environment& s) { s.env["HTTP_ADDR"] = "::1:8082"; },
       "HTTP_ADDR must contain a host and port"},
      {"bracketed IPv6 host", [](Environment& s) { s.env["HTTP_ADDR"] = "[::1]:8082"; }, "",
       [](const Config& c) { EXPECT_EQ(c.http_address, "[::1]:8082"); }},
      {"missing URL", [](Environment& s) { s.env.erase("LIVEKIT_CONTROL_URL"); },
       "LIVEKIT_CONTROL_URL is required"},
      {"origins of commas and blanks", [](Environment& s) { s.env["ALLOWED_ORIGINS"] = " , ,, "; },
       "ALLOWED_ORIGINS is required"},
      {"origin with scheme", [](Environment& s) { s.env["ALLOWED_ORIGINS"] = "https://qor.example"; },
       "ALLOWED_ORIGINS entries must be host patterns or the exact qor-app://renderer origin"},
      {"origin with path", [](Environment& s) { s.env["ALLOWED_ORIGINS"] = "qor.example/app"; },
       "ALLOWED_ORIGINS entries must be host patterns or the exact qor-app://renderer origin"},
      {"origin with query", [](Environment& s) { s.env["ALLOWED_ORIGINS"] = "qor.example?x"; },
       "ALLOWED_ORIGINS entries must be host patterns or the exact qor-app://renderer origin"},
      {"origin with fragment", [](Environment& s) { s.env["ALLOWED_ORIGINS"] = "qor.example#x"; },
       "ALLOWED_ORIGINS entries must be host patterns or the exact qor-app://renderer origin"},
      {"hosts with port, in order with repeats",
       [](Environment& s) { s.env["ALLOWED_ORIGINS"] = " localhost:5173 ,*.qor.example,,localhost:5173"; },
       "",
       [](const Config& c) {
         // Order and repeats survive, while blanks around entries and the empty entry between the
         // commas are dropped.
         EXPECT_EQ(c.allowed_origins,
                   (std::vector<std::string>{"localhost:5173", "*.qor.example", "localhost:5173"}));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh setup per case keeps one case's changes out of the next.
    Environment setup;
    c.change(setup);
    auto got = setup.Load();
    // Comparing whole messages pins both the check order and each exact text.
    ASSERT_EQ(got ? "" : got.error().Message(), c.error);
    if (got && c.check) c.check(*got);
    if (!got) {
      for (const auto& [path, content] : setup.files) {
        // The first line of each file stands for the value as it would be read after trimming;
        // values under 3 bytes are not searched for, as such short text could match ordinary
        // message words.
        std::string secret(content.substr(0, content.find('\n')));
        if (secret.size() >= 3) {
          EXPECT_EQ(got.error().Message().find(secret), std::string::npos);
        }
      }
    }
  }
}

// Erasing the token file fails the first secret; Is(kUnavailable) shows the reader's error kind
// survives the "read" wrapping.
TEST(LoadConfig, ReadFailureKeepsTheReadersError) {
  Environment setup;
  setup.files.erase("/s/token");
  auto got = setup.Load();
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Is(qor::ErrorKind::kUnavailable));
}

}  // namespace
}  // namespace tidewire::config
