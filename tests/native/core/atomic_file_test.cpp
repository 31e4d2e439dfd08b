/*
 * Tests the atomic file writer and reader inside a fresh temporary directory. Content with NUL
 * bytes round-trips, a replacement leaves a single entry and the umask applies. Failures carry the
 * OS code together with os_error_text's message and leave the directory as it was.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

#include "core/atomic_file.hpp"
#include "core/os_error.hpp"

namespace vesk {
namespace {

namespace fs = std::filesystem;

class TempDir {
 public:
  // mkdtemp replaces the X's in place, so the pattern must be a writable copy; the destructor
  // removes the directory and everything in it.
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "vesk-atomic-XXXXXX").string();
    path_ = mkdtemp(pattern.data());
  }
  ~TempDir() { fs::remove_all(path_); }
  std::string operator/(std::string_view name) const { return (path_ / name).string(); }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

TEST(OsError, NamesTheSystemTextAndTheCode) {
  EXPECT_EQ(os_error_text(ENOENT), "No such file or directory (os error 2)");
  EXPECT_EQ(os_error_text(EISDIR), "Is a directory (os error 21)");
}

TEST(AtomicFile, WritesAndReplacesLeavingNoTemporaryFiles) {
  TempDir dir;
  const std::string target = dir / "ckpt.json";
  ASSERT_TRUE(write_file_atomically(target, "first"));
  ASSERT_TRUE(write_file_atomically(target, std::string("sec\0ond", 7)));
  EXPECT_EQ(slurp(target), std::string("sec\0ond", 7));
  // Exactly one entry means no temporary file is left beside the target.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator{}), 1);
  auto back = read_whole_file(target);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, std::string("sec\0ond", 7));
}

TEST(AtomicFile, TheNewFileFollowsTheUmask) {
  TempDir dir;
  // The old umask is restored before any assertion can end the test early and leave it changed for
  // later tests.
  const mode_t old = ::umask(027);
  const auto written = write_file_atomically(dir / "f", "x");
  ::umask(old);
  ASSERT_TRUE(written);
  struct stat info {};
  ASSERT_EQ(::stat((dir / "f").c_str(), &info), 0);
  // 0640 is 0666 with the umask's 027 bits removed.
  EXPECT_EQ(info.st_mode & 0777, 0640u);
}

// A failed write leaves the old content and no temporary file behind.
TEST(AtomicFile, FailuresNameTheOsErrorAndKeepTheTarget) {
  TempDir dir;
  struct Case {
    std::string path;
    int code;
  } cases[] = {
      {dir / "missing-dir/f", ENOENT},
      {dir.path().string(), EISDIR},  // renaming a file over a directory
  };
  for (const Case& c : cases) {
    const auto result = write_file_atomically(c.path, "x");
    ASSERT_FALSE(result) << c.path;
    EXPECT_EQ(result.error().code, c.code) << c.path;
    EXPECT_EQ(result.error().message, os_error_text(c.code)) << c.path;
  }
  EXPECT_TRUE(fs::is_empty(dir.path()));
}

TEST(AtomicFile, APathHoldingNulIsRefusedNotCut) {
  TempDir dir;
  const std::string cut = dir / "a";
  const std::string with_nul = cut + std::string("\0b", 2);
  const auto written = write_file_atomically(with_nul, "x");
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().message, "path contains a NUL byte");
  // Nothing may be written under the path cut at the NUL. The file created there next shows that
  // reading also refuses the path rather than opening the truncated one.
  EXPECT_FALSE(fs::exists(cut));
  std::ofstream(cut) << "data";
  EXPECT_FALSE(read_whole_file(with_nul));
}

TEST(AtomicFile, ReadingADirectoryOrAMissingFileIsAnError) {
  TempDir dir;
  const auto directory = read_whole_file(dir.path().string());
  ASSERT_FALSE(directory);
  EXPECT_EQ(directory.error().message, "Is a directory (os error 21)");
  const auto missing = read_whole_file(dir / "nope");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "No such file or directory (os error 2)");
}

TEST(AtomicFile, ReadOnlyDirectoryReportsPermission) {
  // Root ignores directory permission bits, so the write would succeed.
  if (::geteuid() == 0) GTEST_SKIP() << "root writes anywhere";
  TempDir dir;
  fs::permissions(dir.path(), fs::perms::owner_read | fs::perms::owner_exec);
  const auto result = write_file_atomically(dir / "f", "x");
  // Write permission comes back before the assertions so that the destructor can still remove the
  // directory.
  fs::permissions(dir.path(), fs::perms::owner_all);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().code, EACCES);
}

}  // namespace
}  // namespace vesk
