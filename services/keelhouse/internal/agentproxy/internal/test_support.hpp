#pragma once
// Shared by the package's tests: the key and workspace their tokens use, one check of a
// refusal, and a resolver that answers with what the test set.

#include <gtest/gtest.h>

#include <optional>
#include <string_view>

#include "libs/base/result.hpp"
#include "services/keelhouse/internal/agentproxy/proxy.hpp"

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

class FixedResolver : public TargetResolver {
 public:
  qor::Result<Target> Resolve(const qor::Ctx&, std::string_view, std::string_view) override {
    if (error) return qor::Fail(*error);
    return target;
  }
  Target target;
  std::optional<qor::Error> error;
};

}  // namespace keelhouse::agentproxy::test_support
