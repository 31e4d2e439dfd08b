#pragma once
// Shared by the tracker tests: temporary directories, fixed clocks, file reading, captured logs
// and a file-size limit that makes writes fail part way.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <sys/resource.h>
#include <vector>

#include "core/json/record.hpp"
#include "core/log.hpp"
#include "tracker/tracker.hpp"

namespace vesk::tracker::testing {

namespace fs = std::filesystem;

class TempDir {
 public:
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "vesk-tracker-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data());
  }
  ~TempDir() {
    std::error_code ec;
    fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(path_, ec);
  }
  std::string operator/(std::string_view name) const { return (path_ / name).string(); }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// 2026-01-09T07:45:01.120Z, or that plus `offset`.
inline std::chrono::system_clock::time_point fixed_instant(std::chrono::nanoseconds offset = {}) {
  using namespace std::chrono;
  return sys_days{2026y / January / 9} + 7h + 45min + 1s + 120ms + duration_cast<system_clock::duration>(offset);
}
inline WallClock fixed_clock(std::chrono::system_clock::time_point t = fixed_instant()) {
  return [t] { return t; };
}

inline std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

inline std::vector<std::string> lines_of(const std::string& path) {
  std::vector<std::string> lines;
  std::ifstream in(path, std::ios::binary);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

inline json::Value parse_json(const std::string& text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? *v : json::Value{};
}

inline size_t entries_in(const fs::path& dir) {
  return static_cast<size_t>(std::distance(fs::directory_iterator(dir), fs::directory_iterator{}));
}

struct CapturedRecord {
  log::Level level;
  std::string target;
  std::string message;
  std::vector<log::Field> fields;
};

// Installs a sink that keeps every record, for the test's lifetime.
class LogCapture {
 public:
  LogCapture() : sink_(std::make_shared<Sink>()) { log::install_sink(sink_); }
  ~LogCapture() { log::install_sink(nullptr); }
  std::vector<CapturedRecord> records() const {
    std::lock_guard lock(sink_->mutex);
    return sink_->records;
  }

 private:
  struct Sink final : log::Sink {
    bool enabled(log::Level, std::string_view) const override { return true; }
    void write(const log::Record& r) override {
      std::lock_guard lock(mutex);
      records.push_back({r.level, std::string(r.target), std::string(r.message), {r.fields.begin(), r.fields.end()}});
    }
    mutable std::mutex mutex;
    std::vector<CapturedRecord> records;
  };
  std::shared_ptr<Sink> sink_;
};

// While alive, no file of this process may grow past `bytes`: a write that would is cut short
// and the next one fails with EFBIG (the signal that would end the process is ignored).
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    previous_handler_ = std::signal(SIGXFSZ, SIG_IGN);
    ::getrlimit(RLIMIT_FSIZE, &previous_);
    rlimit limited = previous_;
    limited.rlim_cur = bytes;
    EXPECT_EQ(::setrlimit(RLIMIT_FSIZE, &limited), 0);
  }
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &previous_);
    std::signal(SIGXFSZ, previous_handler_);
  }
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;

 private:
  rlimit previous_{};
  void (*previous_handler_)(int) = nullptr;
};

}  // namespace vesk::tracker::testing
