/*
 * Inspects provider answers after transport. It computes retry waits, picks a request identifier
 * from the headers, decodes bodies into JSON values or a base64 wrapper, and scrubs credential
 * text from decoded values. It also decides whether an answer that arrived as a success is really
 * a failure. providerApplicationError dispatches by provider name to the Drive, Pipeboard envelope
 * and Shopify GraphQL checks, which share DetectParseJSON and nonEmptyErrorCollection. Deep trees
 * are walked with explicit stacks rather than recursion.
 */
#include "services/portlatch/internal/providers/detect.hpp"

#include <charconv>
#include <vector>

#include "libs/crypto/base64.hpp"
#include "libs/text/text.hpp"
#include "services/portlatch/internal/providers/mime.hpp"

namespace portlatch::providers {
namespace {

using qor::json::Value;

// Every body check decodes through here with lastWinsDecoding. A parse failure, including nesting
// past the decoder's limit, yields nullopt rather than an error, and each caller decides per
// provider what that means.
std::optional<Value> DetectParseJSON(std::string_view data) {
  auto v = qor::json::Parse(data, lastWinsDecoding());
  if (!v) return std::nullopt;
  return std::move(*v);
}

// Either signal alone is enough: the GraphQL body mode, or a path ending in /graphql.json. A REST
// path such as /shop.json with mode none is not a GraphQL call.
bool GraphQLCall(const requestPlan& plan) {
  return plan.operation.Body == kBodyGraphQL || plan.path.ends_with("/graphql.json");
}

// Equality of decoded values where numbers compare by value, as a reader into doubles would.
bool SameValue(const Value& a, const Value& b) {
  std::vector<std::pair<const Value*, const Value*>> stack{{&a, &b}};
  while (!stack.empty()) {
    auto [x, y] = stack.back();
    stack.pop_back();
    // Kinds must agree before content is compared, so the string "1" never equals the number 1.
    if (x->kind() != y->kind()) return false;
    switch (x->kind()) {
      case qor::json::Kind::kNull: break;
      case qor::json::Kind::kBool:
        if (x->bool_value() != y->bool_value()) return false;
        break;
      case qor::json::Kind::kString:
        if (x->string_value() != y->string_value()) return false;
        break;
      case qor::json::Kind::kNumber: {
        // Both sides go through AsDouble, so an id of 1.0 equals 1. If either conversion fails,
        // the values count as different.
        auto dx = x->AsDouble();
        auto dy = y->AsDouble();
        if (!dx || !dy || *dx != *dy) return false;
        break;
      }
      case qor::json::Kind::kArray:
        if (x->elements().size() != y->elements().size()) return false;
        for (std::size_t i = 0; i < x->elements().size(); ++i) {
          stack.push_back({&x->elements()[i], &y->elements()[i]});
        }
        break;
      case qor::json::Kind::kObject: {
        // Decoded objects are maps: the last member of each name counts, order does not.
        auto count = [](const Value& o) {
          std::vector<std::string_view> names;
          for (const auto& m : o.members()) names.push_back(m.name);
          std::sort(names.begin(), names.end());
          names.erase(std::unique(names.begin(), names.end()), names.end());
          return names;
        };
        // Both objects must have the same set of distinct names. Each name then pushes the pair of
        // members that Find returns for it.
        auto nx = count(*x);
        if (nx != count(*y)) return false;
        for (std::string_view name : nx) stack.push_back({x->Find(name), y->Find(name)});
        break;
      }
    }
  }
  return true;
}

// A present, non-null error member decides alone. For example, {"error":"","errors":[1]} is not a
// failure, because the blank string is an empty collection and errors is never read. The errors
// member is consulted only when error is absent or null.
bool PipeboardPayloadError(const Value* value) {
  if (value == nullptr || !value->is_object()) return false;
  const Value* error = value->Find("error");
  if (error != nullptr && !error->is_null()) return nonEmptyErrorCollection(error);
  const Value* errors = value->Find("errors");
  return errors != nullptr && nonEmptyErrorCollection(errors);
}

// A result that is not an object is a failure. Otherwise the checks are, in order: isError true,
// an error payload in structuredContent, then an error payload inside any content item's text that
// itself parses as JSON.
bool PipeboardMCPResultError(const Value& result) {
  if (!result.is_object()) return true;
  if (const Value* isError = result.Find("isError");
      isError != nullptr && isError->is_bool() && isError->bool_value()) {
    return true;
  }
  if (PipeboardPayloadError(result.Find("structuredContent"))) return true;
  const Value* content = result.Find("content");
  if (content == nullptr || !content->is_array()) return false;
  for (const Value& item : content->elements()) {
    if (!item.is_object()) continue;
    const Value* text = item.Find("text");
    // Items without a non-empty string text are skipped, and text that is not JSON is ignored
    // rather than treated as a failure.
    if (text == nullptr || !text->is_string() || text->string_value().empty()) continue;
    std::optional<Value> inner = DetectParseJSON(text->string_value());
    if (inner && PipeboardPayloadError(&*inner)) return true;
  }
  return false;
}

// The checks run in order: the version must be the string 2.0, the answer id must match the id in
// plan.body, a non-null error fails, and a result must exist before its content is examined.
bool PipeboardEnvelopeError(const requestPlan& plan, const Value& answer) {
  const Value* version = answer.Find("jsonrpc");
  if (version == nullptr || !version->is_string() || version->string_value() != "2.0") {
    return true;
  }
  std::optional<Value> request = DetectParseJSON(plan.body);
  // If the request body is not a JSON object or has no id, requestID stays null, and every answer
  // to that request is a failure.
  const Value* requestID = request && request->is_object() ? request->Find("id") : nullptr;
  const Value* answerID = answer.Find("id");
  if (requestID == nullptr || answerID == nullptr || !SameValue(*requestID, *answerID)) {
    return true;
  }
  if (const Value* error = answer.Find("error"); error != nullptr && !error->is_null()) {
    return true;
  }
  const Value* result = answer.Find("result");
  if (result == nullptr) return true;
  return PipeboardMCPResultError(*result);
}

// Download and export rows, and plans whose first alt value is media, return file bytes that may
// themselves look like JSON, so those bodies are never scanned for errors.
bool DriveError(const requestPlan& plan, std::string_view data) {
  if (plan.operation.Name == "files.drive.files.download" ||
      plan.operation.Name == "files.drive.files.export") {
    return false;
  }
  if (auto alt = plan.query.find("alt");
      alt != plan.query.end() && !alt->second.empty() && alt->second.front() == "media") {
    return false;
  }
  std::optional<Value> v = DetectParseJSON(data);
  // Unparseable or non-object Drive bodies are not failures. Any non-null error member is a
  // failure, even {"error":false}, while errors needs a non-empty collection.
  if (!v || !v->is_object()) return false;
  const Value* error = v->Find("error");
  if (error != nullptr && !error->is_null()) return true;
  return nonEmptyErrorCollection(v->Find("errors"));
}

}  // namespace

qor::Nanos retryDelay(const RetrySpec& retry, std::int64_t attempt, std::string_view retryAfter) {
  qor::Nanos delay = retry.BaseDelay;
  // Doubles BaseDelay once per attempt after the first and stops once it reaches MaxDelay, so a
  // huge attempt number cannot overflow. With a 200ms base and a 2s cap, attempt 10 goes 200, 400,
  // 800, 1600, 3200ms, then clamps to 2s.
  for (std::int64_t i = 1; i < attempt && delay < retry.MaxDelay; ++i) delay *= 2;
  if (delay > retry.MaxDelay) delay = retry.MaxDelay;
  const std::string_view text = qor::text::TrimSpace(retryAfter);
  std::int64_t seconds = 0;
  if (!text.empty()) {
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), seconds);
    // Only a plain non-negative integer is accepted; each rejected value keeps the backoff delay.
    // A fraction like 1.5 stops from_chars before the end, a date fails to parse, a value beyond
    // int64 reports out of range, and a leading sign is refused.
    if (ec == std::errc() && end == text.data() + text.size() && seconds >= 0 &&
        text.front() != '-' && text.front() != '+') {
      // Whole seconds beyond any sane cap saturate instead of overflowing.
      constexpr std::int64_t kMaxSeconds = std::int64_t{1} << 32;
      delay = std::chrono::seconds(std::min(seconds, kMaxSeconds));
      // A zero MaxDelay leaves the header value uncapped. Otherwise "60" with a 2s cap gives 2s,
      // and "0" gives no wait at all.
      if (retry.MaxDelay != qor::Nanos(0) && delay > retry.MaxDelay) delay = retry.MaxDelay;
    }
  }
  return delay;
}

