/*
 * Builds ready-to-run domain::Invocation values with a fixed workspace, fixed IDs and an API-token
 * credential for a manifest, and provides two HTTPDoer transports for call tests. ScriptedDoer
 * replays queued answers in order and records every request, so a test can script a provider and
 * then inspect what was sent. ClientDoer forwards each request to a real qor::net::Client that it
 * holds by reference.
 */
#pragma once
// Invocations, credentials and a scripted transport for the package's call tests.

#include <gtest/gtest.h>

#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "libs/base/strcat.hpp"
#include "services/portlatch/internal/domain/contract.hpp"
#include "services/portlatch/internal/providers/adapter.hpp"

namespace portlatch::providers::testing {

inline constexpr std::string_view kWorkspace = "ws-1";

// Builds the credential from its JSON wire form. The values are spliced in unescaped, so they must
// not contain quotes or backslashes. A rejected parse fails the current test but still returns the
// default-constructed credential.
inline domain::Credential BearerCredential(std::string_view secret, std::string_view header =
                                                                         "Authorization",
                                           std::string_view scheme = "Bearer") {
  domain::Credential c;
  const std::string wire =
      qor::StrCat(R"({"kind":"api_token","secret":")", secret, R"(","header":")", header,
                  R"(","scheme":")", scheme, R"(","version":"v1"})");
  EXPECT_TRUE(c.UnmarshalJSON(wire)) << wire;
  return c;
}

// The operation of that name; a missing one fails the test and gives the first.
inline const OperationManifest& FindOperation(const Manifest& m, std::string_view name) {
  for (const OperationManifest& op : m.Operations) {
    if (op.Name == name) return op;
  }
  ADD_FAILURE() << "no operation " << name;
  return m.Operations.front();
}

inline domain::Invocation Call(const Manifest& manifest, std::string_view operation,
                               std::string_view arguments, std::string_view config = "",
                               std::string_view externalID = "") {
  domain::Invocation inv;
  // The principal and the connection share kWorkspace, and the connection is enabled and bound to
  // the manifest's capability and provider.
  inv.ID = "inv-1";
  inv.Principal.WorkspaceID = kWorkspace;
  inv.Connection.ID = "conn-1";
  inv.Connection.WorkspaceID = kWorkspace;
  inv.Connection.Capability = manifest.Capability;
  inv.Connection.Provider = manifest.Provider;
  inv.Connection.ExternalID = externalID;
  inv.Connection.Config = config;
  inv.Connection.Enabled = true;
  inv.Operation.Name = operation;
  inv.Arguments = arguments;
  // The credential header and scheme follow the manifest, so providers configured with another
  // header or scheme are exercised as configured.
  inv.Credential = BearerCredential("s3cr3t-token", manifest.CredentialHeader,
                                    manifest.CredentialScheme);
  return inv;
}

// Answers from a script in order and records every request; a missing answer fails the test.
class ScriptedDoer final : public HTTPDoer {
 public:
  struct Answer {
    // The defaults give an empty 200 response with no headers.
    Answer(int status = 200, std::string body = {}, qor::net::HeaderFields headers = {})
        : status(status), body(std::move(body)), headers(std::move(headers)) {}
    // The transport fails instead of answering.
    static Answer Failure() {
      Answer a;
      a.transportError = true;
      return a;
    }
    int status;
    std::string body;
    qor::net::HeaderFields headers;
    bool transportError = false;
  };

  // Do consumes queued answers first in, first out.
  void Push(Answer answer) { answers_.push_back(std::move(answer)); }
  const std::vector<qor::net::ClientRequest>& requests() const { return requests_; }
  // Forgets the script and the recorded requests.
  void Reset() {
    std::lock_guard lock(mu_);
    answers_.clear();
    requests_.clear();
  }

  qor::Result<qor::net::ClientResponse> Do(const qor::Ctx&,
                                           const qor::net::ClientRequest& request) override {
    std::lock_guard lock(mu_);
    // The request is recorded before the script is checked, so even an unexpected request appears
    // in requests().
    requests_.push_back(request);
    if (answers_.empty()) {
      ADD_FAILURE() << "unexpected request " << request.method << " " << request.url;
      return qor::Fail(qor::ErrorKind::kInternal, "unexpected");
    }
    Answer a = std::move(answers_.front());
    answers_.pop_front();
    // A Failure answer becomes a kUnavailable error and no response.
    if (a.transportError) return qor::Fail(qor::ErrorKind::kUnavailable, "connection reset");
    qor::net::ClientResponse response;
    response.head.status = a.status;
    response.head.headers = std::move(a.headers);
    response.body = std::move(a.body);
    return response;
  }

 private:
  std::mutex mu_;
  std::deque<Answer> answers_;
  std::vector<qor::net::ClientRequest> requests_;
};

// The real provider transport: a libs/net client.
class ClientDoer final : public HTTPDoer {
 public:
  // Holds the client by reference, so the client must outlive this doer.
  explicit ClientDoer(qor::net::Client& client) : client_(client) {}
  qor::Result<qor::net::ClientResponse> Do(const qor::Ctx& ctx,
                                           const qor::net::ClientRequest& request) override {
    return client_.Do(ctx, request);
  }

 private:
  qor::net::Client& client_;
};

}  // namespace portlatch::providers::testing
