#pragma once
// The URL reading that keelhouse's settings rules rely on: a URL reference split into its
// parts, with the scheme lower-cased, plus the local-development host predicate and the
// password masking used wherever a configured URL is printed. Pure functions; thread-safe.

#include <optional>
#include <string>
#include <string_view>

#include "libs/base/error.hpp"
#include "libs/base/result.hpp"

namespace keelhouse::config {

struct URL {
  std::string scheme;  // lower-cased; empty for a relative reference
  bool has_userinfo = false;
  std::string host;      // host and port as written ("h:8080", "[::1]:80"); empty without one
  std::string hostname;  // host without port or brackets, decoded
  std::string port;
  std::string path;          // decoded
  std::string encoded_path;  // as written
  std::string query;         // after "?", as written; empty when absent or empty
  std::string fragment;      // after "#", decoded; empty when absent or empty
};

// Parses a URL reference (absolute, or relative such as "/x" or "x"). nullopt when the text
// is not one (a bad port, a stray space or control character, an unclosed "[").
std::optional<URL> ParseURL(std::string_view text);

// Parses as a request would carry it: an absolute URL with a scheme, or an absolute path.
// Errors: `parse "TEXT": invalid URI for request`, TEXT with any password masked.
qor::Result<URL> ParseRequestURI(std::string_view text);

// "localhost", a name ending in ".localhost", or a loopback IP literal, after trimming,
// dropping one trailing "." and lower-casing.
bool IsLocalDevelopmentHost(std::string_view host);

// text with the password of its user information, when it has one, replaced by "xxxxx":
// "postgres://u:pw@h/db" gives "postgres://u:xxxxx@h/db". Works on text that does not
// parse too, so a malformed setting is still printed masked.
std::string RedactURL(std::string_view text);

// err unchanged, or, when its text carries the password of `url`, an error of the same kind
// whose text has it masked.
qor::Error RedactError(const qor::Error& err, std::string_view url);

}  // namespace keelhouse::config
