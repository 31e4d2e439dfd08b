/*
 * Steps a batch of trading environments that share an observation shape and action space, each
 * writing only its own rows of caller-supplied output spans. create checks the shared shape and
 * space, and the constructor then caches the action layout. check_actions validates a batch before
 * step runs it. reset and step both go through for_each_env, which runs per-environment work on
 * the worker pool or on the calling thread and gathers failures by index. step_one turns a step of
 * an environment flagged in needs_reset_ into a reset, and write_info copies each environment's
 * info, last fill and action mask after every reset or step.
 */
#include "rl/env/vector_env.hpp"

#include <algorithm>
#include <cmath>
#include <fmt/format.h>
#include <utility>

#include "core/number_format.hpp"

namespace vesk::rl {
namespace {

// Enough work per chunk to outweigh taking it, few enough chunks to share out evenly.
constexpr std::size_t kChunk = 16;

// Two spaces match only if both are discrete, with equal bin count, action count and direction, or
// both are read as continuous with equal shape and exactly equal bounds.
bool same_space(const ActionSpaceConfig& a, const ActionSpaceConfig& b) {
  const auto* da = std::get_if<DiscreteActionSpace>(&a.kind);
  const auto* db = std::get_if<DiscreteActionSpace>(&b.kind);
  if (da || db) {
    return da && db && da->n_quantity_bins == db->n_quantity_bins && da->n_actions == db->n_actions &&
           da->direction == db->direction;
  }
  const auto& ca = std::get<ContinuousActionSpace>(a.kind);
  const auto& cb = std::get<ContinuousActionSpace>(b.kind);
  return ca.shape == cb.shape && ca.low == cb.low && ca.high == cb.high;
}

std::string describe_space(const ActionSpaceConfig& space) {
  if (const auto* d = std::get_if<DiscreteActionSpace>(&space.kind)) {
    return fmt::format("discrete with {} quantity bins", d->n_quantity_bins);
  }
  const auto& c = std::get<ContinuousActionSpace>(space.kind);
  return fmt::format("continuous of shape [{}] in [{}, {}]", fmt::join(c.shape, ", "), display_number(c.low),
                     display_number(c.high));
}

EnvError config_error(std::string message) { return EnvError{EnvError::InvalidConfig{std::move(message)}}; }

// An environment's failure, named by its place in the batch.
EnvError in_env(std::size_t i, const EnvError& error) {
  EnvError out = error;
  std::visit(
      [&](auto& kind) {
        if constexpr (requires { kind.message; }) kind.message = fmt::format("environment {}: {}", i, kind.message);
      },
      out.kind);
  return out;
}

}  // namespace

std::expected<VectorEnv, EnvError> VectorEnv::create(std::vector<TradingEnv> envs, std::size_t threads,
                                                     std::size_t min_parallel) {
  // The constructor reads front(), so an empty list must be rejected here, before it runs.
  if (envs.empty()) return std::unexpected(config_error("a vector environment needs at least one environment"));
  const TradingEnv& first = envs.front();
  // Each environment is compared with environment 0, and only the first mismatch is reported.
  for (std::size_t i = 1; i < envs.size(); ++i) {
    if (envs[i].observation_size() != first.observation_size()) {
      return std::unexpected(config_error(
          fmt::format("environment {} observes {} values, environment 0 observes {}: all must observe the same shape",
                      i, envs[i].observation_size(), first.observation_size())));
    }
    if (!same_space(envs[i].action_space(), first.action_space())) {
      return std::unexpected(config_error(fmt::format(
          "environment {} acts in a {} action space, environment 0 in a {} one: all must share one action space", i,
          describe_space(envs[i].action_space()), describe_space(first.action_space()))));
    }
  }
  return VectorEnv(std::move(envs), threads, min_parallel);
}

// min_parallel is clamped to at least 1, so a value of 0 sends every batch to the pool. The flags
// from make_unique<bool[]> start false, so a fresh environment's first step is a real step, not a
// reset.
VectorEnv::VectorEnv(std::vector<TradingEnv> envs, std::size_t threads, std::size_t min_parallel)
    : envs_(std::move(envs)),
      observation_size_(envs_.front().observation_size()),
      min_parallel_(std::max<std::size_t>(min_parallel, 1)),
      needs_reset_(std::make_unique<bool[]>(envs_.size())),
      errors_(envs_.size()),
      pool_(std::make_unique<WorkerPool>(threads)) {
  const ActionSpaceConfig& space = envs_.front().action_space();
  if (const auto* d = std::get_if<DiscreteActionSpace>(&space.kind)) {
    discrete_ = true;
    action_count_ = d->n_actions;
    // Indices 0..n_quantity_bins stay as buys or hold, and anything above is a sell that action_of
    // may turn into a hold.
    last_buy_ = d->n_quantity_bins;
    // One preallocated action per environment, so action_of only overwrites it.
    actions_.assign(envs_.size(), Action::discrete(0));
  } else {
    const auto& c = std::get<ContinuousActionSpace>(space.kind);
    action_width_ = 1;
    // The width is the product of the shape's extents: shape [2, 3] gives 6, and an empty shape
    // gives 1.
    for (const std::uint64_t extent : c.shape) action_width_ *= extent;
    low_ = c.low;
    high_ = c.high;
    actions_.assign(envs_.size(), Action::continuous(std::vector<double>(action_width_, 0.0)));
  }
}

std::optional<std::string> VectorEnv::check_actions(const VectorActions& actions) const {
  const std::size_t n = envs_.size();
  if (discrete_) {
    if (actions.indices.size() != n) return fmt::format("expected {} actions, got {}", n, actions.indices.size());
    for (std::size_t i = 0; i < n; ++i) {
      const std::int64_t a = actions.indices[i];
      // Environments about to be reset are skipped because their action is ignored. The sign is
      // checked before the unsigned cast, so -1 cannot wrap past the bound.
      if (!needs_reset_[i] && (a < 0 || static_cast<std::uint64_t>(a) >= action_count_)) {
        return fmt::format("action {} of environment {} is not in Discrete({})", a, i, action_count_);
      }
    }
    return std::nullopt;
  }
  // Values are flat, with action_width_ per environment: 4 environments of width 3 need 12.
  if (actions.values.size() != n * action_width_) {
    return fmt::format("expected {} action values ({} environments times {}), got {}", n * action_width_, n,
                       action_width_, actions.values.size());
  }
  for (std::size_t i = 0; i < n; ++i) {
    if (needs_reset_[i]) continue;
    for (std::size_t k = 0; k < action_width_; ++k) {
      const double v = actions.values[i * action_width_ + k];
      // The negated form also rejects NaN, since every comparison with NaN is false.
      if (!(v >= low_ && v <= high_)) {
        return fmt::format("action value {} of environment {} is not in [{}, {}]", display_number(v), i,
                           display_number(low_), display_number(high_));
      }
    }
  }
  return std::nullopt;
}

// Runs each(i) for every environment, on the pool for a large batch, and reports the failure of
// the lowest-numbered environment that failed.
template <class Each>
std::expected<void, EnvError> VectorEnv::for_each_env(Each&& each) {
  const std::size_t n = envs_.size();
  auto chunk = [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) {
      auto done = each(i);
      if (!done) errors_[i] = std::move(done.error());
    }
  };
  // One contiguous share per thread: an environment then tends to stay on the core whose cache
  // holds its state and its prefetched next bar, instead of moving between cores batch by batch.
  const std::size_t share = (n + pool_->threads() - 1) / pool_->threads();
  // The share is ceil(n / threads), floored at kChunk. For example, 100 environments on 8 threads
  // give 13, which is raised to 16. Batches below min_parallel_ run inline.
  if (n >= min_parallel_) pool_->for_each_chunk(n, std::max(share, kChunk), chunk);
  else chunk(0, n);
  // Scanning by index reports the lowest failing environment whatever order the threads finished
  // in. Clearing every slot leaves errors_ empty for the next batch.
  for (std::size_t i = 0; i < n; ++i) {
    if (errors_[i]) {
      EnvError error = in_env(i, *errors_[i]);
      for (auto& e : errors_) e.reset();
      return std::unexpected(std::move(error));
    }
  }
  return {};
}

