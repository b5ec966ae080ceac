/*
 * Checks Dispatch against a table of command lines. Keywords match only in first position and only
 * with exact letter case. Only a leading "serve" is removed. The API flag discards whatever
 * follows it.
 */
#include "services/keelhouse/cmd/server/dispatch.hpp"

#include <gtest/gtest.h>

namespace keelhouse::server {
namespace {

using Args = std::vector<std::string>;

TEST(Dispatch, CommandLineTable) {
  struct Case {
    const char* name;
    Args args;
    Invocation want;
  };
  // Each case names itself, and SCOPED_TRACE attaches that name to any failing EXPECT_EQ, so a
  // failure points at its row.
  const Case kCases[] = {
      {"no arguments", {}, {Mode::kSupervisor, {}}},
      {"serve removed", {"serve", "--data-dir", "X"}, {Mode::kSupervisor, {"--data-dir", "X"}}},
      {"flags kept", {"--data-dir", "X"}, {Mode::kSupervisor, {"--data-dir", "X"}}},
      {"serve alone", {"serve"}, {Mode::kSupervisor, {}}},
      {"only a leading serve is removed",
       {"--data-dir", "serve"},
       {Mode::kSupervisor, {"--data-dir", "serve"}}},
      {"second serve stays", {"serve", "serve"}, {Mode::kSupervisor, {"serve"}}},
      {"Serve in capitals is no keyword", {"Serve", "x"}, {Mode::kSupervisor, {"Serve", "x"}}},
      {"workspace", {"workspace", "list", "--json"}, {Mode::kWorkspace, {"list", "--json"}}},
      {"workspace alone", {"workspace"}, {Mode::kWorkspace, {}}},
      {"Workspace in capitals", {"Workspace", "list"}, {Mode::kSupervisor, {"Workspace", "list"}}},
      {"sandbox",
       {"--internal-sandbox", "--box", "/b", "--", "python"},
       {Mode::kSandbox, {"--box", "/b", "--", "python"}}},
      {"api", {"--internal-api"}, {Mode::kAPI, {}}},
      {"api with extra arguments", {"--internal-api", "x"}, {Mode::kAPI, {}}},
      {"api flag not first", {"serve", "--internal-api"}, {Mode::kSupervisor, {"--internal-api"}}},
      {"unknown word", {"help"}, {Mode::kSupervisor, {"help"}}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Dispatch(c.args), c.want);
  }
}

// A leading "serve" is optional: with or without it the supervisor receives the same argument
// list.
TEST(Dispatch, ServeAndBareFlagsGiveTheSupervisorTheSameArguments) {
  EXPECT_EQ(Dispatch(Args{"serve", "--data-dir", "X"}), Dispatch(Args{"--data-dir", "X"}));
}

}  // namespace
}  // namespace keelhouse::server
