/*
 * Declares the six kinds of parameter search space as one variant and tells the JSON layer how to
 * read each: the "type" key picks the alternative and a per-kind field list fills it, after which
 * validate applies that kind's rules.
 */
#pragma once
// One parameter's search-space definition, selected by its "type" key.
#include <cstdint>
#include <expected>
#include <string>
#include <variant>
#include <vector>

#include "core/json/record.hpp"

namespace vesk::hpo {

struct UniformSpace {
  double low = 0.0;
  double high = 0.0;
};
struct LogUniformSpace {
  double low = 0.0;
  double high = 0.0;
};
// step starts at 1 while low and high start at 0, so a default IntUniformSpace still fails
// validation on its range.
struct IntUniformSpace {
  int64_t low = 0;
  int64_t high = 0;
  int64_t step = 1;
};
// Discrete choices are numbers only; Choice and Categorical accept any JSON value.
struct DiscreteSpace {
  std::vector<double> choices;
};
struct ChoiceSpace {
  std::vector<json::Value> choices;
};
struct CategoricalSpace {
  std::vector<json::Value> choices;
};

using SearchSpaceDef =
    std::variant<UniformSpace, LogUniformSpace, IntUniformSpace, DiscreteSpace, ChoiceSpace, CategoricalSpace>;

// The first rule the definition breaks, in a fixed order per kind.
std::expected<void, std::string> validate(const SearchSpaceDef& def);

}  // namespace vesk::hpo

namespace vesk::json {

template <>
struct Tagged<hpo::SearchSpaceDef> {
  static constexpr std::string_view expecting = "internally tagged enum SearchSpaceDef";
  static constexpr std::string_view tag = "type";
  // names and alternative_of are paired by position and both follow the variant's declaration
  // order, so "uniform" pairs with index 0, UniformSpace.
  static constexpr std::array<std::string_view, 6> names = {"uniform",  "log_uniform", "int_uniform",
                                                            "discrete", "choice",      "categorical"};
  static constexpr std::array<std::size_t, 6> alternative_of = {0, 1, 2, 3, 4, 5};
};

template <>
struct Describe<hpo::UniformSpace> {
  using R = hpo::UniformSpace;
  static constexpr std::string_view expecting = "struct variant SearchSpaceDef::Uniform";
  static constexpr auto fields = std::tuple{required<&R::low>("low"), required<&R::high>("high")};
};
template <>
struct Describe<hpo::LogUniformSpace> {
  using R = hpo::LogUniformSpace;
  static constexpr std::string_view expecting = "struct variant SearchSpaceDef::LogUniform";
  static constexpr auto fields = std::tuple{required<&R::low>("low"), required<&R::high>("high")};
};
template <>
struct Describe<hpo::IntUniformSpace> {
  using R = hpo::IntUniformSpace;
  static constexpr std::string_view expecting = "struct variant SearchSpaceDef::IntUniform";
  // Only step is marked defaulted; low, high and every choices list are required.
  static constexpr auto fields =
      std::tuple{required<&R::low>("low"), required<&R::high>("high"), defaulted<&R::step>("step")};
};
template <>
struct Describe<hpo::DiscreteSpace> {
  using R = hpo::DiscreteSpace;
  static constexpr std::string_view expecting = "struct variant SearchSpaceDef::Discrete";
  static constexpr auto fields = std::tuple{required<&R::choices>("choices")};
};
template <>
struct Describe<hpo::ChoiceSpace> {
  using R = hpo::ChoiceSpace;
  static constexpr std::string_view expecting = "struct variant SearchSpaceDef::Choice";
  static constexpr auto fields = std::tuple{required<&R::choices>("choices")};
};
template <>
struct Describe<hpo::CategoricalSpace> {
  using R = hpo::CategoricalSpace;
  static constexpr std::string_view expecting = "struct variant SearchSpaceDef::Categorical";
  // Categorical and Choice have the same shape and differ only in their tag and expecting text.
  static constexpr auto fields = std::tuple{required<&R::choices>("choices")};
};

}  // namespace vesk::json
