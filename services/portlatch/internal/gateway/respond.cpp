/*
 * Builds the two answer shapes. Each sets the status, a JSON content type and no-store caching,
 * writes the body through the JSON writer and ends it with a newline.
 */
#include "services/portlatch/internal/gateway/respond.hpp"

#include <string>

#include "libs/base/strcat.hpp"
#include "libs/json/writer.hpp"
#include "libs/net/status.hpp"

namespace portlatch::gateway {

qor::net::Response jsonResponse(int status, std::string_view json) {
  qor::net::Response r;
  r.status = status;
  r.headers.Set("Content-Type", "application/json");
  r.headers.Set("Cache-Control", "no-store");
  qor::json::Writer w(r.body);
  w.Raw(json);
  // If the writer rejects json, the body becomes null. For example, jsonResponse(200, "{bad")
  // yields "null\n" with status 200.
  if (!w.status()) {
    r.body.clear();
    qor::json::Writer(r.body).Null();
  }
  r.body.push_back('\n');
  return r;
}

qor::net::Response problem(int status, std::string_view code, std::string_view detail) {
  qor::net::Response r;
  r.status = status;
  r.headers.Set("Content-Type", "application/problem+json");
  r.headers.Set("Cache-Control", "no-store");
  qor::json::Writer w(r.body);
  w.BeginObject();
  w.Key("code").String(code);
  w.Key("detail").String(detail);
  w.Key("status").Int(status);
  w.Key("title").String(qor::net::StatusText(status));
  w.Key("type").String(qor::StrCat(kProblemTypeBase, code));
  w.EndObject();
  r.body.push_back('\n');
  return r;
}

}  // namespace portlatch::gateway
