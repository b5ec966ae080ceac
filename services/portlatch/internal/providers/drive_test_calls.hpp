#pragma once
// A Drive adapter over a scripted transport for the upload tests: every request is recorded
// with its bytes, answers are played step by step (or computed by a handler), and waits go
// to a recording sleeper instead of the clock.

#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "libs/base/strcat.hpp"
#include "libs/crypto/base64.hpp"
#include "services/portlatch/internal/domain/errors.hpp"
#include "services/portlatch/internal/providers/adapter.hpp"
#include "services/portlatch/internal/providers/catalog.hpp"
#include "services/portlatch/internal/providers/io.hpp"
#include "services/portlatch/internal/providers/test_calls.hpp"

namespace portlatch::providers::testing {

inline constexpr std::string_view kDriveCreate = "files.drive.files.content.create";
inline constexpr std::string_view kDriveUpdate = "files.drive.files.content.update";
inline constexpr std::string_view kDriveSecret = "s3cr3t-token";

struct SentRequest {
  std::string method;
  std::string url;
  qor::net::HeaderFields headers;
  std::string body;

  std::string Header(std::string_view name) const {
    return std::string(qor::net::FindHeader(headers, name).value_or(""));
  }
};

// One scripted step: an answer, or a transport failure.
struct Step {
  int status = 0;  // 0: the transport fails without an answer
  std::string body;
  qor::net::HeaderFields headers;

  static Step Lost() { return Step{}; }
};

inline Step Reply(int status, std::string body = {}, qor::net::HeaderFields headers = {}) {
  return Step{status, std::move(body), std::move(headers)};
}

class DriveScript final : public HTTPDoer {
 public:
  using Handler = std::function<Step(const SentRequest&)>;

  void Push(Step step) {
    std::lock_guard lock(mu_);
    steps_.push_back(std::move(step));
  }
  void Play(std::vector<Step> steps) {
    for (Step& s : steps) Push(std::move(s));
  }
  // Answers every request that the script has no step for.
  void SetHandler(Handler handler) {
    std::lock_guard lock(mu_);
    handler_ = std::move(handler);
  }
  std::vector<SentRequest> requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }
  std::size_t pending() const {
    std::lock_guard lock(mu_);
    return steps_.size();
  }
  void Reset() {
    std::lock_guard lock(mu_);
    steps_.clear();
    requests_.clear();
    handler_ = nullptr;
  }

  qor::Result<qor::net::ClientResponse> Do(const qor::Ctx&,
                                           const qor::net::ClientRequest& request) override {
    SentRequest sent{request.method, request.url, request.headers, std::string(request.Body())};
    Step step;
    {
      std::lock_guard lock(mu_);
      requests_.push_back(sent);
      if (!steps_.empty()) {
        step = std::move(steps_.front());
        steps_.pop_front();
      } else if (handler_) {
        Handler handler = handler_;
        step = handler(sent);
      } else {
        ADD_FAILURE() << "unexpected request " << request.method << " " << request.url;
        return qor::Fail(qor::ErrorKind::kInternal, "unexpected request");
      }
    }
    if (step.status == 0) return qor::Fail(qor::ErrorKind::kUnavailable, "connection reset");
    qor::net::ClientResponse response;
    response.head.status = step.status;
    response.head.headers = std::move(step.headers);
    response.body = std::move(step.body);
    return response;
  }

 private:
  mutable std::mutex mu_;
  std::deque<Step> steps_;
  Handler handler_;
  std::vector<SentRequest> requests_;
};

// The arguments of an upload: content, media type and any further members (JSON text
// starting with a comma).
inline std::string DriveArguments(std::string_view content, std::string_view more = {},
                                  std::string_view mediaType = "text/plain") {
  return qor::StrCat(R"({"content_base64":")", qor::crypto::Base64Std(content),
                     R"(","mime_type":")", mediaType, "\"", more, "}");
}

// A Drive adapter with a fixed clock, a recording sleeper and, unless a test swaps it, a
// fixed multipart boundary.
class DriveFixture : public ::testing::Test {
 protected:
  static constexpr std::int64_t kNowSeconds = 1'767'225'600;  // 2026-01-01T00:00:00Z

  void SetUp() override { Build({}); }

  void Build(const AdapterOptions& options) {
    auto adapter = NewHTTPAdapterWithOptions(driveManifest(), &doer_, options);
    ASSERT_TRUE(adapter) << adapter.error().Message();
    adapter_ = std::move(*adapter);
    {
      std::lock_guard lock(mu_);
      delays_.clear();
    }
    adapter_->WithClock([] { return qor::Time(std::chrono::seconds(kNowSeconds)); });
    adapter_->WithSleeper([this](const qor::Ctx& ctx, qor::Nanos delay) {
      {
        std::lock_guard lock(mu_);
        delays_.push_back(delay);
      }
      if (onSleep_) onSleep_();
      if (auto err = ctx.Err()) return qor::Status(qor::Fail(*err));
      return qor::Ok();
    });
    adapter_->WithRandom([](std::size_t n) {
      std::string bytes(n, '\0');
      for (std::size_t i = 0; i < n; ++i) bytes[i] = static_cast<char>(0xa0 + i);
      return qor::Result<std::string>(bytes);
    });
  }

  domain::Invocation Upload(std::string_view operation, std::string_view arguments,
                            std::string_view idempotency = {}) const {
    domain::Invocation inv = Call(adapter_->manifest(), operation, arguments);
    inv.Idempotency = idempotency;
    inv.Credential = BearerCredential(kDriveSecret);
    return inv;
  }

  std::vector<qor::Nanos> delays() const {
    std::lock_guard lock(mu_);
    return delays_;
  }

  DriveScript doer_;
  std::unique_ptr<HTTPAdapter> adapter_;
  std::function<void()> onSleep_;

 private:
  mutable std::mutex mu_;
  std::vector<qor::Nanos> delays_;
};

// The failure's ProviderError, or a test failure and a blank record.
inline domain::ProviderError FailureOf(const qor::Result<domain::Result>& result) {
  if (result) {
    ADD_FAILURE() << "unexpected success: " << result->Data;
    return {};
  }
  const domain::ProviderError* pe = domain::AsProviderError(result.error());
  if (pe == nullptr) {
    ADD_FAILURE() << "no provider error: " << result.error().Message();
    return {};
  }
  return *pe;
}

// Checks an outcome: a success with that status when kind is empty, else a failure of that
// kind and status; the attempt count either way. The result on success, else null.
inline const domain::Result* ExpectOutcome(const qor::Result<domain::Result>& result,
                                           std::string_view kind, std::int64_t status,
                                           std::int64_t attempts) {
  if (kind.empty()) {
    EXPECT_TRUE(result) << result.error().Message();
    if (!result) return nullptr;
    EXPECT_EQ(result->ProviderStatus, status);
    EXPECT_EQ(result->Attempts, attempts);
    return &*result;
  }
  const domain::ProviderError pe = FailureOf(result);
  EXPECT_EQ(pe.Kind, kind);
  EXPECT_EQ(pe.StatusCode, status);
  EXPECT_EQ(pe.Attempts, attempts);
  return nullptr;
}

}  // namespace portlatch::providers::testing
