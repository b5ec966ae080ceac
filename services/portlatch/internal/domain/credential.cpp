/*
 * Keeps a provider credential whose secret is held privately and wiped from memory whenever it is
 * replaced or destroyed. UnmarshalJSON decodes into a temporary record, checks every field, and
 * only then replaces the current value. Apply, Redact and WithSecret are the only ways the secret
 * is used: written into a request header, masked out of text, or lent as a temporary copy. Apply
 * and WithSecret treat the credential as expired within a 15-second skew before its expiry time.
 */
#include "services/portlatch/internal/domain/credential.hpp"

#include <openssl/crypto.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <utility>
#include <vector>

#include "libs/json/decode.hpp"
#include "libs/json/writer.hpp"
#include "libs/text/text.hpp"
#include "services/portlatch/internal/domain/errors.hpp"
#include "services/portlatch/internal/domain/patterns.hpp"

namespace portlatch::domain {
namespace {

using namespace std::chrono_literals;

// A credential counts as expired once its expiry is at most 15 s after now: expiring in 15 s is
// expired, expiring in 20 s is not.
constexpr qor::Nanos kExpirySkew = 15s;
constexpr std::size_t kMaxSecretBytes = 65536;
constexpr std::size_t kMaxVersionBytes = 128;
constexpr std::string_view kRedacted = "[REDACTED]";

void Wipe(std::string& s) {
  // The whole buffer: a shorter value may have left older bytes behind its end.
  if (s.capacity() > 0) OPENSSL_cleanse(s.data(), s.capacity());
  s.clear();
}

// Accepts only bytes 33 to 126, so a blank, a tab, DEL (127) and any UTF-8 lead or continuation
// byte fail.
bool VisibleASCII(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return b >= 33 && b <= 126;
  });
}

bool Expired(const std::optional<qor::Time>& expires_at, qor::Time now) {
  // No expiry means never expired. Otherwise expiresAt <= now + 15 s counts as expired.
  return expires_at && !(now + kExpirySkew < *expires_at);
}

void ReplaceAll(std::string& s, std::string_view from, std::string_view to) {
  // An empty pattern would be found at every position and never advance, so it is treated as a
  // no-op.
  if (from.empty()) return;
  std::string out;
  std::size_t pos = 0;
  for (std::size_t hit; (hit = s.find(from, pos)) != std::string::npos; pos = hit + from.size()) {
    out.append(s, pos, hit - pos);
    out.append(to);
  }
  // Every hit moves pos past a non-empty match, so pos is still 0 only when nothing matched; s is
  // then left untouched.
  if (pos == 0) return;
  out.append(s, pos, std::string::npos);
  s = std::move(out);
}

// Decoding target whose destructor wipes the decoded secret on every way out, a failed check
// included.
struct Wire {
  std::string kind;
  std::string secret;
  std::string header;
  std::string scheme;
  std::string version;
  std::optional<qor::Time> expires_at;
  ~Wire() { Wipe(secret); }
};

}  // namespace

Credential& Credential::operator=(const Credential& other) {
  if (this == &other) return *this;
  // The old secret's bytes are cleared before the assignment overwrites or frees them.
  Wipe(secret_);
  kind_ = other.kind_;
  secret_ = other.secret_;
  header_ = other.header_;
  scheme_ = other.scheme_;
  version_ = other.version_;
  expiresAt_ = other.expiresAt_;
  return *this;
}

Credential& Credential::operator=(Credential&& other) noexcept {
  if (this == &other) return *this;
  Wipe(secret_);
  kind_ = std::move(other.kind_);
  secret_ = std::move(other.secret_);
  // The moved-from string is wiped too, in case it kept the secret's bytes after the move.
  Wipe(other.secret_);
  header_ = std::move(other.header_);
  scheme_ = std::move(other.scheme_);
  version_ = std::move(other.version_);
  expiresAt_ = other.expiresAt_;
  return *this;
}

Credential::~Credential() { Wipe(secret_); }

// Every check runs against the local Wire before any member changes, which is how a failed decode
// leaves the previous value in place.
qor::Status Credential::UnmarshalJSON(std::string_view data) {
  Wire w;
  qor::json::DecodeOptions options;
  // Unknown members are ignored, so extra fields from keelhouse do not fail the decode.
  options.unknown_members = qor::json::UnknownMembers::kIgnore;
  qor::Status decoded = qor::json::DecodeObject(data, options, [&](qor::json::ObjectReader& o) {
    o.Field("kind", w.kind);
    o.Field("secret", w.secret);
    o.Field("header", w.header);
    o.Field("scheme", w.scheme);
    o.Field("version", w.version);
    o.Field("expires_at", w.expires_at);
  });
  // The decoder's message may quote the input; the secret must never reach an error.
  if (!decoded) return qor::Fail(PlainError("invalid credential response"));
  // The kind is checked before the secret, so a bad kind is reported even when the secret is also
  // bad.
  const CredentialKind kind(w.kind);
  if (!kind.Valid()) return qor::Fail(PlainError("unsupported credential kind"));
  if (w.secret.empty() || w.secret.size() > kMaxSecretBytes || !VisibleASCII(w.secret)) {
    return qor::Fail(PlainError("invalid credential secret"));
  }
  if (!w.header.empty() && !ValidCredentialHeader(w.header)) {
    return qor::Fail(PlainError("invalid credential header"));
  }
  if (!w.scheme.empty() && !ValidCredentialScheme(w.scheme)) {
    return qor::Fail(PlainError("invalid credential scheme"));
  }
  if (w.version.size() > kMaxVersionBytes)
    return qor::Fail(PlainError("invalid credential version"));
  // Old secret bytes are wiped before the new value is assigned.
  Wipe(secret_);
  kind_ = kind;
  // Copied, not moved, from w; w's destructor then wipes its own copy.
  secret_ = w.secret;
  header_ = std::move(w.header);
  scheme_ = std::move(w.scheme);
  version_ = std::move(w.version);
  expiresAt_ = w.expires_at;
  return qor::Ok();
}

