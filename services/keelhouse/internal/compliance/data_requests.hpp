#pragma once
// The data-request records in JSON, and the scrubbing of what an export hands to a shop owner.

#include <string>
#include <string_view>

#include "services/keelhouse/internal/compliance/types.hpp"

namespace qor::json {
class Writer;
}

namespace keelhouse::compliance {

// The JSON objects of the records, keys as their declarations list them.
void WriteJson(qor::json::Writer& w, const DataRequestTarget& target);
void WriteJson(qor::json::Writer& w, const DataRequestExportResource& resource);
void WriteJson(qor::json::Writer& w, const DataRequestExport& page);
void WriteJson(qor::json::Writer& w, const CompleteDataRequestResult& result);

// The first JSON value of `raw` with every member whose key looks secret dropped, at any depth
// and inside arrays, encoded with members in key order and numbers as written. Text that is
// not a JSON object gives "{}".
std::string sanitizeExportMetadata(std::string_view raw);

// Whether a metadata key names a secret. The key is trimmed, lower-cased and its "-", "." and
// " " read as "_"; with the "_" removed it must not contain a credential or secret word
// ("credential", "accesstoken", "refreshtoken", "apikey", "clientsecret", "privatekey",
// "secret", "password"), and it must not be one of the fixed names such as "hmac", "cookie",
// "authorization" or "raw_body". "token", "key" and "name" alone are not secret.
bool exportSecretKey(std::string_view key);

}  // namespace keelhouse::compliance
