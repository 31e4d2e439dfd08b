#pragma once
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "rl/action/portfolio_state.hpp"
#include "rl/env/action_decoder.hpp"
#include "rl/env/env_error.hpp"
#include "rl/env/env_types.hpp"
#include "rl/env/executor.hpp"
#include "rl/observation/observation_space.hpp"
#include "rl/reward/return_history.hpp"
#include "rl/reward/reward_fn.hpp"

namespace vesk::rl {

// The order a step placed and how it was filled: `requested` is what the action asked for,
// `execution.quantity` what the account could carry (a buy capped at the cash, a sale at the
// position).
struct LastFill {
  double requested = 0.0;
  ExecutionResult execution;
};

// What a step decided, apart from its observation.
struct StepOutcome {
  double reward = 0.0;
  bool done = false;
  bool truncated = false;  // the step budget, not the data, ended the episode
};

// Single-instrument, bar-by-bar trading simulation with a Gymnasium-style life cycle.
class TradingEnv {
 public:
  static std::expected<TradingEnv, EnvError> create(EnvConfig config, ActionSpaceConfig action_space,
                                                    std::unique_ptr<ObservationSpace> observation_space,
                                                    std::unique_ptr<RewardFn> reward_fn,
                                                    std::vector<MarketBar> market_data);

  // Starts an episode at first_start().
  std::expected<Observation, EnvError> reset();
  // As reset, with the episode starting at bar `start` (the account at that bar's close).
  std::expected<Observation, EnvError> reset_at(std::uint64_t start);
  std::expected<StepResult, EnvError> step(const Action& action);
  // As step, but fills `out`, reusing its storage; `out` is unspecified after a failure.
  std::expected<void, EnvError> step_into(const Action& action, StepResult& out);
  // As reset_at and step, with the observation's values only written into `values`, which
  // holds observation_size() of them: each feature's window oldest first, its oldest value
  // standing in for bars before the first (so the shape is fixed). No names, no allocation.
  std::expected<void, EnvError> reset_values(std::uint64_t start, std::span<double> values);
  std::expected<StepOutcome, EnvError> step_values(const Action& action, std::span<double> values);
  std::size_t observation_size() const;
  std::expected<Observation, EnvError> build_observation();
  EnvInfo info() const;
  // A Box holding every observation this environment can produce over its bars.
  BoxSpec observation_box() const;

  std::uint64_t current_step() const { return current_step_; }
  std::uint64_t episode_start() const { return start_; }
  // The earliest bar an episode can start at: the history the observation needs in full
  // (0 unless it holds rolling aggregates).
  std::uint64_t first_start() const { return observation_space_->history_required(); }
  bool done() const { return done_; }
  const PortfolioState& portfolio() const { return portfolio_; }
  std::uint64_t trades_executed() const { return trades_executed_; }
  double transaction_costs() const { return transaction_costs_; }
  const EnvConfig& config() const { return config_; }
  const ActionSpaceConfig& action_space() const { return action_space_; }
  const ActionDecoder& decoder() const { return decoder_; }
  std::span<const double> returns() const { return returns_.values(); }
  std::size_t num_bars() const { return market_data_.size(); }
  const std::vector<MarketBar>& market_data() const { return market_data_; }
  // The order of the last step, absent when it placed none (a hold) or before the first step.
  const std::optional<LastFill>& last_fill() const { return last_fill_; }

 private:
  TradingEnv(EnvConfig config, ActionSpaceConfig action_space, ActionDecoder decoder,
             std::unique_ptr<ObservationSpace> observation_space, std::unique_ptr<RewardFn> reward_fn,
             std::vector<MarketBar> market_data);

  void start_episode(std::uint64_t start);
  std::expected<void, EnvError> begin_episode(std::uint64_t start);
  std::expected<StepOutcome, EnvError> advance(const Action& action);
  std::expected<void, EnvError> build_observation_into(Observation& out);
  std::expected<void, EnvError> build_values_into(std::span<double> values);
  template <typename Build>
  std::expected<void, EnvError> with_current_states(Build&& build);
  void fill_states(std::uint64_t bar);
  std::expected<void, EnvError> feed_statistics_through(std::uint64_t bar);
  std::expected<double, EnvError> score(const Action& action, std::uint64_t bar);

  EnvConfig config_;
  Executor executor_;
  std::vector<MarketBar> market_data_;  // never empty
  ReturnHistory returns_;
  ActionSpaceConfig action_space_;
  ActionDecoder decoder_;
  std::unique_ptr<ObservationSpace> observation_space_;
  std::unique_ptr<RewardFn> reward_fn_;
  std::uint64_t current_step_ = 0;
  std::uint64_t start_ = 0;  // bar the episode started at
  PortfolioState portfolio_;
  std::uint64_t trades_executed_ = 0;
  double transaction_costs_ = 0.0;
  bool done_ = false;
  std::optional<LastFill> last_fill_;
  // Bars whose raw feature values have reached the statistics (bars 0 .. fed_bars_ - 1).
  std::uint64_t fed_bars_ = 0;
  std::vector<MarketState> states_;  // reused market-state list, oldest first, no account
  MarketState current_;              // the current bar with the account, reused
};

}  // namespace vesk::rl
