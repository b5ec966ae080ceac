/*
 * Reads secrets from files, environment variables or a fixed value, and turns each failure into
 * the caller's own error text. ReadFile opens the file, retrying on EINTR, reads it in 16 KiB
 * chunks up to an optional cap, and tags each failure with one of three sentinels. ReadSecretFile
 * checks the path, reads through the rule's reader or ReadFile, maps each sentinel to the rule's
 * text and trims the content. SecretFromEnv chooses between NAME_FILE and NAME and passes file
 * reads to ReadSecretFile, which FileSecretSource also calls on every Read.
 */
#include "libs/config/secret.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "libs/base/strcat.hpp"
#include "libs/text/text.hpp"

namespace qor::config {
namespace {

// "no such file or directory": the system text in the lower-case form of other messages.
std::string ErrnoText(int err) {
  std::string s = std::strerror(err);
  // Only a leading capital followed by a non-capital is lowered, so "No such file or directory"
  // becomes "no such file or directory", while a text that starts with two capitals stays as it
  // is.
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z' && !(s.size() > 1 && s[1] >= 'A' && s[1] <= 'Z')) {
    s[0] = static_cast<char>(s[0] - 'A' + 'a');
  }
  return s;
}

// Closes the descriptor when the scope ends, so every early return in ReadFile releases it;
// copying is deleted so the descriptor is closed only once.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// kAppend keeps the system error as the cause; kHide builds a fresh error that carries only the
// cause's kind, so Is() on the file sentinel no longer matches.
Error FileFailure(const Error& cause, const std::string& text, SecretFileRule::Cause mode) {
  if (mode == SecretFileRule::Cause::kAppend) return Wrap(cause, text);
  return Error(cause.kind(), text);
}

}  // namespace

Result<std::string> ReadFile(const std::string& path, std::optional<std::size_t> max_bytes) {
  int raw = -1;
  do {
    raw = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (raw < 0 && errno == EINTR);
  if (raw < 0) {
    return Fail(Error(ErrFileUnavailable, StrCat("open ", path, ": ", ErrnoText(errno))));
  }
  Fd fd(raw);
  std::string out;
  // With a cap of 9 the loop stops after 10 bytes and the check below fails, while a 10-byte file
  // under a cap of 10 ends on a zero-length read and passes.
  const std::size_t limit = max_bytes ? *max_bytes + 1 : std::string::npos;
  char buf[16384];
  while (out.size() < limit) {
    const std::size_t want = std::min(sizeof buf, limit - out.size());
    const ssize_t n = ::read(fd.get(), buf, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(Error(ErrFileUnreadable, StrCat("read ", path, ": ", ErrnoText(errno))));
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  if (max_bytes && out.size() > *max_bytes) {
    return Fail(Error(ErrFileTooLarge, StrCat("read ", path, ": file exceeds ", *max_bytes,
                                              " bytes")));
  }
  return out;
}

Result<std::string> ReadSecretFile(std::string_view path, const SecretFileRule& rule) {
  if (text::TrimSpace(path).empty()) {
    return Fail(ErrorKind::kInvalidArgument, rule.blank_path);
  }
  const FileReader& reader = rule.reader;
  auto content = reader ? reader(std::string(path), rule.max_bytes)
                        : ReadFile(std::string(path), rule.max_bytes);
  if (!content) {
    const Error& err = content.error();
    if (err.Is(ErrFileTooLarge)) {
      // An oversized file always becomes invalid argument without the cause, worded by too_large
      // or, failing that, by the unreadable text.
      const std::string& text = rule.too_large.empty() ? rule.unreadable : rule.too_large;
      return Fail(Error(ErrorKind::kInvalidArgument, text));
    }
    if (err.Is(ErrFileUnavailable)) return Fail(FileFailure(err, rule.unavailable, rule.cause));
    return Fail(FileFailure(err, rule.unreadable, rule.cause));
  }
  std::string_view trimmed = text::TrimSpace(*content);
  if (trimmed.empty() && !rule.empty.empty()) {
    return Fail(ErrorKind::kInvalidArgument, rule.empty);
  }
  return std::string(trimmed);
}

Result<std::string> SecretFromEnv(const Env& env, std::string_view name,
                                  const EnvSecretRule& rule) {
  const std::string file = env.Get(StrCat(name, "_FILE"));
  const std::string value = env.Get(name);
  bool use_file = !file.empty();
  if (!file.empty() && !value.empty()) {
    switch (rule.both_set) {
      case BothSet::kRefuse: return Fail(ErrorKind::kInvalidArgument, rule.both_set_text);
      case BothSet::kFileWins: use_file = true; break;
      case BothSet::kValueWins: use_file = false; break;
    }
  }
  if (use_file) return ReadSecretFile(file, rule.file);
  if (value.empty() && !rule.missing_text.empty()) {
    return Fail(ErrorKind::kInvalidArgument, rule.missing_text);
  }
  return value;
}

StaticSecretSource::StaticSecretSource(std::string_view value, std::string empty_text)
    : value_(text::TrimSpace(value)), empty_text_(std::move(empty_text)) {}

Result<std::string> StaticSecretSource::Read() const {
  if (value_.empty()) return Fail(ErrorKind::kInvalidArgument, empty_text_);
  return value_;
}

}  // namespace qor::config
