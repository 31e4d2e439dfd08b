/*
 * Replaces a whole file by writing a uniquely named temporary beside it, flushing it and renaming
 * it over the target, and reads a whole file back in chunks. Every failure becomes a FileError
 * holding the errno value and its text, and an Fd owns each descriptor so that every early return
 * closes it.
 */
#include "core/atomic_file.hpp"

#include <cerrno>
#include <fcntl.h>
#include <random>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

#include <fmt/format.h>

#include "core/fd.hpp"
#include "core/os_error.hpp"

namespace vesk {
namespace {

FileError os_failure(int code) { return FileError{code, os_error_text(code)}; }

std::expected<void, FileError> refuse_nul(const std::string& path) {
  if (path.find('\0') != std::string::npos)
    return std::unexpected(FileError{EINVAL, "path contains a NUL byte"});
  return {};
}


// write may take fewer bytes than offered, so the loop advances past what was written and retries
// after a signal (EINTR).
std::expected<void, FileError> write_all(int fd, std::string_view content) {
  while (!content.empty()) {
    const ssize_t n = ::write(fd, content.data(), content.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(os_failure(errno));
    }
    content.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

std::string directory_of(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// Keeps the temporary in the target's directory so the rename stays on one file system; for "a/b"
// it yields "a/.b.tmp." plus 16 hex digits from a per-thread generator seeded once.
std::string temporary_name(const std::string& path) {
  static thread_local std::mt19937_64 random{std::random_device{}()};
  const size_t slash = path.rfind('/');
  const std::string dir = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
  const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  return fmt::format("{}.{}.tmp.{:016x}", dir, base, random());
}

}  // namespace

std::expected<void, FileError> write_file_atomically(const std::string& path, std::string_view content) {
  if (auto ok = refuse_nul(path); !ok) return ok;
  if (path.empty() || path.back() == '/') return std::unexpected(os_failure(EISDIR));
  std::string temporary;
  int raw = -1;
  // O_EXCL makes a taken name fail with EEXIST, so up to 16 names are tried; any other error
  // returns at once.
  for (int attempt = 0; attempt < 16 && raw < 0; ++attempt) {
    temporary = temporary_name(path);
    raw = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (raw < 0 && errno != EEXIST) return std::unexpected(os_failure(errno));
  }
  if (raw < 0) return std::unexpected(os_failure(EEXIST));
  Fd fd(raw);
  auto fail = [&](int code) -> std::expected<void, FileError> {
    ::unlink(temporary.c_str());
    return std::unexpected(os_failure(code));
  };
  // The descriptor is still owned by fd, which closes it on return; only the temporary needs
  // removing.
  if (auto written = write_all(fd.get(), content); !written) {
    ::unlink(temporary.c_str());
    return written;
  }
  if (::fsync(fd.get()) != 0) return fail(errno);
  // Released first so fd does not close it a second time; a close error can mean the data did not
  // reach the file.
  if (::close(fd.release()) != 0) return fail(errno);
  if (::rename(temporary.c_str(), path.c_str()) != 0) return fail(errno);
  // The rename itself reaches the disk with the directory; a failure here loses nothing the
  // caller can act on, so it is not reported.
  const int dir = ::open(directory_of(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  return {};
}

std::expected<std::string, FileError> read_whole_file(const std::string& path) {
  if (auto ok = refuse_nul(path); !ok) return std::unexpected(ok.error());
  const int raw = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (raw < 0) return std::unexpected(os_failure(errno));
  Fd fd(raw);
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) return std::unexpected(os_failure(errno));
  if (S_ISDIR(info.st_mode)) return std::unexpected(os_failure(EISDIR));
  std::string content;
  // Only a regular file's size is used to reserve; reading goes on until read returns 0, so
  // content past that size is still read.
  if (S_ISREG(info.st_mode) && info.st_size > 0) content.reserve(static_cast<size_t>(info.st_size));
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(os_failure(errno));
    }
    if (n == 0) break;
    content.append(buffer, static_cast<size_t>(n));
  }
  return content;
}

}  // namespace vesk
