/*
 * Specialises the core/json description templates for the observation configuration types.
 * EnumNames give the JSON spelling of each enum. Tagged gives the "type" key that chooses a source
 * alternative, and it maps each name to a variant index. Describe lists each struct's fields as
 * required or defaulted, together with the text naming the expected shape. Together they describe
 * ObservationConfig down through FeatureSpec into the source variants.
 */
#pragma once
// The one description of the observation configuration records.
#include "core/json/describe.hpp"
#include "rl/observation/observation_config.hpp"

namespace vesk::json {

template <>
struct EnumNames<rl::NormalizerKind> {
  static constexpr std::array<std::string_view, 4> names = {"zscore", "minmax", "robust", "noop"};
};

template <>
struct EnumNames<rl::TimeKind> {
  // Same order as TimeKind's enumerators, so a name and its kind share an index.
  static constexpr std::array<std::string_view, 5> names = {"minute", "day_of_week", "minutes_left",
                                                            "minute_sin", "minute_cos"};
};

template <>
struct EnumNames<rl::Aggregation> {
  static constexpr std::array<std::string_view, 7> names = {"mean", "std", "max", "min", "last", "skew", "kurtosis"};
};

template <>
struct Tagged<rl::SourceSpec> {
  static constexpr std::string_view expecting = "internally tagged enum FeatureSource";
  static constexpr std::string_view tag = "type";
  // One name per SourceSpec alternative; alternative_of maps the i-th name to variant index i, so
  // "rolling" selects RollingSourceSpec at index 5.
  static constexpr std::array<std::string_view, 6> names = {"price", "volume", "portfolio", "time", "derived",
                                                            "rolling"};
  static constexpr std::array<std::size_t, 6> alternative_of = {0, 1, 2, 3, 4, 5};
};

// A rolling aggregate reads a source of one bar: a rolling one is not among them.
template <>
struct Tagged<rl::BarSourceSpec> {
  static constexpr std::string_view expecting = "internally tagged enum FeatureSource";
  static constexpr std::string_view tag = "type";
  // The same tag and names without "rolling", so there is no name under which a rolling source can
  // sit inside another; indices 0 to 4 match the first five alternatives.
  static constexpr std::array<std::string_view, 5> names = {"price", "volume", "portfolio", "time", "derived"};
  static constexpr std::array<std::size_t, 5> alternative_of = {0, 1, 2, 3, 4};
};

template <>
struct Describe<rl::PriceSourceSpec> {
  using R = rl::PriceSourceSpec;
  static constexpr std::string_view expecting = "struct variant FeatureSource::Price";
  static constexpr auto fields = std::tuple{required<&R::field>("field")};
};

template <>
struct Describe<rl::VolumeSourceSpec> {
  using R = rl::VolumeSourceSpec;
  static constexpr std::string_view expecting = "struct variant FeatureSource::Volume";
  // An absent "field" leaves the struct's default "volume" in place.
  static constexpr auto fields = std::tuple{defaulted<&R::field>("field")};
};

template <>
struct Describe<rl::PortfolioSourceSpec> {
  using R = rl::PortfolioSourceSpec;
  static constexpr std::string_view expecting = "struct variant FeatureSource::Portfolio";
  static constexpr auto fields = std::tuple{required<&R::field>("field")};
};

template <>
struct Describe<rl::TimeSourceSpec> {
  using R = rl::TimeSourceSpec;
  static constexpr std::string_view expecting = "struct variant FeatureSource::Time";
  // The period may be omitted, leaving 0; make_observation_space refuses that only for minute_sin
  // and minute_cos.
  static constexpr auto fields = std::tuple{required<&R::kind>("kind"), defaulted<&R::period>("period")};
};

template <>
struct Describe<rl::DerivedSourceSpec> {
  using R = rl::DerivedSourceSpec;
  static constexpr std::string_view expecting = "struct variant FeatureSource::Derived";
  static constexpr auto fields = std::tuple{defaulted<&R::label>("label"), defaulted<&R::inputs>("inputs")};
};

template <>
struct Describe<rl::RollingSourceSpec> {
  using R = rl::RollingSourceSpec;
  static constexpr std::string_view expecting = "struct variant FeatureSource::Rolling";
  // All three fields are required, so the window must be given even though RollingSourceSpec
  // defaults it to 0. A value of 0 is refused later.
  static constexpr auto fields = std::tuple{required<&R::source>("source"), required<&R::window>("window"),
                                            required<&R::aggregation>("aggregation")};
};

template <>
struct Describe<rl::FeatureSpec> {
  using R = rl::FeatureSpec;
  static constexpr std::string_view expecting = "struct FeatureConfig";
  // The clip defaults to absent; its two-value shape is checked by make_observation_space, not
  // here.
  static constexpr auto fields = std::tuple{required<&R::name>("name"), required<&R::source>("source"),
                                            defaulted<&R::normalizer>("normalizer"), defaulted<&R::clip>("clip")};
};

template <>
struct Describe<rl::ObservationConfig> {
  using R = rl::ObservationConfig;
  static constexpr std::string_view expecting = "struct ObservationConfig";
  // The window falls back to ObservationConfig's 1 when it is omitted; the feature list must be
  // present.
  static constexpr auto fields = std::tuple{defaulted<&R::window>("window"), required<&R::features>("features")};
};

}  // namespace vesk::json
