/*
 * Estimates per-observation Sharpe statistics from a return series and turns them into
 * probabilities and sample sizes. sharpe_stats yields a SharpeStats. probabilistic_sharpe and
 * min_track_record_length run it through check_stats and share sharpe_variance_term, so in exact
 * arithmetic a track record of the returned length gives the requested confidence. deflated_sharpe
 * passes expected_max_sharpe's result to probabilistic_sharpe as the benchmark. The normal
 * distribution function and its quantile underlie all of these.
 */
#include "walk_forward/sharpe_stats.hpp"

#include <cmath>
#include <limits>

#include "core/number_format.hpp"

namespace vesk::walk_forward {
namespace {

constexpr double kEulerGamma = 0.5772156649015329;
constexpr double kInf = std::numeric_limits<double>::infinity();

std::string shown(double v) { return display_number(v); }

std::expected<void, std::string> finite(const char* name, double v) {
  if (!std::isfinite(v)) return std::unexpected(std::string(name) + " (" + shown(v) + ") must be finite");
  return {};
}

// The denominator's square of the PSR z statistic: the variance of the Sharpe estimator times n - 1.
double sharpe_variance_term(const SharpeStats& s) {
  // With skew 0 and kurtosis 3 this is 1 + SR²/2, e.g. 1.005 for SR 0.1.
  return 1.0 - s.skew * s.sharpe + (s.kurtosis - 1.0) / 4.0 * s.sharpe * s.sharpe;
}

}  // namespace

// The erfc of the negated argument keeps relative precision deep in the lower tail, where 1 +
// erf(x/√2) would cancel to zero.
double standard_normal_cdf(double x) { return 0.5 * std::erfc(-x / std::sqrt(2.0)); }

double standard_normal_quantile(double p) {
  if (std::isnan(p) || p < 0.0 || p > 1.0) return std::numeric_limits<double>::quiet_NaN();
  // The ends map straight to infinities because both tail branches take a logarithm of p or 1 - p,
  // which would be log(0) there.
  if (p == 0.0) return -kInf;
  if (p == 1.0) return kInf;
  // Acklam's rational approximation (relative error 1.15e-9), then one Halley step on the
  // exact distribution function for full double precision.
  static constexpr double a[] = {-3.969683028665376e+01, 2.209460984245205e+02, -2.759285104469687e+02,
                                 1.383577518672690e+02,  -3.066479806614716e+01, 2.506628277459239e+00};
  static constexpr double b[] = {-5.447609879822406e+01, 1.615858368580409e+02, -1.556989798598866e+02,
                                 6.680131188771972e+01,  -1.328068155288572e+01};
  static constexpr double c[] = {-7.784894002430293e-03, -3.223964580411365e-01, -2.400758277161838e+00,
                                 -2.549732539343734e+00, 4.374664141464968e+00,  2.938163982698783e+00};
  static constexpr double d[] = {7.784695709041462e-03, 3.224671290700398e-01, 2.445134137142996e+00,
                                 3.754408661907416e+00};
  constexpr double low = 0.02425;
  double x;
  // Below 0.02425 the rational function is in q = sqrt(-2 ln p), which grows as p shrinks.
  if (p < low) {
    const double q = std::sqrt(-2.0 * std::log(p));
    x = (((((c[0] * q + c[1]) * q + c[2]) * q + c[3]) * q + c[4]) * q + c[5]) /
        ((((d[0] * q + d[1]) * q + d[2]) * q + d[3]) * q + 1.0);
  } else if (p <= 1.0 - low) {
    const double q = p - 0.5;
    const double r = q * q;
    x = (((((a[0] * r + a[1]) * r + a[2]) * r + a[3]) * r + a[4]) * r + a[5]) * q /
        (((((b[0] * r + b[1]) * r + b[2]) * r + b[3]) * r + b[4]) * r + 1.0);
  } else {
    // The upper tail mirrors the lower one by symmetry, and log1p(-p) computes ln(1 - p) without
    // first rounding 1 - p.
    const double q = std::sqrt(-2.0 * std::log1p(-p));
    x = -(((((c[0] * q + c[1]) * q + c[2]) * q + c[3]) * q + c[4]) * q + c[5]) /
        ((((d[0] * q + d[1]) * q + d[2]) * q + d[3]) * q + 1.0);
  }
  // Phi(x) - p; in the upper tail through the complements, which keep their digits.
  const double e = x > 0 ? (1.0 - p) - 0.5 * std::erfc(x / std::sqrt(2.0)) : standard_normal_cdf(x) - p;
  // u is the error divided by the normal density at x, which is the Newton step; the denominator
  // below turns it into a Halley step.
  const double u = e * std::sqrt(2.0 * M_PI) * std::exp(x * x / 2.0);
  return x - u / (1.0 + x * u / 2.0);
}

std::expected<SharpeStats, std::string> sharpe_stats(std::span<const double> returns) {
  const size_t n = returns.size();
  if (n < 2) return std::unexpected("at least 2 returns are needed, got " + std::to_string(n));
  double sum = 0.0;
  for (size_t i = 0; i < n; ++i) {
    if (!std::isfinite(returns[i]))
      return std::unexpected("returns[" + std::to_string(i) + "] (" + shown(returns[i]) + ") must be finite");
    sum += returns[i];
  }
  const double nn = static_cast<double>(n);
  const double mean = sum / nn;
  // A second pass accumulates the central moments around the mean already computed, which avoids
  // the cancellation of raw power sums.
  double m2 = 0.0, m3 = 0.0, m4 = 0.0;
  for (const double r : returns) {
    const double d = r - mean;
    const double d2 = d * d;
    m2 += d2;
    m3 += d2 * d;
    m4 += d2 * d2;
  }
  if (!(m2 > 0.0)) return std::unexpected("returns do not vary: the Sharpe ratio is undefined");
  // The sample deviation needs the sum of squares over n - 1, so it is taken before the divisions
  // by n turn the sums into moment estimates. Example: returns {1, 3} give mean 2, sum of squares
  // 2, sample std √2, Sharpe √2, skew 0 and kurtosis 1.
  const double sample_std = std::sqrt(m2 / (nn - 1.0));
  m2 /= nn;
  m3 /= nn;
  m4 /= nn;
  return SharpeStats{.sharpe = mean / sample_std, .n_obs = n, .skew = m3 / std::pow(m2, 1.5), .kurtosis = m4 / (m2 * m2)};
}

std::expected<void, std::string> check_stats(const SharpeStats& s) {
  if (s.n_obs < 2) return std::unexpected("n_obs (" + std::to_string(s.n_obs) + ") must be >= 2");
  if (auto ok = finite("sharpe", s.sharpe); !ok) return ok;
  if (auto ok = finite("skew", s.skew); !ok) return ok;
  if (auto ok = finite("kurtosis", s.kurtosis); !ok) return ok;
  if (s.kurtosis < 1.0)
    return std::unexpected("kurtosis (" + shown(s.kurtosis) + ") must be >= 1 (raw kurtosis: 3 for normal returns)");
  return {};
}

std::expected<double, std::string> probabilistic_sharpe(const SharpeStats& s, double benchmark) {
  if (auto ok = check_stats(s); !ok) return std::unexpected(ok.error());
  if (auto ok = finite("benchmark", benchmark); !ok) return std::unexpected(ok.error());
  const double diff = s.sharpe - benchmark;
  const double var = sharpe_variance_term(s);
  // A non-positive term only comes from moments no sample can have; the estimate is then exact.
  if (!(var > 0.0)) return diff > 0.0 ? 1.0 : diff < 0.0 ? 0.0 : 0.5;
  // z = (SR − benchmark)·√(n − 1)/√var. Example: SR 0.1, skew 0, kurtosis 3, 101 observations and
  // benchmark 0 give z ≈ 1/1.0025 ≈ 0.998, a probability of about 0.84.
  return standard_normal_cdf(diff * std::sqrt(static_cast<double>(s.n_obs) - 1.0) / std::sqrt(var));
}

std::expected<double, std::string> expected_max_sharpe(uint64_t n_trials, double trials_std) {
  if (n_trials == 0) return std::unexpected("n_trials must be >= 1");
  if (!std::isfinite(trials_std) || trials_std < 0.0)
    return std::unexpected("trials_std (" + shown(trials_std) + ") must be finite and >= 0");
  // The general formula would evaluate the quantile at 1 - 1/1 = 0, which is −∞.
  if (n_trials == 1) return 0.0;
  const double n = static_cast<double>(n_trials);
  // This weights the normal quantiles at 1 − 1/n and 1 − 1/(n·e) by 1 − γ and γ. Example: n 2
  // gives 0.423·0 + 0.577·Φ⁻¹(0.816) ≈ 0.577·0.90 ≈ 0.52 times trials_std.
  return trials_std * ((1.0 - kEulerGamma) * standard_normal_quantile(1.0 - 1.0 / n) +
                       kEulerGamma * standard_normal_quantile(1.0 - 1.0 / (n * M_E)));
}

std::expected<double, std::string> deflated_sharpe(const SharpeStats& s, uint64_t n_trials, double trials_std) {
  // The trial arguments are checked before the statistics, so when both are bad only the trial
  // error is reported.
  const auto benchmark = expected_max_sharpe(n_trials, trials_std);
  if (!benchmark) return std::unexpected(benchmark.error());
  return probabilistic_sharpe(s, *benchmark);
}

std::expected<double, std::string> min_track_record_length(const SharpeStats& s, double benchmark, double confidence) {
  if (auto ok = check_stats(s); !ok) return std::unexpected(ok.error());
  if (auto ok = finite("benchmark", benchmark); !ok) return std::unexpected(ok.error());
  if (!(confidence > 0.0 && confidence < 1.0))
    return std::unexpected("confidence (" + shown(confidence) + ") must be in (0, 1)");
  // No excess over the benchmark is reported as an infinite length rather than solved for.
  if (s.sharpe <= benchmark) return kInf;
  const double z = standard_normal_quantile(confidence) / (s.sharpe - benchmark);
  // This solves probabilistic_sharpe(s, benchmark) = confidence for n. Example: confidence 0.95
  // (quantile ≈ 1.645), SR 0.1, benchmark 0, skew 0 and kurtosis 3 give z = 16.45 and n ≈ 1 +
  // 1.005·270.6 ≈ 273.
  return 1.0 + sharpe_variance_term(s) * z * z;
}

}  // namespace vesk::walk_forward
