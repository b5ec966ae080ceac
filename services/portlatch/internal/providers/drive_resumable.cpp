// Resumable Drive uploads: a session opened with the metadata, the content sent in chunks
// that follow what Drive acknowledges, recovery from lost or failing chunks by asking the
// session, and one fresh session when Drive forgot the first.

#include <re2/re2.h>

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include <algorithm>
#include <charconv>
#include <map>
#include <utility>

#include "libs/base/strcat.hpp"
#include "libs/text/text.hpp"
#include "services/portlatch/internal/domain/anchored.hpp"
#include "services/portlatch/internal/domain/errors.hpp"
#include "services/portlatch/internal/domain/provider_origins.hpp"
#include "services/portlatch/internal/providers/detect.hpp"
#include "services/portlatch/internal/providers/drive_upload.hpp"

namespace portlatch::providers {
namespace {

// Uploads a Drive file through a resumable session: invokeDriveResumableUpload opens a session,
// hands its checked URL to transferDriveChunks, and starts once more from byte 0 in a new session
// when the chunk loop reports the session gone. transferDriveChunks PUTs slices with a
// Content-Range, moves its offset to what each 308 Range acknowledges, and after a lost or
// retryable chunk asks probeDriveResumableSession where the session stands. Progress is judged by
// recoveredDriveOffset through one noProgress counter shared by both paths. A 404 from a chunk or
// a probe ends the loop with an empty outcome, and every request adds to one driveTransferStats
// kept across restarts.
constexpr int kSessionAttempts = 3;
// The probe has its own attempt budget, separate from the chunk rounds that call it.
constexpr int kProbeAttempts = 3;
// A fourth consecutive round without progress fails; see recoveredDriveOffset.
constexpr int kMaxRoundsWithoutProgress = 3;
// One new session after the first is lost; losing that one too ends with
// resumable_session_expired.
constexpr int kMaxRestarts = 1;
// Upper bound on the upload_id query value in an accepted Location.
constexpr std::size_t kMaxUploadIDBytes = 4096;

struct DriveResumablePatterns {
  // Anchored, so only acknowledgements that start at byte 0 and end in one decimal number match;
  // 'bytes=1-100' fails.
  RE2 range{"^bytes=0-([0-9]+)$"};
  DriveResumablePatterns() { domain::RequireCompiled({&range}); }
};

const DriveResumablePatterns& DriveResumableP() {
  // A function-local static, so the pattern is compiled and checked by RequireCompiled once, on
  // first use.
  static const DriveResumablePatterns patterns;
  return patterns;
}

std::unexpected<qor::Error> Plain(std::string text) {
  return qor::Fail(domain::PlainError(std::move(text)));
}

std::unexpected<qor::Error> Failure(std::string kind, std::int64_t status,
                                    std::string_view providerID,
                                    const driveTransferStats& stats) {
  return qor::Fail(driveProviderFailure(std::move(kind), status, providerID, stats));
}

// Both 200 and 201 count as the upload having finished.
bool Completing(int status) { return status == 200 || status == 201; }

std::string_view HeaderValue(const driveHTTPResponse& answer, std::string_view name) {
  // An absent header reads as empty, which nextDriveUploadOffset takes as nothing acknowledged and
  // the delay code gets as no Retry-After.
  return qor::net::FindHeader(answer.header, name).value_or("");
}

bool QueryValueSafe(std::string_view value) {
  // The delimiter view is built with length 3 so the NUL byte is searched for too; a view of the
  // bare literal would end before it.
  return !value.empty() && value.size() <= kMaxUploadIDBytes &&
         value.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

}  // namespace

qor::Result<std::string> validateDriveSessionLocation(const std::vector<std::string_view>& values,
                                                      std::string_view expectedPath) {
  // Zero Location fields and repeated ones are both refused, so there is never a choice between
  // values.
  if (values.size() != 1) return Plain("Google Drive resumable Location must occur exactly once");
  const std::string_view value = values.front();
  auto parsed = boost::urls::parse_uri(value);
  if (!parsed) return Plain("unsafe Google Drive resumable Location");
  const boost::urls::url_view& u = *parsed;
  const std::string path = u.path();
  if (!qor::text::EqualFoldAscii(u.scheme(), "https") || u.has_userinfo() || u.has_fragment() ||
      u.has_port() || std::string_view(u.encoded_path()) != escapePath(path) ||
      path != expectedPath) {
    return Plain("unsafe Google Drive resumable Location");
  }
  const std::string_view host = u.encoded_host();
  // Only a lower-case registered name without a trailing dot that equals one of the two API hosts
  // passes; an IP address or an upper-case host fails here.
  if (u.host_type() != boost::urls::host_type::name || host != qor::text::ToLowerAscii(host) ||
      host.ends_with('.') ||
      (host != domain::kGoogleAPIsHost && host != domain::kGoogleContentAPIHost)) {
    return Plain("unexpected Google Drive resumable host");
  }
  std::map<std::string, std::vector<std::string>> query;
  if (u.has_query()) {
    // Repeated keys gather into one vector, so the checks below see duplicates and the order of
    // parameters does not matter.
    for (const auto& param : u.params()) query[param.key].push_back(param.value);
  }
  const auto type = query.find("uploadType");
  const auto id = query.find("upload_id");
  // Exactly the two keys, each once: uploadType must be 'resumable' and upload_id must pass
  // QueryValueSafe, so '&alt=json' or a second upload_id is refused.
  if (query.size() != 2 || type == query.end() || id == query.end() ||
      type->second != std::vector<std::string>{"resumable"} || id->second.size() != 1 ||
      !QueryValueSafe(id->second.front())) {
    return Plain("unsafe Google Drive resumable query");
  }
  // The accepted value is returned as received, and the chunk PUTs go to that exact string.
  return std::string(value);
}

qor::Result<std::int64_t> nextDriveUploadOffset(std::string_view header, std::int64_t total,
                                                std::int64_t maximum) {
  // An empty Range means the session holds none of the bytes, so the upload resumes at 0.
  if (header.empty()) return 0;
  re2::StringPiece digits;
  if (!RE2::FullMatch(re2::StringPiece(header.data(), header.size()), DriveResumableP().range,
                      &digits)) {
    return Plain("invalid Google Drive resumable Range");
  }
  std::int64_t last = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), last);
  // Digits too large for int64 fail from_chars. The last byte must lie inside the upload and
  // within what was sent: with maximum 262144, 'bytes=0-262143' returns 262144 while
  // 'bytes=0-262144' is refused.
  if (ec != std::errc() || end != digits.data() + digits.size() || last >= total ||
      last + 1 > maximum) {
    return Plain("Google Drive resumable Range is outside the upload");
  }
  return last + 1;
}

