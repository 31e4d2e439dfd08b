/*
 * Computes a feature's raw value from one market state. Sources are named price, volume and
 * account fields, calendar values from the timestamp, last minus open, or rolling aggregates over
 * earlier states. extract_feature_value dispatches on the source's variant, and a Rolling source
 * re-enters it for each of its last `window` history states, giving each no history of its own.
 * plain_member returns the state member for sources that read one stored number, so callers can
 * skip string matching on every bar.
 */
#include "rl/observation/feature.hpp"

#include <cmath>
#include <limits>

namespace vesk::rl {
namespace {

using Result = std::expected<double, ObservationError>;

Result not_found(const std::string& name) {
  return std::unexpected(ObservationError{ObservationError::FeatureNotFound{name}});
}

// Unknown names become FeatureNotFound carrying the field name; a missing bid, ask or spread reads
// as 0.0 rather than an error.
Result price_field(const MarketState& s, const std::string& field) {
  if (field == "open") return s.open;
  if (field == "high") return s.high;
  if (field == "low") return s.low;
  if (field == "close") return s.close;
  if (field == "last") return s.last;
  if (field == "bid") return s.bid.value_or(0.0);
  if (field == "ask") return s.ask.value_or(0.0);
  if (field == "spread") return s.spread.value_or(0.0);
  return not_found(field);
}

Result portfolio_field(const MarketState& s, const std::string& field) {
  if (field == "cash") return s.cash;
  if (field == "position") return s.position;
  if (field == "portfolio_value") return s.portfolio_value;
  if (field == "unrealized_pnl") return s.unrealized_pnl;
  if (field == "realized_pnl") return s.realized_pnl;
  return not_found(field);
}

double time_value(const TimeFeature& feature, std::uint64_t timestamp) {
  constexpr double two_pi = 6.283185307179586;
  // minute is worked out once and shared by all calendar kinds; it lies in 0..395, so MinutesLeft
  // runs from 395 down to 0.
  const std::uint64_t minute = (timestamp / 60000) % 396;
  struct Visitor {
    std::uint64_t timestamp, minute;
    double operator()(TimeFeature::Minute) const { return static_cast<double>(minute); }
    double operator()(TimeFeature::DayOfWeek) const {
      return static_cast<double>((timestamp / 86400000 + 4) % 7);
    }
    double operator()(TimeFeature::MinutesLeft) const { return static_cast<double>(395 - minute); }
    // Minute 99 with period 396 gives sin(99 * 2pi / 396) = sin(pi / 2) = 1. A period of 0 makes
    // the argument non-finite, so the result is NaN.
    double operator()(TimeFeature::MinuteSin f) const {
      return std::sin(static_cast<double>(minute) * two_pi / static_cast<double>(f.period));
    }
    double operator()(TimeFeature::MinuteCos f) const {
      return std::cos(static_cast<double>(minute) * two_pi / static_cast<double>(f.period));
    }
  };
  return std::visit(Visitor{timestamp, minute}, feature.kind);
}

double mean_of(std::span<const double> xs) {
  double sum = 0.0;
  for (double x : xs) sum += x;
  return sum / static_cast<double>(xs.size());
}

// Divides by the count, not count - 1, giving the population variance used by Std and the moments.
double population_variance(std::span<const double> xs, double mean) {
  double sum = 0.0;
  for (double x : xs) sum += (x - mean) * (x - mean);
  return sum / static_cast<double>(xs.size());
}

// Mean of the standardised values raised to `power`, less `excess`; 0.0 for a constant series.
double standardised_moment(std::span<const double> xs, int power, double excess) {
  if (xs.empty()) return std::numeric_limits<double>::quiet_NaN();
  const double mean = mean_of(xs);
  const double var = population_variance(xs, mean);
  if (var == 0.0) return 0.0;
  const double sd = std::sqrt(var);
  double sum = 0.0;
  // For {1, 3}: mean 2 and sd 1 give standardised values -1 and 1, so skew is 0 and kurtosis is (1
  // + 1) / 2 - 3 = -2.
  for (double x : xs) sum += std::pow((x - mean) / sd, power);
  return sum / static_cast<double>(xs.size()) - excess;
}

// Empty input gives NaN for Mean, Std, Skew and Kurtosis, -inf for Max, inf for Min and 0.0 for
// Last. Max and Min skip NaN, so an all-NaN window gives -inf or inf.
double aggregate(Aggregation aggregation, std::span<const double> xs) {
  constexpr double nan = std::numeric_limits<double>::quiet_NaN();
  constexpr double inf = std::numeric_limits<double>::infinity();
  switch (aggregation) {
    case Aggregation::Mean: return xs.empty() ? nan : mean_of(xs);
    case Aggregation::Std: return xs.empty() ? nan : std::sqrt(population_variance(xs, mean_of(xs)));
    case Aggregation::Max: {
      double m = -inf;
      for (double x : xs) m = std::fmax(m, x);  // fmax ignores NaN
      return m;
    }
    case Aggregation::Min: {
      double m = inf;
      for (double x : xs) m = std::fmin(m, x);
      return m;
    }
    case Aggregation::Last: return xs.empty() ? 0.0 : xs.back();
    case Aggregation::Skew: return standardised_moment(xs, 3, 0.0);
    case Aggregation::Kurtosis: return standardised_moment(xs, 4, 3.0);
  }
  return nan;
}

Result rolling_value(const FeatureSource::Rolling& rolling, std::span<const MarketState> history) {
  // Window 20 with 19 earlier states fails with InsufficientData{20, 19}. A window of 0 passes and
  // aggregates an empty span.
  if (history.size() < rolling.window) {
    return std::unexpected(
        ObservationError{ObservationError::InsufficientData{rolling.window, history.size()}});
  }
  std::vector<double> values;
  values.reserve(rolling.window);
  for (const MarketState& entry : history.last(rolling.window)) {
    // Inner values get no history, so a Rolling nested directly in a Rolling fails unless its own
    // window is 0.
    Result inner = extract_feature_value(*rolling.source, entry, {});
    if (!inner) return inner;
    values.push_back(*inner);
  }
  return aggregate(rolling.aggregation, values);
}

using Field = double MarketState::*;

// bid, ask and spread are left out: price_field reads them through value_or, so they take the
// matching path.
Field price_member(const std::string& field) {
  if (field == "open") return &MarketState::open;
  if (field == "high") return &MarketState::high;
  if (field == "low") return &MarketState::low;
  if (field == "close") return &MarketState::close;
  if (field == "last") return &MarketState::last;
  return nullptr;
}

Field portfolio_member(const std::string& field) {
  if (field == "cash") return &MarketState::cash;
  if (field == "position") return &MarketState::position;
  if (field == "portfolio_value") return &MarketState::portfolio_value;
  if (field == "unrealized_pnl") return &MarketState::unrealized_pnl;
  if (field == "realized_pnl") return &MarketState::realized_pnl;
  return nullptr;
}

}  // namespace

// Time, Derived and Rolling sources, and field names with no member here, give nullptr, and
// callers fall back to extract_feature_value.
double MarketState::* plain_member(const FeatureSource& source) {
  if (const auto* p = std::get_if<FeatureSource::Price>(&source.kind)) return price_member(p->field);
  if (const auto* v = std::get_if<FeatureSource::Volume>(&source.kind)) {
    return v->field == "volume" ? &MarketState::volume : nullptr;
  }
  if (const auto* p = std::get_if<FeatureSource::Portfolio>(&source.kind)) return portfolio_member(p->field);
  return nullptr;
}

Result extract_feature_value(const FeatureSource& source, const MarketState& state,
                             std::span<const MarketState> history) {
  struct Visitor {
    const MarketState& state;
    std::span<const MarketState> history;
    Result operator()(const FeatureSource::Price& f) const { return price_field(state, f.field); }
    Result operator()(const FeatureSource::Volume& f) const {
      if (f.field == "volume") return state.volume;
      return not_found(f.field);
    }
    Result operator()(const FeatureSource::Portfolio& f) const {
      return portfolio_field(state, f.field);
    }
    Result operator()(const FeatureSource::Time& f) const {
      return time_value(f.kind, state.timestamp);
    }
    Result operator()(const FeatureSource::Derived&) const { return state.last - state.open; }
    Result operator()(const FeatureSource::Rolling& f) const { return rolling_value(f, history); }
  };
  return std::visit(Visitor{state, history}, source.kind);
}

}  // namespace vesk::rl
