#include "tracker/local_tracker.hpp"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <filesystem>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

#include "core/fd.hpp"
#include "core/atomic_file.hpp"
#include "core/log.hpp"
#include "core/os_error.hpp"

namespace vesk::tracker {
namespace {

namespace fs = std::filesystem;

// Gives up on suffixes after this many taken names; only a directory filled on purpose gets there.
constexpr int kMaxSuffix = 1'000'000;

// Bytes of metric lines handed to the system per write.
constexpr size_t kWriteChunk = 1 << 20;

TrackerError io_error(int code) { return TrackerError::io(os_error_text(code)); }


// 0 or the errno value of the failed write.
int write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    text.remove_prefix(static_cast<size_t>(n));
  }
  return 0;
}

std::expected<fs::path, TrackerError> absolute_directory(const std::string& base_dir) {
  std::error_code ec;
  fs::path resolved = base_dir.empty() ? fs::current_path(ec) : fs::absolute(base_dir, ec);
  if (ec) return std::unexpected(io_error(ec.value()));
  return resolved;
}

}  // namespace

std::expected<std::unique_ptr<LocalTracker>, TrackerError> LocalTracker::create(std::string base_dir, WallClock clock) {
  // The system would read the path only up to the NUL and act on another directory.
  if (base_dir.find('\0') != std::string::npos) return std::unexpected(TrackerError::io("path contains a NUL byte"));
  auto base = absolute_directory(base_dir);
  if (!base) return std::unexpected(base.error());
  std::error_code ec;
  fs::create_directories(*base, ec);
  if (ec) return std::unexpected(io_error(ec.value()));

  const std::string name = "run_" + compact_utc_stamp(wall_time_of(clock()).secs);
  for (int suffix = 0; suffix <= kMaxSuffix; ++suffix) {
    std::string run_id = suffix == 0 ? name : fmt::format("{}_{}", name, suffix);
    std::string run_dir = (*base / run_id).string();
    if (::mkdir(run_dir.c_str(), 0777) == 0)
      return std::unique_ptr<LocalTracker>(
          new LocalTracker(std::move(base_dir), std::move(run_id), std::move(run_dir), std::move(clock)));
    if (errno != EEXIST) return std::unexpected(io_error(errno));
  }
  return std::unexpected(io_error(EEXIST));
}

LocalTracker::LocalTracker(std::string base_dir, std::string run_id, std::string run_dir, WallClock clock)
    : base_dir_(std::move(base_dir)),
      run_id_(std::move(run_id)),
      run_dir_(std::move(run_dir)),
      clock_(std::move(clock)),
      creator_(::getpid()) {}

LocalTracker::~LocalTracker() {
  if (::getpid() != creator_) return;
  try {
    std::lock_guard lock(mutex_);
    if (buffer_.empty() && !cut_back_to_) return;
    const size_t pending = buffer_.size();
    if (auto flushed = flush_locked(); !flushed) {
      const log::Field fields[] = {{"run_dir", run_dir_},
                                   {"entries", fmt::format("{}", pending)},
                                   {"error", flushed.error().diagnostic()}};
      log::write(log::Level::Error, "tracker", "buffered metrics lost: the flush on drop failed", fields);
    }
  } catch (...) {
    // A destructor has no caller to report to; the log record above is all there is.
  }
}

Result LocalTracker::log_param(std::string_view key, ParamValue value) {
  std::lock_guard lock(mutex_);
  params_.insert_or_assign(std::string(key), std::move(value));
  if (auto written = write_file_atomically(file("params.json"), params_json(params_)); !written)
    return std::unexpected(TrackerError::io(std::move(written.error().message)));
  return {};
}

Result LocalTracker::log_metric(std::string_view key, double value, uint64_t step) {
  std::lock_guard lock(mutex_);
  buffer_.push_back(MetricEntry{std::string(key), value, wall_time_of(clock_()), step});
  return {};
}

Result LocalTracker::flush() {
  std::lock_guard lock(mutex_);
  return flush_locked();
}

Result LocalTracker::flush_locked() {
  const std::string path = file("metrics.jsonl");
  Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666));
  if (fd.get() < 0) return std::unexpected(io_error(errno));
  if (cut_back_to_) {
    if (::ftruncate(fd.get(), *cut_back_to_) != 0) return std::unexpected(io_error(errno));
    cut_back_to_.reset();
  }
  if (buffer_.empty()) {
    if (const int code = fd.close()) return std::unexpected(io_error(code));
    return {};
  }

  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) return std::unexpected(io_error(errno));
  const off_t length = info.st_size;
  // The lines go out in pieces of about kWriteChunk bytes, so a large batch never needs a text
  // of its own size. Whatever part of the batch reached the file is cut away again if anything
  // fails, and if even that cannot be done now, the next flush does it first.
  auto undo = [&](int code) -> Result {
    if (::ftruncate(fd.get(), length) != 0) cut_back_to_ = length;
    return std::unexpected(io_error(code));
  };
  std::string text;
  text.reserve(std::min(kWriteChunk, buffer_.size() * 160) + 1024);
  for (size_t i = 0; i < buffer_.size(); ++i) {
    append_metric_line(text, buffer_[i]);
    if (text.size() >= kWriteChunk || i + 1 == buffer_.size()) {
      if (const int code = write_all(fd.get(), text)) return undo(code);
      text.clear();
    }
  }
  if (const int code = fd.close()) {
    cut_back_to_ = length;
    return std::unexpected(io_error(code));
  }
  buffer_.clear();
  return {};
}

Result LocalTracker::finish(RunStatus status) {
  std::lock_guard lock(mutex_);
  if (auto flushed = flush_locked(); !flushed) return flushed;
  status_ = status;
  if (auto written = write_file_atomically(file("status.json"), status_json(status_, wall_time_of(clock_()))); !written)
    return std::unexpected(TrackerError::io(std::move(written.error().message)));
  return {};
}

RunStatus LocalTracker::status() const {
  std::lock_guard lock(mutex_);
  return status_;
}

size_t LocalTracker::buffered() const {
  std::lock_guard lock(mutex_);
  return buffer_.size();
}

}  // namespace vesk::tracker
