#pragma once
// A caller's description of the observation: which features, from which sources, normalised and
// clipped how, over how many bars. Read through the record tables, then turned into a
// DefaultObservationSpace.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "rl/observation/default_observation_space.hpp"
#include "rl/observation/feature.hpp"

namespace vesk::rl {

struct PriceSourceSpec {
  std::string field;
};
struct VolumeSourceSpec {
  std::string field = "volume";
};
struct PortfolioSourceSpec {
  std::string field;
};
enum class TimeKind { Minute, DayOfWeek, MinutesLeft, MinuteSin, MinuteCos };
struct TimeSourceSpec {
  TimeKind kind = TimeKind::Minute;
  std::uint64_t period = 0;  // minute_sin and minute_cos only
};
struct DerivedSourceSpec {
  std::string label;
  std::vector<std::string> inputs;
};

// What a rolling aggregate reads, one bar at a time.
using BarSourceSpec =
    std::variant<PriceSourceSpec, VolumeSourceSpec, PortfolioSourceSpec, TimeSourceSpec, DerivedSourceSpec>;
struct RollingSourceSpec {
  BarSourceSpec source;
  std::uint64_t window = 0;
  Aggregation aggregation = Aggregation::Mean;
};

using SourceSpec = std::variant<PriceSourceSpec, VolumeSourceSpec, PortfolioSourceSpec, TimeSourceSpec,
                                DerivedSourceSpec, RollingSourceSpec>;

struct FeatureSpec {
  std::string name;
  SourceSpec source;
  NormalizerKind normalizer = NormalizerKind::Noop;
  std::optional<std::vector<double>> clip;  // [min, max]
};

struct ObservationConfig {
  std::uint64_t window = 1;
  std::vector<FeatureSpec> features;
};

// The space the configuration describes; a field name no source knows, a period or rolling
// window of 0 or a clip that is not [min, max] is refused with the index of the feature.
std::expected<DefaultObservationSpace, std::string> make_observation_space(const ObservationConfig& config);

}  // namespace vesk::rl
