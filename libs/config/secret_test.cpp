/*
 * Table-driven tests for the secret readers, run against real files in a fresh temporary
 * directory. Three rules carry three programs' texts: a capped one that reports an oversized file
 * with its unreadable text, a capped one with its own too-large text, and an uncapped one that
 * appends the system error. The cases cover trimming, the cap boundary, missing files,
 * directories, blank paths and content, an injected reader, rereading a rewritten file and the
 * choice between NAME and NAME_FILE.
 */
#include "libs/config/secret.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <optional>
#include <string>

namespace qor::config {
namespace {

// Makes a unique directory with mkdtemp; if that fails, the test is marked failed and the paths
// fall back to /tmp.
class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/qor_config_test_XXXXXX";
    const char* dir = ::mkdtemp(tmpl);
    EXPECT_NE(dir, nullptr);
    path_ = dir ? dir : "/tmp";
  }
  ~TempDir() {
    // Files are removed first and subdirectories after them, because rmdir only removes an empty
    // directory; the root goes last for the same reason.
    for (const std::string& f : files_) std::remove(f.c_str());
    for (const std::string& d : dirs_) ::rmdir(d.c_str());
    ::rmdir(path_.c_str());
  }
  std::string Write(const std::string& name, const std::string& content) {
    const std::string p = path_ + "/" + name;
    // The file is truncated, so writing an existing name replaces its content; the rotation test
    // relies on this to swap the token.
    std::ofstream(p, std::ios::binary | std::ios::trunc) << content;
    files_.push_back(p);
    return p;
  }
  std::string Dir(const std::string& name) {
    const std::string p = path_ + "/" + name;
    ::mkdir(p.c_str(), 0700);
    dirs_.push_back(p);
    return p;
  }
  // This path is never created, so opening it fails with no such file or directory.
  std::string Missing() const { return path_ + "/missing"; }

 private:
  std::string path_;
  std::vector<std::string> files_;
  std::vector<std::string> dirs_;
};

// keelhouse's service-token file texts.
SecretFileRule KeelhouseRule() {
  // There is no too_large text, so an oversized file reports the unreadable text.
  return {.max_bytes = kSecretFileCap,
          .blank_path = "secret path is empty",
          .unavailable = "secret file is unavailable",
          .unreadable = "secret file is unreadable",
          .empty = "secret file is empty"};
}

// portlatch's, which tell a read error from an oversized file.
SecretFileRule PortlatchRule() {
  return {.max_bytes = kSecretFileCap,
          .blank_path = "service token file is not configured",
          .unavailable = "service token is unavailable",
          .unreadable = "service token is unreadable",
          .too_large = "service token is too large",
          .empty = "service token is empty"};
}

// tidewire's: the whole file, the system error shown after the context.
SecretFileRule TidewireRule(const std::string& var) {
  // No cap and no empty text: the whole file is read and blank content returns an empty string;
  // kAppend puts the system error after the text.
  return {.blank_path = var + " is required",
          .unavailable = "read " + var,
          .unreadable = "read " + var,
          .cause = SecretFileRule::Cause::kAppend};
}