qor::Result<std::int64_t> recoveredDriveOffset(std::int64_t previous, std::int64_t recovered,
                                               int& noProgress) {
  // The offset may never move backwards; callers report this as resumable_no_progress.
  if (recovered < previous) return Plain("Google Drive resumable offset went back");
  if (recovered == previous) {
    // The counter rises before the check, so three equal rounds pass and the fourth fails: offsets
    // 0, 0, 0, 0 give noProgress 1, 2, 3, then 4.
    if (++noProgress > kMaxRoundsWithoutProgress) {
      return Plain("Google Drive resumable upload made no progress");
    }
  } else {
    // Any advance resets the count, so only consecutive stalls add up.
    noProgress = 0;
  }
  return recovered;
}

qor::Result<domain::Result> HTTPAdapter::invokeDriveResumableUpload(
    const qor::Ctx& ctx, const domain::Invocation& invocation, const requestPlan& plan) const {
  driveTransferStats stats;
  // restart 0 is the first session; restart 2 exceeds kMaxRestarts and ends with status 0.
  for (int restart = 0;; ++restart) {
    if (restart > kMaxRestarts) return Failure("resumable_session_expired", 0, {}, stats);
    auto session = startDriveResumableSession(ctx, invocation, plan, stats);
    if (!session) return qor::Fail(session.error());
    auto transferred = transferDriveChunks(ctx, invocation, plan, *session, stats);
    if (!transferred) return qor::Fail(transferred.error());
    // An engaged optional is the finished result; an empty one means the session was forgotten,
    // and the loop opens a new one.
    if (*transferred) return std::move(**transferred);
  }
}