std::string providerRequestID(const qor::net::HeaderFields& headers) {
  // Names are tried in this fixed order and the first usable value wins. A value is skipped when
  // it is blank after trimming, longer than 256 bytes, or contains CR or LF.
  for (std::string_view name :
       {"X-Request-ID", "X-Shopify-Request-ID", "X-GUploader-UploadID", "X-Google-Request-ID"}) {
    auto value = qor::net::FindHeader(headers, name);
    if (!value) continue;
    const std::string_view v = qor::text::TrimSpace(*value);
    if (v.empty() || v.size() > 256 || v.find_first_of("\r\n") != std::string_view::npos) {
      continue;
    }
    return std::string(v);
  }
  return {};
}

std::optional<Value> decodeProviderBody(std::string_view data, std::string_view contentType) {
  if (data.empty()) return std::nullopt;
  if (std::optional<Value> v = DetectParseJSON(data)) return v;
  std::string mediaType;
  // A media type that fails to parse, such as ";;", leaves media_type empty instead of failing the
  // decode.
  if (auto parsed = ParseMediaType(contentType)) mediaType = parsed->Type;
  return Value::Object({{"encoding", Value::String("base64")},
                        {"media_type", Value::String(std::move(mediaType))},
                        {"data", Value::String(qor::crypto::Base64Std(data))}});
}

