/*
 * Describes a hyper-parameter study's configuration as plain structs and tells the JSON record
 * reader how to fill each one. Every Describe lists a struct's keys as required or defaulted.
 * Every Tagged names the key whose string picks a variant alternative, through names and
 * alternative_of. The sampler, pruner and objective variants are flattened, so their tag and their
 * own settings sit in the same object as the neighbouring keys. Member initialisers give the
 * values that defaulted keys keep when they are absent.
 */
#pragma once
// The configuration of a hyper-parameter study, read from JSON text.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/json/record.hpp"
#include "hpo/search_space.hpp"

namespace vesk::hpo {

// Its values index EnumNames below, so Minimize is read and written as "minimize" and Maximize as
// "maximize"; the two orders must match.
enum class StudyDirection { Minimize, Maximize };

// The 10 and 0 are what a "tpe" sampler gets for keys it omits.
struct TpeSampler {
  uint64_t n_startup_trials = 10;
  uint64_t n_warmup_steps = 0;
};
// The unit samplers carry no settings; only their tag tells them apart.
struct RandomSampler {};
struct CmaEsSampler {};
struct GridSampler {};
using SamplerType = std::variant<TpeSampler, RandomSampler, CmaEsSampler, GridSampler>;

// For {"seed": 7, "sampler_type": "tpe", "n_startup_trials": 20}, seed is 7 and kind holds a
// TpeSampler with 20 startup trials and 0 warmup steps.
struct SamplerConfig {
  std::optional<uint64_t> seed;
  SamplerType kind;  // selected by "sampler_type", which sits beside "seed"
};

struct MedianPruner {
  uint64_t n_startup_trials = 5;
  uint64_t n_warmup_steps = 0;
};
// Hyperband and successive halving have the same fields but stay distinct types, so the variant
// keeps which one was chosen.
struct HyperbandPruner {
  uint64_t min_resource = 1;
  double reduction_factor = 3.0;
};
struct SuccessiveHalvingPruner {
  uint64_t min_resource = 1;
  double reduction_factor = 3.0;
};
struct NopPruner {};
using PrunerType = std::variant<MedianPruner, HyperbandPruner, SuccessiveHalvingPruner, NopPruner>;

// Holds only the flattened variant, so the whole "pruner" object is the tagged pruner, e.g.
// {"pruner_type": "hyperband", "reduction_factor": 2.0}.
struct PrunerConfig {
  PrunerType kind;  // selected by "pruner_type"
};

struct SingleObjective {
  StudyDirection direction = StudyDirection::Minimize;
};
struct MultiObjective {
  std::vector<StudyDirection> directions;  // one per objective, in objective order
};
using ObjectiveDef = std::variant<SingleObjective, MultiObjective>;

struct ObjectiveConfig {
  ObjectiveDef kind;  // selected by "type"
  std::string resource_name = "episode_reward";
  std::optional<uint64_t> timeout_seconds;
};

// These defaults fill keys missing from a present "hpo" object: {"hpo": {}} gives 50 trials and 1
// job, while no "hpo" key at all keeps HPOConfig's zeros.
struct HPORunConfig {
  uint64_t n_trials = 50;
  uint64_t n_jobs = 1;
  std::optional<uint64_t> timeout_seconds;
  bool early_stopping = false;
};

struct StudyConfig {
  std::string study_name;
  StudyDirection direction = StudyDirection::Minimize;
  SamplerConfig sampler;
  PrunerConfig pruner;
  std::optional<std::string> storage;
  bool load_if_exists = false;
};

struct HPOConfig {
  StudyConfig study;
  json::KeyedList<SearchSpaceDef> search_space;  // in the caller's key order
  ObjectiveConfig objective;
  HPORunConfig hpo{0, 0, std::nullopt, false};  // no "hpo" object: no run settings at all
};

// Optuna's names of the objective directions, in objective order.
std::vector<std::string> to_optuna_directions(const ObjectiveDef& objective);

}  // namespace vesk::hpo