TEST(ReadSecretFile, Cases) {
  TempDir dir;
  const std::string token = dir.Write("token", "  s3cret-token\r\n");
  const std::string unicode_blank = dir.Write("unicode", "\xc2\xa0tok\xe2\x80\x83\n");
  // Exactly 65536 bytes: under the cap of 65536, ReadFile asks for up to 65537 bytes and stops at
  // end of file, so this passes.
  const std::string at_cap = dir.Write("at_cap", std::string(kSecretFileCap, 'a'));
  const std::string over_cap = dir.Write("over_cap", std::string(kSecretFileCap + 1, 'a'));
  // 65535 letters and a newline make 65536 bytes, which is at the cap; the newline is trimmed
  // afterwards, leaving 65535 letters.
  std::string padded(kSecretFileCap, 'a');
  padded.back() = '\n';
  const std::string padded_to_cap = dir.Write("padded", padded);
  const std::string blank = dir.Write("blank", " \n\t");
  // Larger than the cap; the uncapped rule reads it in 16384-byte chunks, twelve full reads and
  // one of 3392 bytes.
  const std::string big = dir.Write("big", std::string(200000, 'k'));
  // Opening a directory read-only succeeds, so the failure comes from read, giving the unreadable
  // text or "is a directory".
  const std::string subdir = dir.Dir("sub");
  const std::string missing = dir.Missing();

  struct Case {
    const char* name;
    std::string path;
    SecretFileRule rule;
    std::optional<std::string> value;  // nullopt: refused with `error`
    std::string error;
  };
  // Where the cause is appended, the expected text is the rule's text, a colon, then the whole
  // system message, such as "open PATH: no such file or directory".
  const Case cases[] = {
      {"trimmed", token, KeelhouseRule(), "s3cret-token", ""},
      {"unicode white space trimmed", unicode_blank, KeelhouseRule(), "tok", ""},
      {"exactly at the cap", at_cap, KeelhouseRule(), std::string(kSecretFileCap, 'a'), ""},
      {"cap counts bytes before trimming", padded_to_cap, KeelhouseRule(),
       std::string(kSecretFileCap - 1, 'a'), ""},
      {"over the cap, keelhouse text", over_cap, KeelhouseRule(), std::nullopt,
       "secret file is unreadable"},
      {"over the cap, portlatch text", over_cap, PortlatchRule(), std::nullopt,
       "service token is too large"},
      {"missing file", missing, KeelhouseRule(), std::nullopt, "secret file is unavailable"},
      {"directory cannot be read", subdir, PortlatchRule(), std::nullopt,
       "service token is unreadable"},
      {"blank content", blank, PortlatchRule(), std::nullopt, "service token is empty"},
      {"blank path", " \t", PortlatchRule(), std::nullopt, "service token file is not configured"},
      {"no cap reads everything", big, TidewireRule("TICKET_SIGNING_KEY_FILE"),
       std::string(200000, 'k'), ""},
      {"blank content allowed without a text", blank, TidewireRule("TICKET_SIGNING_KEY_FILE"),
       "", ""},
      {"missing file with the system error", missing, TidewireRule("TICKET_SIGNING_KEY_FILE"),
       std::nullopt,
       "read TICKET_SIGNING_KEY_FILE: open " + missing + ": no such file or directory"},
      {"directory with the system error", subdir, TidewireRule("TICKET_SIGNING_KEY_FILE"),
       std::nullopt, "read TICKET_SIGNING_KEY_FILE: read " + subdir + ": is a directory"},
      {"blank path, tidewire text", "", TidewireRule("INTERNAL_SERVICE_TOKEN_FILE"),
       std::nullopt, "INTERNAL_SERVICE_TOKEN_FILE is required"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = ReadSecretFile(c.path, c.rule);
    if (c.value) {
      ASSERT_TRUE(got) << got.error().Message();
      EXPECT_EQ(*got, *c.value);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Message(), c.error);
    }
  }
}

// Only an appended cause still matches the sentinel through Is(); the hidden one keeps the kind
// but loses the chain.
TEST(ReadSecretFile, CauseKeptOnlyWhenShown) {
  TempDir dir;
  auto shown = ReadSecretFile(dir.Missing(), TidewireRule("X_FILE"));
  ASSERT_FALSE(shown);
  EXPECT_TRUE(shown.error().Is(ErrFileUnavailable));
  auto hidden = ReadSecretFile(dir.Missing(), KeelhouseRule());
  ASSERT_FALSE(hidden);
  EXPECT_FALSE(hidden.error().Is(ErrFileUnavailable));
  EXPECT_EQ(hidden.error().Message(), "secret file is unavailable");
}

// The reader replaces ReadFile: it receives the path and cap unchanged, no file is touched, and
// its output is still trimmed.
TEST(ReadSecretFile, InjectedReader) {
  std::string seen_path;
  std::optional<std::size_t> seen_cap;
  SecretFileRule rule = PortlatchRule();
  rule.reader = [&](const std::string& path,
                    std::optional<std::size_t> cap) -> Result<std::string> {
    seen_path = path;
    seen_cap = cap;
    return std::string(" from-reader \n");
  };
  auto got = ReadSecretFile("/run/secrets/token", rule);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, "from-reader");
  EXPECT_EQ(seen_path, "/run/secrets/token");
  EXPECT_EQ(seen_cap, kSecretFileCap);
}

