/*
 * Implements label-end purging, CPCV splitting and the PBO estimate. CombinatorialPurgedCV
 * enumerates all test-group combinations once, at construction; split, path_ids and paths all
 * index into that list, so split numbers and path numbers follow its lexicographic order. The
 * bounds helper lays out both CPCV groups and PBO partitions, so both cut rows the same way and
 * put the remainder in the last block. Neither the constructor nor split checks its input, so the
 * configuration must be validated and the sample count checked first.
 */
#include "walk_forward/cpcv.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace vesk::walk_forward {
namespace {

// Clamps instead of wrapping: with a = UINT64_MAX - 1 and b = 5, a > UINT64_MAX - 5 holds and the
// result is UINT64_MAX. A wrapped sum would yield a small reach and purge almost nothing.
uint64_t saturating_add(uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

// Lexicographic next-combination: the rightmost position not yet at its largest value n - k + i is
// incremented and every later position is reset to follow it. For n = 4, k = 2 this gives {0,1},
// {0,2}, {0,3}, {1,2}, {1,3}, {2,3}; from {0,3}, position 1 is at its maximum 3, so position 0
// becomes 1 and position 1 becomes 2. The output holds C(n, k) vectors, a count that validate
// caps.
std::vector<std::vector<uint64_t>> all_combinations(uint64_t n, uint64_t k) {
  std::vector<std::vector<uint64_t>> out;
  std::vector<uint64_t> c(k);
  for (uint64_t i = 0; i < k; ++i) c[i] = i;
  while (true) {
    out.push_back(c);
    uint64_t i = k;
    while (i > 0 && c[i - 1] == n - k + (i - 1)) --i;
    if (i == 0) break;
    ++c[i - 1];
    for (uint64_t j = i; j < k; ++j) c[j] = c[j - 1] + 1;
  }
  return out;
}

// With n_samples = 10 and n_groups = 3, size is 3 and the groups are [0,3), [3,6) and [6,10); the
// last group takes the remainder. n_groups must be nonzero.
std::pair<uint64_t, uint64_t> bounds(uint64_t n_samples, uint64_t n_groups, uint64_t group) {
  const uint64_t size = n_samples / n_groups;
  return {group * size, group + 1 == n_groups ? n_samples : (group + 1) * size};
}

}  // namespace

// Using the smaller of k and n - k shortens the loop. After step i, r equals C(n - k + i, i),
// which only grows with i, so once an intermediate value exceeds UINT64_MAX the final value does
// too. For C(5,2): r = 4 after i = 1, then 4 * 5 / 2 = 10. Because r is at most UINT64_MAX before
// each multiplication, the product fits in 128 bits.
uint64_t binomial(uint64_t n, uint64_t k) {
  if (k > n) return 0;
  k = std::min(k, n - k);
  unsigned __int128 r = 1;
  for (uint64_t i = 1; i <= k; ++i) {
    r = r * (n - k + i) / i;  // exact: r * (n-k+i) is divisible by i at every step
    if (r > UINT64_MAX) return UINT64_MAX;
  }
  return static_cast<uint64_t>(r);
}

std::expected<IndexList, std::string> purge_by_label_end(std::span<const uint64_t> train,
                                                         std::span<const std::span<const uint64_t>> test_blocks,
                                                         const LabelEnds& label_end, uint64_t embargo) {
  // The buffer gets one slot per training index, enough because every index may survive; it is
  // shrunk to the kept count afterwards.
  IndexList kept(train.size());
  const auto n = purge_by_label_end_into(train, test_blocks, label_end, embargo, kept);
  if (!n) return std::unexpected(n.error());
  kept.resize(*n);
  return kept;
}

std::expected<size_t, std::string> purge_by_label_end_into(std::span<const uint64_t> train,
                                                           std::span<const std::span<const uint64_t>> test_blocks,
                                                           const LabelEnds& label_end, uint64_t embargo,
                                                           std::span<uint64_t> kept) {
  auto end_of = [&](uint64_t i) -> std::expected<uint64_t, std::string> {
    // The label end is clamped by the saturating add, so a huge horizon cannot wrap to an end
    // before its sample. by_sample, not the span's size, selects the per-sample ends.
    if (!label_end.by_sample) return saturating_add(i, label_end.horizon);
    if (i >= label_end.per_sample.size())
      return std::unexpected("index " + std::to_string(i) + " has no label end (label_end holds " +
                             std::to_string(label_end.per_sample.size()) + " samples)");
    const uint64_t e = label_end.per_sample[i];
    if (e < i)
      return std::unexpected("label_end[" + std::to_string(i) + "] (" + std::to_string(e) + ") lies before its sample");
    return e;
  };
  struct Zone {
    uint64_t first;  // a training label reaching this far collides
    uint64_t reach;  // training samples up to here start inside a test label or the embargo
  };
  std::vector<Zone> zones;
  for (const auto block : test_blocks) {
    if (block.empty()) continue;
    uint64_t first = UINT64_MAX, last_end = 0;
    for (const uint64_t t : block) {
      const auto e = end_of(t);
      if (!e) return std::unexpected(e.error());
      first = std::min(first, t);
      last_end = std::max(last_end, *e);
    }
    // The zone runs from the block's smallest index to its last label end plus the embargo. The
    // first index whose end is bad fails the whole call.
    zones.push_back({first, saturating_add(last_end, embargo)});
  }
  size_t n_kept = 0;
  if (!label_end.by_sample) {
    // A fixed horizon turns each zone into one interval of dropped indices: [first - horizon, reach].
    std::vector<std::pair<uint64_t, uint64_t>> dropped;
    // With a fixed horizon h, a training sample collides when i + h >= first and i <= reach, so
    // the dropped set is [first - h, reach]. Example: h = 2, block 10..12, embargo 1: last_end =
    // 14, reach = 15, dropped [8,15]; sample 7 (ends at 9) is kept and sample 8 (ends at 10) is
    // dropped.
    for (const Zone& z : zones) dropped.emplace_back(z.first > label_end.horizon ? z.first - label_end.horizon : 0, z.reach);
    if (dropped.size() == 1) {
      const auto [lo, hi] = dropped[0];
      for (const uint64_t i : train) {
        // Branchless compaction: each index is written to kept[n_kept] and the count advances only
        // when the index is kept, so a dropped index is overwritten by the next one. The last
        // write can land past the kept count, which is why kept needs room for every training
        // index.
        kept[n_kept] = i;
        n_kept += (i < lo) | (i > hi);
      }
    } else {
      for (const uint64_t i : train) {
        bool drop = false;
        for (const auto& [lo, hi] : dropped) drop |= (i >= lo) & (i <= hi);
        kept[n_kept] = i;
        n_kept += !drop;
      }
    }
  } else {
    for (const uint64_t i : train) {
      const auto e = end_of(i);
      if (!e) return std::unexpected(e.error());
      bool drop = false;
      // A sample is dropped when its label interval [i, e] overlaps the zone [first, reach].
      for (const Zone& z : zones) drop |= (i <= z.reach) & (*e >= z.first);
      kept[n_kept] = i;
      n_kept += !drop;
    }
  }
  return n_kept;
}

std::expected<void, std::string> CpcvConfig::validate() const {
  if (n_groups < 2) return std::unexpected("n_groups (" + std::to_string(n_groups) + ") must be >= 2");
  if (n_test_groups < 1 || n_test_groups >= n_groups)
    return std::unexpected("n_test_groups (" + std::to_string(n_test_groups) + ") must be in [1, n_groups - 1] = [1, " +
                           std::to_string(n_groups - 1) + "]");
  // n_splits saturates, so the message prints "too many" rather than a wrapped count; for example,
  // 30 groups with 15 test groups exceed the cap and are refused.
  if (n_splits() > kMaxCombinations)
    return std::unexpected("n_groups " + std::to_string(n_groups) + " with n_test_groups " + std::to_string(n_test_groups) +
                           " gives " + (n_splits() == UINT64_MAX ? std::string("too many") : std::to_string(n_splits())) +
                           " splits; at most " + std::to_string(kMaxCombinations) + " are supported");
  return {};
}

uint64_t CpcvConfig::n_splits() const { return binomial(n_groups, n_test_groups); }
// Each group is a test group in C(n_groups - 1, n_test_groups - 1) splits, which gives the path
// count. For 6 groups with 2 test groups, the 15 splits have 30 test slots, which form 5 paths of
// 6 groups.
uint64_t CpcvConfig::n_paths() const { return binomial(n_groups - 1, n_test_groups - 1); }

CombinatorialPurgedCV::CombinatorialPurgedCV(CpcvConfig config)
    : config_(config), combinations_(all_combinations(config.n_groups, config.n_test_groups)) {}

std::expected<void, std::string> CombinatorialPurgedCV::check_samples(uint64_t n_samples) const {
  if (n_samples < config_.n_groups)
    return std::unexpected("n_samples (" + std::to_string(n_samples) + ") must be >= n_groups (" +
                           std::to_string(config_.n_groups) + ")");
  return {};
}

std::pair<uint64_t, uint64_t> CombinatorialPurgedCV::group_bounds(uint64_t n_samples, uint64_t group) const {
  return bounds(n_samples, config_.n_groups, group);
}

CpcvSplit CombinatorialPurgedCV::split(uint64_t n_samples, uint64_t index) const {
  CpcvSplit out;
  // index is not bounds-checked.
  out.test_groups = combinations_[index];
  // Dropped ranges [from, to) in ascending order: each test group widened by the purge before
  // it and the purge and embargo after it; adjacent groups merge on their own.
  std::vector<std::pair<uint64_t, uint64_t>> dropped;
  for (const uint64_t g : out.test_groups) {
    const auto [s, e] = group_bounds(n_samples, g);
    IndexList test(e - s);
    for (uint64_t i = s; i < e; ++i) test[i - s] = i;
    out.test.push_back(std::move(test));
    // Example: 100 samples, 5 groups, test group 2 = [40,60), purge 3, embargo 2: dropped [37,65),
    // so training is 0..36 and 65..99. The end is clamped to n_samples.
    dropped.emplace_back(s > config_.purge ? s - config_.purge : 0,
                         std::min(n_samples, saturating_add(e, saturating_add(config_.purge, config_.embargo))));
  }
  uint64_t at = 0;
  out.train.reserve(n_samples);
  for (const auto& [from, to] : dropped) {
    for (uint64_t i = at; i < from; ++i) out.train.push_back(i);
    // Test groups ascend, so from values ascend. Taking the max merges overlapping ranges: when
    // the next from is below at, nothing is pushed between them.
    at = std::max(at, to);
  }
  for (uint64_t i = at; i < n_samples; ++i) out.train.push_back(i);
  out.train.shrink_to_fit();
  return out;
}

std::vector<std::vector<uint64_t>> CombinatorialPurgedCV::path_ids() const {
  std::vector<uint64_t> seen(config_.n_groups, 0);
  std::vector<std::vector<uint64_t>> ids;
  ids.reserve(combinations_.size());
  for (const auto& groups : combinations_) {
    std::vector<uint64_t> row;
    // seen[g] counts the earlier splits that tested group g, so the k-th split holding g puts it
    // on path k; the ids run from 0 to n_paths - 1.
    for (const uint64_t g : groups) row.push_back(seen[g]++);
    ids.push_back(std::move(row));
  }
  return ids;
}

std::vector<std::vector<uint64_t>> CombinatorialPurgedCV::paths() const {
  std::vector<std::vector<uint64_t>> out(config_.n_paths(), std::vector<uint64_t>(config_.n_groups, 0));
  std::vector<uint64_t> seen(config_.n_groups, 0);
  for (uint64_t s = 0; s < combinations_.size(); ++s)
    for (const uint64_t g : combinations_[s]) out[seen[g]++][g] = s;
  return out;
}

std::expected<PboResult, std::string> probability_of_backtest_overfitting(std::span<const double> matrix, uint64_t n_obs,
                                                                          uint64_t n_strategies, uint64_t n_partitions) {
  if (n_partitions < 2 || n_partitions % 2 != 0)
    return std::unexpected("n_partitions (" + std::to_string(n_partitions) + ") must be an even number >= 2");
  const uint64_t n_combinations = binomial(n_partitions, n_partitions / 2);
  if (n_combinations > kMaxCombinations)
    return std::unexpected("n_partitions (" + std::to_string(n_partitions) + ") gives more than " +
                           std::to_string(kMaxCombinations) + " combinations");
  if (n_strategies < 2) return std::unexpected("at least 2 strategies (columns) are needed, got " + std::to_string(n_strategies));
  // This check guarantees every partition at least 2 rows, so the mean's divisor is nonzero and
  // the sample standard deviation's divisor n - 1 is at least 1.
  if (n_obs / n_partitions < 2)
    return std::unexpected("n_obs (" + std::to_string(n_obs) + ") must be at least 2 per partition (" +
                           std::to_string(2 * n_partitions) + " for " + std::to_string(n_partitions) + " partitions)");
  for (size_t i = 0; i < matrix.size(); ++i)
    if (!std::isfinite(matrix[i]))
      return std::unexpected("returns[" + std::to_string(i / n_strategies) + ", " + std::to_string(i % n_strategies) +
                             "] is not finite");
  // Per partition and strategy: count, sum and sum of squared deviations from the partition
  // mean, merged across partitions by the parallel variance formula (no cancellation).
  struct Moments {
    double n = 0, mean = 0, m2 = 0;
  };
  const size_t S = n_partitions, N = n_strategies;
  std::vector<Moments> parts(S * N);
  for (size_t p = 0; p < S; ++p) {
    const auto [from, to] = bounds(n_obs, S, p);
    for (size_t j = 0; j < N; ++j) {
      Moments m;
      m.n = static_cast<double>(to - from);
      double sum = 0;
      for (uint64_t r = from; r < to; ++r) sum += matrix[r * N + j];
      m.mean = sum / m.n;
      for (uint64_t r = from; r < to; ++r) {
        const double d = matrix[r * N + j] - m.mean;
        m.m2 += d * d;
      }
      parts[p * N + j] = m;
    }
  }
  auto merge = [](Moments a, const Moments& b) {
    const double n = a.n + b.n, d = b.mean - a.mean;
    // Example: a = {n 2, mean 1, m2 0} and b = {n 2, mean 3, m2 0} give n = 4, d = 2, m2 = 2 * 2 *
    // 2 * 2 / 4 = 4 and mean = 1 + 2 * 2 / 4 = 2, matching the values 1, 1, 3, 3.
    a.m2 += b.m2 + d * d * a.n * b.n / n;
    a.mean += d * b.n / n;
    a.n = n;
    return a;
  };
  auto sharpe = [](const Moments& m) {
    const double sd = std::sqrt(m.m2 / (m.n - 1.0));
    if (sd > 0) return m.mean / sd;
    // A flat series has no spread; a positive mean then ranks above every finite Sharpe ratio, and
    // a zero mean scores 0.
    return m.mean == 0 ? 0.0 : std::copysign(std::numeric_limits<double>::infinity(), m.mean);
  };
  PboResult out;
  out.logits.reserve(n_combinations);
  std::vector<double> is(N), oos(N);
  std::vector<bool> in_sample(S);
  uint64_t overfit = 0;
  for (const auto& combo : all_combinations(S, S / 2)) {
    std::fill(in_sample.begin(), in_sample.end(), false);
    // The combination's partitions form the in-sample half, and the remaining partitions form the
    // out-of-sample half.
    for (const uint64_t p : combo) in_sample[p] = true;
    for (size_t j = 0; j < N; ++j) {
      Moments a, b;
      for (size_t p = 0; p < S; ++p) {
        Moments& side = in_sample[p] ? a : b;
        side = side.n == 0 ? parts[p * N + j] : merge(side, parts[p * N + j]);
      }
      is[j] = sharpe(a);
      oos[j] = sharpe(b);
    }
    const size_t best = static_cast<size_t>(std::max_element(is.begin(), is.end()) - is.begin());  // first on ties
    double below = 0, equal = 0;
    for (size_t j = 0; j < N; ++j) {
      if (oos[j] < oos[best]) below += 1;
      else if (oos[j] == oos[best]) equal += 1;
    }
    // equal counts the best strategy itself. Example with 4 strategies: when the best is second
    // highest out of sample, below = 2 and equal = 1, so rank = 3, w = 0.6 and logit = ln 1.5 > 0.
    // When it is lowest, rank = 1, w = 0.2 and logit = ln 0.25 < 0.
    const double rank = below + (equal + 1.0) / 2.0;  // 1-based, ties averaged
    const double w = rank / (static_cast<double>(N) + 1.0);
    const double logit = std::log(w / (1.0 - w));
    // logit <= 0 exactly when w <= 0.5, that is, when the in-sample winner ranks at or below the
    // out-of-sample median.
    if (logit <= 0.0) ++overfit;
    out.logits.push_back(logit);
  }
  // There are at least two logits, since n_partitions >= 2, so the division is defined.
  out.pbo = static_cast<double>(overfit) / static_cast<double>(out.logits.size());
  return out;
}

}  // namespace vesk::walk_forward
