/*
 * Checks the observation pipeline piece by piece: validation of feature configs, the shape and
 * naming of DefaultObservationSpace, how build lays out the last window of states, how single
 * features are read from a MarketState or aggregated over history, the normalizers with their
 * running statistics, and the bounds the space reports. Small helpers build close-price features
 * and states whose close and last are equal, and must turns an expected result into its value or a
 * thrown error.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>

#include "rl/observation/default_observation_space.hpp"
#include "rl/observation/feature.hpp"
#include "rl/observation/normalizer.hpp"

namespace vesk::rl {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

// The feature is left unclipped.
FeatureConfig feature(std::string name, FeatureSource source,
                      NormalizerKind normalizer = NormalizerKind::Noop) {
  return FeatureConfig{std::nullopt, std::move(name), std::move(source), normalizer};
}

FeatureConfig close_feature(NormalizerKind normalizer = NormalizerKind::Noop) {
  return feature("close", {FeatureSource::Price{"close"}}, normalizer);
}

// Sets close and last to the same value; every other field keeps its default.
MarketState state_with_close(double close, std::uint64_t timestamp = 0) {
  MarketState s;
  s.close = close;
  s.last = close;
  s.timestamp = timestamp;
  return s;
}

// The value of a result the test needs; a failure ends the test with its message.
template <class T, class E>
T must(std::expected<T, E> result) {
  if (!result) throw std::runtime_error(result.error().message());
  return std::move(*result);
}

// The current state defaults to an empty one; the rolling cases below read only the history.
double extracted(const FeatureSource& source, std::span<const MarketState> history,
                 const MarketState& current = {}) {
  return must(extract_feature_value(source, current, history));
}

// A rolling aggregate over the close.
FeatureSource rolling(Aggregation aggregation, std::uint64_t window) {
  auto inner = std::make_shared<const FeatureSource>(FeatureSource{FeatureSource::Price{"close"}});
  return {FeatureSource::Rolling{inner, window, aggregation}};
}

// Cases follow the order of the checks. The feature count is checked before the window, so an
// empty list with window 0 still reports the count; then come the window, duplicate names and clip
// bounds, where NaN fails the min <= max test.
TEST(ObservationSpaceValidation, ReportsTheFirstFailureInOrder) {
  struct Case {
    std::vector<FeatureConfig> features;
    std::uint64_t window;
    std::string message;
  };
  FeatureConfig clipped = close_feature();
  clipped.clip = ClipBounds{2.0, 1.0};
  FeatureConfig nan_clip = close_feature();
  nan_clip.clip = ClipBounds{std::nan(""), 1.0};
  const std::vector<Case> cases = {
      {{}, 1, "Feature count mismatch: expected 1, got 0"},
      {{}, 0, "Feature count mismatch: expected 1, got 0"},
      {{close_feature()}, 0, "Window size must be > 0, got 0"},
      {{close_feature(), close_feature()}, 1, "Normalization failed: Duplicate feature name: close"},
      {{clipped}, 1,
       "Normalization failed: clip bounds of feature close must be numbers with min <= max, got "
       "min 2 and max 1"},
      {{nan_clip}, 1,
       "Normalization failed: clip bounds of feature close must be numbers with min <= max, got "
       "min NaN and max 1"},
  };
  for (const Case& c : cases) {
    auto result = validate_observation_space(c.features, c.window);
    ASSERT_FALSE(result.has_value()) << c.message;
    EXPECT_EQ(result.error().message(), c.message);
  }
}

TEST(DefaultObservationSpace, DescribesItsShapeAndNames) {
  auto space = DefaultObservationSpace::create(
      3, {close_feature(), feature("volume", {FeatureSource::Volume{"volume"}})});
  ASSERT_TRUE(space.has_value());
  // Each feature takes one value per window step, so 3 × 2 = 6 values, each bounded to ±5 by
  // default.
  EXPECT_EQ(space->num_features(), 6u);
  EXPECT_EQ(space->shape(), std::vector<std::uint64_t>{6});
  EXPECT_EQ(space->low(), std::vector<double>(6, -5.0));
  EXPECT_EQ(space->high(), std::vector<double>(6, 5.0));
  const BoxSpec box = space->gymnasium_box();
  EXPECT_EQ(box.shape, std::vector<std::uint64_t>{6});
  EXPECT_EQ(box.dtype, 0);

  auto two = DefaultObservationSpace::create(
      2, {close_feature(), feature("volume", {FeatureSource::Volume{"volume"}})});
  ASSERT_TRUE(two.has_value()) << two.error().message();
  // Names run feature by feature, with suffixes t0 to t(window − 1).
  EXPECT_EQ(two->feature_names(),
            (std::vector<std::string>{"close_t0", "close_t1", "volume_t0", "volume_t1"}));
}

TEST(DefaultObservationSpace, BuildTakesTheLastWindowEntriesOldestFirst) {
  // "previous" reads the entry before each one, which makes the history of each entry visible.
  auto space = DefaultObservationSpace::create(
      2, {close_feature(), feature("previous", rolling(Aggregation::Last, 1))});
  ASSERT_TRUE(space.has_value());
  const std::vector<MarketState> states = {state_with_close(1), state_with_close(2),
                                           state_with_close(3, 77)};
  auto obs = space->build(states.back(), states);
  ASSERT_TRUE(obs.has_value());
  EXPECT_EQ(obs->timestamp, 77u);
  // The window keeps the states with closes 2 and 3, so close_t1 = 2 (older) and close_t0 = 3;
  // previous reads each entry's prior state, giving 1 and 2. t0 is the newest entry.
  EXPECT_EQ(obs->features, (std::vector<double>{2, 3, 1, 2}));
  EXPECT_EQ(obs->feature_names,
            (std::vector<std::string>{"close_t1", "close_t0", "previous_t1", "previous_t0"}));

  auto close_only = DefaultObservationSpace::create(2, {close_feature()});
  ASSERT_TRUE(close_only.has_value()) << close_only.error().message();
  // With fewer states than the window, build returns only the entries it has and does not pad
  // them.
  auto one = close_only->build(states[0], std::span(states).first(1));
  ASSERT_TRUE(one.has_value()) << one.error().message();
  EXPECT_EQ(one->features, (std::vector<double>{1}));
  EXPECT_EQ(one->feature_names, (std::vector<std::string>{"close_t0"}));

  // With no states the features are empty, but the timestamp still comes from the current state.
  auto none = close_only->build(state_with_close(0, 5), {});
  ASSERT_TRUE(none.has_value()) << none.error().message();
  EXPECT_TRUE(none->features.empty());
  EXPECT_TRUE(none->feature_names.empty());
  EXPECT_EQ(none->timestamp, 5u);
}

TEST(FeatureExtraction, ReadsNamedFieldsAndCalendarValues) {
  MarketState s = state_with_close(10);
  s.open = 4;
  s.volume = 7;
  s.cash = 3;
  struct Case {
    FeatureSource source;
    std::uint64_t timestamp;
    double expected;
  };
  // Timestamps are in milliseconds.
  const std::uint64_t minute = 60000, day = 86400000;
  // bid is a price field of the state and reads its default 0. The minute stays 0 up to 396
  // minutes and reads 1 at 397, and the day number wraps to 0 three days after stamp 0.
  const std::vector<Case> cases = {
      {{FeatureSource::Price{"close"}}, 0, 10},
      {{FeatureSource::Price{"bid"}}, 0, 0.0},
      {{FeatureSource::Volume{"volume"}}, 0, 7},
      {{FeatureSource::Portfolio{"cash"}}, 0, 3},
      {{FeatureSource::Derived{"move", {"x"}}}, 0, 6},
      {{FeatureSource::Time{{TimeFeature::Minute{}}}}, 0, 0},
      {{FeatureSource::Time{{TimeFeature::Minute{}}}}, 396 * minute, 0},
      {{FeatureSource::Time{{TimeFeature::Minute{}}}}, 397 * minute, 1},
      {{FeatureSource::Time{{TimeFeature::MinutesLeft{}}}}, 0, 395},
      {{FeatureSource::Time{{TimeFeature::DayOfWeek{}}}}, 0, 4},
      {{FeatureSource::Time{{TimeFeature::DayOfWeek{}}}}, 3 * day, 0},
      {{FeatureSource::Time{{TimeFeature::MinuteCos{4}}}}, 2 * minute, -1},
  };
  for (const Case& c : cases) {
    s.timestamp = c.timestamp;
    // Time features read the current state's timestamp; the history is empty.
    auto value = extract_feature_value(c.source, s, {});
    ASSERT_TRUE(value.has_value()) << value.error().message();
    EXPECT_NEAR(*value, c.expected, 1e-12);
  }
  s.timestamp = minute;
  // A zero argument to MinuteSin gives NaN, not an error.
  EXPECT_TRUE(std::isnan(extracted({FeatureSource::Time{{TimeFeature::MinuteSin{0}}}}, {}, s)));
}

TEST(FeatureExtraction, RefusesNamesOutsideTheirVariant) {
  const std::vector<std::pair<FeatureSource, std::string>> cases = {
      {{FeatureSource::Price{"volume"}}, "Feature 'volume' not found in feature set"},
      {{FeatureSource::Price{""}}, "Feature '' not found in feature set"},
      {{FeatureSource::Volume{"close"}}, "Feature 'close' not found in feature set"},
      {{FeatureSource::Portfolio{"Cash"}}, "Feature 'Cash' not found in feature set"},
  };
  // Each variant accepts only its own field names, matched case-sensitively; a name it lacks is a
  // not-found error, not a zero.
  for (const auto& [source, message] : cases) {
    auto value = extract_feature_value(source, MarketState{}, {});
    ASSERT_FALSE(value.has_value());
    EXPECT_EQ(value.error().message(), message);
  }
}

TEST(FeatureExtraction, RollingAggregatesTheLastWindowOfHistory) {
  std::vector<MarketState> history;
  for (double c : {1.0, 2.0, 3.0, 4.0, 5.0}) history.push_back(state_with_close(c));
  // Windows cover the last entries of the history: for 1..5 and window 3 that is 3, 4, 5, giving
  // last 5, mean 4, max 5 and min 3.
  EXPECT_EQ(extracted(rolling(Aggregation::Last, 3), history), 5.0);
  EXPECT_EQ(extracted(rolling(Aggregation::Mean, 3), history), 4.0);
  EXPECT_EQ(extracted(rolling(Aggregation::Max, 3), history), 5.0);
  EXPECT_EQ(extracted(rolling(Aggregation::Min, 3), history), 3.0);
  // Std uses the population form: 4 and 5 have mean 4.5 and deviations of ±0.5, so the result is
  // 0.5, where the sample form would give 0.707.
  EXPECT_NEAR(extracted(rolling(Aggregation::Std, 2), history), 0.5, 1e-12);

  // Two entries for a window of 3 is an error, not a shorter aggregate.
  auto short_history = extract_feature_value(rolling(Aggregation::Last, 3), {},
                                             std::span(history).first(2));
  ASSERT_FALSE(short_history.has_value());
  EXPECT_EQ(short_history.error().message(), "Insufficient data: need 3 ticks, have 2");

  // The inner source is evaluated for each entry against the entries before it; the older of the 2
  // entries has none, so the inner Last-1 fails with need 1, have 0.
  auto nested = std::make_shared<const FeatureSource>(rolling(Aggregation::Last, 1));
  auto inner_fails = extract_feature_value({FeatureSource::Rolling{nested, 2, Aggregation::Mean}},
                                           {}, history);
  ASSERT_FALSE(inner_fails.has_value());
  EXPECT_EQ(inner_fails.error().message(), "Insufficient data: need 1 ticks, have 0");
}

// Zero spread gives skew and kurtosis of 0 rather than a division by zero. A window of 0 gives the
// empty-set values: NaN for the moments, -inf for max, +inf for min and 0 for last.
TEST(FeatureExtraction, RollingEdgeValues) {
  const std::vector<MarketState> constant(4, state_with_close(2));
  EXPECT_EQ(extracted(rolling(Aggregation::Skew, 4), constant), 0.0);
  EXPECT_EQ(extracted(rolling(Aggregation::Kurtosis, 4), constant), 0.0);
  EXPECT_TRUE(std::isnan(extracted(rolling(Aggregation::Mean, 0), constant)));
  EXPECT_TRUE(std::isnan(extracted(rolling(Aggregation::Std, 0), constant)));
  EXPECT_TRUE(std::isnan(extracted(rolling(Aggregation::Skew, 0), constant)));
  EXPECT_TRUE(std::isnan(extracted(rolling(Aggregation::Kurtosis, 0), constant)));
  EXPECT_EQ(extracted(rolling(Aggregation::Max, 0), constant), -kInf);
  EXPECT_EQ(extracted(rolling(Aggregation::Min, 0), constant), kInf);
  EXPECT_EQ(extracted(rolling(Aggregation::Last, 0), constant), 0.0);

  // For 0, 0, 0, 4 the mean is 1 and the deviations are -1, -1, -1, 3, so m2 = 3, m3 = 6 and m4 =
  // 21; skew = 6 / 3^1.5 = 1.1547 and excess kurtosis = 21 / 9 − 3 = -0.667.
  std::vector<MarketState> skewed;
  for (double c : {0.0, 0.0, 0.0, 4.0}) skewed.push_back(state_with_close(c));
  // Population moments, excess kurtosis. SciPy: scipy.stats.skew([0, 0, 0, 4]) and
  // scipy.stats.kurtosis([0, 0, 0, 4]).
  EXPECT_NEAR(extracted(rolling(Aggregation::Skew, 4), skewed), 1.1547005383792515, 1e-12);
  EXPECT_NEAR(extracted(rolling(Aggregation::Kurtosis, 4), skewed), -0.6666666666666665, 1e-12);
}

// Builds RunningStats by feeding each value in order through update_stats.
RunningStats fed(std::initializer_list<double> values) {
  RunningStats stats;
  for (double v : values) NoopNormalizer{}.update_stats(stats, v);
  return stats;
}

TEST(Normalizers, NormaliseAgainstTheirStatistics) {
  struct Case {
    NormalizerKind kind;
    RunningStats stats;
    double x;
    double expected;
  };
  // ZScore of 100 against 1, 2, 3 is (100 − 2) / 1 = 98, held to 5, and -inf is held to -5; with
  // fewer than two samples or zero spread the result is 0. MinMax maps 12.5 in [10, 20] to 0.25,
  // clamps values outside to 0 and 1, and gives 0.5 with no data.
  const std::vector<Case> cases = {
      {NormalizerKind::ZScore, fed({}), 3.0, 0.0},
      {NormalizerKind::ZScore, fed({7}), 3.0, 0.0},
      {NormalizerKind::ZScore, fed({1, 2, 3}), 100.0, 5.0},
      {NormalizerKind::ZScore, fed({1, 2, 3}), 2.0, 0.0},
      {NormalizerKind::ZScore, fed({1, 2, 3}), 3.0, 1.0},
      {NormalizerKind::ZScore, fed({4, 4}), 9.0, 0.0},
      {NormalizerKind::MinMax, fed({}), 12.0, 0.5},
      {NormalizerKind::MinMax, fed({10, 20}), 12.5, 0.25},
      {NormalizerKind::MinMax, fed({10, 20}), 5.0, 0.0},
      {NormalizerKind::MinMax, fed({10, 20}), 30.0, 1.0},
      {NormalizerKind::Robust, fed({}), 3.0, 0.0},
      {NormalizerKind::Robust, fed({1, 2, 3, 4}), 4.5, 1.0},
      {NormalizerKind::Robust, fed({1, 2, 3}), 4.0, 1.0},
      {NormalizerKind::Noop, fed({1, 2}), -7.5, -7.5},
      {NormalizerKind::ZScore, fed({1, 2, 3}), -kInf, -5.0},
  };
  for (const Case& c : cases) {
    EXPECT_DOUBLE_EQ(normalizer_for(c.kind).normalize(c.stats, c.x), c.expected)
        << "kind " << static_cast<int>(c.kind) << " x " << c.x;
  }
  // A NaN input passes through without being clamped.
  EXPECT_TRUE(std::isnan(normalizer_for(NormalizerKind::ZScore).normalize(fed({1, 2}), std::nan(""))));
}

TEST(Normalizers, StatisticsKeepTheFirstSamplesAndResetFully) {
  RunningStats stats;
  const NoopNormalizer n;
  // 1025 finite values plus a NaN: count includes all 1026, samples stop at the first 1024
  // (0..1023), and min and max skip the NaN but include 1024.
  for (int i = 0; i < 1025; ++i) n.update_stats(stats, i);
  n.update_stats(stats, std::nan(""));
  EXPECT_EQ(stats.count, 1026u);
  ASSERT_EQ(stats.samples.size(), 1024u);
  EXPECT_EQ(stats.samples.back(), 1023.0);
  EXPECT_EQ(stats.min, 0.0);
  EXPECT_EQ(stats.max, 1024.0);
  // reset empties the statistics but keeps the sample capacity for reuse.
  n.reset(stats);
  EXPECT_EQ(stats.count, 0u);
  EXPECT_TRUE(stats.samples.empty());
  EXPECT_EQ(stats.samples.capacity(), 1024u);
  EXPECT_EQ(stats.min, kInf);
  EXPECT_EQ(stats.max, -kInf);
  EXPECT_EQ(stats.mean, 0.0);
}

TEST(DefaultObservationSpace, ObserveFeedsRawValuesAndResetForgetsThem) {
  auto space = DefaultObservationSpace::create(1, {close_feature(NormalizerKind::ZScore)});
  ASSERT_TRUE(space.has_value()) << space.error().message();
  std::vector<MarketState> states;
  // observe gets the whole list each time but feeds only the newest state's raw close, so three
  // calls add 1, 2 and 3 and the count is 3, not 6.
  for (double c : {1.0, 2.0, 3.0}) {
    states.push_back(state_with_close(c));
    ASSERT_TRUE(space->observe(states).has_value());
  }
  EXPECT_EQ(space->stats()[0].count, 3u);
  const auto fed_three = space->build(states.back(), states);
  ASSERT_TRUE(fed_three.has_value()) << fed_three.error().message();
  EXPECT_DOUBLE_EQ(fed_three->features[0], 1.0);  // (3 - 2) / 1
  space->reset_stats();
  EXPECT_EQ(space->stats()[0].count, 0u);
  // Built from the same states after the reset, the z-score falls back to 0.
  const auto fed_none = space->build(states.back(), states);
  ASSERT_TRUE(fed_none.has_value()) << fed_none.error().message();
  EXPECT_EQ(fed_none->features[0], 0.0);
}

TEST(DefaultObservationSpace, ObserveFeedsNothingWhenAFeatureFails) {
  auto space = DefaultObservationSpace::create(
      1, {close_feature(NormalizerKind::ZScore), feature("bad", {FeatureSource::Price{"nope"}})});
  ASSERT_TRUE(space.has_value()) << space.error().message();
  const std::vector<MarketState> states = {state_with_close(1)};
  // The close feature reads fine but the second feature fails, and the close's statistics stay at
  // 0: the call updates every feature or none.
  auto fed_result = space->observe(states);
  ASSERT_FALSE(fed_result.has_value());
  EXPECT_EQ(fed_result.error().message(), "Feature 'nope' not found in feature set");
  EXPECT_EQ(space->stats()[0].count, 0u);
}

TEST(DefaultObservationSpace, ObservedBoxBoundsEachValueHonestly) {
  FeatureConfig clipped = feature("volume", {FeatureSource::Volume{"volume"}});
  clipped.clip = ClipBounds{0.0, 15.0};
  auto space = DefaultObservationSpace::create(
      1, {close_feature(NormalizerKind::ZScore), feature("minmax", {FeatureSource::Price{"close"}}, NormalizerKind::MinMax),
          clipped, feature("cash", {FeatureSource::Portfolio{"cash"}})});
  ASSERT_TRUE(space.has_value()) << space.error().message();
  std::vector<MarketState> states = {state_with_close(1), state_with_close(2)};
  states[0].volume = 10;
  states[1].volume = 20;
  const BoxSpec box = space->observed_box(states);
  // ZScore is bounded to ±5 and MinMax to [0, 1]; the clipped volume takes its observed range
  // 10..20 cut by the clip to 10..15, and the cash feature gets infinite bounds.
  EXPECT_EQ(box.low, (std::vector<double>{-5, 0, 10, -kInf}));
  EXPECT_EQ(box.high, (std::vector<double>{5, 1, 15, kInf}));
}

}  // namespace
}  // namespace vesk::rl

namespace vesk::rl {
namespace {

// The environment hands a build only the bars it can read: the window and, before its oldest
// bar, the longest rolling window.
TEST(DefaultObservationSpace, HistoryNeededCoversTheWindowAndRollingWindows) {
  const FeatureConfig close{std::nullopt, "close", {FeatureSource::Price{"close"}}, NormalizerKind::Noop};
  auto plain = DefaultObservationSpace::create(4, {close});
  ASSERT_TRUE(plain.has_value());
  // A window of 4 needs the 3 bars before the current one; adding a rolling mean of 10 needs 10
  // more before the oldest entry, so 3 + 10 = 13.
  EXPECT_EQ(plain->history_needed(), 3u);
  const FeatureConfig rolling{
      std::nullopt, "mean",
      {FeatureSource::Rolling{std::make_shared<const FeatureSource>(FeatureSource{FeatureSource::Price{"close"}}), 10,
                              Aggregation::Mean}},
      NormalizerKind::Noop};
  auto with_rolling = DefaultObservationSpace::create(4, {close, rolling});
  ASSERT_TRUE(with_rolling.has_value());
  EXPECT_EQ(with_rolling->history_needed(), 13u);
}

}  // namespace
}  // namespace vesk::rl
