#pragma once
#include <cstdint>
#include <limits>
#include <vector>

#include "rl/clamp.hpp"
#include "rl/observation/feature.hpp"

namespace vesk::rl {

// The statistics one feature's normaliser reads, fed with that feature's raw values.
struct RunningStats {
  static constexpr std::size_t kSampleCapacity = 1024;

  std::vector<double> samples;  // the first kSampleCapacity values fed, never more
  double mean = 0.0;
  double m2 = 0.0;  // sum of squared deviations from the mean
  double min = std::numeric_limits<double>::infinity();
  double max = -std::numeric_limits<double>::infinity();
  std::uint64_t count = 0;  // values fed, including those not kept in `samples`

  RunningStats() { samples.reserve(kSampleCapacity); }
};

// What a normaliser does to any value under fixed statistics: (x - center) / divisor clamped to
// [low, high], or one constant. Worked out once per feature when a whole window is normalised
// (the robust normaliser sorts its samples to find it).
struct Scaling {
  bool is_constant = false;
  double constant = 0.0;
  double center = 0.0;
  double divisor = 1.0;
  double low = -std::numeric_limits<double>::infinity();
  double high = std::numeric_limits<double>::infinity();

  double apply(double x) const {
    if (is_constant) return constant;
    return clamp_to((x - center) / divisor, low, high);
  }
  static Scaling identity() { return {}; }
  static Scaling always(double value) { return {.is_constant = true, .constant = value}; }
};

// A stateless strategy: the state it reads lives in the RunningStats passed to it.
class Normalizer {
 public:
  virtual ~Normalizer() = default;
  virtual Scaling scaling(const RunningStats& stats) const = 0;
  double normalize(const RunningStats& stats, double x) const { return scaling(stats).apply(x); }
  void update_stats(RunningStats& stats, double x) const;
  void reset(RunningStats& stats) const;
};

class NoopNormalizer final : public Normalizer {
 public:
  Scaling scaling(const RunningStats& stats) const override;
};

class ZScoreNormalizer final : public Normalizer {
 public:
  Scaling scaling(const RunningStats& stats) const override;
};

class MinMaxNormalizer final : public Normalizer {
 public:
  Scaling scaling(const RunningStats& stats) const override;
};

class RobustNormalizer final : public Normalizer {
 public:
  Scaling scaling(const RunningStats& stats) const override;
};

// The normaliser a feature of the given kind uses.
const Normalizer& normalizer_for(NormalizerKind kind);

}  // namespace vesk::rl