void redactDecodedAnswer(Value& value, const domain::Credential& credential) {
  // Uses an explicit stack of pointers into the value. Each string is replaced in place and each
  // member name is rewritten when its object is reached, before its value is pushed.
  std::vector<Value*> stack{&value};
  while (!stack.empty()) {
    Value* v = stack.back();
    stack.pop_back();
    if (v->is_string()) {
      *v = Value::String(credential.Redact(v->string_value()));
    } else if (v->is_array()) {
      for (Value& e : v->elements()) stack.push_back(&e);
    } else if (v->is_object()) {
      for (auto& m : v->members()) {
        m.name = credential.Redact(m.name);
        stack.push_back(&m.value);
      }
    }
  }
}

bool nonEmptyErrorCollection(const Value* value) {
  // Missing or null means no errors. Arrays and objects count when non-empty, strings when not
  // blank after trimming, and any other kind, such as a boolean or number, always counts.
  if (value == nullptr || value->is_null()) return false;
  if (value->is_array()) return !value->elements().empty();
  if (value->is_object()) return !value->members().empty();
  if (value->is_string()) return !qor::text::TrimSpace(value->string_value()).empty();
  return true;
}

bool hasShopifyUserErrors(const Value& value) {
  std::vector<const Value*> stack{&value};
  while (!stack.empty()) {
    const Value* v = stack.back();
    stack.pop_back();
    if (v->is_array()) {
      for (const Value& e : v->elements()) stack.push_back(&e);
    } else if (v->is_object()) {
      for (const auto& m : v->members()) {
        // Keys are lowercased, so productUserErrors matches by its usererrors suffix and
        // parseErrors by equality. Empty collections under such keys do not stop the search, which
        // continues into every member value.
        const std::string key = qor::text::ToLowerAscii(m.name);
        if ((key.ends_with("usererrors") || key == "parseerrors") &&
            nonEmptyErrorCollection(&m.value)) {
          return true;
        }
        stack.push_back(&m.value);
      }
    }
  }
  return false;
}

bool shopifyGraphQLPermissionDenied(std::string_view provider, const requestPlan& plan,
                                    std::string_view data) {
  // Only Shopify GraphQL answers qualify. An errors entry counts when extensions.code, trimmed and
  // case-folded, is ACCESS_DENIED, so " access_denied " matches.
  if (provider != "shopify" || !GraphQLCall(plan)) return false;
  std::optional<Value> v = DetectParseJSON(data);
  if (!v || !v->is_object()) return false;
  const Value* errors = v->Find("errors");
  if (errors == nullptr || !errors->is_array()) return false;
  for (const Value& entry : errors->elements()) {
    if (!entry.is_object()) continue;
    const Value* extensions = entry.Find("extensions");
    if (extensions == nullptr || !extensions->is_object()) continue;
    const Value* code = extensions->Find("code");
    if (code != nullptr && code->is_string() &&
        qor::text::EqualFoldAscii(qor::text::TrimSpace(code->string_value()), "ACCESS_DENIED")) {
      return true;
    }
  }
  return false;
}

bool providerApplicationError(std::string_view provider, const requestPlan& plan,
                              std::string_view data) {
  if (provider == "google_drive") return DriveError(plan, data);
  // Providers other than google_drive, shopify and pipeboard never report failures here.
  if (provider != "shopify" && provider != "pipeboard") return false;
  std::optional<Value> v = DetectParseJSON(data);
  // An unparseable body fails every Pipeboard call and Shopify GraphQL calls, but not Shopify REST
  // calls. A parsed body that is not an object, such as [], fails both providers.
  if (!v) return provider == "pipeboard" || GraphQLCall(plan);
  if (!v->is_object()) return true;
  if (provider == "pipeboard") return PipeboardEnvelopeError(plan, *v);
  // Shopify REST objects pass. A GraphQL object fails on non-empty errors, on non-empty user or
  // parse errors anywhere in it, or on a missing data member.
  if (!GraphQLCall(plan)) return false;
  return nonEmptyErrorCollection(v->Find("errors")) || hasShopifyUserErrors(*v) ||
         v->Find("data") == nullptr;
}

}  // namespace portlatch::providers
