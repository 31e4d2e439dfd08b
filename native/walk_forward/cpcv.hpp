#pragma once
// Purging on both sides of test blocks by each sample's label end, and combinatorial purged
// cross-validation: the series is cut into n_groups consecutive groups, every choice of
// n_test_groups of them is one split's test set, and the test groups of all splits recombine
// into n_paths complete backtest paths.
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "walk_forward/purge.hpp"

namespace vesk::walk_forward {

// Where each sample's label ends (an observation index, inclusive): a fixed horizon after the
// sample, or one end per sample.
struct LabelEnds {
  uint64_t horizon = 0;
  std::span<const uint64_t> per_sample{};  // used when not empty
  bool by_sample = false;
};

// Keeps the training indices (in their order, duplicates kept) whose label interval
// [i, end(i)] does not reach any test block's span [min, max end(t) + embargo]. A block
// counts as the whole span between its smallest and largest index; empty blocks are skipped.
// Fails when a label end lies before its sample or a used index has no label end.
std::expected<IndexList, std::string> purge_by_label_end(std::span<const uint64_t> train,
                                                         std::span<const std::span<const uint64_t>> test_blocks,
                                                         const LabelEnds& label_end, uint64_t embargo);
// The same, writing the kept indices to the front of `out` (as long as `train`); returns their count.
std::expected<size_t, std::string> purge_by_label_end_into(std::span<const uint64_t> train,
                                                           std::span<const std::span<const uint64_t>> test_blocks,
                                                           const LabelEnds& label_end, uint64_t embargo,
                                                           std::span<uint64_t> out);

struct CpcvConfig {
  uint64_t n_groups = 0;
  uint64_t n_test_groups = 0;
  uint64_t purge = 0;    // label horizon in observations, purged on both sides of a test block
  uint64_t embargo = 0;  // observations dropped after each test block, beyond the purge

  std::expected<void, std::string> validate() const;
  uint64_t n_splits() const;  // C(n_groups, n_test_groups)
  uint64_t n_paths() const;   // C(n_groups - 1, n_test_groups - 1)
};

struct CpcvSplit {
  IndexList train;
  std::vector<IndexList> test;  // one index list per test group, groups ascending
  std::vector<uint64_t> test_groups;
};

class CombinatorialPurgedCV {
 public:
  explicit CombinatorialPurgedCV(CpcvConfig config);  // a validated configuration
  const CpcvConfig& config() const { return config_; }

  // Group g covers [g * size, (g + 1) * size) with size = n_samples / n_groups, the last group
  // also taking the remainder. Needs n_samples >= n_groups.
  std::expected<void, std::string> check_samples(uint64_t n_samples) const;
  std::pair<uint64_t, uint64_t> group_bounds(uint64_t n_samples, uint64_t group) const;
  // Test groups of each split, in lexicographic order of the combinations.
  const std::vector<std::vector<uint64_t>>& combinations() const { return combinations_; }
  CpcvSplit split(uint64_t n_samples, uint64_t index) const;  // index < n_splits, checked samples
  // path_ids[s][j]: the backtest path that split s's j-th test group belongs to.
  std::vector<std::vector<uint64_t>> path_ids() const;
  // paths[p][g]: the split whose test set holds group g on path p.
  std::vector<std::vector<uint64_t>> paths() const;

 private:
  CpcvConfig config_;
  std::vector<std::vector<uint64_t>> combinations_;
};

uint64_t binomial(uint64_t n, uint64_t k);  // saturates at UINT64_MAX

// Splits of a CPCV and combinations of a PBO are enumerated in memory: at most this many.
inline constexpr uint64_t kMaxCombinations = 1'000'000;

// Probability of backtest overfitting by combinatorially symmetric cross-validation: the rows
// of a row-major (n_obs x n_strategies) return matrix are cut into n_partitions consecutive
// blocks (as the groups above); for every half of the blocks taken as in-sample, the strategy
// with the best in-sample Sharpe ratio is ranked out of sample (rank 1 = worst, ties averaged),
// w = rank / (n_strategies + 1), logit = ln(w / (1 - w)). PBO is the share of logits <= 0.
struct PboResult {
  double pbo = 0.0;
  std::vector<double> logits;  // one per combination, combinations in lexicographic order
};

std::expected<PboResult, std::string> probability_of_backtest_overfitting(std::span<const double> matrix, uint64_t n_obs,
                                                                          uint64_t n_strategies, uint64_t n_partitions);

}  // namespace vesk::walk_forward
