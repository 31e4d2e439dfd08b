/*
 * Keeps artifacts as files under one root directory, with keys as paths relative to it. Each
 * method taking a key or path, apart from path_of, first rejects embedded NUL bytes. Upload and
 * download both open a regular source file and go through store_copy, which fills an exclusively
 * created temporary file beside the destination, hashes its chunks on a ChunkHasher when a digest
 * is wanted, syncs it and renames it into place. Errno values become RegistryError storage or I/O
 * variants through os_error_text.
 */
#include "registry/local_storage.hpp"

#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <random>
#include <sys/stat.h>
#include <unistd.h>

#include "core/os_error.hpp"
#include "core/wall_time.hpp"
#include "registry/chunk_hasher.hpp"
#include "registry/file_io.hpp"

namespace vesk::registry {
namespace {

// Written data is handed to the disk every this many bytes, so the final flush waits for
// little more than the last stretch.
constexpr uint64_t kWritebackWindow = 8 << 20;

// C file calls stop at the first NUL, so "a\0b" would act on "a". Callers refuse such strings
// before any such call.
bool holds_nul(const std::string& text) { return text.find('\0') != std::string::npos; }

RegistryError storage_failure(int code) { return RegistryError::storage(os_error_text(code)); }
RegistryError io_failure(int code) { return RegistryError::io(os_error_text(code)); }

// Text with every ill-formed UTF-8 sequence replaced by U+FFFD (each maximal ill-formed part once).
std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  size_t i = 0;
  while (i < bytes.size()) {
    const auto b = static_cast<unsigned char>(bytes[i]);
    size_t need = 0;
    // The first continuation byte is narrowed for E0, ED, F0 and F4. This excludes overlong forms,
    // UTF-16 surrogates and code points above U+10FFFF.
    unsigned char low = 0x80, high = 0xBF;  // range of the first continuation byte
    if (b < 0x80) need = 0;
    else if (b >= 0xC2 && b <= 0xDF) need = 1;
    else if (b >= 0xE0 && b <= 0xEF) {
      need = 2;
      if (b == 0xE0) low = 0xA0;
      if (b == 0xED) high = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
      need = 3;
      if (b == 0xF0) low = 0x90;
      if (b == 0xF4) high = 0x8F;
    } else {
      // Bytes 80..C1 and F5..FF never start a sequence, and each one becomes its own replacement.
      out += "\xEF\xBF\xBD";
      ++i;
      continue;
    }
    size_t good = 1;
    // The scan also stops at the end of the input, so a truncated tail counts as ill-formed.
    while (good <= need && i + good < bytes.size()) {
      const auto c = static_cast<unsigned char>(bytes[i + good]);
      const bool ok = good == 1 ? (c >= low && c <= high) : (c >= 0x80 && c <= 0xBF);
      if (!ok) break;
      ++good;
    }
    // For E2 82 41, the third byte fails the check, good is 2, and one U+FFFD replaces E2 82. Then
    // 41 is read again as "A".
    if (good == need + 1) out.append(bytes.substr(i, good));
    else out += "\xEF\xBF\xBD";
    i += good;
  }
  return out;
}

SystemTime time_of(const struct timespec& t) {
  if (t.tv_sec < 0) return {};  // before the epoch: clamped, as every time we write
  return {static_cast<uint64_t>(t.tv_sec), static_cast<uint32_t>(t.tv_nsec)};
}

std::expected<void, int> write_all(int fd, const char* data, size_t size) {
  while (size > 0) {
    // Short writes are continued from where they stopped, and EINTR is retried.
    const ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno);
    }
    data += n;
    size -= static_cast<size_t>(n);
  }
  return {};
}

