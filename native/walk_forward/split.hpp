#pragma once
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "walk_forward/config.hpp"

namespace vesk::walk_forward {

// One fold; every window is half-open [start, end).
struct FoldSplit {
  uint64_t fold_id = 0;
  uint64_t train_start = 0;
  uint64_t train_end = 0;
  uint64_t validation_start = 0;
  uint64_t validation_end = 0;
  uint64_t test_start = 0;
  uint64_t test_end = 0;
  bool operator==(const FoldSplit&) const = default;
};

class TimeSeriesSplitter {
 public:
  // Meant for a configuration that passed validate(); one that cannot be split at all is
  // still taken, and refusal() says why it yields no folds.
  explicit TimeSeriesSplitter(WalkForwardConfig config) : config_(config) {}

  // Why no series of any length splits under this configuration, in validate()'s words:
  // "step_size must be > 0" (every fold would repeat the first, without end). nullopt otherwise.
  std::optional<std::string_view> refusal() const;

  // Only whole folds: the first fold whose test window would pass n_samples ends the list.
  // Empty when refusal() has a reason.
  std::vector<FoldSplit> split(uint64_t n_samples) const;

 private:
  WalkForwardConfig config_;
};

}  // namespace vesk::walk_forward