std::expected<void, EnvError> VectorEnv::reset(std::span<const std::uint64_t> starts, std::span<const bool> mask,
                                               const VectorOutputs& out, bool keep_step_results) {
  return for_each_env([&](std::size_t i) -> std::expected<void, EnvError> {
    // An empty mask resets every environment.
    if (!mask.empty() && !mask[i]) return {};
    return reset_one(i, starts[i], out, keep_step_results);
  });
}

std::expected<void, EnvError> VectorEnv::step(const VectorActions& actions, std::span<const std::uint64_t> starts,
                                              const VectorOutputs& out) {
  return for_each_env([&](std::size_t i) { return step_one(i, actions, starts, out); });
}

std::expected<void, EnvError> VectorEnv::reset_one(std::size_t i, std::uint64_t start, const VectorOutputs& out,
                                                   bool keep_step_results) {
  // The observation goes straight into row i of the shared buffer.
  auto reset = envs_[i].reset_values(start, out.observations.subspan(i * observation_size_, observation_size_));
  if (!reset) return reset;
  // The flag is cleared only after a successful reset, so a failed reset is retried on the next
  // step.
  needs_reset_[i] = false;
  if (!keep_step_results) {
    out.rewards[i] = 0.0;
    out.terminated[i] = false;
    out.truncated[i] = false;
  }
  write_info(i, out);
  return {};
}

