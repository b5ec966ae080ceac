/*
 * Test helpers for the webhook receivers: a throwaway directory for secret files, and a signer
 * producing the base64 HMAC-SHA256 value for the signature header.
 */
#pragma once
// Secret files in a scratch directory and signed deliveries for the receivers' tests.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "libs/crypto/base64.hpp"
#include "libs/crypto/crypto.hpp"
#include "libs/net/http.hpp"

namespace portlatch::webhooks::testing {

inline constexpr std::string_view kCurrent = "current-secret-0123456789";
inline constexpr std::string_view kPrevious = "previous-secret-0123456789";

// A fresh directory, removed with its files at the end.
class ScratchDir {
 public:
  ScratchDir() {
    // QOR_TEST_TMPDIR sets the base directory, and an unset or empty value falls back to /tmp;
    // mkdtemp fills in the six X's in place.
    const char* base = std::getenv("QOR_TEST_TMPDIR");
    std::string pattern =
        (std::filesystem::path(base != nullptr && *base != '\0' ? base : "/tmp") / "whk-XXXXXX")
            .string();
    EXPECT_NE(::mkdtemp(pattern.data()), nullptr);
    path_ = pattern;
  }
  ~ScratchDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  // Truncates any existing file, so writing a name again replaces its content; returns the full
  // path.
  std::string Write(std::string_view name, std::string_view content) const {
    const std::string file = (path_ / name).string();
    std::ofstream(file, std::ios::binary | std::ios::trunc) << content;
    return file;
  }
  std::string Path(std::string_view name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

// Base64 of the raw 32-byte digest, so the result is 44 characters ending in one '='.
inline std::string Sign(std::string_view secret, std::string_view body) {
  return qor::crypto::Base64Std(qor::crypto::HmacSha256(secret, body));
}

}  // namespace portlatch::webhooks::testing
