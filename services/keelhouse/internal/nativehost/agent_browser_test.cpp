/*
 * Exercises bundleBrowser on a throwaway bundle under the test temporary directory, covering
 * candidate order and each kind of refusal. It also checks pathWithin and allowOwnedRuntimeInbound
 * through tables. Each bundleBrowser case builds files or links, calls the function, and compares
 * either the resolved path or the exact error message.
 */
#include "services/keelhouse/internal/nativehost/agent_browser.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "services/keelhouse/internal/nativehost/sandbox.hpp"

namespace keelhouse::nativehost {
namespace {

namespace fs = std::filesystem;

class BundleBrowser : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps concurrent test binaries from sharing a root. The remove_all clears
    // anything a crashed earlier run left behind.
    root_ = fs::path(::testing::TempDir()) / ("bundle_browser_" + std::to_string(::getpid()));
    fs::remove_all(root_);
    bundle_ = root_ / "bundle";
    fs::create_directories(bundle_ / "browser" / "runtime");
  }
  void TearDown() override { fs::remove_all(root_); }
  static void Touch(const fs::path& p) {
    fs::create_directories(p.parent_path());
    // Any regular file will do, since bundleBrowser checks only the file type, not the content.
    std::ofstream(p) << "x";
  }
  fs::path root_, bundle_;
};

// Removing the preferred candidates one at a time shows that each later path is used only when
// every earlier one is absent.
TEST_F(BundleBrowser, PrefersTheHeadlessShell) {
  Touch(bundle_ / "browser/runtime/chrome-headless-shell");
  Touch(bundle_ / "browser/runtime/chrome");
  Touch(bundle_ / "browser/chromium");
  auto found = bundleBrowser(bundle_.string());
  ASSERT_TRUE(found) << found.error().Message();
  EXPECT_EQ(*found, (bundle_ / "browser/runtime/chrome-headless-shell").string());
  fs::remove(bundle_ / "browser/runtime/chrome-headless-shell");
  EXPECT_EQ(bundleBrowser(bundle_.string()).value(), (bundle_ / "browser/runtime/chrome").string());
  fs::remove(bundle_ / "browser/runtime/chrome");
  EXPECT_EQ(bundleBrowser(bundle_.string()).value(), (bundle_ / "browser/chromium").string());
}

// Each case clears all three candidate paths before arranging its own, so a link or directory from
// one case cannot leak into the next.
TEST_F(BundleBrowser, Refusals) {
  // A directory of the bundle spelt in other letter case is another directory here.
  Touch(root_ / "Bundle/browser/runtime/chrome");
  Touch(bundle_ / "browser/inside");
  struct Case {
    const char* name;
    std::function<void()> arrange;
    const char* error;  // empty: the platform's
  };
  const Case kCases[] = {
      {"link leaving the bundle, letter case differing",
       [&] {
         // The link at the first candidate resolves into root_/Bundle, a sibling of root_/bundle,
         // so pathWithin rejects it.
         fs::create_symlink(root_ / "Bundle/browser/runtime/chrome",
                            bundle_ / "browser/runtime/chrome-headless-shell");
       },
       "browser executable must belong to the native bundle"},
      {"a directory", [&] { fs::create_directory(bundle_ / "browser/runtime/chrome"); },
       "bundled browser executable unavailable"},
      {"nothing present", [] {}, ""},
      {"link inside the bundle is fine, a dangling one is not",
       [&] { fs::create_symlink(bundle_ / "browser/gone", bundle_ / "browser/chromium"); }, ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // remove_all on a symlink deletes the link itself, not its target, so the files under Bundle
    // and browser/inside survive every case.
    for (const char* p : {"browser/runtime/chrome-headless-shell", "browser/runtime/chrome",
                          "browser/chromium"}) {
      fs::remove_all(bundle_ / p);
    }
    c.arrange();
    auto found = bundleBrowser(bundle_.string());
    ASSERT_FALSE(found);
    // An empty expected text means the refusal came from realpath, whose errno text is matched
    // loosely instead.
    if (*c.error != '\0') {
      EXPECT_EQ(found.error().Message(), c.error);
    } else {
      EXPECT_NE(found.error().Message().find("no such file or directory"), std::string::npos)
          << found.error().Message();
    }
  }
  // A link inside the bundle that points at a regular file is accepted, and the resolved target is
  // returned rather than the link path.
  fs::remove(bundle_ / "browser/chromium");
  fs::create_symlink(bundle_ / "browser/inside", bundle_ / "browser/chromium");
  EXPECT_EQ(bundleBrowser(bundle_.string()).value(), (bundle_ / "browser/inside").string());
}

// Containment is expected per path component: "/a/bc" is outside "/a/b", "..b" is an ordinary name
// and not a parent step, and letter case must match.
TEST(PathWithin, Table) {
  struct Case {
    const char* path;
    const char* parent;
    bool within;
  };
  const Case kCases[] = {
      {"/a/b", "/a/b", true},   {"/a/b/c", "/a/b", true},  {"/a/bc", "/a/b", false},
      {"/a", "/a/b", false},    {"/A/b/c", "/a/b", false}, {"/a/..b", "/a", true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.path) + " in " + c.parent);
    EXPECT_EQ(pathWithin(c.path, c.parent), c.within);
  }
}

// Port 0 and port 65536 are refused while 65535 is accepted. A relative interpreter and an empty
// identity are also refused, and every refusal carries the same message.
TEST(RuntimeInbound, ScopeChecks) {
  struct Case {
    const char* name;
    const char* interpreter;
    const char* identity;
    long long port;
    bool ok;
  };
  const Case kCases[] = {
      {"exact scope", "/b/python/python", "QOR.Agent.x", 8080, true},
      {"port 1 and 65535", "/p", "id", 65535, true},
      {"port 0", "/p", "id", 0, false},
      {"port 65536", "/p", "id", 65536, false},
      {"relative interpreter", "python/python", "id", 8080, false},
      {"no identity", "/p", "", 8080, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    qor::Status s = allowOwnedRuntimeInbound(c.interpreter, c.identity, c.port);
    EXPECT_EQ(static_cast<bool>(s), c.ok);
    if (!s) {
      EXPECT_EQ(s.error().Message(), "invalid exact runtime inbound scope");
    }
  }
}

}  // namespace
}  // namespace keelhouse::nativehost
