#include "rl/observation/observation_config.hpp"

#include <fmt/format.h>

namespace vesk::rl {
namespace {

struct ToSource {
  FeatureSource operator()(const PriceSourceSpec& s) const { return {FeatureSource::Price{s.field}}; }
  FeatureSource operator()(const VolumeSourceSpec& s) const { return {FeatureSource::Volume{s.field}}; }
  FeatureSource operator()(const PortfolioSourceSpec& s) const { return {FeatureSource::Portfolio{s.field}}; }
  FeatureSource operator()(const TimeSourceSpec& s) const {
    switch (s.kind) {
      case TimeKind::Minute: return {FeatureSource::Time{{TimeFeature::Minute{}}}};
      case TimeKind::DayOfWeek: return {FeatureSource::Time{{TimeFeature::DayOfWeek{}}}};
      case TimeKind::MinutesLeft: return {FeatureSource::Time{{TimeFeature::MinutesLeft{}}}};
      case TimeKind::MinuteSin: return {FeatureSource::Time{{TimeFeature::MinuteSin{s.period}}}};
      case TimeKind::MinuteCos: break;
    }
    return {FeatureSource::Time{{TimeFeature::MinuteCos{s.period}}}};
  }
  FeatureSource operator()(const DerivedSourceSpec& s) const {
    return {FeatureSource::Derived{s.label, s.inputs}};
  }
};

}  // namespace

std::expected<DefaultObservationSpace, std::string> make_observation_space(const ObservationConfig& config) {
  std::vector<FeatureConfig> features;
  features.reserve(config.features.size());
  const MarketState probe{};
  for (std::size_t i = 0; i < config.features.size(); ++i) {
    const FeatureSpec& spec = config.features[i];
    FeatureConfig feature{std::nullopt, spec.name, std::visit(ToSource{}, spec.source), spec.normalizer};
    if (spec.clip) {
      if (spec.clip->size() != 2) {
        return std::unexpected(fmt::format("features[{}].clip: expected [min, max], got {} values", i,
                                           spec.clip->size()));
      }
      feature.clip = ClipBounds{(*spec.clip)[0], (*spec.clip)[1]};
    }
    if (const auto* time = std::get_if<TimeSourceSpec>(&spec.source)) {
      const bool periodic = time->kind == TimeKind::MinuteSin || time->kind == TimeKind::MinuteCos;
      if (periodic && time->period == 0) {
        return std::unexpected(fmt::format("features[{}].source.period: must be > 0 for a periodic time feature", i));
      }
    }
    // A field name the source does not know would only fail once the episode runs.
    if (auto value = extract_feature_value(feature.source, probe, {}); !value) {
      return std::unexpected(fmt::format("features[{}].source: {}", i, value.error().message()));
    }
    features.push_back(std::move(feature));
  }
  auto space = DefaultObservationSpace::create(config.window, std::move(features));
  if (!space) return std::unexpected(space.error().message());
  return std::move(*space);
}

}  // namespace vesk::rl
