/*
 * Implements the POSIX and OpenSSL helpers behind the artifact store: recursive directory
 * creation, path normalisation, a streaming SHA-256 over an EVP context, whole-file digests and an
 * flock-based directory lock. Failures come back as the errno value inside std::expected.
 */
#include "registry/file_io.hpp"

#include <cerrno>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vesk::registry {
namespace {

constexpr size_t kChunk = 1 << 20;

bool is_directory(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

}  // namespace

std::expected<void, int> make_directories(const std::string& path) {
  // An empty path counts as success with nothing made.
  if (path.empty() || ::mkdir(path.c_str(), 0777) == 0) return {};
  int code = errno;
  // Only ENOENT, a missing parent, leads to recursion. The check parent != path stops it at "/",
  // whose parent is itself.
  if (code == ENOENT) {
    const std::string parent = parent_of(path);
    if (!parent.empty() && parent != path) {
      // For "a/b/c" with "a" missing, "a" is made first, then "a/b", then the retry below makes
      // "a/b/c".
      if (auto made = make_directories(parent); !made) return made;
    }
    if (::mkdir(path.c_str(), 0777) == 0) return {};
    code = errno;
  }
  // When a plain file holds the name, this check fails and the mkdir errno, EEXIST, is returned.
  if (is_directory(path)) return {};  // there already, or made meanwhile by someone else
  return std::unexpected(code);
}

std::expected<std::string, int> absolute_path(const std::string& path) {
  std::string out = path;
  if (out.empty() || out.front() != '/') {
    std::string cwd(4096, '\0');
    // A working directory longer than the 4096-byte buffer fails here with getcwd's errno.
    if (!::getcwd(cwd.data(), cwd.size())) return std::unexpected(errno);
    cwd.resize(std::char_traits<char>::length(cwd.c_str()));
    out = out.empty() ? cwd : cwd + "/" + out;
  }
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

std::string parent_of(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return {};
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::unique_ptr<Sha256> Sha256::create() {
  EVP_MD_CTX* context = EVP_MD_CTX_new();
  if (!context) return nullptr;
  // The context is freed when setup fails, so a null result leaves nothing behind.
  if (EVP_DigestInit_ex(context, EVP_sha256(), nullptr) != 1) {
    EVP_MD_CTX_free(context);
    return nullptr;
  }
  return std::unique_ptr<Sha256>(new Sha256(context));
}

Sha256::~Sha256() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(context_)); }

void Sha256::update(std::span<const char> bytes) {
  EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(context_), bytes.data(), bytes.size());
}

std::string Sha256::hex_digest() {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(context_), digest, &length);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * length);
  for (unsigned int i = 0; i < length; ++i) {
    // The high nibble comes first: the byte 0xAB becomes "ab".
    out.push_back(kHex[digest[i] >> 4]);
    out.push_back(kHex[digest[i] & 0xf]);
  }
  return out;
}

std::expected<FileDigest, int> digest_file(const std::string& path) {
  // O_NONBLOCK: opening a FIFO must not wait for a writer; it is refused just below.
  Fd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return std::unexpected(errno);
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) return std::unexpected(errno);
  // Directories give EISDIR, and FIFOs, devices and sockets give EINVAL.
  if (!S_ISREG(info.st_mode)) return std::unexpected(S_ISDIR(info.st_mode) ? EISDIR : EINVAL);
  auto hash = Sha256::create();
  if (!hash) return std::unexpected(ENOMEM);
  ::posix_fadvise(fd.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
  const auto buffer = std::make_unique_for_overwrite<char[]>(kChunk);
  FileDigest out;
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer.get(), kChunk);
    if (n < 0) {
      // A read interrupted by a signal is retried, not reported.
      if (errno == EINTR) continue;
      return std::unexpected(errno);
    }
    if (n == 0) break;
    hash->update({buffer.get(), static_cast<size_t>(n)});
    out.size += static_cast<uint64_t>(n);
  }
  out.sha256 = hash->hex_digest();
  return out;
}

std::expected<DirectoryLock, int> DirectoryLock::acquire(const std::string& directory) {
  Fd fd(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return std::unexpected(errno);
  // This blocks until every other holder lets go. Interruptions by signals are retried.
  while (::flock(fd.get(), LOCK_EX) != 0)
    if (errno != EINTR) return std::unexpected(errno);
  return DirectoryLock(std::move(fd));
}

}  // namespace vesk::registry
