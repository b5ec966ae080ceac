// The social scheduler's manifest: the Postiz public API with the bare API key.

#include <optional>
#include <string>
#include <vector>

#include "services/portlatch/internal/domain/provider_origins.hpp"
#include "services/portlatch/internal/providers/builtin_rows.hpp"
#include "services/portlatch/internal/providers/catalog.hpp"

namespace portlatch::providers {

// The header names postiz under the social capability, on the fixed Postiz origin, with the key
// sent in the Authorization header. Its last argument, 8 << 20, equals 8 MiB.
Manifest postizManifest() {
  using Strings = std::vector<std::string>;
  Manifest m = builtin::Header("postiz", domain::kCapabilitySocial, "public/v1", kOriginFixed,
                               domain::kPostizOrigin, "Authorization", "", 8 << 20);
  // Returns a fresh posts sync spec on each call, because each builder takes its own optional by
  // value and seven operations use this spec.
  const auto posts = [] { return builtin::Sync("incremental_poll", "next", false, "posts"); };
  // Required names for posts.create and drafts.create. All four are shared typed properties, so
  // they keep their own schemas instead of the scalar fallback.
  const Strings post = {"type", "date", "shortLink", "tags"};
  const domain::Risk write(domain::kRiskWrite), publish(domain::kRiskPublish);

  // Delete is marked destructive.
  OperationManifest remove =
      writeOp("social.postiz.posts.delete", "Delete a draft or scheduled post",
              domain::Risk(domain::kRiskDestructive), "DELETE", "/public/v1/posts/{post_id}",
              std::nullopt, posts(), Strings{"post_id"});
  // Replaces the idempotent-write retry that writeOp sets.
  remove.Retry = noRetry;
  OperationManifest upload =
      writeOp("social.postiz.media.upload", "Upload media from base64", write, "POST",
              "/public/v1/upload", std::nullopt, std::nullopt,
              Strings{"content_base64", "mime_type"});
  // Replaces writeOp's JSON body with the multipart-from-base64 body, which fits the
  // content_base64 and mime_type inputs.
  upload.Body = kBodyMultipartBase64;

  // posts.list maps start_date and end_date to camelCase query keys and requires both, so both get
  // scalar schemas. posts.create and drafts.create share one POST path and differ only in risk.
  // The raw row allows five methods, only under /public/v1/.
  m.Operations = {
      getOp("social.postiz.integrations.list", "List connected social integrations",
            "/public/v1/integrations", std::nullopt,
            builtin::Sync("incremental_poll", "next", false, "integrations"), std::nullopt),
      getOp(
          "social.postiz.posts.list", "List posts, drafts, and scheduled publications",
          "/public/v1/posts",
          QueryMap{{"start_date", "startDate"}, {"end_date", "endDate"}, {"customer", "customer"}},
          posts(), Strings{"start_date", "end_date"}),
      writeOp("social.postiz.posts.create", "Create or schedule a post", publish, "POST",
              "/public/v1/posts", std::nullopt, posts(), post),
      std::move(remove),
      writeOp("social.postiz.posts.status.update", "Change a post publication status", publish,
              "PUT", "/public/v1/posts/{post_id}/status", std::nullopt, posts(),
              Strings{"post_id", "status"}),
      writeOp("social.postiz.posts.release_id.update", "Update a post provider release identifier",
              write, "PUT", "/public/v1/posts/{post_id}/release-id", std::nullopt, posts(),
              Strings{"post_id", "releaseId"}),
      getOp("social.postiz.posts.missing", "Read missing content for a post",
            "/public/v1/posts/{post_id}/missing", std::nullopt, posts(), Strings{"post_id"}),
      writeOp("social.postiz.drafts.create", "Create an unpublished social draft",
              domain::Risk(domain::kRiskDraft), "POST", "/public/v1/posts", std::nullopt, posts(),
              post),
      std::move(upload),
      getOp("social.postiz.analytics.posts", "Read analytics for a published post",
            "/public/v1/analytics/post/{post_id}", QueryMap{{"date", "date"}},
            builtin::Sync("snapshot", "", false, "analytics"), Strings{"post_id", "date"}),
      builtin::RawRow("social.postiz.raw",
                      "Call a documented Postiz Public API endpoint on the fixed API version",
                      RawPolicy{{"GET", "POST", "PUT", "PATCH", "DELETE"}, {"/public/v1/"}},
                      idempotentWriteRetry, builtin::kIdempotencyHeader),
  };
  return m;
}

}  // namespace portlatch::providers
