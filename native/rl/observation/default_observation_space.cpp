/*
 * Turns recent market bars into a flat observation vector laid out feature by feature, with each
 * feature's values oldest first. create validates the features before the private constructor
 * caches value names. observe updates each feature's RunningStats from the newest bar. The const
 * build methods then normalise every window value against those stats as they stand, and clip
 * afterwards, so bars fed to observe change the scaling that later builds apply. observed_box
 * gives per-feature bounds from the normaliser kind, the clip and, for unnormalised per-bar
 * sources, a scan of the bars.
 */
#include "rl/observation/default_observation_space.hpp"

#include <algorithm>
#include <cmath>
#include <fmt/format.h>
#include <limits>

#include "core/number_format.hpp"
#include "rl/clamp.hpp"

namespace vesk::rl {
namespace {

// Names for more slots than this are formatted when needed rather than kept.
constexpr std::uint64_t kCachedSlots = 64;
constexpr double kInfinity = std::numeric_limits<double>::infinity();

ObservationError failed(std::string message) {
  return ObservationError{ObservationError::NormalizationFailed{std::move(message)}};
}

std::string value_name(const std::string& feature, std::uint64_t slot) {
  return fmt::format("{}_t{}", feature, slot);
}

bool clip_is_usable(const ClipBounds& clip) {
  return !std::isnan(clip.min) && !std::isnan(clip.max) && clip.min <= clip.max;
}

// Raw values that depend on a single bar can be bounded by scanning the bars.
bool is_per_bar(const FeatureSource& source) {
  return !std::holds_alternative<FeatureSource::Portfolio>(source.kind) &&
         !std::holds_alternative<FeatureSource::Rolling>(source.kind);
}

struct Range {
  double low;
  double high;
};

// fmin and fmax skip a NaN value. Any extraction failure, such as an unknown field name, gives up
// with (-inf, inf). With no states the range stays (inf, -inf), with low above high.
Range raw_range(const FeatureSource& source, std::span<const MarketState> states) {
  constexpr double inf = std::numeric_limits<double>::infinity();
  if (!is_per_bar(source)) return {-inf, inf};
  Range range{inf, -inf};
  for (const MarketState& state : states) {
    auto value = extract_feature_value(source, state, {});
    if (!value) return {-inf, inf};
    range.low = std::fmin(range.low, *value);
    range.high = std::fmax(range.high, *value);
  }
  return range;
}

// The ZScore and Robust ranges match their Scaling's [-5, 5] clamp, and MinMax matches its [0, 1].
// Only Noop keeps raw values, so only it scans the bars. The clip then narrows the range: ZScore
// with clip [-2, 10] gives [-2, 5].
Range normalized_range(const FeatureConfig& feature, std::span<const MarketState> states) {
  Range range = [&]() -> Range {
    switch (feature.normalizer) {
      case NormalizerKind::ZScore:
      case NormalizerKind::Robust: return {-5.0, 5.0};
      case NormalizerKind::MinMax: return {0.0, 1.0};
      case NormalizerKind::Noop: break;
    }
    return raw_range(feature.source, states);
  }();
  if (feature.clip) {
    range.low = clamp_to(range.low, feature.clip->min, feature.clip->max);
    range.high = clamp_to(range.high, feature.clip->min, feature.clip->max);
  }
  return range;
}

}  // namespace

std::expected<void, ObservationError> validate_observation_space(
    std::span<const FeatureConfig> features, std::uint64_t window) {
  if (features.empty()) {
    return std::unexpected(ObservationError{ObservationError::FeatureCountMismatch{1, 0}});
  }
  if (window == 0) return std::unexpected(ObservationError{ObservationError::InvalidWindow{0}});
  // Each name is compared with every earlier one, so the first repeat is the one reported.
  for (std::size_t i = 1; i < features.size(); ++i) {
    const auto earlier = features.first(i);
    const bool repeated = std::ranges::any_of(
        earlier, [&](const FeatureConfig& f) { return f.name == features[i].name; });
    if (repeated) {
      return std::unexpected(failed(fmt::format("Duplicate feature name: {}", features[i].name)));
    }
  }
  for (const FeatureConfig& f : features) {
    if (f.clip && !clip_is_usable(*f.clip)) {
      return std::unexpected(failed(fmt::format(
          "clip bounds of feature {} must be numbers with min <= max, got min {} and max {}",
          f.name, display_number(f.clip->min), display_number(f.clip->max))));
    }
  }
  return {};
}

std::expected<DefaultObservationSpace, ObservationError> DefaultObservationSpace::create(
    std::uint64_t window, std::vector<FeatureConfig> features) {
  if (auto valid = validate_observation_space(features, window); !valid) {
    return std::unexpected(valid.error());
  }
  return DefaultObservationSpace(window, std::move(features));
}

DefaultObservationSpace::DefaultObservationSpace(std::uint64_t window,
                                                 std::vector<FeatureConfig> features)
    : features_(std::move(features)), stats_(features_.size()), window_(window) {
  for (const FeatureConfig& f : features_) {
    std::vector<std::string> names;
    // At most kCachedSlots names are kept per feature: window 100 keeps close_t0 to close_t63, and
    // build_into formats the rest on each call.
    for (std::uint64_t s = 0; s < std::min(window_, kCachedSlots); ++s) {
      names.push_back(value_name(f.name, s));
    }
    value_names_.push_back(std::move(names));
  }
  pending_.reserve(features_.size());
}

std::size_t DefaultObservationSpace::num_features() const { return features_.size() * window_; }

// The oldest window bar is window - 1 bars back, and a Rolling feature there needs its full window
// before it: window 10 with rolling windows 5 and 20 gives 9 + 20 = 29.
std::size_t DefaultObservationSpace::history_needed() const {
  std::uint64_t rolling = 0;
  for (const FeatureConfig& f : features_) {
    if (const auto* r = std::get_if<FeatureSource::Rolling>(&f.source.kind)) rolling = std::max(rolling, r->window);
  }
  return static_cast<std::size_t>(window_ - 1 + rolling);
}

std::size_t DefaultObservationSpace::history_required() const {
  const bool rolling = std::ranges::any_of(features_, [](const FeatureConfig& f) {
    return std::holds_alternative<FeatureSource::Rolling>(f.source.kind);
  });
  return rolling ? history_needed() : 0;
}

std::vector<std::uint64_t> DefaultObservationSpace::shape() const { return {num_features()}; }

// Every slot gets -5 whatever the normaliser or clip; observed_box gives per-feature bounds.
std::vector<double> DefaultObservationSpace::low() const {
  return std::vector<double>(num_features(), -5.0);
}

std::vector<double> DefaultObservationSpace::high() const {
  return std::vector<double>(num_features(), 5.0);
}

BoxSpec DefaultObservationSpace::gymnasium_box() const { return {shape(), low(), high(), 0}; }

std::vector<std::string> DefaultObservationSpace::feature_names() const {
  std::vector<std::string> names;
  names.reserve(num_features());
  for (const FeatureConfig& f : features_) {
    for (std::uint64_t s = 0; s < window_; ++s) names.push_back(value_name(f.name, s));
  }
  return names;
}

std::expected<void, ObservationError> DefaultObservationSpace::window_values(
    std::size_t m, std::span<const MarketState> states, std::size_t kept, double* out) const {
  const FeatureConfig& feature = features_[m];
  // One scaling serves the whole window, so every bar is normalised against the same stats, and
  // the Robust sort runs once per feature per call.
  const Scaling scaling = normalizer_for(feature.normalizer).scaling(stats_[m]);
  const std::size_t first = states.size() - kept;
  // A source that reads one plain number takes a direct member read with no name matching; without
  // a clip it is clamped to infinite bounds.
  if (double MarketState::* member = plain_member(feature.source)) {
    const ClipBounds clip = feature.clip.value_or(ClipBounds{-kInfinity, kInfinity});
    for (std::size_t j = first; j < states.size(); ++j) {
      *out++ = clamp_to(scaling.apply(states[j].*member), clip.min, clip.max);
    }
    return {};
  }
  for (std::size_t j = first; j < states.size(); ++j) {
    // Bar j sees the states before it as history, so a Rolling feature needs j >= its window;
    // history_needed counts what the oldest bar takes.
    auto raw = extract_feature_value(feature.source, states[j], states.first(j));
    if (!raw) return std::unexpected(raw.error());
    double value = scaling.apply(*raw);
    if (feature.clip) value = clamp_to(value, feature.clip->min, feature.clip->max);
    *out++ = value;
  }
  return {};
}

std::expected<void, ObservationError> DefaultObservationSpace::build_into(
    const MarketState& current, std::span<const MarketState> states, Observation& out) const {
  const std::size_t count = states.size();
  // With fewer bars than the window the output shrinks below num_features(): 2 features, window 5
  // and 3 bars give 6 values, not 10.
  const std::size_t kept = static_cast<std::size_t>(std::min<std::uint64_t>(window_, count));
  out.timestamp = current.timestamp;
  out.features.resize(features_.size() * kept);
  out.feature_names.resize(features_.size() * kept);
  for (std::size_t m = 0; m < features_.size(); ++m) {
    if (auto built = window_values(m, states, kept, out.features.data() + m * kept); !built) return built;
    for (std::size_t k = 0; k < kept; ++k) {
      // Value k lies kept - 1 - k bars behind the newest, so with kept 3 the names run close_t2,
      // close_t1, close_t0, matching the oldest-first values.
      const std::uint64_t back = kept - 1 - k;
      std::string& name = out.feature_names[m * kept + k];
      if (back < value_names_[m].size()) {
        name = value_names_[m][back];  // reuses the string's storage
      } else {
        name = value_name(features_[m].name, back);
      }
    }
  }
  return {};
}

std::expected<void, ObservationError> DefaultObservationSpace::build_values_into(
    const MarketState&, std::span<const MarketState> states, std::span<double> out) const {
  const std::size_t window = static_cast<std::size_t>(window_);
  const std::size_t kept = std::min(window, states.size());
  // Unlike build_into, out must hold the full window of every feature, and at least one bar must
  // exist to pad with.
  if (kept == 0 || out.size() != num_features()) {
    return std::unexpected(failed(fmt::format("observation needs {} values and at least one bar, got room for {} "
                                              "and {} bars", num_features(), out.size(), states.size())));
  }
  for (std::size_t m = 0; m < features_.size(); ++m) {
    double* slots = out.data() + m * window;
    // Window 4 with 2 bars gives padding 2: values land in slots[2] and slots[3], and slots[0] and
    // slots[1] copy slots[2].
    const std::size_t padding = window - kept;
    if (auto built = window_values(m, states, kept, slots + padding); !built) return built;
    std::fill(slots, slots + padding, slots[padding]);
  }
  return {};
}

std::expected<void, ObservationError> DefaultObservationSpace::observe(
    std::span<const MarketState> states) {
  if (states.empty()) return {};
  const MarketState& newest = states.back();
  // The newest bar gets all earlier bars as history, so a Rolling feature fails until its window
  // of earlier bars exists.
  const auto history = states.first(states.size() - 1);
  // All features are extracted before any stats change, so one failure leaves every feature's
  // stats as they were.
  pending_.clear();
  for (const FeatureConfig& f : features_) {
    auto raw = extract_feature_value(f.source, newest, history);
    if (!raw) return std::unexpected(raw.error());
    pending_.push_back(*raw);
  }
  for (std::size_t m = 0; m < features_.size(); ++m) {
    normalizer_for(features_[m].normalizer).update_stats(stats_[m], pending_[m]);
  }
  return {};
}

// After this the ZScore, MinMax and Robust scalings return their constants until values are fed
// again.
void DefaultObservationSpace::reset_stats() {
  for (std::size_t m = 0; m < features_.size(); ++m) {
    normalizer_for(features_[m].normalizer).reset(stats_[m]);
  }
}

// Each feature's range repeats window_ times to match the feature-major layout of
// build_values_into.
BoxSpec DefaultObservationSpace::observed_box(std::span<const MarketState> states) const {
  BoxSpec box{shape(), {}, {}, 0};
  for (const FeatureConfig& f : features_) {
    const Range range = normalized_range(f, states);
    box.low.insert(box.low.end(), window_, range.low);
    box.high.insert(box.high.end(), window_, range.high);
  }
  return box;
}

}  // namespace vesk::rl