// A fresh file beside `dest` (".model.bin.tmp.<pid>.<random>"), created exclusively.
std::expected<std::pair<Fd, std::string>, int> temporary_beside(const std::string& dest) {
  // Each thread seeds its own generator once from random_device, so threads never share generator
  // state.
  static thread_local std::mt19937_64 random{std::random_device{}()};
  const size_t slash = dest.rfind('/');
  // A dest with no slash gives rfind npos, and npos + 1 wraps to 0. So "model.bin" yields an empty
  // dir and a temporary file in the working directory.
  const std::string dir = dest.substr(0, slash + 1);
  const std::string base = dest.substr(slash + 1);
  // Each EEXIST clash draws a new random suffix. After 16 clashes EEXIST itself is returned.
  for (int attempt = 0; attempt < 16; ++attempt) {
    std::string name = fmt::format("{}.{}.tmp.{}.{:016x}", dir, base, ::getpid(), random());
    Fd fd(::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
    if (fd) return std::pair{std::move(fd), std::move(name)};
    if (errno != EEXIST) return std::unexpected(errno);
  }
  return std::unexpected(EEXIST);
}

void sync_directory(const std::string& path) {
  // The rename reaches the disk with its directory; a failure here loses nothing the caller
  // could act on.
  const std::string parent = parent_of(path);
  // A path with no slash has an empty parent, so the working directory "." is synced.
  Fd dir(::open(parent.empty() ? "." : parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir) ::fsync(dir.get());
}

struct Stored {
  uint64_t size = 0;
  std::string sha256;  // empty when not asked for
};

// Copies the open regular file `source` into a temporary file beside `dest`, hashing each chunk
// as it goes when `hash` is given, flushes it to disk and renames it over `dest`. On failure the
// temporary file is removed and `dest` is untouched.
std::expected<Stored, int> store_copy(int source, const std::string& dest, Sha256* hash) {
  auto temporary = temporary_beside(dest);
  if (!temporary) return std::unexpected(temporary.error());
  auto& [out, name] = *temporary;
  // On failure only the name is removed here. The descriptor out closes itself when temporary goes
  // out of scope.
  const auto fail = [&name](int code) -> std::expected<Stored, int> {
    ::unlink(name.c_str());
    return std::unexpected(code);
  };
  ::posix_fadvise(source, 0, 0, POSIX_FADV_SEQUENTIAL);
  // With a null hash this is the single-buffer, threadless form. Declared after temporary, it is
  // destroyed first, so its worker is joined before the file closes.
  ChunkHasher hasher(hash);
  Stored stored;
  uint64_t handed_to_disk = 0;
  for (;;) {
    // This may block until the hasher has finished with the slot being handed out again.
    const std::span<char> buffer = hasher.next_buffer();
    const ssize_t n = ::read(source, buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno);
    }
    if (n == 0) break;
    // Submitting before writing lets this chunk be hashed while write_all copies the same bytes.
    // Both only read the buffer.
    hasher.submit(static_cast<size_t>(n));
    if (auto written = write_all(out.get(), buffer.data(), static_cast<size_t>(n)); !written) return fail(written.error());
    stored.size += static_cast<uint64_t>(n);
    // With 1 MiB chunks and full reads, writeback of [0, 8 MiB) starts after the eighth chunk
    // without waiting, and handed_to_disk becomes 8388608.
    if (stored.size - handed_to_disk >= kWritebackWindow) {
      ::sync_file_range(out.get(), static_cast<off_t>(handed_to_disk), static_cast<off_t>(stored.size - handed_to_disk),
                        SYNC_FILE_RANGE_WRITE);
      handed_to_disk = stored.size;
    }
  }
  // Every chunk must be in the hash before hex_digest is read below.
  hasher.finish();
  if (::fsync(out.get()) != 0) return fail(errno);
  // release() keeps the Fd from closing the descriptor a second time, so the close result can be
  // checked.
  if (::close(out.release()) != 0) return fail(errno);
  if (::rename(name.c_str(), dest.c_str()) != 0) return fail(errno);
  sync_directory(dest);
  // The digest is read only after the rename has succeeded.
  if (hash) stored.sha256 = hash->hex_digest();
  return stored;
}

// Opens a file to copy from, refusing anything but a regular file before reading a byte.
// O_NONBLOCK: opening a FIFO must not wait for a writer.
std::expected<Fd, RegistryError> open_source(const std::string& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return std::unexpected(storage_failure(errno));
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) return std::unexpected(storage_failure(errno));
  // A directory reports EISDIR's errno text. Other non-regular files get a message naming the
  // path.
  if (S_ISDIR(info.st_mode)) return std::unexpected(storage_failure(EISDIR));
  if (!S_ISREG(info.st_mode)) return std::unexpected(RegistryError::storage(fmt::format("{} is not a regular file", path)));
  return fd;
}

}  // namespace

std::expected<std::shared_ptr<LocalStorage>, RegistryError> LocalStorage::create(const std::string& base_dir) {
  // An embedded NUL here is an Io error, where the other methods report a StorageError.
  if (holds_nul(base_dir)) return std::unexpected(RegistryError::io("embedded null byte"));
  auto absolute = absolute_path(base_dir);
  if (!absolute) return std::unexpected(io_failure(absolute.error()));
  std::string root = std::move(*absolute);
  if (auto made = make_directories(root); !made) return std::unexpected(io_failure(made.error()));
  // Keeps both base_dir as given and the resolved absolute root.
  return std::shared_ptr<LocalStorage>(new LocalStorage(base_dir, std::move(root)));
}

std::string LocalStorage::path_of(const std::string& key) const {
  if (!key.empty() && key.front() == '/') return key;
  // Root "/srv/reg" with key "m/1/model.bin" gives "/srv/reg/m/1/model.bin". Root "/" gives
  // "/m/1/model.bin" rather than "//m/...".
  return root_ == "/" ? "/" + key : root_ + "/" + key;
}

