/*
 * Validates one search-space definition by visiting its variant alternative and running the check
 * overload for that kind; each check returns the first broken rule as a message, or an empty
 * success when every rule holds.
 */
#include "hpo/search_space.hpp"

#include <fmt/format.h>

#include "core/number_format.hpp"

namespace vesk::hpo {
namespace {

std::expected<void, std::string> fail(std::string message) { return std::unexpected(std::move(message)); }

// Default-constructed bounds (0, 0) fail here, since low must be strictly below high.
std::expected<void, std::string> check(const UniformSpace& s) {
  if (s.low >= s.high)
    return fail(fmt::format("Uniform: low ({}) must be < high ({})", display_number(s.low), display_number(s.high)));
  return {};
}

std::expected<void, std::string> check(const LogUniformSpace& s) {
  // Positivity is checked before ordering, so low -1 and high -2 report only the low > 0 rule.
  if (s.low <= 0.0) return fail(fmt::format("LogUniform: low ({}) must be > 0", display_number(s.low)));
  if (s.low >= s.high)
    return fail(fmt::format("LogUniform: low ({}) must be < high ({})", display_number(s.low), display_number(s.high)));
  return {};
}

std::expected<void, std::string> check(const IntUniformSpace& s) {
  // Integer bounds are formatted directly rather than through display_number; the range is checked
  // before the step.
  if (s.low >= s.high) return fail(fmt::format("IntUniform: low ({}) must be < high ({})", s.low, s.high));
  if (s.step <= 0) return fail(fmt::format("IntUniform: step ({}) must be > 0", s.step));
  return {};
}

std::expected<void, std::string> check(const DiscreteSpace& s) {
  if (s.choices.empty()) return fail("Discrete: choices must not be empty");
  return {};
}

std::expected<void, std::string> check(const ChoiceSpace& s) {
  if (s.choices.empty()) return fail("Choice: choices must not be empty");
  return {};
}

std::expected<void, std::string> check(const CategoricalSpace& s) {
  if (s.choices.empty()) return fail("Categorical: choices must not be empty");
  return {};
}

}  // namespace

std::expected<void, std::string> validate(const SearchSpaceDef& def) {
  return std::visit([](const auto& space) { return check(space); }, def);
}

}  // namespace vesk::hpo
