/*
 * Wraps OpenSSL for SHA-256, HMAC-SHA-256, PBKDF2, random bytes and AES-256-GCM, plus hex coding
 * and comparisons. Digest and HMAC use an algorithm fetched once per process and a context kept
 * per thread, falling back to OpenSSL's one-shot calls if that path fails. Sealed AES-GCM data is
 * nonce, then ciphertext, then tag. AesGcmSeal draws a random nonce and prefixes it, AesGcmOpen
 * splits it off again, and both delegate to the WithNonce variants. Lengths are checked against
 * int before OpenSSL calls that take int lengths.
 */
#include "libs/crypto/crypto.hpp"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <climits>
#include <memory>

#include "libs/base/strcat.hpp"

namespace qor::crypto {
namespace {

const unsigned char* U(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}
// Gives OpenSSL a writable pointer into a string that is already sized, which it fills in place.
unsigned char* U(std::string& s) { return reinterpret_cast<unsigned char*>(s.data()); }

// Takes the oldest queued error, then empties the queue so a later failure on this thread does not
// report a stale code. With nothing queued, only `what` is returned.
std::string OpenSslError(std::string_view what) {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return std::string(what);
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return StrCat(what, ": ", buf);
}

struct CtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

// Both WithNonce entry points reject wrong sizes here, before any cipher context is created.
Status CheckKeyNonce(std::string_view key, std::string_view nonce) {
  if (key.size() != kAesKeySize) {
    return Fail(ErrorKind::kInvalidArgument, "AES-256-GCM key must be 32 bytes");
  }
  if (nonce.size() != kGcmNonceSize) {
    return Fail(ErrorKind::kInvalidArgument, "AES-GCM nonce must be 12 bytes");
  }
  return Ok();
}

// Guards the casts of size_t lengths to the int that the EVP cipher and PKCS5 calls take.
bool FitsInt(std::size_t n) { return n <= static_cast<std::size_t>(INT_MAX); }

// OpenSSL 3's one-shot SHA256() and HMAC() look their algorithm up by name on every call,
// under a process-wide lock. Fetched once, with a context kept per thread, a digest costs
// little more than the hashing.
struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
struct MacCtxFree {
  void operator()(EVP_MAC_CTX* c) const { EVP_MAC_CTX_free(c); }
};

const EVP_MD* Sha256Md() {
  // A function-local static, so the fetch runs once even with many threads. If it fails, it stays
  // null for the life of the process and Sha256 always uses the fallback.
  static EVP_MD* const md = EVP_MD_fetch(nullptr, "SHA2-256", nullptr);
  return md;
}

EVP_MD_CTX* ThreadDigestCtx() {
  // Each thread reuses its own context; EVP_DigestInit_ex2 resets it on every call, so nothing
  // carries over from one digest to the next.
  thread_local const std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  return ctx.get();
}

EVP_MAC_CTX* ThreadHmacCtx() {
  // The context is created with its digest parameter set once per thread. Any failure leaves it
  // null, and HmacSha256 then takes the one-shot path on each call.
  thread_local const std::unique_ptr<EVP_MAC_CTX, MacCtxFree> ctx = [] {
    static EVP_MAC* const mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    EVP_MAC_CTX* c = mac == nullptr ? nullptr : EVP_MAC_CTX_new(mac);
    char digest[] = "SHA2-256";
    const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                                 OSSL_PARAM_construct_end()};
    if (c != nullptr && EVP_MAC_CTX_set_params(c, params) != 1) {
      EVP_MAC_CTX_free(c);
      c = nullptr;
    }
    return std::unique_ptr<EVP_MAC_CTX, MacCtxFree>(c);
  }();
  return ctx.get();
}

}  // namespace

std::string Sha256(std::string_view data) {
  std::string out(kSha256Size, '\0');
  EVP_MD_CTX* ctx = ThreadDigestCtx();
  unsigned int len = 0;
  // Any failure, or an unexpected length, falls through to the one-shot call, which overwrites
  // out.
  if (Sha256Md() == nullptr || ctx == nullptr ||
      EVP_DigestInit_ex2(ctx, Sha256Md(), nullptr) != 1 ||
      EVP_DigestUpdate(ctx, data.data(), data.size()) != 1 ||
      EVP_DigestFinal_ex(ctx, U(out), &len) != 1 || len != kSha256Size) {
    SHA256(U(data), data.size(), U(out));
  }
  return out;
}

std::string Sha256Hex(std::string_view data) { return HexEncode(Sha256(data)); }

