/*
 * Table-driven tests of the client-capability rules: registration and bind validation, identifier
 * and tool-name patterns, host phases, and the JSON forms. In most tables each case changes one
 * thing in a valid baseline, so a failing case points at a single rule. The JSON tests check which
 * members appear or are left out, how stored catalogues are decoded, and that a registration
 * without tools yields the empty catalogue.
 */
#include "services/keelhouse/internal/clientcapabilities/types.hpp"

#include <gtest/gtest.h>

#include "libs/json/decode.hpp"

namespace keelhouse::clientcapabilities {
namespace {

using namespace std::chrono_literals;

// Passes every registration rule; each case changes one field from here.
RegisterHostInput ValidInput() {
  RegisterHostInput in;
  in.protocol = std::string(kProtocol);
  in.device_id = "device-1";
  in.client_instance_id = "install-1";
  in.device_label = "Ann's laptop";
  in.platform = "darwin";
  in.generation = 1;
  return in;
}

TEST(ClientCapabilityValidation, RegisterInput) {
  const Tool shell{"shell", "shell_exec", "mutating"};
  struct Case {
    const char* name;
    std::function<void(RegisterHostInput&)> change;
    bool valid;
  };
  const Case kCases[] = {
      {"as given", [](RegisterHostInput&) {}, true},
      {"platform win32", [](RegisterHostInput& in) { in.platform = "win32"; }, true},
      {"platform Win32", [](RegisterHostInput& in) { in.platform = "Win32"; }, false},
      {"platform freebsd", [](RegisterHostInput& in) { in.platform = "freebsd"; }, false},
      {"another protocol", [](RegisterHostInput& in) { in.protocol = "client-capabilities/2"; },
       false},
      {"label of 120", [](RegisterHostInput& in) { in.device_label = std::string(120, 'a'); },
       true},
      {"label of 120 code points",
       [](RegisterHostInput& in) {
         in.device_label.clear();
         // Each "\xc3\xa9" is one two-byte code point: 240 bytes that count as 120 against the
         // label limit.
         for (int i = 0; i < 120; ++i) in.device_label += "\xc3\xa9";
       },
       true},
      {"label of 121", [](RegisterHostInput& in) { in.device_label = std::string(121, 'a'); },
       false},
      {"label of blanks", [](RegisterHostInput& in) { in.device_label = "   "; }, false},
      {"label with a tab", [](RegisterHostInput& in) { in.device_label = "a\tb"; }, false},
      {"label with a line break", [](RegisterHostInput& in) { in.device_label = "a\nb"; }, false},
      {"label with a C1 control", [](RegisterHostInput& in) { in.device_label = "a\xc2\x85z"; },
       false},
      {"label with surrounding blanks", [](RegisterHostInput& in) { in.device_label = "  a  "; },
       true},
      {"device of 256", [](RegisterHostInput& in) { in.device_id = std::string(256, 'd'); }, true},
      {"device of 257", [](RegisterHostInput& in) { in.device_id = std::string(257, 'd'); },
       false},
      {"device with a leading hyphen", [](RegisterHostInput& in) { in.device_id = "-device"; },
       false},
      {"device with a slash", [](RegisterHostInput& in) { in.device_id = "dev/ice"; }, false},
      {"device with surrounding blanks", [](RegisterHostInput& in) { in.device_id = " dev "; },
       true},
      {"empty instance", [](RegisterHostInput& in) { in.client_instance_id = ""; }, false},
      {"generation 0", [](RegisterHostInput& in) { in.generation = 0; }, false},
      {"empty catalogue", [](RegisterHostInput& in) { in.tools = {}; }, true},
      {"shell_exec mutating", [&](RegisterHostInput& in) { in.tools = {shell}; }, true},
      {"shell_exec read_only",
       [](RegisterHostInput& in) { in.tools = {{"shell", "shell_exec", "read_only"}}; }, false},
      {"a pair twice", [&](RegisterHostInput& in) { in.tools = {shell, shell}; }, false},
      {"all three in any order",
       [&](RegisterHostInput& in) {
         // The table's order does not matter; only membership and the classification are checked.
         in.tools = {{"filesystem", "read_text_file", "read_only"},
                     shell,
                     {"filesystem", "write_file", "mutating"}};
       },
       true},
      {"a tool outside the table",
       [](RegisterHostInput& in) { in.tools = {{"shell", "shell_eval", "mutating"}}; }, false},
      {"an unknown classification",
       [](RegisterHostInput& in) { in.tools = {{"shell", "shell_exec", "dangerous"}}; }, false},
      {"257 tools", [&](RegisterHostInput& in) { in.tools.assign(257, shell); }, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    RegisterHostInput in = ValidInput();
    c.change(in);
    qor::Status st = validateRegisterInput(in);
    // A failure must also carry the ErrInvalidInput sentinel, whichever rule broke.
    EXPECT_EQ(static_cast<bool>(st), c.valid);
    if (!st) {
      EXPECT_TRUE(st.error().Is(ErrInvalidInput));
    }
  }
}

TEST(ClientCapabilityValidation, IdentifiersAndToolNames) {
  struct Case {
    const char* value;
    bool id;
    bool tool;
  };
  // " ab " separates the two rules: safeID trims and toolName does not. "a/b" passes only the tool
  // rule. A non-ASCII code point fails both.
  const Case kCases[] = {
      {"abc", true, true},       {"a.b_c:d-e", true, true}, {"a/b", false, true},
      {"/ab", false, false},     {"-ab", false, false},     {"", false, false},
      {" ab ", true, false},     {"a b", false, false},     {"\xc3\xa9", false, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(safeID(c.value), c.id);
    EXPECT_EQ(toolName(c.value), c.tool);
  }
  EXPECT_TRUE(safeID(std::string(256, 'x')));
  EXPECT_FALSE(safeID(std::string(257, 'x')));
  // Fields in declaration order: agent, session, device, host generation.
  BindInput bind{"agent-1", "ses_1", "device-1", 1};
  EXPECT_TRUE(validateBindInput(bind));
  bind.generation = 0;
  EXPECT_FALSE(validateBindInput(bind));
  bind = {"agent-1", "ses/1", "device-1", 1};
  EXPECT_FALSE(validateBindInput(bind));
}

TEST(ClientCapabilityHost, Phases) {
  const qor::Time now{std::chrono::seconds(1'800'000'000)};
  struct Case {
    const char* name;
    bool consent;
    bool kill;
    std::optional<qor::Time> heartbeat;
    std::string_view phase;
  };
  // Covers each branch of WithPhase in its order of precedence, plus both edges of the inclusive
  // 30 s heartbeat window and a heartbeat later than now.
  const Case kCases[] = {
      {"kill switch whatever else", true, true, now, kPhaseRevoked},
      {"no consent, fresh heartbeat", false, false, now, kPhaseDisabled},
      {"heartbeat exactly 30 s old", true, false, now - 30s, kPhaseConnected},
      {"heartbeat 30 s and 1 ns old", true, false, now - 30s - 1ns, kPhaseUnavailable},
      {"heartbeat ahead of now", true, false, now + 5s, kPhaseConnected},
      {"no heartbeat", true, false, std::nullopt, kPhaseUnavailable},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Host h;
    h.consent_enabled = c.consent;
    h.kill_switch_engaged = c.kill;
    h.last_heartbeat_at = c.heartbeat;
    EXPECT_EQ(h.WithPhase(now).phase, c.phase);
  }
}

TEST(ClientCapabilityJson, HostAndBindingForms) {
  Host h;
  h.workspace_id = "w";
  h.phase = "disabled";
  const std::string host = EncodeHost(h);
  // A default host has no tools, yet still writes an empty array, and leaves out both absent
  // times.
  EXPECT_NE(host.find("\"tools\":[]"), std::string::npos) << host;
  EXPECT_EQ(host.find("lastHeartbeatAt"), std::string::npos);
  EXPECT_EQ(host.find("consentUpdatedAt"), std::string::npos);

  Binding b;
  b.id = "capb_x";
  // A recognisable value, so that any leak into the JSON can be found by search.
  b.access_generation = "gen_secret";
  std::string listed = EncodeBinding(b);
  EXPECT_EQ(listed.find("tools"), std::string::npos) << listed;
  EXPECT_EQ(listed.find("revokedAt"), std::string::npos);
  EXPECT_EQ(listed.find("gen_secret"), std::string::npos);
  b.revoked_at = qor::Time{std::chrono::seconds(5)};
  b.tools = {{"shell", "shell_exec", "mutating"}};
  listed = EncodeBinding(b);
  // The revoked time is written in UTC with second precision and a Z suffix.
  EXPECT_NE(listed.find("\"revokedAt\":\"1970-01-01T00:00:05Z\""), std::string::npos) << listed;
  EXPECT_NE(listed.find("\"tools\":[{\"server\":\"shell\""), std::string::npos) << listed;
}

TEST(ClientCapabilityJson, StoredTools) {
  struct Case {
    const char* text;
    bool ok;
    std::size_t count;
  };
  // Blank text, "[]" and "null" all yield no tools. An unknown member is ignored. An object or a
  // string is refused with the fixed message.
  const Case kCases[] = {
      {"", true, 0},
      {"[]", true, 0},
      {"null", true, 0},
      {R"([{"server":"shell","name":"shell_exec","classification":"mutating","x":1}])", true, 1},
      {R"({"server":"shell"})", false, 0},
      {R"("tools")", false, 0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text);
    auto tools = DecodeTools(c.text);
    ASSERT_EQ(static_cast<bool>(tools), c.ok);
    if (tools) {
      EXPECT_EQ(tools->size(), c.count);
    } else {
      EXPECT_EQ(tools.error().Message(), "client capability tools are invalid");
    }
  }
  EXPECT_EQ(EncodeTools({}), "[]");
}

TEST(ClientCapabilityJson, RegistrationWithoutToolsIsTheEmptyCatalogue) {
  for (const char* body :
       {R"({"protocol":"client-capabilities/1","generation":1})",
        R"({"protocol":"client-capabilities/1","generation":1,"tools":null})"}) {
    SCOPED_TRACE(body);
    RegisterHostInput in;
    // Default decode options. Only the decoding is checked; the missing device fields would fail
    // validation later, which is not run here.
    ASSERT_TRUE(qor::json::DecodeObject(body, {}, [&](qor::json::ObjectReader& o) {
      DecodeJson(o, in);
    }));
    EXPECT_EQ(EncodeTools(in.tools), "[]");
  }
}

}  // namespace
}  // namespace keelhouse::clientcapabilities
