/*
 * Builds a fixed-origin provider manifest that tests copy and then alter. It has bearer
 * credentials in the Authorization header, request and response byte caps, and three operations: a
 * GET list that maps the query argument to q, a PATCH update taking item_id, and a raw call.
 */
#pragma once
// A small valid manifest the package's tests start from.

#include "services/portlatch/internal/providers/manifest.hpp"
#include "services/portlatch/internal/providers/schemas.hpp"

namespace portlatch::providers::testing {

inline OperationManifest RawOperation(std::string name) {
  OperationManifest op;
  op.Name = std::move(name);
  op.Description = "Raw call";
  op.Risk = domain::kRiskRaw;
  op.Body = kBodyRaw;
  op.InputSchema = rawSchema();
  op.Retry = noRetry;
  op.Raw = RawPolicy{{"GET", "POST"}, {"/v1/", "/v2/items"}};
  return op;
}

inline Manifest FilesManifest() {
  Manifest m;
  m.Provider = "acme_files";
  m.Capability = "files";
  m.APIVersion = "v1";
  m.OriginKind = kOriginFixed;
  m.Origin = "https://api.acme-files.example.com";
  m.CredentialHeader = "Authorization";
  m.CredentialScheme = "Bearer";
  // 1 << 20 is 1,048,576 bytes, and the response cap 4 << 20 is 4,194,304.
  m.MaxRequestBytes = 1 << 20;
  m.MaxResponseBytes = 4 << 20;
  m.Operations = {
      getOp("files.acme.items.list", "List items", "/v1/items", QueryMap{{"query", "q"}},
            std::nullopt, std::nullopt),
      writeOp("files.acme.items.update", "Update an item", "write", "PATCH", "/v1/items/{item_id}",
              std::nullopt, std::nullopt, std::vector<std::string>{"item_id"}),
      RawOperation("files.acme.raw"),
  };
  return m;
}

}  // namespace portlatch::providers::testing