// A 10-byte file fits a cap of 10, since the loop asks for 11 bytes and gets 10 and then end of
// file; with a cap of 9 it reads 10 bytes, one too many, and fails.
TEST(ReadFile, StopsAfterCapPlusOne) {
  TempDir dir;
  const std::string p = dir.Write("f", std::string(10, 'x'));
  EXPECT_EQ(ReadFile(p, 10).value_or("?"), std::string(10, 'x'));
  auto over = ReadFile(p, 9);
  ASSERT_FALSE(over);
  EXPECT_TRUE(over.error().Is(ErrFileTooLarge));
  EXPECT_EQ(ReadFile(p, std::nullopt).value_or("?"), std::string(10, 'x'));
}

// Each Read opens the file anew, so the rewritten content and then the removal show up without
// building a new source.
TEST(FileSecretSource, ReadsAgainOnEveryUse) {
  TempDir dir;
  const std::string p = dir.Write("token", "first\n");
  const FileSecretSource source(p, KeelhouseRule());
  EXPECT_EQ(source.Read().value_or("?"), "first");
  dir.Write("token", "second\n");
  EXPECT_EQ(source.Read().value_or("?"), "second");
  // After removal the open fails; the rule hides the cause, so only its unavailable text is left.
  std::remove(p.c_str());
  auto gone = source.Read();
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().Message(), "secret file is unavailable");
}

TEST(StaticSecretSource, TrimsAndRefusesBlank) {
  EXPECT_EQ(StaticSecretSource("  tok  ", "service secret is empty").Read().value_or("?"), "tok");
  auto blank = StaticSecretSource(" \n", "service secret is empty").Read();
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().Message(), "service secret is empty");
}

TEST(SecretFromEnv, BothSetPolicies) {
  TempDir dir;
  const std::string file = dir.Write("token", "from-file\n");
  struct Case {
    const char* name;
    // The transparent comparator allows lookups by string_view without building a std::string.
    std::map<std::string, std::string, std::less<>> vars;
    BothSet both;
    std::string missing_text;
    std::optional<std::string> value;
    std::string error;
  };
  const std::string refuse = "set only one of TIDEWIRE_SERVICE_TOKEN_FILE or TIDEWIRE_SERVICE_TOKEN";
  // ReadSecretFile opens its path unchanged and SecretFromEnv treats only an empty variable as
  // unset, so the padded path and the blank file variable pass only if Env returns values already
  // trimmed.
  const Case cases[] = {
      {"file only", {{"TIDEWIRE_SERVICE_TOKEN_FILE", " " + file + " "}}, BothSet::kRefuse, "",
       "from-file", ""},
      {"value only, trimmed", {{"TIDEWIRE_SERVICE_TOKEN", " direct "}}, BothSet::kRefuse, "",
       "direct", ""},
      {"both refused",
       {{"TIDEWIRE_SERVICE_TOKEN_FILE", file}, {"TIDEWIRE_SERVICE_TOKEN", "direct"}},
       BothSet::kRefuse, "", std::nullopt, refuse},
      {"both, file wins",
       {{"TIDEWIRE_SERVICE_TOKEN_FILE", file}, {"TIDEWIRE_SERVICE_TOKEN", "direct"}},
       BothSet::kFileWins, "", "from-file", ""},
      {"both, value wins",
       {{"TIDEWIRE_SERVICE_TOKEN_FILE", file}, {"TIDEWIRE_SERVICE_TOKEN", "direct"}},
       BothSet::kValueWins, "", "direct", ""},
      {"blank file variable counts as unset",
       {{"TIDEWIRE_SERVICE_TOKEN_FILE", "  "}, {"TIDEWIRE_SERVICE_TOKEN", "direct"}},
       BothSet::kRefuse, "", "direct", ""},
      {"neither, allowed", {}, BothSet::kRefuse, "", "", ""},
      {"neither, required", {}, BothSet::kRefuse, "a service token is required", std::nullopt,
       "a service token is required"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case reads files under the first rule; only the both-set policy and the missing text
    // vary.
    const EnvSecretRule rule{.file = KeelhouseRule(),
                             .both_set = c.both,
                             .both_set_text = refuse,
                             .missing_text = c.missing_text};
    auto got = SecretFromEnv(Env::FromMap(c.vars), "TIDEWIRE_SERVICE_TOKEN", rule);
    if (c.value) {
      ASSERT_TRUE(got) << got.error().Message();
      EXPECT_EQ(*got, *c.value);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Message(), c.error);
    }
  }
}

}  // namespace
}  // namespace qor::config