// A discrete sell while nothing is held holds, so that every action of the space is valid.
const Action& VectorEnv::action_of(std::size_t i, const VectorActions& actions) {
  Action& action = actions_[i];
  if (discrete_) {
    std::uint64_t index = static_cast<std::uint64_t>(actions.indices[i]);
    // A sell (index above last_buy_) with no long position is rewritten to index 0 before either
    // copy of the action is updated.
    if (index > last_buy_ && envs_[i].portfolio().position <= 0) index = 0;
    // The index is stored both in values[0] and in the Discrete alternative, and both are kept in
    // step.
    action.values[0] = static_cast<double>(index);
    std::get<Action::Discrete>(action.kind).index = index;
  } else {
    const auto values = actions.values.subspan(i * action_width_, action_width_);
    // Copies into vectors already sized to action_width_, so no allocation happens.
    std::ranges::copy(values, action.values.begin());
    std::ranges::copy(values, std::get<Action::Continuous>(action.kind).values.begin());
  }
  return action;
}

std::expected<void, EnvError> VectorEnv::step_one(std::size_t i, const VectorActions& actions,
                                                  std::span<const std::uint64_t> starts, const VectorOutputs& out) {
  // Autoreset: the action is ignored and rewards and flags are cleared.
  if (needs_reset_[i]) return reset_one(i, starts[i], out, false);
  auto stepped =
      envs_[i].step_values(action_of(i, actions), out.observations.subspan(i * observation_size_, observation_size_));
  if (!stepped) return std::unexpected(stepped.error());
  out.rewards[i] = stepped->reward;
  // Running out of the step budget reports truncated only. Either kind of ending sets
  // needs_reset_, so the next step resets.
  out.terminated[i] = stepped->done && !stepped->truncated;
  out.truncated[i] = stepped->truncated;
  needs_reset_[i] = stepped->done;
  write_info(i, out);
  return {};
}

void VectorEnv::write_info(std::size_t i, const VectorOutputs& out) const {
  const TradingEnv& env = envs_[i];
  const EnvInfo info = env.info();
  out.portfolio_value[i] = info.portfolio_value;
  out.trades_executed[i] = static_cast<std::int64_t>(info.trades_executed);
  out.transaction_costs[i] = info.transaction_costs;
  out.current_step[i] = static_cast<std::int64_t>(info.current_step);
  out.done[i] = info.done;
  out.initial_capital[i] = info.initial_capital;
  const std::optional<LastFill>& fill = env.last_fill();
  out.has_order[i] = fill.has_value();
  out.requested[i] = fill ? fill->requested : 0.0;
  out.quantity[i] = fill ? fill->execution.quantity : 0.0;
  out.fill_price[i] = fill ? fill->execution.fill_price : 0.0;
  out.cost[i] = fill ? fill->execution.cost : 0.0;
  out.side[i] = fill ? (fill->execution.side == TradeSide::Buy ? 1 : -1) : 0;
  out.filled[i] = fill && fill->execution.filled;
  // Writes the environment's row of action_count_ flags for its current portfolio. For a
  // continuous space the row is a single flag.
  env.decoder().converter().mask_into(env.portfolio(), out.action_mask.subspan(i * action_count_, action_count_));
}

}  // namespace vesk::rl
