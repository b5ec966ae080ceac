#pragma once
// Shared by the package's tests: the key and workspace their tokens use, and one check of
// a refusal.

#include <gtest/gtest.h>

#include <string_view>

#include "libs/base/result.hpp"

namespace keelhouse::agentproxy::test_support {

inline constexpr std::string_view kKey = "0123456789abcdef0123456789abcdef";
inline constexpr std::string_view kWorkspace = "6f1c2a4e-8b3d-4c5e-9f00-112233445566";

// Refused, and with that error.
template <class T>
::testing::AssertionResult RefusedWith(const qor::Result<T>& r, const qor::Sentinel& want) {
  if (r) return ::testing::AssertionFailure() << "accepted";
  if (!r.error().Is(want)) return ::testing::AssertionFailure() << r.error().Message();
  return ::testing::AssertionSuccess();
}

}  // namespace keelhouse::agentproxy::test_support
