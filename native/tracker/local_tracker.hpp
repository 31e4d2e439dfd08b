#pragma once
// A tracker that keeps its run in a directory of its own under a base directory:
//
//   <base_dir>/<run_id>/params.json    every parameter so far, replaced whole on each log_param
//   <base_dir>/<run_id>/metrics.jsonl  one line per metric entry, appended by flush
//   <base_dir>/<run_id>/status.json    end time and status, replaced whole on each finish
//
// Whole-file replacements are atomic (a reader or a crash sees the old file or the new one), and
// a flush that fails takes back whatever part of its lines it had appended. A process killed
// mid-flush leaves that flush's lines so far at the end of metrics.jsonl, the last perhaps torn;
// every line of a flush that returned is whole and written once.
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

#include "tracker/tracker.hpp"

namespace vesk::tracker {

class LocalTracker final : public ExperimentTracker {
 public:
  // Creates base_dir with its parents when missing, then the run directory "run_YYYYMMDD_HHMMSS"
  // (UTC) exclusively: when that name is taken, by another tracker of the same second or an
  // earlier run, it takes the first free one of "<name>_1", "<name>_2", ... A relative base_dir
  // is resolved against the working directory now, so the run stays where it was made.
  static std::expected<std::unique_ptr<LocalTracker>, TrackerError> create(std::string base_dir,
                                                                           WallClock clock = system_wall_clock());

  // Flushes what is still buffered, but only in the process that created the tracker: a forked
  // child holds a copy of the buffer that is not its own to write. A failure is logged (target
  // "tracker"), never raised.
  ~LocalTracker() override;

  LocalTracker(const LocalTracker&) = delete;
  LocalTracker& operator=(const LocalTracker&) = delete;

  std::string run_id() const { return run_id_; }
  const std::string& base_dir() const { return base_dir_; }  // as the caller gave it
  const std::string& run_dir() const { return run_dir_; }    // absolute

  // Records the value, then rewrites params.json; the value stays recorded if the write fails.
  Result log_param(std::string_view key, ParamValue value) override;
  // Buffers the entry; never fails.
  Result log_metric(std::string_view key, double value, uint64_t step) override;
  // Tags are not kept by this tracker.
  Result set_tag(std::string_view, std::string_view) override { return {}; }
  // Appends the buffered entries to metrics.jsonl (creating it, even for an empty buffer). All
  // or nothing: on failure the file is cut back to its length before the flush and the buffer
  // is kept, so the next flush writes each entry exactly once.
  Result flush() override;
  // Flushes; if that fails, returns its error and changes nothing else. Then sets the status and
  // rewrites status.json with the end time (the status stays set if the write fails).
  Result finish(RunStatus status) override;

  RunStatus status() const;
  size_t buffered() const;  // entries not yet written

 private:
  LocalTracker(std::string base_dir, std::string run_id, std::string run_dir, WallClock clock);
  Result flush_locked();
  std::string file(std::string_view name) const { return run_dir_ + "/" + std::string(name); }

  const std::string base_dir_;
  const std::string run_id_;
  const std::string run_dir_;
  const WallClock clock_;
  const pid_t creator_;  // the process whose buffer this is

  mutable std::mutex mutex_;
  std::vector<MetricEntry> buffer_;          // guarded by mutex_: logged, not yet written, in order
  ParamMap params_;                          // guarded by mutex_: everything logged so far
  RunStatus status_ = RunStatus::Running;    // guarded by mutex_
  // guarded by mutex_: set when a failed flush could not cut metrics.jsonl back; the next
  // flush cuts it to this length before appending.
  std::optional<off_t> cut_back_to_;
};

}  // namespace vesk::tracker
