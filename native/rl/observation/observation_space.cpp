/*
 * Default build_values_into: builds a full Observation through build, then copies its values into
 * the span. It refuses with FeatureCountMismatch when the counts differ, so out is written only on
 * success.
 */
#include "rl/observation/observation_space.hpp"

#include <algorithm>
#include <fmt/format.h>

namespace vesk::rl {

std::expected<void, ObservationError> ObservationSpace::build_values_into(const MarketState& current,
                                                                          std::span<const MarketState> states,
                                                                          std::span<double> out) const {
  auto built = build(current, states);
  if (!built) return std::unexpected(built.error());
  if (built->features.size() != out.size()) {
    return std::unexpected(ObservationError{ObservationError::FeatureCountMismatch{out.size(), built->features.size()}});
  }
  std::ranges::copy(built->features, out.begin());
  return {};
}

}  // namespace vesk::rl
