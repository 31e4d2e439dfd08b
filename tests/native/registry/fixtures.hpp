/*
 * TempDir owns a fresh directory made by mkdtemp and removes it, with everything inside, on
 * destruction; operator/ joins a name onto it and returns a path string. write_file and slurp move
 * raw bytes in and out, creating parent directories on write. tree lists what is on disk so a test
 * can compare before and after. PrintTo makes gtest show a RegistryError through diagnostic() in
 * failure messages.
 */
#pragma once
// Temporary directories and small file helpers for the registry suites.
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <string>
#include <string_view>
#include <unistd.h>
#include <vector>

#include "registry/error.hpp"

namespace vesk::registry {
// Errors print as users see them.
inline void PrintTo(const RegistryError& e, std::ostream* os) { *os << e.diagnostic(); }
}  // namespace vesk::registry

namespace vesk::registry::testing {

namespace fs = std::filesystem;

class TempDir {
 public:
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "vesk-registry-XXXXXX").string();
    // mkdtemp fills in the trailing X's inside the buffer itself, so the pattern has to be a
    // writable string.
    path_ = ::mkdtemp(pattern.data());
  }
  ~TempDir() {
    std::error_code ignored;
    // The error_code overload keeps the destructor from throwing when removal fails.
    fs::remove_all(path_, ignored);
  }
  std::string operator/(std::string_view name) const { return (path_ / name).string(); }
  const fs::path& path() const { return path_; }
  std::string str() const { return path_.string(); }

 private:
  fs::path path_;
};

inline void write_file(const std::string& path, std::string_view content) {
  // Parents are made first so a test can write a deep path in one call; binary with trunc makes
  // the file hold exactly the given bytes.
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
}

inline std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Every path below `root`, relative to it, sorted: a picture of what is on disk.
inline std::vector<std::string> tree(const fs::path& root) {
  // Paths are made relative to root and sorted, because directory iteration order is unspecified.
  std::vector<std::string> out;
  if (!fs::exists(root)) return out;
  for (const auto& entry : fs::recursive_directory_iterator(root)) out.push_back(fs::relative(entry.path(), root).string());
  std::sort(out.begin(), out.end());
  return out;
}

inline constexpr std::string_view kAbcSha256 = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";

}  // namespace vesk::registry::testing
