#pragma once
// A tracker that keeps everything in memory; nothing is persisted and no operation fails.
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "tracker/tracker.hpp"

namespace vesk::tracker {

class MemoryTracker final : public ExperimentTracker {
 public:
  // run_id is "run_" and the wall clock in milliseconds since the epoch: two trackers made in
  // the same millisecond share it.
  explicit MemoryTracker(WallClock clock = system_wall_clock());

  std::string run_id() const { return run_id_; }

  Result log_param(std::string_view key, ParamValue value) override;
  Result log_metric(std::string_view key, double value, uint64_t step) override;
  Result set_tag(std::string_view key, std::string_view value) override;
  Result flush() override { return {}; }
  Result finish(RunStatus status) override;

  // Copies, in logging order / key order.
  std::vector<MetricEntry> get_metrics() const;
  ParamMap params() const;
  std::map<std::string, std::string, std::less<>> tags() const;
  RunStatus status() const;

 private:
  const WallClock clock_;
  const std::string run_id_;

  mutable std::mutex mutex_;
  std::vector<MetricEntry> metrics_;                     // guarded by mutex_
  ParamMap params_;                                      // guarded by mutex_
  std::map<std::string, std::string, std::less<>> tags_; // guarded by mutex_
  RunStatus status_ = RunStatus::Running;                // guarded by mutex_
};

}  // namespace vesk::tracker
