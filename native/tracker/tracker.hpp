#pragma once
// The interface every tracker implements. Each operation is callable from any thread on a
// shared tracker; a tracker serialises its own operations.
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <string_view>

#include "tracker/error.hpp"
#include "tracker/types.hpp"

namespace vesk::tracker {

using Result = std::expected<void, TrackerError>;

// Where a tracker reads the wall clock; tests hand in a fixed or stepping one.
using WallClock = std::function<std::chrono::system_clock::time_point()>;
inline WallClock system_wall_clock() { return [] { return std::chrono::system_clock::now(); }; }

class ExperimentTracker {
 public:
  virtual ~ExperimentTracker() = default;

  virtual Result log_param(std::string_view key, ParamValue value) = 0;
  virtual Result log_metric(std::string_view key, double value, uint64_t step) = 0;
  virtual Result set_tag(std::string_view key, std::string_view value) = 0;
  // Makes buffered data durable.
  virtual Result flush() = 0;
  // Ends the run; the tracker stays usable and may be finished again.
  virtual Result finish(RunStatus status) = 0;
};

}  // namespace vesk::tracker
