/*
 * Maps a menu of 2 * b + 1 discrete actions for one symbol to orders, where b is the number of
 * quantity bins. Action 0 holds. Actions 1 to b buy i / b of the portfolio value, and actions b +
 * 1 to 2b sell (i - b) / b of the held position. The mask functions share one validity walk, so
 * the vector form and the span form always agree. create checks the action count before any
 * converter exists, which lets to_order and the mask rely on n_actions being 2 * b + 1.
 */
#include "rl/action/discrete_converter.hpp"

#include <cmath>
#include <fmt/format.h>
#include <limits>

namespace vesk::rl {

namespace {

// Calls set(i, allowed) for every action of the menu.
template <class Set>
void each_validity(const DiscreteActionSpace& space, const PortfolioState& p, Set set) {
  // With b = 3 there are 7 actions: 1 to 3 buy and 4 to 6 sell.
  const std::uint64_t b = space.n_quantity_bins;
  set(0, true);
  for (std::uint64_t i = 1; i < space.n_actions; ++i) {
    const bool buy = i <= b;
    bool allowed = true;
    switch (space.direction) {
      case Direction::LongOnly:
        if (!buy) allowed = p.position > 0;
        break;
      case Direction::ShortOnly:
        if (buy) allowed = p.position < 0;
        break;
      case Direction::Both:
        // Example with b = 4, value 1000 and cash 500: i = 2 needs 500 and is allowed, while i = 3
        // needs 750 and is not.
        allowed = buy ? p.portfolio_value * (static_cast<double>(i) / static_cast<double>(b)) <= p.cash
                      : p.position != 0;
        break;
    }
    set(i, allowed);
  }
}

}  // namespace

std::vector<bool> valid_mask(const DiscreteActionSpace& space, const PortfolioState& p) {
  // Starts all true, but the walk writes every index from 0 to n_actions - 1.
  std::vector<bool> mask(space.n_actions, true);
  each_validity(space, p, [&](std::uint64_t i, bool allowed) { mask[i] = allowed; });
  return mask;
}

void write_valid_mask(const DiscreteActionSpace& space, const PortfolioState& p, std::span<bool> out) {
  // out must hold at least n_actions entries, since every index up to n_actions - 1 is written.
  each_validity(space, p, [&](std::uint64_t i, bool allowed) { out[i] = allowed; });
}

std::expected<DiscreteActionConverter, ActionError> DiscreteActionConverter::create(
    DiscreteActionSpace space, std::string symbol) {
  // The largest b for which 2 * b + 1 still fits in 64 bits, so the count check below cannot
  // overflow.
  constexpr std::uint64_t max_bins = (std::numeric_limits<std::uint64_t>::max() - 1) / 2;
  if (space.n_quantity_bins > max_bins) {
    return std::unexpected(ActionError{ActionError::InvalidSpace{fmt::format(
        "n_quantity_bins {} is too large, at most {} are supported", space.n_quantity_bins,
        max_bins)}});
  }
  if (space.n_actions != 2 * space.n_quantity_bins + 1) {
    return std::unexpected(ActionError{ActionError::InvalidSpace{fmt::format(
        "a discrete space with {} quantity bins has {} actions, not {}", space.n_quantity_bins,
        2 * space.n_quantity_bins + 1, space.n_actions)}});
  }
  return DiscreteActionConverter(space, std::move(symbol));
}

std::expected<std::optional<TradeOrder>, ActionError> DiscreteActionConverter::to_order(
    const Action& action, const PortfolioState& p) const {
  const std::uint64_t n = space_.n_actions;
  const auto* discrete = std::get_if<Action::Discrete>(&action.kind);
  if (discrete == nullptr) {
    // A non-discrete action is reported as out of range with its first value, or 0 when it has
    // none.
    const double value = action.values.empty() ? 0.0 : action.values.front();
    return std::unexpected(ActionError{ActionError::OutOfRange{value, 0.0, static_cast<double>(n)}});
  }
  const std::uint64_t i = discrete->index;
  if (i >= n) return std::unexpected(ActionError{ActionError::InvalidIndex{i, n}});
  if (i == 0) return std::nullopt;
  const double b = static_cast<double>(space_.n_quantity_bins);
  if (i > space_.n_quantity_bins) {
    // fabs makes a short position yield a positive sell quantity too: b = 3, i = 5 and position -6
    // sell 2 units. A zero position gives 0 and NoPosition.
    const double q = ((static_cast<double>(i) - b) / b) * std::fabs(p.position);
    if (q <= 0) return std::unexpected(ActionError{ActionError::NoPosition{p.position}});
    return TradeOrder{symbol_, q, TradeSide::Sell};
  }
  // Without a positive price the quantity cannot be computed, so the step holds.
  if (p.last_price <= 0) return std::nullopt;
  // Example with b = 4, i = 2, value 1000 and price 50: 0.5 * 1000 / 50 = 10 units.
  const double q = (static_cast<double>(i) / b) * p.portfolio_value / p.last_price;
  return TradeOrder{symbol_, q, TradeSide::Buy};
}

std::vector<bool> DiscreteActionConverter::mask(const PortfolioState& p) const {
  return valid_mask(space_, p);
}

void DiscreteActionConverter::mask_into(const PortfolioState& p, std::span<bool> out) const {
  write_valid_mask(space_, p, out);
}

}  // namespace vesk::rl