std::string HmacSha256(std::string_view key, std::string_view data) {
  // Sized for the largest digest OpenSSL supports, then cut to the length actually produced.
  std::string out(EVP_MAX_MD_SIZE, '\0');
  // A zero-length key still needs a valid pointer (a null one would keep the last key).
  static const unsigned char kEmpty = 0;
  const unsigned char* k = key.empty() ? &kEmpty : U(key);
  EVP_MAC_CTX* ctx = ThreadHmacCtx();
  std::size_t mac_len = 0;
  // EVP_MAC_init with a key sets that key afresh, so the per-thread context carries nothing from
  // the previous call's key.
  if (ctx != nullptr && EVP_MAC_init(ctx, k, key.size(), nullptr) == 1 &&
      EVP_MAC_update(ctx, U(data), data.size()) == 1 &&
      EVP_MAC_final(ctx, U(out), &mac_len, out.size()) == 1) {
    out.resize(mac_len);
    return out;
  }
  unsigned int len = 0;
  HMAC(EVP_sha256(), k, static_cast<int>(key.size()), U(data), data.size(), U(out), &len);
  out.resize(len);
  return out;
}

// Lowercase, two characters per byte, high nibble first: the byte 0x0f gives "0f".
std::string HexEncode(std::string_view data) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(data.size() * 2);
  for (unsigned char c : data) {
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 0xF]);
  }
  return out;
}

// Accepts either letter case, so uppercase input decodes too. An odd length or any non-hex
// character is an invalid argument, with no partial output.
Result<std::string> HexDecode(std::string_view text) {
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  if (text.size() % 2 != 0) return Fail(ErrorKind::kInvalidArgument, "odd length hex string");
  std::string out;
  out.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    const int hi = nibble(text[i]);
    const int lo = nibble(text[i + 1]);
    if (hi < 0 || lo < 0) return Fail(ErrorKind::kInvalidArgument, "invalid hex character");
    out.push_back(static_cast<char>(hi << 4 | lo));
  }
  return out;
}

Result<std::string> Pbkdf2Sha256(std::string_view password, std::string_view salt,
                                 int iterations, std::size_t key_size) {
  if (iterations < 1) return Fail(ErrorKind::kInvalidArgument, "PBKDF2 iterations must be positive");
  // A zero key size is refused, and every length passed on as int must fit.
  if (key_size == 0 || !FitsInt(key_size) || !FitsInt(password.size()) || !FitsInt(salt.size())) {
    return Fail(ErrorKind::kInvalidArgument, "PBKDF2 sizes are invalid");
  }
  std::string out(key_size, '\0');
  if (PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()), U(salt),
                        static_cast<int>(salt.size()), iterations, EVP_sha256(),
                        static_cast<int>(key_size), U(out)) != 1) {
    // A failure inside OpenSSL is reported as internal rather than as bad input.
    return Fail(ErrorKind::kInternal, OpenSslError("PBKDF2"));
  }
  return out;
}

Result<std::string> RandomBytes(std::size_t n) {
  std::string out(n, '\0');
  // Asking for zero bytes needs no generator call and always succeeds.
  if (n == 0) return out;
  // The calling thread's own generator, as RAND_bytes would use: RAND_bytes first takes a
  // process-wide write lock to look up the random method, which every caller contends for.
  EVP_RAND_CTX* drbg = RAND_get0_public(nullptr);
  if (drbg == nullptr || EVP_RAND_generate(drbg, U(out), n, 0, 0, nullptr, 0) != 1) {
    return Fail(ErrorKind::kInternal, OpenSslError("random source failed"));
  }
  return out;
}

Result<std::string> AesGcmSealWithNonce(std::string_view key, std::string_view nonce,
                                        std::string_view plaintext,
                                        std::string_view associated_data) {
  if (auto ok = CheckKeyNonce(key, nonce); !ok) return Fail(ok.error());
  if (!FitsInt(plaintext.size()) || !FitsInt(associated_data.size())) {
    return Fail(ErrorKind::kInvalidArgument, "AES-GCM input is too large");
  }
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return Fail(ErrorKind::kInternal, OpenSslError("AES-GCM context"));
  // The buffer holds the plaintext's length of ciphertext at the front and kGcmTagSize bytes after
  // it for the tag.
  std::string out(plaintext.size() + kGcmTagSize, '\0');
  int len = 0;
  int total = 0;
  bool ok = EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN,
                                static_cast<int>(kGcmNonceSize), nullptr) == 1 &&
            EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, U(key), U(nonce)) == 1;
  // Associated data goes in with a null output buffer, which authenticates it without producing
  // ciphertext. Empty associated data or an empty plaintext skips its update call.
  if (ok && !associated_data.empty()) {
    ok = EVP_EncryptUpdate(ctx.get(), nullptr, &len, U(associated_data),
                           static_cast<int>(associated_data.size())) == 1;
  }
  if (ok && !plaintext.empty()) {
    ok = EVP_EncryptUpdate(ctx.get(), U(out), &len, U(plaintext),
                           static_cast<int>(plaintext.size())) == 1;
    total = len;
  }
  if (ok) {
    // Final writes any remaining bytes at out+total; total then marks where the tag is written.
    ok = EVP_EncryptFinal_ex(ctx.get(), U(out) + total, &len) == 1;
    total += len;
  }
  if (ok) {
    ok = EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kGcmTagSize),
                             U(out) + total) == 1;
  }
  if (!ok) return Fail(ErrorKind::kInternal, OpenSslError("AES-GCM seal"));
  return out;
}

