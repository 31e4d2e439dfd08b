#include "rl/env/trading_env.hpp"

#include <algorithm>
#include <cmath>
#include <fmt/format.h>
#include <optional>
#include <utility>

#include "core/number_format.hpp"

namespace vesk::rl {
namespace {

std::expected<ActionDecoder, ActionError> make_decoder(const ActionSpaceConfig& space,
                                                       const std::string& symbol) {
  if (const auto* discrete = std::get_if<DiscreteActionSpace>(&space.kind)) {
    return ActionDecoder::new_discrete(*discrete, symbol);
  }
  return ActionDecoder::new_continuous(std::get<ContinuousActionSpace>(space.kind), symbol);
}

void set_bar(MarketState& state, const MarketBar& bar) {
  state.timestamp = bar.timestamp;
  state.open = bar.open;
  state.high = bar.high;
  state.low = bar.low;
  state.close = bar.close;
  state.last = bar.close;
  state.volume = bar.volume;
}

// Only the current state shows the account, and without its realised profit.
void set_account(MarketState& state, const PortfolioState& p) {
  state.position = p.position;
  state.cash = p.cash;
  state.portfolio_value = p.portfolio_value;
  state.unrealized_pnl = p.unrealized_pnl;
  state.realized_pnl = 0.0;
}

// NaN or infinite money or fee rates would spread into cash and every value after it; a negative
// fee or slippage would pay the account for trading.
std::optional<EnvError> invalid_config(const EnvConfig& config) {
  const std::pair<const char*, double> amounts[] = {
      {"initial_capital", config.initial_capital},
      {"transaction_cost", config.transaction_cost},
      {"slippage", config.slippage},
  };
  for (const auto& [name, value] : amounts) {
    if (!std::isfinite(value)) {
      return EnvError{EnvError::InvalidConfig{
          fmt::format("{} must be a finite number, got {}", name, display_number(value))}};
    }
  }
  if (config.episode_length && *config.episode_length == 0) {
    return EnvError{EnvError::InvalidConfig{"episode_length must be > 0, got 0"}};
  }
  for (const auto& [name, value] : {amounts[1], amounts[2]}) {
    if (value < 0) {
      return EnvError{EnvError::InvalidConfig{
          fmt::format("{} must not be negative, got {}", name, display_number(value))}};
    }
  }
  return std::nullopt;
}

// Every bar may become the one the account is valued at, and time must not run backwards.
std::optional<EnvError> untradeable_bar(const std::vector<MarketBar>& bars) {
  for (std::size_t i = 0; i < bars.size(); ++i) {
    const double close = bars[i].close;
    if (!std::isfinite(close) || close <= 0) {
      const std::string which = i == 0 ? std::string("the first bar") : fmt::format("bar {}", i);
      return EnvError{EnvError::InvalidMarketData{
          fmt::format("close of {} must be a finite number greater than 0, got {}", which,
                      display_number(close))}};
    }
    if (i > 0 && bars[i].timestamp < bars[i - 1].timestamp) {
      return EnvError{EnvError::InvalidMarketData{
          fmt::format("timestamp of bar {} ({}) is below the previous bar's ({})", i,
                      bars[i].timestamp, bars[i - 1].timestamp)}};
    }
  }
  return std::nullopt;
}

constexpr double kCashTolerance = 1e-9;

// The converters size orders from the account value at the close; the fill is worse by the
// slippage and the fee, so a buy is cut to what the cash pays for and a sale to what is held.
TradeOrder capped(TradeOrder order, const PortfolioState& p, const EnvConfig& config, double close) {
  if (order.side == TradeSide::Sell) {
    order.quantity = std::min(order.quantity, std::max(p.position, 0.0));
  } else {
    const double per_unit = close * (1 + config.slippage) * (1 + config.transaction_cost);
    // Cash within the executor's rounding tolerance of nothing buys nothing, not a dust trade.
    const double affordable = per_unit > 0 && p.cash > kCashTolerance ? p.cash / per_unit : 0.0;
    order.quantity = std::min(order.quantity, affordable);
  }
  return order;
}

EnvError observation_failed(const ObservationError& e) {
  return EnvError{EnvError::Observation{e.message()}};
}

}  // namespace

std::expected<TradingEnv, EnvError> TradingEnv::create(
    EnvConfig config, ActionSpaceConfig action_space,
    std::unique_ptr<ObservationSpace> observation_space, std::unique_ptr<RewardFn> reward_fn,
    std::vector<MarketBar> market_data) {
  if (market_data.empty()) return std::unexpected(EnvError{EnvError::EmptyMarketData{}});
  if (!observation_space) {
    return std::unexpected(EnvError{EnvError::Observation{"no observation space was given"}});
  }
  if (!reward_fn) return std::unexpected(EnvError{EnvError::Reward{"no reward function was given"}});
  if (auto invalid = invalid_config(config)) return std::unexpected(std::move(*invalid));
  if (auto invalid = untradeable_bar(market_data)) return std::unexpected(std::move(*invalid));
  if (const std::size_t history = observation_space->history_required(); history >= market_data.size()) {
    return std::unexpected(EnvError{EnvError::InvalidMarketData{fmt::format(
        "the observation needs {} bars of history before an episode's first bar, but there are only {} bars",
        history, market_data.size())}});
  }
  auto decoder = make_decoder(action_space, config.symbol);
  if (!decoder) {
    return std::unexpected(EnvError{EnvError::InvalidActionSpace{decoder.error().message()}});
  }
  return TradingEnv(std::move(config), std::move(action_space), std::move(*decoder),
                    std::move(observation_space), std::move(reward_fn), std::move(market_data));
}

TradingEnv::TradingEnv(EnvConfig config, ActionSpaceConfig action_space, ActionDecoder decoder,
                       std::unique_ptr<ObservationSpace> observation_space,
                       std::unique_ptr<RewardFn> reward_fn, std::vector<MarketBar> market_data)
    : config_(std::move(config)),
      executor_(config_),
      market_data_(std::move(market_data)),
      returns_(config_.return_window),
      action_space_(std::move(action_space)),
      decoder_(std::move(decoder)),
      observation_space_(std::move(observation_space)),
      reward_fn_(std::move(reward_fn)) {
  start_episode(first_start());
}

void TradingEnv::start_episode(std::uint64_t start) {
  start_ = start;
  current_step_ = start;
  trades_executed_ = 0;
  transaction_costs_ = 0.0;
  done_ = false;
  portfolio_ = PortfolioState{};
  portfolio_.cash = config_.initial_capital;
  portfolio_.portfolio_value = config_.initial_capital;
  portfolio_.last_price = market_data_[static_cast<std::size_t>(start)].close;
  returns_.clear();
  fed_bars_ = start;  // the statistics learn from the episode's own bars
  last_fill_.reset();
}

std::expected<Observation, EnvError> TradingEnv::reset() { return reset_at(first_start()); }

std::expected<Observation, EnvError> TradingEnv::reset_at(std::uint64_t start) {
  if (auto begun = begin_episode(start); !begun) return std::unexpected(begun.error());
  return build_observation();
}

std::expected<void, EnvError> TradingEnv::reset_values(std::uint64_t start, std::span<double> values) {
  if (auto begun = begin_episode(start); !begun) return begun;
  return build_values_into(values);
}

std::expected<void, EnvError> TradingEnv::begin_episode(std::uint64_t start) {
  if (start >= market_data_.size()) {
    return std::unexpected(EnvError{EnvError::InvalidConfig{fmt::format(
        "episode start {} is beyond the last bar {}", start, market_data_.size() - 1)}});
  }
  if (start < first_start()) {
    return std::unexpected(EnvError{EnvError::InvalidConfig{fmt::format(
        "episode start {} is before bar {}, the first with the {} bars of history the observation needs", start,
        first_start(), first_start())}});
  }
  start_episode(start);
  observation_space_->reset_stats();
  reward_fn_->reset();
  return {};
}

std::expected<Observation, EnvError> TradingEnv::build_observation() {
  Observation out;
  if (auto built = build_observation_into(out); !built) return std::unexpected(built.error());
  return out;
}

std::expected<StepResult, EnvError> TradingEnv::step(const Action& action) {
  StepResult out;
  if (auto stepped = step_into(action, out); !stepped) return std::unexpected(stepped.error());
  return out;
}

std::expected<void, EnvError> TradingEnv::step_into(const Action& action, StepResult& out) {
  auto outcome = advance(action);
  if (!outcome) return std::unexpected(outcome.error());
  if (auto built = build_observation_into(out.observation); !built) return built;
  out.reward = outcome->reward;
  out.truncated = outcome->truncated;
  out.done = outcome->done;
  out.info = info();
  return {};
}

std::expected<StepOutcome, EnvError> TradingEnv::step_values(const Action& action, std::span<double> values) {
  auto outcome = advance(action);
  if (!outcome) return outcome;
  if (auto built = build_values_into(values); !built) return std::unexpected(built.error());
  return outcome;
}

std::expected<StepOutcome, EnvError> TradingEnv::advance(const Action& action) {
  const std::uint64_t t = current_step_;
  if (done_) return std::unexpected(EnvError{EnvError::EpisodeDone{t}});
  StepOutcome out;
  if (t + 1 >= market_data_.size()) {
    // No next bar: the episode ends here and the action is ignored.
    done_ = true;
    last_fill_.reset();
  } else {
    auto order = decoder_.decode(action, portfolio_);
    if (!order) return std::unexpected(EnvError{EnvError::ActionConversion{order.error()}});
    // Checked before the fill so that a refused step leaves the account untouched.
    const double next_price = market_data_[t + 1].close;
    // The bar after it will be wanted at the next step: fetched now, it is in cache by then even
    // when many environments are stepped in turn between the two.
    if (t + 2 < market_data_.size()) {
      const auto* ahead = reinterpret_cast<const char*>(&market_data_[t + 2]);
      __builtin_prefetch(ahead);
      __builtin_prefetch(ahead + sizeof(MarketBar) - 1);
    }
    if (!std::isfinite(next_price) || next_price <= 0) {
      return std::unexpected(EnvError{EnvError::InvalidAction{
          fmt::format("invalid last_price: {}", display_number(next_price))}});
    }
    last_fill_.reset();
    if (*order) {
      const double close = market_data_[t].close;
      const ExecutionResult& fill = last_fill_.emplace(LastFill{
          (*order)->quantity,
          executor_.execute_one(capped(**order, portfolio_, config_, close), close, portfolio_)}).execution;
      if (fill.filled) {
        trades_executed_ += 1;
        transaction_costs_ += fill.cost;
      }
    }
    portfolio_.portfolio_value = portfolio_.cash + portfolio_.position * next_price;
    portfolio_.unrealized_pnl = portfolio_.position * next_price - portfolio_.cost_basis;
    portfolio_.last_price = next_price;
    current_step_ = t + 1;
    auto reward = score(action, t);
    if (!reward) return std::unexpected(reward.error());
    out.reward = *reward;
    const std::uint64_t taken = t + 1 - start_;
    out.truncated = taken >= config_.max_steps ||
                    (config_.episode_length && taken >= *config_.episode_length);
    if (t + 2 >= market_data_.size() || out.truncated) done_ = true;
  }
  out.done = done_;
  return out;
}

// Scores the price move from bar t's close to the next; fees and slippage are already in both
// values, so the reward reflects the move only.
std::expected<double, EnvError> TradingEnv::score(const Action& action, std::uint64_t t) {
  const double close = market_data_[t].close;
  PortfolioState previous{};
  previous.position = portfolio_.position;
  previous.cash = portfolio_.cash;
  previous.portfolio_value = portfolio_.cash + portfolio_.position * close;
  previous.cost_basis = portfolio_.cost_basis;
  previous.realized_pnl = portfolio_.realized_pnl;
  previous.last_price = close;
  if (previous.portfolio_value <= 0) return 0.0;
  auto reward = reward_fn_->calculate(previous, action, portfolio_, returns_.values());
  if (!reward) return std::unexpected(EnvError{EnvError::Reward{reward.error().message()}});
  returns_.push((portfolio_.portfolio_value - previous.portfolio_value) / previous.portfolio_value);
  return *reward;
}

EnvInfo TradingEnv::info() const {
  return {portfolio_.portfolio_value, trades_executed_, transaction_costs_, current_step_,
          config_.initial_capital, done_};
}

// The states for bar `bar` and up to history_needed() bars before it, oldest first. They carry
// bars only (account fields 0.0): past account values are not kept.
void TradingEnv::fill_states(std::uint64_t bar) {
  const std::uint64_t lookback = std::min<std::uint64_t>(bar, observation_space_->history_needed());
  const std::uint64_t start = bar - lookback;
  states_.resize(static_cast<std::size_t>(lookback + 1));
  for (std::uint64_t j = start; j <= bar; ++j) {
    MarketState& state = states_[static_cast<std::size_t>(j - start)];
    state.symbol = config_.symbol;  // same text each time, so no allocation after the first
    set_bar(state, market_data_[static_cast<std::size_t>(j)]);
  }
}

// Each bar reaches the statistics once, when the environment first shows it; a bar skipped by
// stepping without reset (bar 0) or by a failed step is caught up first.
std::expected<void, EnvError> TradingEnv::feed_statistics_through(std::uint64_t bar) {
  for (; fed_bars_ <= bar; ++fed_bars_) {
    fill_states(fed_bars_);
    // The account is known for the bar being shown, so portfolio features learn from it too.
    const bool shown = fed_bars_ == current_step_;
    if (shown) set_account(states_.back(), portfolio_);
    auto fed = observation_space_->observe(states_);
    if (shown) set_account(states_.back(), PortfolioState{});
    if (!fed) return std::unexpected(observation_failed(fed.error()));
  }
  return {};
}

// Runs `build` with the states of the current bar in place.
template <typename Build>
std::expected<void, EnvError> TradingEnv::with_current_states(Build&& build) {
  const std::uint64_t i = current_step_;
  const bool unfed = fed_bars_ <= i;  // feeding bar i leaves its states in states_
  if (auto fed = feed_statistics_through(i); !fed) return fed;
  if (!unfed) fill_states(i);
  current_.symbol = config_.symbol;
  set_bar(current_, market_data_[static_cast<std::size_t>(i)]);
  set_account(current_, portfolio_);
  // The newest state shows the account, so portfolio features read it; earlier bars keep 0.0
  // since past accounts are not kept.
  set_account(states_.back(), portfolio_);
  std::expected<void, ObservationError> built = build();
  set_account(states_.back(), PortfolioState{});
  if (!built) return std::unexpected(observation_failed(built.error()));
  return {};
}

std::expected<void, EnvError> TradingEnv::build_observation_into(Observation& out) {
  return with_current_states([&] { return observation_space_->build_into(current_, states_, out); });
}

std::expected<void, EnvError> TradingEnv::build_values_into(std::span<double> values) {
  return with_current_states([&] { return observation_space_->build_values_into(current_, states_, values); });
}

std::size_t TradingEnv::observation_size() const { return observation_space_->num_features(); }

BoxSpec TradingEnv::observation_box() const {
  constexpr std::size_t kChunk = 4096;
  std::vector<MarketState> chunk;
  BoxSpec box;
  for (std::size_t first = 0; first < market_data_.size(); first += kChunk) {
    const std::size_t last = std::min(first + kChunk, market_data_.size());
    chunk.resize(last - first);
    for (std::size_t j = first; j < last; ++j) set_bar(chunk[j - first], market_data_[j]);
    BoxSpec part = observation_space_->observed_box(chunk);
    if (box.low.empty()) {
      box = std::move(part);
      continue;
    }
    for (std::size_t k = 0; k < box.low.size(); ++k) {
      box.low[k] = std::fmin(box.low[k], part.low[k]);
      box.high[k] = std::fmax(box.high[k], part.high[k]);
    }
  }
  return box;
}

}  // namespace vesk::rl
