/*
 * Table-driven tests of subscriptionModelMetadata. The first table starts from no stored metadata
 * and checks modality normalization, vision adding "image", the image model id, and that changed
 * is always true. The second table starts from stored JSON with a fixed "text" fallback and checks
 * the changed flag, untouched unmanaged keys, and lists that are replaced or kept. Results are
 * compared as encoded strings, so key order and element order must match exactly.
 */
#include "services/keelhouse/internal/httpapi/subscription_model_capabilities.hpp"

#include <gtest/gtest.h>

#include "libs/json/value.hpp"

namespace keelhouse::httpapi {
namespace {

using Strings = std::vector<std::string>;
using OptStrings = std::optional<Strings>;

// A null pointer stands for "no stored metadata". value() assumes the literal parses, which every
// case's JSON must.
std::optional<qor::json::Value> Stored(const char* json) {
  if (json == nullptr) return std::nullopt;
  return qor::json::Parse(json).value();
}

// Each expectation lists input_modalities before capabilities and image_model_id, because Set
// appends new keys in the order the function writes them.
TEST(SubscriptionModelMetadata, TypicalInputs) {
  struct Case {
    const char* name;
    Strings input;
    OptStrings capabilities;
    Strings fallback;
    const char* want;
  };
  // "letter case is not folded" expects only "text", because "IMAGE" never matches a table entry
  // byte for byte. "empty fallback sets nothing" expects {}, because an empty modality list equals
  // the missing stored key and is never written.
  const Case kCases[] = {
      {"proxy modalities normalized", {"image", "text"}, std::nullopt, {"text"},
       R"({"input_modalities":["text","image"]})"},
      {"letter case is not folded", {"IMAGE"}, std::nullopt, {"text"},
       R"({"input_modalities":["text"]})"},
      {"vision adds image", {}, Strings{"vision"}, {"text"},
       R"({"input_modalities":["text","image"],"capabilities":["vision"]})"},
      {"vision with the Claude fallback", {}, Strings{"vision"}, {"text", "image", "file"},
       R"({"input_modalities":["text","image","file"],"capabilities":["vision"]})"},
      {"image generation", {}, Strings{"image_generation"}, {"text"},
       R"({"input_modalities":["text"],"capabilities":["image_generation"],)"
       R"("image_model_id":"m1"})"},
      {"an empty list equals none", {"file", "audio"}, Strings{}, {"text"},
       R"({"input_modalities":["text","audio","file"]})"},
      {"empty fallback sets nothing", {}, std::nullopt, {}, R"({})"},
      {"only unknown values still give text", {"smell"}, std::nullopt, {}, R"({"input_modalities":["text"]})"},
  };
  for (const Case& c : kCases) {
    // Labels any failing expectation with the case name, since the loop would otherwise hide which
    // row failed.
    SCOPED_TRACE(c.name);
    // Uses the model id "m1", which is the value the image-generation row expects in
    // image_model_id.
    auto got = subscriptionModelMetadata(std::nullopt, "m1", c.capabilities, c.input, c.fallback);
    // Holds for every row, because a nullopt existing always makes changed true.
    EXPECT_TRUE(got.changed);
    EXPECT_EQ(qor::json::Encode(got.metadata), c.want);
  }
}

TEST(SubscriptionModelMetadata, StoredMetadata) {
  struct Case {
    const char* name;
    const char* stored;
    Strings input;
    OptStrings capabilities;
    bool changed;
    const char* want;
  };
  // In "mixed stored values read as their strings", changed is false and the 3 survives, because
  // the stored array reads as {"text","image"} and so is never rewritten. "image generation lost"
  // keeps capabilities:[] and drops the id.
  const Case kCases[] = {
      {"the same lists and id, with another key", 
       R"({"pricing":"flat","input_modalities":["text","image"],"capabilities":["image_generation","vision"],"image_model_id":"m1"})",
       {"text", "image"}, Strings{"image_generation", "vision"}, false,
       R"({"pricing":"flat","input_modalities":["text","image"],"capabilities":["image_generation","vision"],"image_model_id":"m1"})"},
      {"an empty stored object", R"({})", {"text"}, std::nullopt, true,
       R"({"input_modalities":["text"]})"},
      {"a modality gone", R"({"input_modalities":["text","image"]})", {"text"}, std::nullopt, true,
       R"({"input_modalities":["text"]})"},
      {"image generation lost", R"({"input_modalities":["text"],"capabilities":["image_generation"],"image_model_id":"m1"})",
       {"text"}, Strings{}, true, R"({"input_modalities":["text"],"capabilities":[]})"},
      {"another stored image id", R"({"input_modalities":["text"],"capabilities":["image_generation"],"image_model_id":"other"})",
       {"text"}, Strings{"image_generation"}, true,
       R"({"input_modalities":["text"],"capabilities":["image_generation"],"image_model_id":"m1"})"},
      {"an unmanaged key alone changes nothing", R"({"note":{"a":[1,2]},"input_modalities":["text"]})",
       {"text"}, std::nullopt, false, R"({"note":{"a":[1,2]},"input_modalities":["text"]})"},
      {"no capabilities list keeps the stored one but drops the image id",
       R"({"input_modalities":["text"],"capabilities":["vision"],"image_model_id":"m1"})", {"text"},
       std::nullopt, true, R"({"input_modalities":["text"],"capabilities":["vision"]})"},
      {"an empty list replaces a stored one", R"({"input_modalities":["text"],"capabilities":["vision"]})",
       {"text"}, Strings{}, true, R"({"input_modalities":["text"],"capabilities":[]})"},
      {"mixed stored values read as their strings", R"({"input_modalities":["text",3,"image"]})",
       {"image"}, std::nullopt, false, R"({"input_modalities":["text",3,"image"]})"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // The fallback is fixed at {"text"}, but every row has non-empty input, so the input alone
    // decides the modalities.
    auto got = subscriptionModelMetadata(Stored(c.stored), "m1", c.capabilities, c.input, {"text"});
    EXPECT_EQ(got.changed, c.changed);
    EXPECT_EQ(qor::json::Encode(got.metadata), c.want);
  }
  // Without stored metadata a result never equals it, even when empty-looking.
  EXPECT_TRUE(subscriptionModelMetadata(std::nullopt, "m1", std::nullopt, {}, {}).changed);
}

}  // namespace
}  // namespace keelhouse::httpapi
