#pragma once
// The three answers of a provider argument check, for the package's check tables.

#include <gtest/gtest.h>

#include "libs/base/result.hpp"
#include "services/portlatch/internal/domain/errors.hpp"
#include "services/portlatch/internal/providers/manifest.hpp"

namespace portlatch::providers::testing {

// The row of that name, or an operation that has only the name (one the manifest lacks).
inline OperationManifest RowOrBare(const Manifest& m, std::string_view name) {
  for (const OperationManifest& row : m.Operations) {
    if (row.Name == name) return row;
  }
  OperationManifest bare;
  bare.Name = name;
  return bare;
}

enum class Outcome { kAccepted, kInvalid, kUnsupported };

inline void ExpectOutcome(const qor::Status& st, Outcome want) {
  switch (want) {
    case Outcome::kAccepted:
      EXPECT_TRUE(st) << st.error().Message();
      break;
    case Outcome::kInvalid:
      ASSERT_FALSE(st);
      EXPECT_TRUE(st.error().Is(domain::ErrInvalidArguments)) << st.error().Message();
      break;
    case Outcome::kUnsupported:
      ASSERT_FALSE(st);
      EXPECT_TRUE(st.error().Is(domain::ErrUnsupported)) << st.error().Message();
      break;
  }
}

}  // namespace portlatch::providers::testing