Result<std::string> AesGcmOpenWithNonce(std::string_view key, std::string_view nonce,
                                        std::string_view sealed,
                                        std::string_view associated_data) {
  if (auto ok = CheckKeyNonce(key, nonce); !ok) return Fail(ok.error());
  // A text too short to hold a tag, or too large for int lengths, gives the same ErrDecrypt as a
  // failed tag.
  if (sealed.size() < kGcmTagSize) return Fail(ErrDecrypt);
  if (!FitsInt(sealed.size()) || !FitsInt(associated_data.size())) return Fail(ErrDecrypt);
  const std::string_view ciphertext = sealed.substr(0, sealed.size() - kGcmTagSize);
  // Copied into a writable string because EVP_CTRL_GCM_SET_TAG takes a non-const pointer.
  std::string tag(sealed.substr(ciphertext.size()));
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return Fail(ErrorKind::kInternal, OpenSslError("AES-GCM context"));
  std::string out(ciphertext.size(), '\0');
  int len = 0;
  int total = 0;
  bool ok = EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN,
                                static_cast<int>(kGcmNonceSize), nullptr) == 1 &&
            EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, U(key), U(nonce)) == 1;
  // A failure to set up the cipher is internal; only failures tied to the sealed data or
  // associated data report ErrDecrypt.
  if (!ok) return Fail(ErrorKind::kInternal, OpenSslError("AES-GCM open"));
  if (!associated_data.empty() &&
      EVP_DecryptUpdate(ctx.get(), nullptr, &len, U(associated_data),
                        static_cast<int>(associated_data.size())) != 1) {
    ERR_clear_error();
    return Fail(ErrDecrypt);
  }
  if (!ciphertext.empty()) {
    if (EVP_DecryptUpdate(ctx.get(), U(out), &len, U(ciphertext),
                          static_cast<int>(ciphertext.size())) != 1) {
      ERR_clear_error();
      return Fail(ErrDecrypt);
    }
    total = len;
  }
  // The expected tag must be set before Final, which is where it is checked.
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kGcmTagSize),
                          U(tag)) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), U(out) + total, &len) != 1) {
    ERR_clear_error();
    // Never hand out plaintext that failed authentication.
    OPENSSL_cleanse(out.data(), out.size());
    return Fail(ErrDecrypt);
  }
  // total + len is the length of the authenticated plaintext.
  out.resize(static_cast<std::size_t>(total + len));
  return out;
}

Result<std::string> AesGcmSeal(std::string_view key, std::string_view plaintext,
                               std::string_view associated_data) {
  auto nonce = RandomBytes(kGcmNonceSize);
  if (!nonce) return Fail(nonce.error());
  auto sealed = AesGcmSealWithNonce(key, *nonce, plaintext, associated_data);
  if (!sealed) return Fail(sealed.error());
  // Nonce first, then ciphertext and tag: the layout AesGcmOpen splits.
  return *nonce + *sealed;
}

Result<std::string> AesGcmOpen(std::string_view key, std::string_view sealed,
                               std::string_view associated_data) {
  if (key.size() != kAesKeySize) {
    return Fail(ErrorKind::kInvalidArgument, "AES-256-GCM key must be 32 bytes");
  }
  // The key is checked here so a bad key gives an invalid argument rather than ErrDecrypt. After
  // this length check, the substr yields exactly kGcmNonceSize bytes of nonce.
  if (sealed.size() < kGcmNonceSize + kGcmTagSize) return Fail(ErrDecrypt);
  return AesGcmOpenWithNonce(key, sealed.substr(0, kGcmNonceSize), sealed.substr(kGcmNonceSize),
                             associated_data);
}

// OPENSSL_cleanse overwrites the bytes before the string is emptied.
void Wipe(std::string& data) {
  if (!data.empty()) OPENSSL_cleanse(data.data(), data.size());
  data.clear();
}

bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  // Differing lengths return at once, so only the length can show through timing; for equal
  // lengths, CRYPTO_memcmp's time does not depend on where bytes differ.
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// Hashes both sides and compares the fixed-length digests, so inputs of different lengths go
// through the same comparison instead of an early return.
bool DigestEqual(std::string_view a, std::string_view b) {
  const std::string da = Sha256(a);
  const std::string db = Sha256(b);
  return CRYPTO_memcmp(da.data(), db.data(), kSha256Size) == 0;
}

}  // namespace qor::crypto
