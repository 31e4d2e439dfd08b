#pragma once
// The probabilistic and deflated Sharpe ratios as published by Bailey and Lopez de Prado
// (2012, 2014), the expected maximum Sharpe ratio of independent trials and the minimum track
// record length. Everything is per observation (not annualised): a Sharpe ratio is the mean of
// the period returns over their sample standard deviation (divisor n - 1); skewness and
// kurtosis are the moment estimators m3 / m2^1.5 and m4 / m2^2 (divisor n), kurtosis raw
// (3 for a normal distribution, not the excess 0).
#include <cstdint>
#include <expected>
#include <span>
#include <string>

namespace vesk::walk_forward {

struct SharpeStats {
  double sharpe = 0.0;  // per observation
  uint64_t n_obs = 0;
  double skew = 0.0;
  double kurtosis = 3.0;  // raw
};

// The statistics of a return series; at least two finite returns that are not all equal.
std::expected<SharpeStats, std::string> sharpe_stats(std::span<const double> returns);

// Checks statistics given directly: n_obs >= 2, finite values, kurtosis >= 1. Every distribution
// has kurtosis >= 1 + skew^2, but rounded published figures sit on that bound (skew -3,
// kurtosis 10), so only the weaker bound is enforced.
std::expected<void, std::string> check_stats(const SharpeStats& s);

// P[true Sharpe > benchmark] given the observed statistics.
std::expected<double, std::string> probabilistic_sharpe(const SharpeStats& s, double benchmark);

// Expected maximum of n_trials independent Sharpe estimates whose spread across trials is
// trials_std (same units as the Sharpe ratios): 0 for a single trial.
std::expected<double, std::string> expected_max_sharpe(uint64_t n_trials, double trials_std);

// PSR with the expected maximum of the trials as benchmark.
std::expected<double, std::string> deflated_sharpe(const SharpeStats& s, uint64_t n_trials, double trials_std);

// Observations needed for PSR(benchmark) to reach `confidence`; infinite when the observed
// Sharpe ratio does not exceed the benchmark.
std::expected<double, std::string> min_track_record_length(const SharpeStats& s, double benchmark, double confidence);

// Standard normal distribution function and its inverse, to double precision.
double standard_normal_cdf(double x);
double standard_normal_quantile(double p);  // NaN outside [0, 1]; -inf / inf at 0 / 1

}  // namespace vesk::walk_forward