qor::Result<std::string> Credential::MarshalJSON() const {
  std::string out;
  qor::json::Writer w(out);
  // Keys are written in fixed alphabetical order, "redacted" is always true, and the secret member
  // is never emitted.
  w.BeginObject();
  w.Key("expires_at");
  if (expiresAt_) {
    w.Time(*expiresAt_);
  } else {
    w.Null();
  }
  w.Key("header").String(header_);
  w.Key("kind").String(kind_.value);
  w.Key("redacted").Bool(true);
  w.Key("scheme").String(scheme_);
  w.Key("version").String(version_);
  w.EndObject();
  // Any failure the writer recorded is returned instead of partial output.
  if (qor::Status st = w.status(); !st) return qor::Fail(st.error());
  return out;
}

qor::Status Credential::Apply(qor::net::HeaderFields* headers, std::string_view expectedHeader,
                              std::string_view expectedScheme, qor::Time now) const {
  // The target is checked first, so a bad manifest header is reported even for an empty or expired
  // credential.
  if (headers == nullptr || !ValidCredentialHeader(expectedHeader)) {
    return qor::Fail(PlainError("invalid provider credential target"));
  }
  if (secret_.empty()) return qor::Fail(PlainError("credential is empty"));
  if (Expired(expiresAt_, now)) return qor::Fail(PlainError("credential is expired"));
  // A credential without its own header takes the manifest's. A credential with its own header
  // must match it ignoring case, so "authorization" matches "Authorization".
  const std::string_view header = header_.empty() ? expectedHeader : std::string_view(header_);
  if (!qor::text::EqualFoldAscii(header, expectedHeader)) {
    return qor::Fail(PlainError("credential header does not match provider manifest"));
  }
  // Same defaulting for the scheme, but compared exactly. An empty expected scheme therefore
  // rejects a credential that brings "Bearer".
  const std::string_view scheme = scheme_.empty() ? expectedScheme : std::string_view(scheme_);
  if (scheme != expectedScheme) {
    return qor::Fail(PlainError("credential scheme does not match provider manifest"));
  }
  std::string value;
  // With scheme "Bearer" and secret "tok" the value is "Bearer tok"; with no scheme it is the bare
  // "tok".
  if (!scheme.empty()) {
    value.reserve(scheme.size() + 1 + secret_.size());
    value.append(scheme).push_back(' ');
  }
  value.append(secret_);
  // Every existing field with the target name, in any case, is removed before the canonical one is
  // appended at the end. So {"authorization","old"} gives way to "Authorization: Bearer tok".
  std::erase_if(*headers, [&](const qor::net::HeaderField& f) {
    return qor::text::EqualFoldAscii(f.name, expectedHeader);
  });
  headers->push_back({CanonicalHeaderName(expectedHeader), std::move(value)});
  return qor::Ok();
}

std::string Credential::Redact(std::string_view value) const {
  std::string out(value);
  if (secret_.empty()) return out;
  ReplaceAll(out, secret_, kRedacted);
  std::string encoded = qor::json::Quote(secret_);
  if (encoded.size() >= 2) {
    // Strips the surrounding quotes that Quote adds, leaving only the escaped text to search for.
    ReplaceAll(out, std::string_view(encoded).substr(1, encoded.size() - 2), kRedacted);
  }
  // The quoted form holds the secret too, so it is wiped before being freed.
  Wipe(encoded);
  return out;
}

qor::Status Credential::WithSecret(qor::Time now, const SecretUse& use) const {
  if (!use || secret_.empty())
    return qor::Fail(PlainError("credential secret callback is invalid"));
  if (Expired(expiresAt_, now)) return qor::Fail(PlainError("credential is expired"));
  // The buffer is sized exactly to the secret, which is the length LendSecret requires.
  std::vector<char> buffer(secret_.size());
  return internal::LendSecret(buffer, kind_, secret_, use);
}

namespace internal {

qor::Status LendSecret(std::span<char> buffer, const CredentialKind& kind, std::string_view secret,
                       const Credential::SecretUse& use) {
  // The guard is constructed before the copy, so the buffer is cleansed on a normal return, an
  // error return or an exception thrown by use.
  struct WipeOnExit {
    std::span<char> bytes;
    ~WipeOnExit() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
  } guard{buffer};
  // The min keeps the copy inside both spans if the lengths ever differ.
  std::memcpy(buffer.data(), secret.data(), std::min(buffer.size(), secret.size()));
  return use(kind, std::string_view(buffer.data(), buffer.size()));
}

}  // namespace internal

// For example "x-API-key" becomes "X-Api-Key". Only letters right after '-' (and the first) are
// upper-cased.
std::string CanonicalHeaderName(std::string_view name) {
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    c = upper ? qor::text::ToUpperAscii(c) : qor::text::ToLowerAscii(c);
    // Checked on the already-converted character; '-' is unaffected by case, so this works either
    // way.
    upper = c == '-';
  }
  return out;
}

}  // namespace portlatch::domain