namespace vesk::json {

template <>
struct EnumNames<hpo::StudyDirection> {
  static constexpr std::array<std::string_view, 2> names = {"minimize", "maximize"};
};

template <>
struct Tagged<hpo::SamplerType> {
  static constexpr std::string_view expecting = "internally tagged enum SamplerType";
  static constexpr std::string_view tag = "sampler_type";
  static constexpr std::array<std::string_view, 4> names = {"tpe", "random", "cma_es", "grid"};
  // alternative_of maps each index into names to a variant index, here one to one.
  static constexpr std::array<std::size_t, 4> alternative_of = {0, 1, 2, 3};
};
template <>
struct Describe<hpo::TpeSampler> {
  using R = hpo::TpeSampler;
  static constexpr std::string_view expecting = "struct variant SamplerType::Tpe";
  static constexpr auto fields =
      std::tuple{defaulted<&R::n_startup_trials>("n_startup_trials"), defaulted<&R::n_warmup_steps>("n_warmup_steps")};
};
template <>
struct Describe<hpo::RandomSampler> {
  static constexpr std::string_view expecting = "unit variant SamplerType::Random";
  static constexpr auto fields = std::tuple{};
};
template <>
struct Describe<hpo::CmaEsSampler> {
  static constexpr std::string_view expecting = "unit variant SamplerType::CmaEs";
  static constexpr auto fields = std::tuple{};
};
template <>
struct Describe<hpo::GridSampler> {
  static constexpr std::string_view expecting = "unit variant SamplerType::Grid";
  static constexpr auto fields = std::tuple{};
};
template <>
struct Describe<hpo::SamplerConfig> {
  using R = hpo::SamplerConfig;
  static constexpr std::string_view expecting = "struct SamplerConfig";
  // Flattening puts sampler_type and the chosen sampler's own keys in the same object as seed.
  static constexpr auto fields = std::tuple{defaulted<&R::seed>("seed"), flatten<&R::kind>()};
};

template <>
struct Tagged<hpo::PrunerType> {
  static constexpr std::string_view expecting = "internally tagged enum PrunerType";
  static constexpr std::string_view tag = "pruner_type";
  static constexpr std::array<std::string_view, 9> names = {
      "median", "median_pruner", "hyperband", "hyperband_pruner", "successive_halving", "successive_halving_pruner",
      "none",   "nop",           "nop_pruner"};
  // Several spellings select one pruner: "nop" is names[7] and alternative_of[7] is 3, so it reads
  // as NopPruner; both arrays must stay aligned and equal in length.
  static constexpr std::array<std::size_t, 9> alternative_of = {0, 0, 1, 1, 2, 2, 3, 3, 3};
};
template <>
struct Describe<hpo::MedianPruner> {
  using R = hpo::MedianPruner;
  static constexpr std::string_view expecting = "struct variant PrunerType::Median";
  static constexpr auto fields =
      std::tuple{defaulted<&R::n_startup_trials>("n_startup_trials"), defaulted<&R::n_warmup_steps>("n_warmup_steps")};
};
template <>
struct Describe<hpo::HyperbandPruner> {
  using R = hpo::HyperbandPruner;
  static constexpr std::string_view expecting = "struct variant PrunerType::Hyperband";
  static constexpr auto fields =
      std::tuple{defaulted<&R::min_resource>("min_resource"), defaulted<&R::reduction_factor>("reduction_factor")};
};
template <>
struct Describe<hpo::SuccessiveHalvingPruner> {
  using R = hpo::SuccessiveHalvingPruner;
  static constexpr std::string_view expecting = "struct variant PrunerType::SuccessiveHalving";
  static constexpr auto fields =
      std::tuple{defaulted<&R::min_resource>("min_resource"), defaulted<&R::reduction_factor>("reduction_factor")};
};
template <>
struct Describe<hpo::NopPruner> {
  static constexpr std::string_view expecting = "unit variant PrunerType::None";
  static constexpr auto fields = std::tuple{};
};
template <>
struct Describe<hpo::PrunerConfig> {
  using R = hpo::PrunerConfig;
  static constexpr std::string_view expecting = "struct PrunerConfig";
  static constexpr auto fields = std::tuple{flatten<&R::kind>()};
};

template <>
struct Tagged<hpo::ObjectiveDef> {
  static constexpr std::string_view expecting = "internally tagged enum ObjectiveDef";
  static constexpr std::string_view tag = "type";
  static constexpr std::array<std::string_view, 2> names = {"single", "multi"};
  static constexpr std::array<std::size_t, 2> alternative_of = {0, 1};
};
template <>
struct Describe<hpo::SingleObjective> {
  using R = hpo::SingleObjective;
  static constexpr std::string_view expecting = "struct variant ObjectiveDef::Single";
  // The direction is required even though SingleObjective initialises it to Minimize, so that
  // default never fills an omitted key.
  static constexpr auto fields = std::tuple{required<&R::direction>("direction")};
};
template <>
struct Describe<hpo::MultiObjective> {
  using R = hpo::MultiObjective;
  static constexpr std::string_view expecting = "struct variant ObjectiveDef::Multi";
  static constexpr auto fields = std::tuple{required<&R::directions>("directions")};
};
template <>
struct Describe<hpo::ObjectiveConfig> {
  using R = hpo::ObjectiveConfig;
  static constexpr std::string_view expecting = "struct ObjectiveConfig";
  // The "type" tag and its fields share the object with resource_name: {"type": "multi",
  // "directions": ["minimize", "maximize"]} reads as a two-objective definition with resource_name
  // "episode_reward".
  static constexpr auto fields = std::tuple{flatten<&R::kind>(), defaulted<&R::resource_name>("resource_name"),
                                            defaulted<&R::timeout_seconds>("timeout_seconds")};
};

template <>
struct Describe<hpo::HPORunConfig> {
  using R = hpo::HPORunConfig;
  static constexpr std::string_view expecting = "struct HPORunConfig";
  static constexpr auto fields =
      std::tuple{defaulted<&R::n_trials>("n_trials"), defaulted<&R::n_jobs>("n_jobs"),
                 defaulted<&R::timeout_seconds>("timeout_seconds"), defaulted<&R::early_stopping>("early_stopping")};
};

template <>
struct Describe<hpo::StudyConfig> {
  using R = hpo::StudyConfig;
  static constexpr std::string_view expecting = "struct StudyConfig";
  // A default std::variant holds its first alternative, so an absent "sampler" means TPE with no
  // seed and an absent "pruner" means a median pruner.
  static constexpr auto fields = std::tuple{
      required<&R::study_name>("study_name"), required<&R::direction>("direction"),
      defaulted<&R::sampler>("sampler"),      defaulted<&R::pruner>("pruner"),
      defaulted<&R::storage>("storage"),      defaulted<&R::load_if_exists>("load_if_exists"),
  };
};

template <>
struct Describe<hpo::HPOConfig> {
  using R = hpo::HPOConfig;
  static constexpr std::string_view expecting = "struct HPOConfig";
  // Study, search_space and objective must all be present; only hpo may be missing.
  static constexpr auto fields = std::tuple{
      required<&R::study>("study"),
      required<&R::search_space>("search_space"),
      required<&R::objective>("objective"),
      defaulted<&R::hpo>("hpo"),
  };
};

}  // namespace vesk::json
