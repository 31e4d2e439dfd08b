/*
 * Turns the parsed observation configuration into a DefaultObservationSpace. Each feature's spec
 * is converted to a FeatureSource, its clip list is checked, and its source is probed before any
 * bar exists. The first failing feature stops the loop with an error that begins "features[i].".
 * The accepted features are then handed, in config order, to DefaultObservationSpace::create along
 * with the window, and any error it returns is passed on as its message.
 */
#include "rl/observation/observation_config.hpp"

#include <fmt/format.h>

namespace vesk::rl {
namespace {

// Visitor mapping each spec alternative onto the matching FeatureSource kind; the rolling overload
// converts its inner bar source with this same visitor.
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
      // Any kind that falls through the switch, including MinuteCos, is built as a MinuteCos
      // feature by the return below.
      case TimeKind::MinuteCos: break;
    }
    return {FeatureSource::Time{{TimeFeature::MinuteCos{s.period}}}};
  }
  FeatureSource operator()(const DerivedSourceSpec& s) const {
    return {FeatureSource::Derived{s.label, s.inputs}};
  }
  FeatureSource operator()(const RollingSourceSpec& s) const {
    return {FeatureSource::Rolling{std::make_shared<const FeatureSource>(std::visit(*this, s.source)), s.window,
                                   s.aggregation}};
  }
};

// Finds the time spec whether it stands alone or is a rolling aggregate's inner source; null for
// anything else.
const TimeSourceSpec* time_source(const SourceSpec& source) {
  if (const auto* rolling = std::get_if<RollingSourceSpec>(&source)) return std::get_if<TimeSourceSpec>(&rolling->source);
  return std::get_if<TimeSourceSpec>(&source);
}

// Checks a feature's source before any bar is seen: what would otherwise fail only once the
// episode runs. An empty string when it is usable.
std::string source_problem(const SourceSpec& spec, const FeatureSource& source) {
  // Error paths name the field at fault, so a time spec inside a rolling one reports under
  // "source.source".
  const std::string where = std::holds_alternative<RollingSourceSpec>(spec) ? "source.source" : "source";
  if (const TimeSourceSpec* time = time_source(spec)) {
    const bool periodic = time->kind == TimeKind::MinuteSin || time->kind == TimeKind::MinuteCos;
    if (periodic && time->period == 0) return where + ".period: must be > 0 for a periodic time feature";
  }
  const FeatureSource* read = &source;
  if (const auto* rolling = std::get_if<FeatureSource::Rolling>(&source.kind)) {
    if (rolling->window == 0) return "source.window: must be > 0";
    read = rolling->source.get();
  }
  // Probes the source by extracting it from a default MarketState with an empty history, so an
  // extraction error is reported now with its message.
  if (auto value = extract_feature_value(*read, MarketState{}, {}); !value) {
    return where + ": " + value.error().message();
  }
  return {};
}

}  // namespace

std::expected<DefaultObservationSpace, std::string> make_observation_space(const ObservationConfig& config) {
  std::vector<FeatureConfig> features;
  features.reserve(config.features.size());
  for (std::size_t i = 0; i < config.features.size(); ++i) {
    const FeatureSpec& spec = config.features[i];
    FeatureConfig feature{std::nullopt, spec.name, std::visit(ToSource{}, spec.source), spec.normalizer};
    if (spec.clip) {
      // For example, a clip of three values on the fourth feature gives "features[3].clip:
      // expected [min, max], got 3 values".
      if (spec.clip->size() != 2) {
        return std::unexpected(fmt::format("features[{}].clip: expected [min, max], got {} values", i,
                                           spec.clip->size()));
      }
      feature.clip = ClipBounds{(*spec.clip)[0], (*spec.clip)[1]};
    }
    // The problem text already starts with "source", giving e.g. "features[0].source.period: must
    // be > 0 for a periodic time feature".
    if (const std::string problem = source_problem(spec.source, feature.source); !problem.empty()) {
      return std::unexpected(fmt::format("features[{}].{}", i, problem));
    }
    features.push_back(std::move(feature));
  }
  auto space = DefaultObservationSpace::create(config.window, std::move(features));
  if (!space) return std::unexpected(space.error().message());
  return std::move(*space);
}

}  // namespace vesk::rl
