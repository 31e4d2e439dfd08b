/*
 * Keeps one feature's running statistics and derives from them the Scaling each normaliser kind
 * applies. Each scaling reads only the fields it needs, and falls back to a constant when too
 * little spread has been seen.
 */
#include "rl/observation/normalizer.hpp"

#include <algorithm>
#include <cmath>

#include "rl/clamp.hpp"

namespace vesk::rl {
namespace {
constexpr double kTiny = 1e-8;
}

void Normalizer::update_stats(RunningStats& stats, double x) const {
  stats.count += 1;
  // This is a Welford step: feeding 2 then 4 gives mean 2 and m2 0, then d = 2, mean 3 and m2 = 2
  // * (4 - 3) = 2. A NaN keeps mean and m2 NaN afterwards, but min and max skip it.
  const double d = x - stats.mean;
  stats.mean += d / static_cast<double>(stats.count);
  stats.m2 += d * (x - stats.mean);
  if (!std::isnan(x)) {
    stats.min = std::min(stats.min, x);
    stats.max = std::max(stats.max, x);
  }
  if (stats.samples.size() < RunningStats::kSampleCapacity) stats.samples.push_back(x);
}

void Normalizer::reset(RunningStats& stats) const { stats = RunningStats{}; }

Scaling NoopNormalizer::scaling(const RunningStats&) const { return Scaling::identity(); }

Scaling ZScoreNormalizer::scaling(const RunningStats& stats) const {
  // Uses the sample standard deviation (count - 1); with fewer than two values, or a spread below
  // kTiny, every value maps to 0.
  if (stats.count <= 1) return Scaling::always(0.0);
  const double sd = std::sqrt(stats.m2 / static_cast<double>(stats.count - 1));
  if (sd < kTiny) return Scaling::always(0.0);
  return {.center = stats.mean, .divisor = sd, .low = -5.0, .high = 5.0};
}

Scaling MinMaxNormalizer::scaling(const RunningStats& stats) const {
  const double range = stats.max - stats.min;  // -inf before any value is fed
  // This also covers the case of no values yet, since -inf - inf is -inf. With min 2 and max 4,
  // the value 3 maps to 0.5.
  if (range < kTiny) return Scaling::always(0.5);
  return {.center = stats.min, .divisor = range, .low = 0.0, .high = 1.0};
}

Scaling RobustNormalizer::scaling(const RunningStats& stats) const {
  const std::size_t n = stats.samples.size();
  if (n == 0) return Scaling::always(0.0);
  std::vector<double> sorted = stats.samples;
  // A NaN compares as equal to everything; stable_sort stays within bounds regardless.
  std::stable_sort(sorted.begin(), sorted.end());
  const double median = n % 2 == 1 ? sorted[n / 2] : (sorted[n / 2 - 1] + sorted[n / 2]) / 2.0;
  // Quartiles are taken by index with no interpolation: sorted {1, 2, 3, 10} gives median 2.5 and
  // IQR sorted[3] - sorted[1] = 8.
  const double iqr = sorted[3 * n / 4] - sorted[n / 4];
  if (iqr < kTiny) return Scaling::always(0.0);
  return {.center = median, .divisor = iqr, .low = -5.0, .high = 5.0};
}

const Normalizer& normalizer_for(NormalizerKind kind) {
  static const ZScoreNormalizer zscore;
  static const MinMaxNormalizer minmax;
  static const RobustNormalizer robust;
  static const NoopNormalizer noop;
  switch (kind) {
    case NormalizerKind::ZScore: return zscore;
    case NormalizerKind::MinMax: return minmax;
    case NormalizerKind::Robust: return robust;
    case NormalizerKind::Noop: return noop;
  }
  return noop;
}

}  // namespace vesk::rl