std::expected<UploadResult, RegistryError> LocalStorage::upload(const std::string& local_path, const std::string& key) {
  if (holds_nul(local_path) || holds_nul(key)) return std::unexpected(RegistryError::storage("embedded null byte"));
  const std::string dest = path_of(key);
  // The destination's parent directories are made before the source is opened.
  if (auto made = make_directories(parent_of(dest)); !made) return std::unexpected(io_failure(made.error()));
  auto source = open_source(local_path);
  if (!source) return std::unexpected(source.error());
  auto hash = Sha256::create();
  if (!hash) return std::unexpected(storage_failure(ENOMEM));
  auto stored = store_copy(source->get(), dest, hash.get());
  if (!stored) return std::unexpected(storage_failure(stored.error()));
  // Returns the key as given, the lower-case hex digest and the byte count.
  return UploadResult{key, std::move(stored->sha256), stored->size};
}

std::expected<void, RegistryError> LocalStorage::download(const std::string& key, const std::string& local_path) {
  if (holds_nul(local_path) || holds_nul(key)) return std::unexpected(RegistryError::storage("embedded null byte"));
  const std::string src = path_of(key);
  struct stat info {};
  // Any stat failure, whatever its errno, is reported as artifact_not_found before local
  // directories are made.
  if (::stat(src.c_str(), &info) != 0) return std::unexpected(RegistryError::artifact_not_found(key));
  if (auto made = make_directories(parent_of(local_path)); !made) return std::unexpected(io_failure(made.error()));
  auto source = open_source(src);
  if (!source) return std::unexpected(source.error());
  // A null hash means one buffer, no thread and an empty sha256.
  if (auto stored = store_copy(source->get(), local_path, nullptr); !stored)
    return std::unexpected(storage_failure(stored.error()));
  return {};
}

std::expected<std::vector<StorageObject>, RegistryError> LocalStorage::list(const std::string& prefix) {
  if (holds_nul(prefix)) return std::unexpected(RegistryError::storage("embedded null byte"));
  const std::string dir_path = path_of(prefix);
  struct stat info {};
  // A prefix whose path does not exist lists as empty rather than failing.
  if (::stat(dir_path.c_str(), &info) != 0) return std::vector<StorageObject>{};
  DIR* dir = ::opendir(dir_path.c_str());
  if (!dir) return std::unexpected(storage_failure(errno));
  const std::unique_ptr<DIR, int (*)(DIR*)> closer(dir, &::closedir);
  std::vector<StorageObject> objects;
  for (;;) {
    // readdir returns null both at the end and on error, so errno is reset to tell them apart.
    errno = 0;
    const dirent* entry = ::readdir(dir);
    if (!entry) {
      if (errno != 0) return std::unexpected(storage_failure(errno));
      break;
    }
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    struct stat entry_info {};
    // With AT_SYMLINK_NOFOLLOW a symlink is described by itself, not by its target.
    if (::fstatat(::dirfd(dir), entry->d_name, &entry_info, AT_SYMLINK_NOFOLLOW) != 0)
      return std::unexpected(storage_failure(errno));
    // Names are the prefix as given plus the entry name, so "m/" yields "m/1". They come in
    // readdir order, unsorted.
    objects.push_back({prefix + lossy_utf8(name), time_of(entry_info.st_mtim), static_cast<uint64_t>(entry_info.st_size)});
  }
  return objects;
}

std::expected<void, RegistryError> LocalStorage::delete_(const std::string& key) {
  if (holds_nul(key)) return std::unexpected(RegistryError::storage("embedded null byte"));
  // A missing key fails here as a StorageError carrying ENOENT's text, not as artifact_not_found.
  if (::unlink(path_of(key).c_str()) != 0) return std::unexpected(storage_failure(errno));
  return {};
}

bool LocalStorage::exists(const std::string& key) {
  struct stat info {};
  // A NUL gives false. Any name stat can reach counts, directories included.
  return !holds_nul(key) && ::stat(path_of(key).c_str(), &info) == 0;
}

std::expected<bool, RegistryError> LocalStorage::reserve(const std::string& key) {
  if (holds_nul(key)) return std::unexpected(RegistryError::storage("embedded null byte"));
  // For key "m/3/model.bin", dir is "<root>/m/3". "<root>/m" is made with its parents, then
  // "<root>/m/3" is made exclusively.
  const std::string dir = parent_of(path_of(key));
  if (auto made = make_directories(parent_of(dir)); !made) return std::unexpected(io_failure(made.error()));
  if (::mkdir(dir.c_str(), 0777) == 0) return true;
  // mkdir either creates the directory or fails, so of several concurrent callers only one gets
  // true. An existing file of that name also gives false.
  if (errno == EEXIST) return false;
  return std::unexpected(io_failure(errno));
}

std::expected<UploadResult, RegistryError> LocalStorage::digest(const std::string& key) {
  if (holds_nul(key)) return std::unexpected(RegistryError::storage("embedded null byte"));
  auto digest = digest_file(path_of(key));
  if (!digest) {
    // Only ENOENT maps to artifact_not_found. Any other failure, including EINVAL for a
    // non-regular file, is an Io error.
    if (digest.error() == ENOENT) return std::unexpected(RegistryError::artifact_not_found(key));
    return std::unexpected(io_failure(digest.error()));
  }
  return UploadResult{key, std::move(digest->sha256), digest->size};
}

}  // namespace vesk::registry
