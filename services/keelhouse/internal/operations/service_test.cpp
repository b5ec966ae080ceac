/*
 * Tests the operations service's constructor checks, its string, JSON, secret and identity
 * helpers, credential sealing and its associated-data binding, the commerce install checks that
 * run before any storage, and the mail credential rules. The fixtures supply a repository whose
 * every method fails with not-found and which offers neither the install store nor the OAuth state
 * store, a reversible cipher, and the unavailable OAuth exchanger. As a result, each call that
 * gets past input checks fails at the first store or exchanger lookup. That makes refusals caused
 * by bad input distinguishable from those caused by the missing store.
 */
#include "services/keelhouse/internal/operations/service.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "libs/base/strcat.hpp"
#include "libs/crypto/base64.hpp"
#include "libs/crypto/crypto.hpp"
#include "libs/json/decode.hpp"
#include "libs/json/value.hpp"
#include "services/keelhouse/internal/domain/errors.hpp"

namespace keelhouse::operations {
namespace {

using namespace std::chrono_literals;

// Seals by concatenation with the associated data, so that a wrong binding fails to open;
// each seal gets a fresh counter as nonce.
class TestCipher final : public CredentialCipher {
 public:
  // Associated data and nonce go in front as plain text, so Decrypt can check both without any
  // key. Each call bumps the counter, so sealing the same input twice gives different ciphertexts.
  Result<SealedBytes> Encrypt(std::string_view plaintext, std::string_view aad) const override {
    const std::string nonce = std::to_string(++counter_);
    // The key version is always 1, which passes the key-version check on stored install claims.
    return SealedBytes{qor::StrCat(aad, "|", nonce, "|", plaintext), nonce, 1};
  }
  // The key version is ignored. Only the "aad|nonce|" prefix decides success, and a mismatch gives
  // an internal error rather than a conflict.
  Result<Secret> Decrypt(std::string_view ciphertext, std::string_view nonce, int32_t,
                         std::string_view aad) const override {
    const std::string prefix = qor::StrCat(aad, "|", nonce, "|");
    if (!ciphertext.starts_with(prefix)) {
      return qor::Fail(qor::ErrorKind::kInternal, "model credential could not be decrypted");
    }
    return Secret(std::string(ciphertext.substr(prefix.size())));
  }