qor::Result<std::string> HTTPAdapter::startDriveResumableSession(
    const qor::Ctx& ctx, const domain::Invocation& invocation, const requestPlan& plan,
    driveTransferStats& stats) const {
  const driveUploadRequest& upload = *plan.driveUpload;
  // The session request carries the content's media type and byte count in these headers,
  // alongside the plan's own method, body and content type.
  const qor::net::HeaderFields extra = {
      {"X-Upload-Content-Type", upload.mediaType},
      {"X-Upload-Content-Length", qor::StrCat(static_cast<std::int64_t>(upload.content.size()))}};
  for (int attempt = 1;; ++attempt) {
    auto answer = doDriveRequest(ctx, invocation, plan.method, plan.target, plan.body,
                                 plan.contentType, &extra, stats);
    std::string retryAfter;
    if (!answer) {
      // Only network errors are retried here; any other error returns at once.
      if (!answer.error().Is(driveNetworkError)) return qor::Fail(answer.error());
      if (attempt >= kSessionAttempts) return Failure("network_error", 0, {}, stats);
    } else if (Completing(answer->status)) {
      // A finished open must name exactly one acceptable Location on the plan's own path;
      // otherwise the failure carries the status that came with it.
      auto location = validateDriveSessionLocation(
          qor::net::FindHeaders(answer->header, "Location"), plan.path);
      if (!location) {
        return Failure("unsafe_resumable_location", answer->status, answer->providerID, stats);
      }
      return std::move(*location);
    } else {
      // Statuses that retryableStatus rejects, 404 among them, fail on the first answer; retryable
      // ones get three attempts in all.
      if (attempt >= kSessionAttempts || !retryableStatus(idempotentWriteRetry, answer->status)) {
        return qor::Fail(driveHTTPFailure(&*answer, stats));
      }
      retryAfter = HeaderValue(*answer, "Retry-After");
    }
    // Reached after a network error or a retryable status; the attempt number sets the delay, and
    // a failed sleep, as on cancellation, is returned as is.
    if (qor::Status st = sleep_(ctx, retryDelay(idempotentWriteRetry, attempt, retryAfter)); !st) {
      return qor::Fail(st.error());
    }
  }
}

qor::Result<std::optional<domain::Result>> HTTPAdapter::transferDriveChunks(
    const qor::Ctx& ctx, const domain::Invocation& invocation, const requestPlan& plan,
    std::string_view session, driveTransferStats& stats) const {
  using Outcome = std::optional<domain::Result>;
  const driveUploadRequest& upload = *plan.driveUpload;
  const std::string_view content = upload.content;
  const std::int64_t total = static_cast<std::int64_t>(content.size());
  const std::int64_t chunk = driveUpload_.chunkBytes;
  // completedDriveUpload turns a finishing answer into the result, or into an error that is passed
  // through unchanged.
  const auto completed = [&](const driveHTTPResponse& answer) -> qor::Result<Outcome> {
    auto result = completedDriveUpload(plan, answer, stats, invocation.Credential);
    if (!result) return qor::Fail(result.error());
    return Outcome(std::move(*result));
  };
  const auto wait = [&](int attempt, std::string_view retryAfter) {
    return sleep_(ctx, retryDelay(idempotentWriteRetry, attempt, retryAfter));
  };

  std::int64_t offset = 0;
  int noProgress = 0;
  // Every round either advances the offset or counts as one without progress, of which only
  // three in a row are allowed.
  while (true) {
    // Guards the case where every byte was acknowledged without a finishing answer; with empty
    // content it fails before any PUT is sent.
    if (offset >= total) return Failure("resumable_no_completion", 0, {}, stats);
    // The last slice is shorter: with 655360 bytes and 262144-byte chunks the third covers 524288
    // to 655359.
    const std::int64_t end = std::min(offset + chunk, total);
    const qor::net::HeaderFields range = {
        {"Content-Range", qor::StrCat("bytes ", offset, "-", end - 1, "/", total)}};
    auto answer = doDriveRequest(ctx, invocation, "PUT", session,
                                 content.substr(static_cast<std::size_t>(offset),
                                                static_cast<std::size_t>(end - offset)),
                                 upload.mediaType, &range, stats);
    // A lost or failing chunk: the status to report and the Retry-After to honour.
    int failedStatus = 0;
    std::string retryAfter;
    if (!answer) {
      if (!answer.error().Is(driveNetworkError)) return qor::Fail(answer.error());
      // A lost chunk waits with attempt noProgress + 1 and no Retry-After, then falls through to
      // the probe below.
      if (qor::Status st = wait(noProgress + 1, ""); !st) return qor::Fail(st.error());
    } else if (Completing(answer->status)) {
      if (end == total) return completed(*answer);
      // A finish before the last slice was sent is treated as an operation error, not as success.
      return Failure("provider_operation_error", answer->status, answer->providerID, stats);
    } else if (answer->status == 308) {
      // Bounded by end, so a 308 cannot acknowledge bytes this round never sent.
      auto next = nextDriveUploadOffset(HeaderValue(*answer, "Range"), total, end);
      // A Range below the current offset is reported as an invalid range, not as a lack of
      // progress.
      if (!next || *next < offset) {
        return Failure("invalid_resumable_range", answer->status, answer->providerID, stats);
      }
      if (!recoveredDriveOffset(offset, *next, noProgress)) {
        return Failure("resumable_no_progress", answer->status, answer->providerID, stats);
      }
      // Only a stalled 308 waits, with the counter already raised: the first stall uses attempt 1,
      // the next 2, and so on.
      if (*next == offset) {
        if (qor::Status st = wait(noProgress, HeaderValue(*answer, "Retry-After")); !st) {
          return qor::Fail(st.error());
        }
      }
      // All bytes acknowledged without a finishing answer: one probe decides between a restart,
      // completion and resumable_no_completion.
      if (*next == total) {
        auto probe = probeDriveResumableSession(ctx, invocation, plan, session, total, stats);
        if (!probe) return qor::Fail(probe.error());
        if (probe->expired) return Outcome();
        if (probe->complete) return completed(*probe->complete);
        return Failure("resumable_no_completion", answer->status, answer->providerID, stats);
      }
      offset = *next;
      // Skips the recovery probe below, which is only for lost or failing chunks.
      continue;
    } else if (answer->status == 404) {
      // 404 on a chunk means the session is gone; the empty outcome makes the caller open a new
      // one.
      return Outcome();
    } else if (retryableStatus(idempotentWriteRetry, answer->status)) {
      failedStatus = answer->status;
      retryAfter = HeaderValue(*answer, "Retry-After");
      // failedStatus and retryAfter are kept for the failure report and for the second wait after
      // the probe.
      if (qor::Status st = wait(noProgress + 1, retryAfter); !st) return qor::Fail(st.error());
    } else {
      return qor::Fail(driveHTTPFailure(&*answer, stats));
    }

    // The probe is capped at end as well, so it too cannot claim bytes beyond this slice.
    auto probe = probeDriveResumableSession(ctx, invocation, plan, session, end, stats);
    if (!probe) return qor::Fail(probe.error());
    if (probe->expired) return Outcome();
    if (probe->complete) {
      // A probe showing completion counts only when the failed slice was the last; earlier it is
      // an operation error.
      if (end == total) return completed(*probe->complete);
      return Failure("provider_operation_error", probe->complete->status,
                     probe->complete->providerID, stats);
    }
    auto recovered = recoveredDriveOffset(offset, probe->offset, noProgress);
    if (!recovered) {
      return Failure("resumable_no_progress", failedStatus,
                     answer ? std::string_view(answer->providerID) : std::string_view(), stats);
    }
    if (*recovered == offset) {
      // When the probe shows no progress the chunk waits again, now with the counter's new value
      // and the same Retry-After: a 503 with 'Retry-After: 1' followed by a probe without Range
      // waits 1s twice.
      if (qor::Status st = wait(noProgress, retryAfter); !st) return qor::Fail(st.error());
    }
    offset = *recovered;
  }
}

