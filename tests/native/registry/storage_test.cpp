/*
 * Exercises LocalStorage, a directory-backed artifact store, through create, upload, download,
 * list, delete_, exists, reserve, digest, base_dir and root. Each test makes a TempDir, builds a
 * store inside it (mostly through storage_in), then checks both the returned values and the files
 * left on disk, often with testing::tree. Errors are compared whole, so the RegistryError kind and
 * the exact message text, including the OS wording, are part of what is pinned down. Some cases
 * rely on host features: /proc/self/mountinfo, /dev/zero, mkfifo and changing the working
 * directory.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <sys/stat.h>
#include <unistd.h>

#include "fixtures.hpp"
#include "registry/local_storage.hpp"

namespace vesk::registry {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::kAbcSha256;

// Returns the shared store made in dir; a failed create is reported non-fatally through
// EXPECT_TRUE with the error's diagnostic.
std::shared_ptr<LocalStorage> storage_in(const std::string& dir) {
  auto s = LocalStorage::create(dir);
  EXPECT_TRUE(s) << s.error().diagnostic();
  return *s;
}

TEST(LocalStorage, CreatesItsDirectoryAndRefusesOneBelowAFile) {
  TempDir dir;
  // Neither a nor a/b exists yet, so create makes missing parent directories.
  EXPECT_TRUE(LocalStorage::create(dir / "a/b"));
  EXPECT_TRUE(fs::is_directory(dir.path() / "a/b"));
  // A second create on an existing directory succeeds instead of failing.
  EXPECT_TRUE(LocalStorage::create(dir / "a/b"));  // already there
  testing::write_file(dir / "file", "x");
  // A directory cannot be made below a regular file; the failure is of io kind and carries the OS
  // text.
  auto below = LocalStorage::create(dir / "file/sub");
  ASSERT_FALSE(below);
  EXPECT_EQ(below.error(), RegistryError::io("Not a directory (os error 20)"));
}

TEST(LocalStorage, UploadStoresHashesAndReplaces) {
  TempDir dir;
  auto s = storage_in(dir / "store");
  testing::write_file(dir / "abc", "abc");
  // The key's slash-separated parts become subdirectories under the store root, as the read on the
  // next lines shows.
  auto up = s->upload(dir / "abc", "m/1.0.0/model.bin");
  ASSERT_TRUE(up) << up.error().diagnostic();
  // For "abc" the result holds the key, the hex SHA-256 of the bytes and the size 3.
  EXPECT_EQ(*up, (UploadResult{"m/1.0.0/model.bin", std::string(kAbcSha256), 3}));
  EXPECT_EQ(testing::slurp(dir / "store/m/1.0.0/model.bin"), "abc");
  testing::write_file(dir / "abc", "abcd");
  // Uploading to a key that already holds an artifact overwrites it rather than failing.
  ASSERT_TRUE(s->upload(dir / "abc", "m/1.0.0/model.bin"));
  EXPECT_EQ(testing::slurp(dir / "store/m/1.0.0/model.bin"), "abcd");
  // The temporary file is renamed, never left beside the artifact.
  EXPECT_EQ(testing::tree(dir.path() / "store"), (std::vector<std::string>{"m", "m/1.0.0", "m/1.0.0/model.bin"}));
}

TEST(LocalStorage, UploadOfAMissingFileFailsAfterMakingTheKeysDirectory) {
  TempDir dir;
  auto s = storage_in(dir / "store");
  // The key's directories are created before the source is opened, so this failed upload still
  // leaves m and m/1.0.0 behind; the error is of storage kind, not io.
  auto up = s->upload(dir / "nope", "m/1.0.0/model.bin");
  ASSERT_FALSE(up);
  EXPECT_EQ(up.error(), RegistryError::storage("No such file or directory (os error 2)"));
  EXPECT_EQ(testing::tree(dir.path() / "store"), (std::vector<std::string>{"m", "m/1.0.0"}));
}

// The recorded size counts the bytes stored, not what the source's metadata said before the
// copy: a file whose reported size differs from its content (as in /proc) shows it.
TEST(LocalStorage, SizeAndDigestDescribeTheBytesStored) {
  TempDir dir;
  auto s = storage_in(dir.str());
  auto up = s->upload("/proc/self/mountinfo", "m/1.0.0/model.bin");
  ASSERT_TRUE(up) << up.error().diagnostic();
  // The store root is dir itself here, so the artifact sits directly under it.
  const std::string stored = testing::slurp(dir / "m/1.0.0/model.bin");
  EXPECT_GT(stored.size(), 0u);
  // The size equals the count of bytes actually written.
  EXPECT_EQ(up->size_bytes, stored.size());
  // digest rehashes the stored file and agrees with the hash upload returned.
  EXPECT_EQ(s->digest("m/1.0.0/model.bin")->sha256, up->sha256);
}

TEST(LocalStorage, OnlyRegularFilesAreUploaded) {
  TempDir dir;
  auto s = storage_in(dir / "store");
  // Makes a named pipe with no writer, readable and writable by the owner only.
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  // Neither source is read: /dev/zero would fill the disk, and a FIFO without a writer would
  // block forever.
  for (const std::string& source : {std::string("/dev/zero"), dir / "fifo"}) {
    auto up = s->upload(source, "m/1.0.0/model.bin");
    ASSERT_FALSE(up) << source;
    // A device or pipe is refused with a message naming the source path.
    EXPECT_EQ(up.error(), RegistryError::storage(source + " is not a regular file"));
  }
  auto directory = s->upload(dir.str(), "m/1.0.0/model.bin");
  ASSERT_FALSE(directory);
  // A directory is refused too, but with the OS error text rather than the "not a regular file"
  // message.
  EXPECT_EQ(directory.error(), RegistryError::storage("Is a directory (os error 21)"));
  // None of the three attempts leaves a file, only the key's directories.
  EXPECT_EQ(testing::tree(dir.path() / "store"), (std::vector<std::string>{"m", "m/1.0.0"}));
}

TEST(LocalStorage, DownloadListDeleteExists) {
  TempDir dir;
  auto s = storage_in(dir / "store");
  testing::write_file(dir / "abc", "abc");
  ASSERT_TRUE(s->upload(dir / "abc", "m/1.0.0/model.bin"));

  // A missing key on download is reported as artifact_not_found naming that key.
  EXPECT_EQ(s->download("m/9.9.9/model.bin", dir / "out").error(), RegistryError::artifact_not_found("m/9.9.9/model.bin"));
  // The destination's missing parents out/deep are created.
  ASSERT_TRUE(s->download("m/1.0.0/model.bin", dir / "out/deep/copy.bin"));
  EXPECT_EQ(testing::slurp(dir / "out/deep/copy.bin"), "abc");

  // A prefix with nothing under it lists as empty, not as an error.
  EXPECT_TRUE(s->list("nope/")->empty());
  auto listed = s->list("m/");
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);
  // Only the direct child m/1.0.0 is listed, not the file beneath it.
  EXPECT_EQ((*listed)[0].key, "m/1.0.0");
  EXPECT_GT((*listed)[0].last_modified.secs_since_epoch, 0u);
  auto no_slash = s->list("m/1.0.0");
  ASSERT_TRUE(no_slash);
  ASSERT_EQ(no_slash->size(), 1u);
  // The key is the prefix with the entry name appended as is, so a prefix without a trailing slash
  // gives "m/1.0.0model.bin".
  EXPECT_EQ((*no_slash)[0].key, "m/1.0.0model.bin");
  EXPECT_EQ((*no_slash)[0].size_bytes, 3u);

  EXPECT_TRUE(s->exists("m/1.0.0/model.bin"));
  ASSERT_TRUE(s->delete_("m/1.0.0/model.bin"));
  EXPECT_FALSE(s->exists("m/1.0.0/model.bin"));
  // Deleting a key that is already gone fails with a storage error carrying the OS text.
  EXPECT_EQ(s->delete_("m/1.0.0/model.bin").error(), RegistryError::storage("No such file or directory (os error 2)"));
}

TEST(LocalStorage, ListReplacesBytesThatAreNotUtf8) {
  TempDir dir;
  auto s = storage_in(dir.str());
  // The file name holds byte 0xFF, which is not valid UTF-8.
  testing::write_file(dir / "p/a\xff" "b", "");
  auto listed = s->list("p/");
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);
  // The listed key has that byte replaced by U+FFFD, encoded as EF BF BD.
  EXPECT_EQ((*listed)[0].key, "p/a\xEF\xBF\xBD" "b");
}

TEST(LocalStorage, ReserveGivesAKeyToTheFirstCallerOnly) {
  TempDir dir;
  auto s = storage_in(dir.str());
  // reserve returns true only the first time a key is asked for; other keys are independent.
  EXPECT_EQ(s->reserve("m/1.0.0/model.bin"), true);
  EXPECT_EQ(s->reserve("m/1.0.0/model.bin"), false);
  EXPECT_EQ(s->reserve("m/1.0.1/model.bin"), true);
}

TEST(LocalStorage, DigestRereadsTheStoredBytes) {
  TempDir dir;
  auto s = storage_in(dir.str());
  testing::write_file(dir / "abc", "abc");
  ASSERT_TRUE(s->upload(dir / "abc", "k/model.bin"));
  EXPECT_EQ(s->digest("k/model.bin"), (UploadResult{"k/model.bin", std::string(kAbcSha256), 3}));
  // digest of an absent key reports artifact_not_found.
  EXPECT_EQ(s->digest("k/other.bin").error(), RegistryError::artifact_not_found("k/other.bin"));
}

TEST(LocalStorage, ARelativeBaseDirIsFixedWhenTheStorageIsMade) {
  TempDir dir;
  const fs::path before = fs::current_path();
  fs::current_path(dir.path());
  // "rel" is resolved against the working directory at this moment, which is dir.
  auto s = LocalStorage::create("rel");
  fs::create_directories(dir.path() / "elsewhere");
  fs::current_path(dir.path() / "elsewhere");
  testing::write_file(dir / "abc", "abc");
  // up starts as an error so that the working directory is restored below before any ASSERT can
  // end the test early.
  std::expected<UploadResult, RegistryError> up = std::unexpected(RegistryError::io("not made"));
  if (s) up = (*s)->upload(dir / "abc", "m/model.bin");
  fs::current_path(before);
  ASSERT_TRUE(up);
  // base_dir keeps the text as given, while root is the absolute path fixed at creation.
  EXPECT_EQ((*s)->base_dir(), "rel");
  EXPECT_EQ((*s)->root(), (dir.path() / "rel").string());
  EXPECT_TRUE(fs::exists(dir.path() / "rel/m/model.bin"));
}

TEST(LocalStorage, PathsHoldingNulAreRefused) {
  TempDir dir;
  // The three-byte string keeps its NUL. create reports it with io kind, and upload below reports
  // it with storage kind.
  EXPECT_EQ(LocalStorage::create(dir / std::string("a\0b", 3)).error(), RegistryError::io("embedded null byte"));
  auto s = storage_in(dir.str());
  testing::write_file(dir / "a", "abc");
  EXPECT_EQ(s->upload(dir / std::string("a\0b", 3), "k/model.bin").error(), RegistryError::storage("embedded null byte"));
  // Nothing besides the source file a was written to the store root.
  EXPECT_EQ(testing::tree(dir.path()), std::vector<std::string>{"a"});
}

}  // namespace
}  // namespace vesk::registry