 private:
  // Mutable because Encrypt is const and still has to advance the nonce.
  mutable int counter_ = 0;
};

// Nothing here reaches the repository.
class NoRepository final : public Repository {
 public:
  // Because this type derives only from Repository, the service's casts to the install and OAuth
  // state stores give null, which the tests observe as kUnavailable or conflict errors.
  Result<Connection> CreateConnection(const Ctx&, const operations::CreateConnection&) override {
    return qor::Fail(domain::ErrNotFound);
  }
  Result<std::vector<Connection>> ListConnections(const Ctx&, std::string_view,
                                                  std::optional<std::string_view>, bool) override {
    return qor::Fail(domain::ErrNotFound);
  }
  Result<Connection> GetConnection(const Ctx&, std::string_view, std::string_view, bool) override {
    return qor::Fail(domain::ErrNotFound);
  }
  Status RevokeConnection(const Ctx&, std::string_view, std::string_view, qor::Time) override {
    return qor::Fail(domain::ErrNotFound);
  }
  Result<StoredCredential> GetCredential(const Ctx&, std::string_view, std::string_view) override {
    return qor::Fail(domain::ErrNotFound);
  }
  Result<std::pair<Connection, StoredCredential>> GetLifecycleCredential(
      const Ctx&, std::string_view, std::string_view) override {
    return qor::Fail(domain::ErrNotFound);
  }
};

// The OAuth TTL of 10 minutes is the accepted edge, since 10 min + 1 ns is refused below. The
// approval TTL of 24 h is accepted while 23 h is refused.
ServiceOptions Options() {
  ServiceOptions o;
  o.max_connections = 25;
  o.oauth_ttl = 10min;
  o.approval_ttl = 24h;
  return o;
}

// Each case applies one change to the baseline options and expects either success (error null) or
// this exact message.
TEST(OperationsService, ConstructorRefusals) {
  NoRepository repo;
  TestCipher cipher;
  auto oauth = NewUnavailableOAuthExchanger();
  constexpr const char* kInvalid = "operations service configuration is invalid";
  struct Case {
    const char* name;
    std::function<void(ServiceOptions&)> change;
    bool null_repository;
    const char* error;  // null: accepted
  };
  const Case kCases[] = {
      {"defaults", [](ServiceOptions&) {}, false, nullptr},
      {"no repository", [](ServiceOptions&) {}, true, kInvalid},
      {"no connections", [](ServiceOptions& o) { o.max_connections = 0; }, false, kInvalid},
      {"TTL zero", [](ServiceOptions& o) { o.oauth_ttl = {}; }, false, kInvalid},
      {"TTL 10 min + 1 ns", [](ServiceOptions& o) { o.oauth_ttl = 10min + 1ns; }, false, kInvalid},
      {"approval 23 h", [](ServiceOptions& o) { o.approval_ttl = 23h; }, false, kInvalid},
      {"blank return URL",
       [](ServiceOptions& o) {
         // A whitespace-only entry counts as empty, even when a valid URL comes before it.
         o.allowed_return_urls = {"https://a.example/x", "  "};
       },
       false, "OAuth return URL allowlist contains an empty value"},
      {"redirect for pipeboard",
       [](ServiceOptions& o) {
         // Only some provider keys may carry a redirect: "pipeboard" and unknown keys are refused
         // just as a blank URL is.
         o.provider_redirects = {{"pipeboard", "https://a/cb"}};
       },
       false, "OAuth provider redirect configuration is invalid"},
      {"redirect for an unknown key",
       [](ServiceOptions& o) {
         o.provider_redirects = {{"nope", "https://a/cb"}};
       },
       false, "OAuth provider redirect configuration is invalid"},
      {"blank redirect",
       [](ServiceOptions& o) {
         o.provider_redirects = {{"github", " "}};
       },
       false, "OAuth provider redirect configuration is invalid"},
      {"redirect for github",
       [](ServiceOptions& o) {
         // Spaces around the URL do not cause a refusal for a provider that accepts redirects.
         o.provider_redirects = {{"github", " https://a/cb "}};
       },
       false, nullptr},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    ServiceOptions o = Options();
    c.change(o);
    // The null-repository case passes nullptr in place of the fixture, keeping everything else the
    // same.
    auto s = Service::NewService(c.null_repository ? nullptr : &repo, &cipher, oauth.get(), o);
    if (c.error == nullptr) {
      EXPECT_TRUE(s) << s.error().Message();
    } else {
      ASSERT_FALSE(s);
      EXPECT_EQ(s.error().Message(), c.error);
    }
  }
}

// Entries are trimmed, empty and 257-byte entries are dropped, and duplicates collapse. So " b "
// and "b" give a single "b", and the output comes back sorted as {"a", "b"}.
TEST(OperationsHelpers, NormalizedStrings) {
  EXPECT_EQ(normalizedStrings({" b ", "a", "b", "", std::string(257, 'x')}),
            (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(normalizedStrings({" ", ""}).empty());
}

TEST(OperationsHelpers, NormalizedDisplayName) {
  std::string cjk;
  // 120 repeats of a three-byte UTF-8 sequence make 360 bytes. This is kept whole, while one
  // repeat more is refused, so the length bound sits right at this size.
  for (int i = 0; i < 120; ++i) cjk += "\xe6\xbc\xa2";
  EXPECT_EQ(normalizedDisplayName(cjk), cjk);
  EXPECT_EQ(normalizedDisplayName(cjk + "\xe6\xbc\xa2"), "");
  // A control character inside the name refuses the whole name (empty result) rather than being
  // stripped.
  EXPECT_EQ(normalizedDisplayName("a\tb"), "");
  EXPECT_EQ(normalizedDisplayName("  Mail  "), "Mail");
  EXPECT_EQ(normalizedDisplayName("   "), "");
}

TEST(OperationsHelpers, CanonicalObjectWithLimit) {
  struct Case {
    const char* name;
    std::string input;
    const char* want;   // null: an error
    const char* error;  // when want is null and the text is fixed
  };
  const Case kCases[] = {
      {"blanks", " \n ", "{}", nullptr},
      {"array", "[1]", nullptr, "JSON document must be an object"},
      {"sorted, number text kept", R"({"b":2.50,"a":{"d":1,"c":"<&>"}})",
       R"({"a":{"c":"\u003c\u0026\u003e","d":1},"b":2.50})", nullptr},
      {"last of repeated", R"({"a":1,"a":2})", R"({"a":2})", nullptr},
      {"second object", "{} {}", nullptr, "JSON document contains trailing data"},
      {"trailing text", "{} x", nullptr, "JSON document contains trailing data"},
      {"broken", "{", nullptr, nullptr},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    auto got = canonicalObjectWithLimit(c.input, 1024);
    if (c.want != nullptr) {
      ASSERT_TRUE(got) << got.error().Message();
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got);
      if (c.error != nullptr) {
        EXPECT_EQ(got.error().Message(), c.error);
      }
    }
  }
  // The 7-byte input exceeds the 3-byte limit, so the size check applies to the raw input.
  auto big = canonicalObjectWithLimit(R"({"a":1})", 3);
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().Message(), "JSON document is too large");
  // A limit one past 24 × 1048576 is refused even for "{}", so the limit argument itself is
  // bounded.
  EXPECT_FALSE(canonicalObjectWithLimit("{}", 25165825));
}

TEST(OperationsHelpers, ValidateSecretAndIdentity) {
  // 65536 bytes is the largest accepted secret, and one byte more is refused. A trailing line feed
  // and an all-blank value are also refused.
  EXPECT_TRUE(validateSecret(std::string(65536, 's')));
  EXPECT_FALSE(validateSecret(std::string(65537, 's')));
  EXPECT_FALSE(validateSecret("secret\n"));
  EXPECT_FALSE(validateSecret("   "));
  auto identity = newConnectionIdentity();
  ASSERT_TRUE(identity);
  // The handle is pinned at 29 bytes. Both handle and id are accepted as connection references,
  // and the id is also a UUID.
  EXPECT_EQ(identity->handle.size(), 29u);
  EXPECT_TRUE(MatchConnectionReference(identity->handle));
  EXPECT_TRUE(MatchConnectionReference(identity->id));
  EXPECT_TRUE(MatchUUID(identity->id));
  std::string upper = identity->id;
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  // Reference matching is case-sensitive: the upper-cased id is refused.
  EXPECT_FALSE(MatchConnectionReference(upper));
}

class SealingTest : public ::testing::Test {
 protected:
  // A fresh service per test over the fixture's repository, cipher and exchanger, all with the
  // default options.
  void SetUp() override {
    auto s = Service::NewService(&repo_, &cipher_, oauth_.get(), Options());
    ASSERT_TRUE(s) << s.error().Message();
    service_ = std::move(*s);
  }
  // An API-token material with secret "tok-123". An empty header lets the service pick its
  // default, which is "Authorization" for "vantro" as the first test shows.
  static CredentialMaterial Token(std::string header = "", std::string scheme = "Bearer") {
    CredentialMaterial m;
    m.kind = std::string(kKindAPIToken);
    m.secret = Secret("tok-123");
    m.header = std::move(header);
    m.scheme = std::move(scheme);
    return m;
  }
  NoRepository repo_;
  TestCipher cipher_;
  std::unique_ptr<OAuthExchanger> oauth_ = NewUnavailableOAuthExchanger();
  std::unique_ptr<Service> service_;
};

TEST_F(SealingTest, BindingAndRefusals) {
  // Sealing fills the default header, and the header survives the seal and open round trip.
  auto sealed = service_->encryptCredential("ws-1", "conn-1", "vantro", Token());
  ASSERT_TRUE(sealed) << sealed.error().Message();
  EXPECT_EQ(sealed->header, "Authorization");
  auto opened = service_->decryptCredential(*sealed);
  ASSERT_TRUE(opened) << opened.error().Message();
  EXPECT_EQ(opened->secret.str(), "tok-123");
  EXPECT_EQ(opened->header, "Authorization");

  // The workspace and connection ids form the associated data, so moving a sealed record to
  // another connection or workspace makes it unopenable.
  StoredCredential moved = *sealed;
  moved.connection_id = "conn-2";
  EXPECT_FALSE(service_->decryptCredential(moved));
  moved = *sealed;
  moved.workspace_id = "ws-2";
  EXPECT_FALSE(service_->decryptCredential(moved));

  auto again = service_->encryptCredential("ws-1", "conn-1", "vantro", Token());
  ASSERT_TRUE(again);
  // A second seal of identical input differs because each Encrypt call takes a new nonce.
  EXPECT_NE(again->ciphertext, sealed->ciphertext);

  // The commerce provider accepts its own access-token header with no scheme. For "vantro" below,
  // any header other than its default is refused.
  EXPECT_TRUE(
      service_->encryptCredential("w", "c", "shopify", Token("X-Shopify-Access-Token", "")));
  struct Case {
    const char* name;
    CredentialMaterial material;
  };
  CredentialMaterial big = Token();
  // The 60000-byte secret plus a 1 MiB extra object exceed the encoded limit that
  // EncodingLimitIsExact pins at 1048576 bytes.
  big.secret = Secret(std::string(60000, 'x'));
  big.extra = Secret("{\"pad\":\"" + std::string(1048576, 'y') + "\"}");
  CredentialMaterial kind = Token();
  kind.kind = "password";
  // Every refusal here is ErrConflict, covering header, scheme length (33 bytes) and characters,
  // size, and the kind "password".
  const Case kCases[] = {
      {"other header", Token("X-Token")},
      {"33-byte scheme", Token("", std::string(33, 's'))},
      {"scheme with CR", Token("", "Bea\rrer")},
      {"too large", big},
      {"unknown kind", kind},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    auto r = service_->encryptCredential("w", "c", "vantro", c.material);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(domain::ErrConflict));
  }
}

TEST_F(SealingTest, PendingCommerceCredential) {
  constexpr const char* kShop = "cool-store.myshopify.com";
  CredentialMaterial m = Token("X-Shopify-Access-Token", "");
  m.kind = std::string(kKindOAuth2Bearer);
  m.access_token = Secret("shpat-1");
  m.refresh_token = Secret("shprt-1");
  m.scopes = {"read_orders"};
  // A pending credential is sealed with no workspace and the pending id in the connection id slot,
  // under associated data of its own.
  auto sealed = service_->encryptPendingShopifyCredential("pending-1", kShop, m);
  ASSERT_TRUE(sealed) << sealed.error().Message();
  EXPECT_EQ(sealed->connection_id, "pending-1");
  EXPECT_EQ(sealed->provider, "shopify");
  EXPECT_EQ(sealed->workspace_id, "");
  // Not openable as any connection's credential.
  EXPECT_FALSE(service_->decryptCredential(*sealed));

  PendingShopifyInstall pending;
  pending.ID = "pending-1";
  pending.ShopDomain = kShop;
  pending.Credential = *sealed;
  // The stored row's scopes differ from the sealed ones, to show that opening takes scopes from
  // the row.
  pending.Credential.scopes = {"read_orders", "read_products"};
  auto opened = service_->decryptPendingShopifyCredential(pending);
  ASSERT_TRUE(opened) << opened.error().Message();
  EXPECT_EQ(opened->access_token.str(), "shpat-1");
  EXPECT_EQ(opened->refresh_token.str(), "shprt-1");
  // The row's scopes hold, not the sealed ones.
  EXPECT_EQ(opened->scopes, (std::vector<std::string>{"read_orders", "read_products"}));

  struct Case {
    const char* name;
    std::function<void(PendingShopifyInstall&)> change;
    bool conflict;  // otherwise the cipher's own error
  };
  // Identity, provider and tenant checks come before decryption and give conflicts. A changed shop
  // or ciphertext only fails in the cipher, where the associated data or prefix no longer match,
  // so that error is not a conflict.
  const Case cases[] = {
      {"credential of another pending install", [](auto& p) { p.ID = "pending-2"; }, true},
      {"another provider", [](auto& p) { p.Credential.provider = "vantro"; }, true},
      {"shop outside the platform", [](auto& p) { p.ShopDomain = "cool-store.example.com"; }, true},
      {"another shop", [](auto& p) { p.ShopDomain = "other-store.myshopify.com"; }, false},
      {"ciphertext of another record",
       [](auto& p) { p.Credential.ciphertext = "qor:other|1|{}"; }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PendingShopifyInstall changed = pending;
    c.change(changed);
    auto r = service_->decryptPendingShopifyCredential(changed);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Is(domain::ErrConflict), c.conflict) << r.error().Message();
  }
}

TEST_F(SealingTest, StoredInstallClaim) {
  ShopifyInstallExchange done;
  done.Completed = true;
  done.State.ID = "state-1";
  done.State.ShopDomain = "cool-store.myshopify.com";
  done.PendingID = "pending-1";
  done.ClaimTokenKeyVersion = 1;
  // Seals a claim plaintext the same way the service's ClaimAAD does, under a chosen state id and
  // fixed shop, and stores it on the exchange record.
  auto seal = [&](std::string_view plaintext, std::string_view state_id) {
    auto s = cipher_.Encrypt(plaintext,
                             qor::StrCat("qor:shopify-install-claim:v1:", state_id,
                                         ":cool-store.myshopify.com"));
    done.ClaimTokenCiphertext = s->ciphertext;
    done.ClaimTokenNonce = s->nonce;
  };
  seal("qor_sic_abc", "state-1");
  auto token = service_->decryptShopifyInstallClaim(done);
  ASSERT_TRUE(token) << token.error().Message();
  EXPECT_EQ(token->str(), "qor_sic_abc");

  // A state-token prefix in place of the claim prefix is refused after a successful decrypt.
  seal("qor_sis_abc", "state-1");
  auto other_kind = service_->decryptShopifyInstallClaim(done);
  ASSERT_FALSE(other_kind);
  EXPECT_TRUE(other_kind.error().Is(domain::ErrConflict));
  // "qor_sic_" plus 249 bytes makes 257 bytes, one over the 256-byte token bound.
  seal("qor_sic_" + std::string(249, 'a'), "state-1");
  EXPECT_FALSE(service_->decryptShopifyInstallClaim(done));
  // Sealed for state-2 while the record names state-1, so the associated data differ and
  // decryption fails.
  seal("qor_sic_abc", "state-2");
  EXPECT_FALSE(service_->decryptShopifyInstallClaim(done));
  seal("qor_sic_abc", "state-1");
  // An unfinished exchange is refused before any decryption, even with a valid seal.
  done.Completed = false;
  auto unfinished = service_->decryptShopifyInstallClaim(done);
  ASSERT_FALSE(unfinished);
  EXPECT_TRUE(unfinished.error().Is(domain::ErrConflict));
}

TEST_F(SealingTest, EncodingLimitIsExact) {
  // {"kind":"api_token","secret":"...","header":"Authorization","scheme":"Bearer"}
  const std::size_t frame =
      std::string(
          R"({"kind":"api_token","secret":"","header":"Authorization","scheme":"Bearer","extra":{"p":""}})")
          .size();
  // Sizes the extra padding so the encoded material is exactly total bytes long. The frame is the
  // encoding with an empty secret and an empty pad, and the secret fixes 1000 bytes of the rest.
  auto at = [&](std::size_t total) {
    CredentialMaterial m = Token();
    m.secret = Secret(std::string(1000, 'x'));
    m.extra = Secret("{\"p\":\"" + std::string(total - frame - 1000, 'y') + "\"}");
    return service_->encryptCredential("w", "c", "vantro", m);
  };
  // 1048576 bytes is the largest encoding accepted, and one more byte is refused.
  EXPECT_TRUE(at(1048576));
  EXPECT_FALSE(at(1048577));
}

// Baseline mail input: IMAP on 993 and SMTP on 465, both with implicit TLS. The IMAP password
// contains a double quote to exercise escaping in the sealed secret. No SMTP sender is set, so the
// IMAP username serves as sender.
ConnectorCredentialInput Mail() {
  ConnectorCredentialInput in;
  in.provider = "imap_smtp";
  in.imap.emplace();
  in.imap->host = "imap.mail.example";
  in.imap->port = 993;
  in.imap->username = "ann@mail.example";
  in.imap->password = Secret("imap-pass\"word");
  in.imap->mailbox = "INBOX";
  in.imap->tls_mode = "implicit_tls";
  in.smtp.emplace();
  in.smtp->host = "smtp.mail.example";
  in.smtp->port = 465;
  in.smtp->password = Secret("smtp-pass");
  in.smtp->tls_mode = "implicit_tls";
  return in;
}

// The commerce install's inputs are judged before any storage: a refusal is the input's
// answer, and a valid input reaches the (here missing) store.
using CommerceInputTest = SealingTest;
TEST_F(CommerceInputTest, RefusedBeforeTheStore) {
  const Ctx ctx = Ctx::Background();
  // Limits 0 and 501 fall outside 1..500 and are conflicts. The edge values 1 and 500 pass and
  // then fail for lack of an install store.
  for (int limit : {0, 501}) {
    SCOPED_TRACE(limit);
    auto purged = service_->PurgeExpiredShopifyInstalls(ctx, limit);
    ASSERT_FALSE(purged);
    EXPECT_TRUE(purged.error().Is(domain::ErrConflict));
  }
  for (int limit : {1, 500}) {
    auto purged = service_->PurgeExpiredShopifyInstalls(ctx, limit);
    ASSERT_FALSE(purged);
    EXPECT_TRUE(purged.error().Is(qor::ErrorKind::kUnavailable)) << purged.error().Message();
  }

  const ShopifyAppUninstalled valid{"0b6c3c6e-8d5f-4f4e-9a39-6a2b1d7c9e01",
                                    "cool-store.myshopify.com", qor::Time{} + std::chrono::hours(1),
                                    std::string(64, 'a')};
  struct Case {
    const char* name;
    std::function<void(ShopifyAppUninstalled&)> change;
  };
  // Each change breaks one rule: a lower-case UUID, a lower-case trimmed shop on the platform's
  // domain, a non-zero time, and a 64-character lower-case hex body hash.
  const Case cases[] = {
      {"upper-case event id", [](auto& f) { f.EventID = "0B6C3C6E-8D5F-4F4E-9A39-6A2B1D7C9E01"; }},
      {"event id with blanks", [](auto& f) { f.EventID = " " + f.EventID; }},
      {"upper-case shop", [](auto& f) { f.ShopDomain = "Cool-store.myshopify.com"; }},
      {"shop with blanks", [](auto& f) { f.ShopDomain = " cool-store.myshopify.com"; }},
      {"foreign shop", [](auto& f) { f.ShopDomain = "cool-store.example.com"; }},
      {"zero time", [](auto& f) { f.OccurredAt = qor::Time{}; }},
      {"upper-case body hash", [](auto& f) { f.BodySHA256 = std::string(64, 'A'); }},
      {"short body hash", [](auto& f) { f.BodySHA256 = std::string(63, 'a'); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ShopifyAppUninstalled fact = valid;
    c.change(fact);
    auto accepted = service_->AcceptShopifyAppUninstalled(ctx, fact);
    ASSERT_FALSE(accepted);
    EXPECT_TRUE(accepted.error().Is(domain::ErrConflict)) << accepted.error().Message();
  }
  auto accepted = service_->AcceptShopifyAppUninstalled(ctx, valid);
  ASSERT_FALSE(accepted);
  EXPECT_TRUE(accepted.error().Is(qor::ErrorKind::kUnavailable)) << accepted.error().Message();

  const std::string continuation = "qor_oi_" + std::string(40, 'x');
  for (const std::string& bad :
       {continuation + std::string(82, 'y'), "qor_oib_" + std::string(40, 'x'), std::string("")}) {
    auto start = service_->AcceptShopifyInstallIntent(ctx, bad);
    ASSERT_FALSE(start);
    EXPECT_TRUE(start.error().Is(domain::ErrNotFound)) << start.error().Message();
  }
  // The exchanger offers no commerce installer.
  auto start = service_->AcceptShopifyInstallIntent(ctx, " " + continuation + " ");
  ASSERT_FALSE(start);
  EXPECT_TRUE(start.error().Is(domain::ErrConflict)) << start.error().Message();

  // A 257-byte claim token and a state-prefixed token are rejected as not found before any store
  // lookup.
  for (const std::string& bad : {"qor_sic_" + std::string(249, 'x'), std::string("qor_sis_x")}) {
    auto claimed = service_->ClaimBoundShopifyInstall(ctx, "user", bad);
    ASSERT_FALSE(claimed);
    EXPECT_TRUE(claimed.error().Is(domain::ErrNotFound)) << claimed.error().Message();
  }
}

TEST(OperationsCredentials, MailRules) {
  using In = ConnectorCredentialInput;
  struct Case {
    const char* name;
    std::function<void(In&)> change;
    bool ok;
  };
  // Accepted port and TLS pairs shown are 993 or 465 with implicit TLS and 143 or 587 with
  // STARTTLS. Port 25, and 993 with STARTTLS, are refused.
  const Case kCases[] = {
      {"accepted", [](In&) {}, true},
      {"IMAP 143 starttls",
       [](In& in) {
         in.imap->port = 143;
         in.imap->tls_mode = "starttls";
       },
       true},
      {"IMAP 993 starttls", [](In& in) { in.imap->tls_mode = "starttls"; }, false},
      {"SMTP 25", [](In& in) { in.smtp->port = 25; }, false},
      {"SMTP 587",
       [](In& in) {
         in.smtp->port = 587;
         in.smtp->tls_mode = "starttls";
       },
       true},
      {"host without a dot", [](In& in) { in.imap->host = "mailhost"; }, false},
      {"host ending .local", [](In& in) { in.imap->host = "mail.corp.local"; }, false},
      {"IPv4 literal", [](In& in) { in.imap->host = "10.0.0.1"; }, false},
      {"IPv6 literal", [](In& in) { in.imap->host = "::1"; }, false},
      {"upper-case host", [](In& in) { in.imap->host = "Imap.mail.example"; }, false},
      {"underscore label", [](In& in) { in.imap->host = "imap_1.mail.example"; }, false},
      {"port suffix", [](In& in) { in.imap->host = "imap.mail.example:993"; }, false},
      {"cluster service", [](In& in) { in.smtp->host = "smtp.mail.svc.cluster.local"; }, false},
      {"sender with display name", [](In& in) { in.smtp->from = "Ann <ann@mail.example>"; }, false},
      {"sender in angle brackets", [](In& in) { in.smtp->from = "<ann@mail.example>"; }, false},
      {"65-byte local part",
       [](In& in) { in.smtp->from = qor::StrCat(std::string(65, 'a'), "@mail.example"); }, false},
      {"64-byte local part",
       [](In& in) { in.smtp->from = qor::StrCat(std::string(64, 'a'), "@mail.example"); }, true},
      {"username not an address", [](In& in) { in.imap->username = "ann"; }, false},
      {"username is no sender but from is",
       [](In& in) {
         in.imap->username = "ann";
         in.smtp->from = "ann@mail.example";
       },
       true},
      {"password with a line feed", [](In& in) { in.smtp->password = Secret("a\nb"); }, false},
      {"a token beside the mailbox", [](In& in) { in.token = Secret("tok"); }, false},
      {"no SMTP", [](In& in) { in.smtp.reset(); }, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    In in = Mail();
    c.change(in);
    // Every refusal must be ErrConflict.
    auto got = connectorCredentialMaterial("imap_smtp", in);
    EXPECT_EQ(got.has_value(), c.ok) << (got ? "" : got.error().Message());
    if (!got) {
      EXPECT_TRUE(got.error().Is(domain::ErrConflict));
      continue;
    }
    // Passwords never reach the plain config.
    EXPECT_EQ(got->config.find("pass"), std::string::npos);
    // The sender written to config falls back to the IMAP username when none is set.
    const std::string from = in.smtp->from.empty() ? in.imap->username : in.smtp->from;
    EXPECT_NE(got->config.find("\"smtp_from\":\"" + from + "\""), std::string::npos);
    EXPECT_EQ(got->material.scheme, "");
    EXPECT_EQ(got->material.kind, "api_token");
    const std::string& secret = got->material.secret.str();
    // The secret is the mail prefix followed by unpadded URL-safe base64 of a JSON object holding
    // both passwords, with the quote escaped.
    ASSERT_TRUE(secret.starts_with(kMailSecretPrefix));
    auto decoded = qor::crypto::Base64Decode(secret.substr(kMailSecretPrefix.size()),
                                             qor::crypto::Base64Form::kRawUrl);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(*decoded, R"({"imap_password":"imap-pass\"word","smtp_password":"smtp-pass"})");
  }
}

TEST(OperationsCredentials, MailSettingsInOrder) {
  auto got = connectorCredentialMaterial("imap_smtp", Mail());
  ASSERT_TRUE(got);
  // Config keys come out in sorted order, with both ports as numbers.
  EXPECT_EQ(
      got->config,
      R"({"imap_host":"imap.mail.example","imap_port":993,"mailbox":"INBOX",)"
      R"("smtp_from":"ann@mail.example","smtp_host":"smtp.mail.example","smtp_port":465,)"
      R"("smtp_tls_mode":"implicit_tls","tls_mode":"implicit_tls","username":"ann@mail.example"})");
}

}  // namespace
}  // namespace keelhouse::operations
