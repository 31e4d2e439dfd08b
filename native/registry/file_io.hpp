#pragma once
// File-system pieces of the artifact store and the index: descriptors closed on every path out,
// directories made with their parents, a streaming SHA-256, an exclusive lock on a directory.
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <utility>

#include "core/fd.hpp"

namespace vesk::registry {

using vesk::Fd;

// Creates `path` and its missing parents (mode 0777 minus the umask); an existing directory is
// fine. The errno of the failure otherwise.
std::expected<void, int> make_directories(const std::string& path);

// `path` made absolute against the working directory (the empty path is the working directory
// itself), trailing slashes dropped; the errno of a failure to read the working directory.
std::expected<std::string, int> absolute_path(const std::string& path);

// "dir/sub/file" -> "dir/sub"; "file" -> ""; "/file" -> "/".
std::string parent_of(const std::string& path);

class Sha256 {
 public:
  // Nothing when the digest cannot be set up (out of memory).
  static std::unique_ptr<Sha256> create();
  ~Sha256();
  void update(std::span<const char> bytes);
  std::string hex_digest();  // 64 lower-case hexadecimal characters; call once

 private:
  explicit Sha256(void* context) : context_(context) {}
  void* context_;  // EVP_MD_CTX
};

// Size and SHA-256 of a regular file, read in chunks: memory stays flat whatever its size. The
// errno of the failure otherwise (ENOENT for a missing file; EINVAL for one that is not regular).
struct FileDigest {
  uint64_t size = 0;
  std::string sha256;
};
std::expected<FileDigest, int> digest_file(const std::string& path);

// Holds flock(LOCK_EX) on a directory for as long as it lives. The lock is advisory: it orders
// the processes that take it, and is dropped by the kernel if the holder dies.
class DirectoryLock {
 public:
  static std::expected<DirectoryLock, int> acquire(const std::string& directory);

 private:
  explicit DirectoryLock(Fd fd) : fd_(std::move(fd)) {}
  Fd fd_;
};

}  // namespace vesk::registry