qor::Result<driveSessionRecovery> HTTPAdapter::probeDriveResumableSession(
    const qor::Ctx& ctx, const domain::Invocation& invocation, const requestPlan& plan,
    std::string_view session, std::int64_t maximum, driveTransferStats& stats) const {
  const driveUploadRequest& upload = *plan.driveUpload;
  const std::int64_t total = static_cast<std::int64_t>(upload.content.size());
  const qor::net::HeaderFields range = {{"Content-Range", qor::StrCat("bytes */", total)}};
  for (int attempt = 1;; ++attempt) {
    auto answer =
        doDriveRequest(ctx, invocation, "PUT", session, {}, upload.mediaType, &range, stats);
    std::string retryAfter;
    if (!answer) {
      if (!answer.error().Is(driveNetworkError)) return qor::Fail(answer.error());
      if (attempt >= kProbeAttempts) return Failure("network_error", 0, {}, stats);
    } else if (Completing(answer->status)) {
      driveSessionRecovery out;
      // Completion means every byte is held, so the offset is set to total together with the
      // finishing answer.
      out.offset = total;
      out.complete = std::move(*answer);
      return out;
    } else if (answer->status == 308) {
      // Same bound as in the chunk loop; a missing Range yields offset 0.
      auto next = nextDriveUploadOffset(HeaderValue(*answer, "Range"), total, maximum);
      if (!next) {
        return Failure("invalid_resumable_range", answer->status, answer->providerID, stats);
      }
      driveSessionRecovery out;
      out.offset = *next;
      return out;
    } else if (answer->status == 404) {
      driveSessionRecovery out;
      // Expired tells the caller to restart rather than fail.
      out.expired = true;
      return out;
    } else if (attempt < kProbeAttempts &&
               retryableStatus(idempotentWriteRetry, answer->status)) {
      retryAfter = HeaderValue(*answer, "Retry-After");
    } else {
      return qor::Fail(driveHTTPFailure(&*answer, stats));
    }
    // The probe's own attempt count sets its delay, independent of the chunk loop's noProgress.
    if (qor::Status st = sleep_(ctx, retryDelay(idempotentWriteRetry, attempt, retryAfter)); !st) {
      return qor::Fail(st.error());
    }
  }
}

}  // namespace portlatch::providers
