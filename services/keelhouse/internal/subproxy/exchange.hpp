#pragma once
// One exchange with a model-subscription proxy, as both proxy clients make it: the origin
// rules, the choice of key, the 20 s limit, no redirects, no outbound proxy, the reply cut
// at 1 MiB and the mapping of statuses to the client's sentinels. No retries.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "libs/base/ctx.hpp"
#include "libs/base/error.hpp"
#include "libs/base/result.hpp"
#include "libs/json/decode.hpp"
#include "libs/json/writer.hpp"

namespace qor::net {
class Client;
}

namespace keelhouse::subproxy {

// One model of a proxy's "/v1/models". Absent (or null) lists stay nullopt; an empty JSON
// list is an empty, present list.
struct ModelInfo {
  std::string id;
  std::optional<std::vector<std::string>> capabilities;
  std::optional<std::vector<std::string>> input_modalities;
};
void DecodeJson(qor::json::ObjectReader& o, ModelInfo& v);
// The proxy's keys; empty lists left out.
void WriteJson(qor::json::Writer& w, const ModelInfo& v);

// What tells the two proxies' clients apart.
struct Flavor {
  std::string_view name;  // "claude" or "codex": the first word of every message
  const qor::Sentinel* upstream;
  const qor::Sentinel* unauthorized;
  // An empty admin key: send the inference key on "/admin" paths instead of none.
  bool admin_key_falls_back = false;
};

inline constexpr std::size_t kMaxReplyBytes = 1 << 20;

// Immutable after New; thread-safe.
class Exchange {
 public:
  // origin: trimmed, trailing "/" removed, then a bare http(s) origin. Errors:
  // "<name> sub-proxy origin: <parse error>", "... must be http(s)", "... must be a bare
  // http(s) origin" (no host, user information, query or fragment), "... must not carry a
  // path". The keys are kept unchanged; neither is required.
  static qor::Result<std::unique_ptr<Exchange>> New(const Flavor& flavor, std::string_view origin,
                                                    std::string api_key, std::string admin_key);
  ~Exchange();
  Exchange(const Exchange&) = delete;
  Exchange& operator=(const Exchange&) = delete;

  // method on origin + path (path begins with "/"); body_json (when set) as the JSON body.
  // A 2xx reply with a body goes to `read` (undeclared members ignored; a decoding error is
  // "<name> sub-proxy response: ..." and not upstream). Errors: upstream with the transport's
  // text; upstream and unauthorized for 401 and 403; upstream for any other non-2xx status.
  // Blocks, at most 20 s and ctx's deadline.
  qor::Status Do(const qor::Ctx& ctx, std::string_view method, std::string_view path,
                 const std::optional<std::string>& body_json,
                 const std::function<void(qor::json::ObjectReader&)>* read) const;

  // Do with a reply record: the whole reply (member empty, read by DecodeJson) or one member
  // of it. An empty 2xx body leaves the record at its zero value.
  template <class T>
  qor::Result<T> Read(const qor::Ctx& ctx, std::string_view method, std::string_view path,
                      const std::optional<std::string>& body_json,
                      std::string_view member = {}) const {
    T out{};
    const std::function<void(qor::json::ObjectReader&)> read = [&](qor::json::ObjectReader& o) {
      if constexpr (qor::json::internal::Record<T>) {
        if (member.empty()) return DecodeJson(o, out);
      }
      o.Field(member, out);
    };
    if (qor::Status st = Do(ctx, method, path, body_json, &read); !st) return qor::Fail(st.error());
    return out;
  }

  const std::string& origin() const { return origin_; }
  const std::string& api_key() const { return api_key_; }

 private:
  Exchange(const Flavor& flavor, std::string origin, std::string api_key, std::string admin_key,
           std::unique_ptr<qor::net::Client> http);

  Flavor flavor_;
  std::string origin_;
  std::string api_key_;
  std::string admin_key_;
  std::unique_ptr<qor::net::Client> http_;
};

// GET /v1/models: the "data" entries with a non-empty id, in the proxy's order.
template <class Model>
qor::Result<std::vector<Model>> ReadModels(const Exchange& exchange, const qor::Ctx& ctx) {
  auto data = exchange.Read<std::vector<Model>>(ctx, "GET", "/v1/models", std::nullopt, "data");
  if (!data) return qor::Fail(data.error());
  std::erase_if(*data, [](const Model& m) { return m.id.empty(); });
  return data;
}

// The ids of ReadModels.
template <class Model>
qor::Result<std::vector<std::string>> ReadModelIDs(const Exchange& exchange, const qor::Ctx& ctx) {
  auto details = ReadModels<Model>(exchange, ctx);
  if (!details) return qor::Fail(details.error());
  std::vector<std::string> ids;
  for (Model& m : *details) ids.push_back(std::move(m.id));
  return ids;
}

// {"state": state, "code": code}.
std::string OAuthCompleteBody(std::string_view state, std::string_view code);

// text escaped as one URL path segment ("a/b c" gives "a%2Fb%20c").
std::string EscapePathSegment(std::string_view text);

}  // namespace keelhouse::subproxy
