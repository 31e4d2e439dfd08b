#pragma once
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <vector>

#include "rl/env/env_error.hpp"
#include "rl/env/trading_env.hpp"
#include "rl/env/worker_pool.hpp"

namespace vesk::rl {

// Where a batch writes, one entry (or row) per environment, in environment order. Every span
// holds num_envs() entries; `observations` num_envs() * observation_size() values and
// `action_mask` num_envs() * action_count() flags, row by row.
struct VectorOutputs {
  std::span<double> observations;
  std::span<double> rewards;
  std::span<bool> terminated;
  std::span<bool> truncated;
  // The state after the step or reset, as each environment's info reports it.
  std::span<double> portfolio_value;
  std::span<std::int64_t> trades_executed;
  std::span<double> transaction_costs;
  std::span<std::int64_t> current_step;
  std::span<bool> done;
  std::span<double> initial_capital;
  // The order the step placed; has_order false (and the rest 0) when it placed none.
  std::span<bool> has_order;
  std::span<double> requested;
  std::span<double> quantity;
  std::span<double> fill_price;
  std::span<double> cost;
  std::span<std::int8_t> side;  // 1 buy, -1 sell, 0 no order
  std::span<bool> filled;
  std::span<bool> action_mask;
};

// The actions of one batch: `indices` for a discrete action space, else `values`, action_width()
// values per environment.
struct VectorActions {
  std::span<const std::int64_t> indices;
  std::span<const double> values;
};

// Many trading environments stepped by one call. They share an action space and an observation
// shape and nothing else (bars, costs, episode lengths differ freely). Each environment writes only
// its own rows, so a batch gives the same results whatever the number of threads.
//
// Autoreset: an environment whose step ends its episode (terminated or truncated) is reset by its
// next step instead, which ignores its action, reports reward 0 and clears both flags.
class VectorEnv {
 public:
  // Batches of at least `min_parallel` environments run on `threads` threads (the calling thread
  // among them); smaller ones on the calling thread alone.
  static std::expected<VectorEnv, EnvError> create(std::vector<TradingEnv> envs, std::size_t threads,
                                                   std::size_t min_parallel = kMinParallel);

  static constexpr std::size_t kMinParallel = 64;

  // Starts an episode in every environment i whose `mask` entry is set (all when `mask` is empty)
  // at bar starts[i]. With `keep_step_results` the rewards and flags are left as the last step
  // wrote them (an autoreset in the same step); otherwise the reset environments' are cleared.
  std::expected<void, EnvError> reset(std::span<const std::uint64_t> starts, std::span<const bool> mask,
                                      const VectorOutputs& out, bool keep_step_results = false);
  // One step of every environment; those marked by needs_reset() are reset at starts[i] instead.
  // The actions must have passed check_actions. A failure names the first environment that failed;
  // the other environments have still taken their step.
  std::expected<void, EnvError> step(const VectorActions& actions, std::span<const std::uint64_t> starts,
                                     const VectorOutputs& out);
  // Why the actions cannot be stepped (the first bad one), checked before anything changes. The
  // actions of environments about to be reset are not looked at.
  std::optional<std::string> check_actions(const VectorActions& actions) const;

  std::size_t num_envs() const { return envs_.size(); }
  std::size_t observation_size() const { return observation_size_; }
  bool discrete() const { return discrete_; }
  std::size_t action_width() const { return action_width_; }  // values per continuous action
  std::size_t action_count() const { return action_count_; }  // discrete actions, 1 if continuous
  std::size_t threads() const { return pool_->threads(); }
  std::span<const bool> needs_reset() const { return {needs_reset_.get(), envs_.size()}; }
  const TradingEnv& env(std::size_t i) const { return envs_[i]; }

 private:
  VectorEnv(std::vector<TradingEnv> envs, std::size_t threads, std::size_t min_parallel);

  template <class Each>
  std::expected<void, EnvError> for_each_env(Each&& each);
  std::expected<void, EnvError> step_one(std::size_t i, const VectorActions& actions,
                                         std::span<const std::uint64_t> starts, const VectorOutputs& out);
  std::expected<void, EnvError> reset_one(std::size_t i, std::uint64_t start, const VectorOutputs& out,
                                          bool keep_step_results);
  void write_info(std::size_t i, const VectorOutputs& out) const;
  const Action& action_of(std::size_t i, const VectorActions& actions);

  std::vector<TradingEnv> envs_;
  std::size_t observation_size_ = 0;
  bool discrete_ = false;
  std::size_t action_width_ = 1;
  std::size_t action_count_ = 1;
  std::uint64_t last_buy_ = 0;  // discrete actions above this index sell
  double low_ = -1.0, high_ = 1.0;
  std::size_t min_parallel_ = kMinParallel;
  // Per environment, each written only by the thread stepping that environment.
  std::unique_ptr<bool[]> needs_reset_;
  std::vector<Action> actions_;  // reused, so a step allocates nothing for its action
  std::vector<std::optional<EnvError>> errors_;
  std::unique_ptr<WorkerPool> pool_;  // held by pointer: the pool does not move
};

}  // namespace vesk::rl
