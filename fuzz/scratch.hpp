#pragma once
// A scratch directory for targets that read or write files: under QOR_TEST_TMPDIR when set,
// else in memory (/dev/shm) where there is one, so that a file per input costs no disk.
// Removed with its contents when the process exits.

#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

namespace qor::fuzz {

inline std::string& ScratchPath() {
  static std::string* path = new std::string();
  return *path;
}

// Aborts when the directory cannot be made; call once, from LLVMFuzzerInitialize.
inline const std::string& MakeScratchDir(std::string_view name) {
  const char* base = std::getenv("QOR_TEST_TMPDIR");
  std::string dir = base != nullptr && *base != '\0'                ? base
                    : std::filesystem::is_directory("/dev/shm") ? "/dev/shm"
                                                                   : "/tmp";
  std::string tmpl = dir + "/" + std::string(name) + "-XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
  ScratchPath() = tmpl;
  std::atexit([] {
    std::error_code ec;
    std::filesystem::remove_all(ScratchPath(), ec);
  });
  return ScratchPath();
}

}  // namespace qor::fuzz
