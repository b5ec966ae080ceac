#pragma once
// Secrets given through files (NAME_FILE) or, where a program allows it, directly (NAME).
// The caller supplies the size cap and every error text, so each program's own messages come
// out exactly; the system's error stays attached as the cause where the caller shows it.
// Reading blocks on the file system. Everything here is thread-safe.

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "libs/base/error.hpp"
#include "libs/base/result.hpp"
#include "libs/config/config.hpp"

namespace qor::config {

// The cap keelhouse and portlatch put on a secret file.
inline constexpr std::size_t kSecretFileCap = 65536;

// Failures of ReadFile. Each error's text is the system's, in the form "open PATH: no such
// file or directory" or "read PATH: is a directory".
inline constexpr Sentinel ErrFileUnavailable{ErrorKind::kUnavailable, "file cannot be opened"};
inline constexpr Sentinel ErrFileUnreadable{ErrorKind::kInternal, "file cannot be read"};
inline constexpr Sentinel ErrFileTooLarge{ErrorKind::kInvalidArgument, "file is too large"};

// Reads a whole file, or with max_bytes reads at most max_bytes + 1 bytes and fails with
// ErrFileTooLarge when there are more than max_bytes. The path is used unchanged.
Result<std::string> ReadFile(const std::string& path, std::optional<std::size_t> max_bytes);
using FileReader =
    std::function<Result<std::string>(const std::string& path, std::optional<std::size_t>)>;

struct SecretFileRule {
  std::optional<std::size_t> max_bytes{};  // nullopt: the whole file
  std::string blank_path{};    // the path is blank after trimming
  std::string unavailable{};   // the file cannot be opened
  std::string unreadable{};    // reading fails
  std::string too_large{};     // more than max_bytes; empty: the unreadable text
  std::string empty{};         // content blank after trimming; empty text: "" is returned
  // kAppend writes "TEXT: system error" for unavailable and unreadable and keeps the system
  // error as the cause; kHide writes TEXT alone.
  enum class Cause { kHide, kAppend };
  Cause cause = Cause::kHide;
  FileReader reader{};  // null: ReadFile
};

// The file's content with surrounding White_Space removed. The path is checked for being
// blank after trimming, then opened unchanged. Errors are invalid argument (blank path,
// empty content, too large) or the file error's kind, with the rule's texts.
Result<std::string> ReadSecretFile(std::string_view path, const SecretFileRule& rule);

// What to do when both NAME and NAME_FILE are set (non-blank).
enum class BothSet {
  kRefuse,     // fail with both_set_text
  kFileWins,   // read the file
  kValueWins,  // use NAME
};

struct EnvSecretRule {
  SecretFileRule file{};
  BothSet both_set = BothSet::kRefuse;
  std::string both_set_text{};  // for kRefuse
  std::string missing_text{};   // neither set; empty text: "" is returned
};

// The secret named by NAME_FILE (read once, now) or given in NAME, both trimmed.
Result<std::string> SecretFromEnv(const Env& env, std::string_view name,
                                  const EnvSecretRule& rule);

// A secret read again on every use, so a rotated file takes effect on the next request.
class SecretSource {
 public:
  virtual ~SecretSource() = default;
  // May block on the file system. Thread-safe.
  virtual Result<std::string> Read() const = 0;
};

class FileSecretSource final : public SecretSource {
 public:
  FileSecretSource(std::string path, SecretFileRule rule)
      : path_(std::move(path)), rule_(std::move(rule)) {}
  Result<std::string> Read() const override { return ReadSecretFile(path_, rule_); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  SecretFileRule rule_;
};

// A fixed value, trimmed; invalid argument empty_text when it is blank.
class StaticSecretSource final : public SecretSource {
 public:
  StaticSecretSource(std::string_view value, std::string empty_text);
  Result<std::string> Read() const override;

 private:
  std::string value_;
  std::string empty_text_;
};

}  // namespace qor::config
