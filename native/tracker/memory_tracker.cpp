/*
 * Keeps a run entirely in memory. Every call takes the one mutex, and the getters return copies
 * made under it. Params and tags keep the last value per key, while metrics keep every entry,
 * stamped by the injected clock.
 */
#include "tracker/memory_tracker.hpp"

#include <fmt/format.h>

namespace vesk::tracker {
namespace {

uint64_t millis_since_epoch(std::chrono::system_clock::time_point t) {
  const WallTime w = wall_time_of(t);
  // For example, 1 s and 2,500,000 ns give 1002 ms; any remainder below a millisecond is dropped.
  return w.secs * 1000 + w.nanos / 1'000'000;
}

}  // namespace

MemoryTracker::MemoryTracker(WallClock clock)
    : clock_(std::move(clock)), run_id_(fmt::format("run_{}", millis_since_epoch(clock_()))) {}

Result MemoryTracker::log_param(std::string_view key, ParamValue value) {
  std::lock_guard lock(mutex_);
  params_.insert_or_assign(std::string(key), std::move(value));
  return {};
}

Result MemoryTracker::log_metric(std::string_view key, double value, uint64_t step) {
  std::lock_guard lock(mutex_);
  metrics_.push_back(MetricEntry{std::string(key), value, wall_time_of(clock_()), step});
  return {};
}

Result MemoryTracker::set_tag(std::string_view key, std::string_view value) {
  std::lock_guard lock(mutex_);
  tags_.insert_or_assign(std::string(key), std::string(value));
  return {};
}

Result MemoryTracker::finish(RunStatus status) {
  std::lock_guard lock(mutex_);
  // Each call overwrites the status; nothing else happens.
  status_ = status;
  return {};
}

std::vector<MetricEntry> MemoryTracker::get_metrics() const {
  std::lock_guard lock(mutex_);
  return metrics_;
}

ParamMap MemoryTracker::params() const {
  std::lock_guard lock(mutex_);
  return params_;
}

std::map<std::string, std::string, std::less<>> MemoryTracker::tags() const {
  std::lock_guard lock(mutex_);
  return tags_;
}

RunStatus MemoryTracker::status() const {
  std::lock_guard lock(mutex_);
  return status_;
}

}  // namespace vesk::tracker
