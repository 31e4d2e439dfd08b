/*
 * Tests WorkerPool chunking and VectorEnv, the batch wrapper over TradingEnv. The helpers build
 * environments from sine-shaped price paths with a two-feature observation and an absolute PnL
 * reward. Buffers owns the caller-side arrays that a VectorOutputs views. The main test steps a
 * batch next to lone copies built the same way, with the same actions. It checks every output
 * after each step and compares the whole trace between one and three threads. The other tests
 * cover refusals at creation, action checks, sells with nothing held, ignored actions before an
 * autoreset, and a start beyond the data.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <memory>
#include <stdexcept>
#include <vector>

#include "rl/env/vector_env.hpp"
#include "rl/env/worker_pool.hpp"
#include "rl/observation/default_observation_space.hpp"
#include "rl/reward/pnl_reward.hpp"

namespace vesk::rl {
namespace {

// Each step observes a z-scored close and a raw volume: 2 values with window 1, and 6 with window
// 3, as the shape-refusal message shows. Failures throw because the helpers return plain values.
std::unique_ptr<ObservationSpace> features(std::uint64_t window = 1) {
  std::vector<FeatureConfig> configs = {
      {std::nullopt, "close", {FeatureSource::Price{"close"}}, NormalizerKind::ZScore},
      {std::nullopt, "volume", {FeatureSource::Volume{"volume"}}, NormalizerKind::Noop},
  };
  auto space = DefaultObservationSpace::create(window, configs);
  if (!space) throw std::runtime_error(space.error().message());
  return std::make_unique<DefaultObservationSpace>(std::move(*space));
}

// A wavy price path, different for each seed.
std::vector<MarketBar> path(std::size_t n, int seed) {
  std::vector<MarketBar> out;
  for (std::size_t i = 0; i < n; ++i) {
    // The seed shifts both the phase of the sine and the price level, so each environment sees its
    // own series.
    const double close = 100 + 5 * std::sin(0.3 * static_cast<double>(i) + seed) + seed;
    // Timestamps are 60000 apart; the bar spans one unit on each side of the close. The volume
    // cycles through 10 to 16 with period 7, offset by the seed.
    out.push_back({60'000 * i, close, close + 1, close - 1, close, 10.0 + static_cast<double>((i + seed) % 7)});
  }
  return out;
}

// This is Discrete(5), going by the action-check messages. Index 0 holds, 2 buys and 3 and 4 sell,
// as the sell-masking test shows.
const ActionSpaceConfig kDiscrete{DiscreteActionSpace::with_bins(2, Direction::Both)};
// A one-value continuous action bounded to [-1, 1].
const ActionSpaceConfig kContinuous{ContinuousActionSpace{{1}, -1.0, 1.0}};

TradingEnv make_env(std::size_t bars, int seed, EnvConfig config = {}, ActionSpaceConfig space = kDiscrete,
                    std::uint64_t window = 1) {
  // Each environment gets its own observation space and reward, so no state is shared between
  // environments.
  auto env = TradingEnv::create(std::move(config), std::move(space), features(window),
                                std::make_unique<PnLReward>(1.0, 0.0, false), path(bars, seed));
  if (!env) throw std::runtime_error(env.error().message());
  return std::move(*env);
}

// Environments of different lengths, costs and step budgets, so that episodes end at different
// steps, some by the data and some by the budget.
std::vector<TradingEnv> mixed_envs(std::size_t n, ActionSpaceConfig space = kDiscrete) {
  std::vector<TradingEnv> envs;
  for (std::size_t i = 0; i < n; ++i) {
    EnvConfig config;
    // With i from 0 to 4, budgets run 3 to 7 steps, costs cycle through 0, 0.001 and 0.002, and
    // lengths run 5 to 15 bars. For example, environment 0 has 5 bars and a budget of 3 steps.
    config.max_steps = 3 + i % 5;
    config.transaction_cost = 0.001 * static_cast<double>(i % 3);
    envs.push_back(make_env(5 + i % 11, static_cast<int>(i), config, space));
  }
  return envs;
}

// Storage behind a VectorOutputs.
struct Buffers {
  // `n` is the environment count, `obs` the values per observation and `mask` the entries per
  // action mask.
  std::size_t n, obs, mask;
  std::vector<double> observations, rewards, portfolio_value, transaction_costs, initial_capital, requested,
      quantity, fill_price, cost;
  std::vector<std::int64_t> trades_executed, current_step;
  std::vector<std::int8_t> side;
  // The flags live in bool arrays because std::vector<bool> is packed and cannot hand out a bool
  // pointer for a span. The {} initializer starts them all false.
  std::unique_ptr<bool[]> terminated, truncated, done, has_order, filled, action_mask;

  Buffers(std::size_t n_, std::size_t obs_, std::size_t mask_)
      : n(n_), obs(obs_), mask(mask_), observations(n * obs), rewards(n), portfolio_value(n), transaction_costs(n),
        initial_capital(n), requested(n), quantity(n), fill_price(n), cost(n), trades_executed(n), current_step(n),
        side(n), terminated(new bool[n]{}), truncated(new bool[n]{}), done(new bool[n]{}), has_order(new bool[n]{}),
        filled(new bool[n]{}), action_mask(new bool[n * mask]{}) {}

  // The spans point into this object, so Buffers must outlive the returned outputs and must not be
  // resized while they are in use.
  VectorOutputs outputs() {
    return {observations, rewards, {terminated.get(), n}, {truncated.get(), n}, portfolio_value, trades_executed,
            transaction_costs, current_step, {done.get(), n}, initial_capital, {has_order.get(), n}, requested,
            quantity, fill_price, cost, side, {filled.get(), n}, {action_mask.get(), n * mask}};
  }
};

// The argument is evaluated twice, so it is only given named results.
#define ASSERT_OK(result) ASSERT_TRUE((result).has_value()) << (result).error().message()

// Each size, including 0, runs 20 batches on the same pool, so reuse across batches is checked as
// well. The counters are atomic because chunks may run on different threads at once.
TEST(WorkerPool, RunsEveryIndexOnceInEveryBatch) {
  for (const std::size_t threads : {1, 2, 4}) {
    WorkerPool pool(threads);
    EXPECT_EQ(pool.threads(), threads);
    for (const std::size_t n : {0, 1, 7, 64, 1000}) {
      for (int batch = 0; batch < 20; ++batch) {
        std::vector<std::atomic<int>> seen(n);
        auto work = [&](std::size_t begin, std::size_t end) {
          for (std::size_t i = begin; i < end; ++i) seen[i].fetch_add(1);
        };
        pool.for_each_chunk(n, 3, work);
        for (std::size_t i = 0; i < n; ++i) ASSERT_EQ(seen[i].load(), 1) << "index " << i << " of " << n;
      }
    }
  }
}

// Every environment of the batch behaves as the same environment stepped alone with the same
// actions, where a finished episode is followed by a reset (reward 0) in place of a step; and
// the batch gives the same numbers on one thread as on several.
TEST(VectorEnv, MatchesSingleEnvironmentsWithAutoresetOnAnyThreadCount) {
  constexpr std::size_t kEnvs = 40;
  constexpr int kSteps = 60;
  std::vector<std::vector<double>> observations_by_threads;
  for (const std::size_t threads : {1, 3}) {
    auto vec = VectorEnv::create(mixed_envs(kEnvs), threads, /*min_parallel=*/1);
    ASSERT_OK(vec);
    // A second, identical set built from the same seeds. Stepped one by one, it is the expected
    // result for each batch slot.
    std::vector<TradingEnv> alone = mixed_envs(kEnvs);
    const std::size_t obs = vec->observation_size();
    Buffers buffers(kEnvs, obs, vec->action_count());
    const VectorOutputs out = buffers.outputs();
    std::vector<std::uint64_t> starts(kEnvs);
    // Starts cycle through 0, 1 and 2. The same starts go to `step`, where they serve as the
    // autoreset positions.
    for (std::size_t i = 0; i < kEnvs; ++i) starts[i] = i % 3;
    ASSERT_OK(vec->reset(starts, {}, out));
    std::vector<bool> pending(kEnvs, false);
    std::vector<double> expected(obs);
    for (std::size_t i = 0; i < kEnvs; ++i) {
      ASSERT_OK(alone[i].reset_values(starts[i], expected));
      for (std::size_t k = 0; k < obs; ++k) ASSERT_EQ(buffers.observations[i * obs + k], expected[k]);
    }
    std::vector<double> trace;
    for (int t = 0; t < kSteps; ++t) {
      std::vector<std::int64_t> actions(kEnvs);
      // (7i + 3t) mod 5 spreads all five actions, sells included, across environments and steps.
      for (std::size_t i = 0; i < kEnvs; ++i) actions[i] = static_cast<std::int64_t>((i * 7 + t * 3) % 5);
      const VectorActions batch{actions, {}};
      ASSERT_FALSE(vec->check_actions(batch));
      ASSERT_OK(vec->step(batch, starts, out));
      for (std::size_t i = 0; i < kEnvs; ++i) {
        double reward = 0.0;
        bool terminated = false, truncated = false;
        // The previous step ended this episode, so the batch reset it in place of stepping: reward
        // 0 and both flags false.
        if (pending[i]) {
          ASSERT_OK(alone[i].reset_values(starts[i], expected));
        } else {
          std::uint64_t index = static_cast<std::uint64_t>(actions[i]);
          // A sell while nothing is held is stepped as a hold, matching how the batch treats it.
          if (index > 2 && alone[i].portfolio().position <= 0) index = 0;
          auto stepped = alone[i].step_values(Action::discrete(index), expected);
          ASSERT_OK(stepped);
          reward = stepped->reward;
          truncated = stepped->truncated;
          // Truncation takes precedence, so at most one of the two flags is set.
          terminated = stepped->done && !truncated;
        }
        pending[i] = terminated || truncated;
        ASSERT_EQ(buffers.rewards[i], reward) << "env " << i << " step " << t;
        ASSERT_EQ(buffers.terminated[i], terminated) << "env " << i << " step " << t;
        ASSERT_EQ(buffers.truncated[i], truncated) << "env " << i << " step " << t;
        // `needs_reset` must agree with `pending` after every step, since it decides which slots
        // reset next time.
        ASSERT_EQ(vec->needs_reset()[i], pending[i]);
        for (std::size_t k = 0; k < obs; ++k) ASSERT_EQ(buffers.observations[i * obs + k], expected[k]);
        const EnvInfo info = alone[i].info();
        ASSERT_EQ(buffers.portfolio_value[i], info.portfolio_value);
        ASSERT_EQ(buffers.trades_executed[i], static_cast<std::int64_t>(info.trades_executed));
        ASSERT_EQ(buffers.current_step[i], static_cast<std::int64_t>(info.current_step));
        ASSERT_EQ(buffers.has_order[i], alone[i].last_fill().has_value());
      }
      // Every observation and reward of every step is appended, so the final comparison checks
      // that one and three threads agree exactly.
      trace.insert(trace.end(), buffers.observations.begin(), buffers.observations.end());
      trace.insert(trace.end(), buffers.rewards.begin(), buffers.rewards.end());
    }
    observations_by_threads.push_back(std::move(trace));
  }
  EXPECT_EQ(observations_by_threads[0], observations_by_threads[1]);
}

TEST(VectorEnv, RefusesEnvironmentsThatDoNotShareShapes) {
  // An empty batch is refused.
  auto none = VectorEnv::create({}, 1);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "invalid config: a vector environment needs at least one environment");

  std::vector<TradingEnv> windows;
  windows.push_back(make_env(10, 0));
  // Window 3 against window 1 gives 6 values against 2.
  windows.push_back(make_env(10, 1, {}, kDiscrete, 3));
  auto shapes = VectorEnv::create(std::move(windows), 1);
  ASSERT_FALSE(shapes);
  EXPECT_EQ(shapes.error().message(),
            "invalid config: environment 1 observes 6 values, environment 0 observes 2: all must observe the same "
            "shape");

  std::vector<TradingEnv> spaces;
  spaces.push_back(make_env(10, 0));
  // Same observation shape but a different action space, which is also refused.
  spaces.push_back(make_env(10, 1, {}, kContinuous));
  auto mixed = VectorEnv::create(std::move(spaces), 1);
  ASSERT_FALSE(mixed);
  EXPECT_EQ(mixed.error().message(),
            "invalid config: environment 1 acts in a continuous of shape [1] in [-1, 1] action space, environment "
            "0 in a discrete with 2 quantity bins one: all must share one action space");
}

TEST(VectorEnv, ChecksActionsBeforeAnythingMoves) {
  auto discrete = VectorEnv::create(mixed_envs(3), 1);
  ASSERT_OK(discrete);
  const std::vector<std::int64_t> too_few = {0, 0};
  const std::vector<std::int64_t> negative = {0, -1, 0};
  const std::vector<std::int64_t> beyond = {0, 0, 5};
  // The count is checked before any value. A passing check returns nothing, which is why success
  // is tested with EXPECT_FALSE.
  EXPECT_EQ(discrete->check_actions({too_few, {}}), "expected 3 actions, got 2");
  EXPECT_EQ(discrete->check_actions({negative, {}}), "action -1 of environment 1 is not in Discrete(5)");
  EXPECT_EQ(discrete->check_actions({beyond, {}}), "action 5 of environment 2 is not in Discrete(5)");

  auto continuous = VectorEnv::create(mixed_envs(2, kContinuous), 1);
  ASSERT_OK(continuous);
  const std::vector<double> nan = {0.5, std::nan("")};
  const std::vector<double> high = {1.5, 0.0};
  const std::vector<double> fine = {-1.0, 1.0};
  EXPECT_EQ(continuous->check_actions({{}, nan}), "action value NaN of environment 1 is not in [-1, 1]");
  EXPECT_EQ(continuous->check_actions({{}, high}), "action value 1.5 of environment 0 is not in [-1, 1]");
  // Continuous actions are flat: 2 environments times shape 1 need 2 values, and a one-value span
  // is refused.
  EXPECT_EQ(continuous->check_actions({{}, {fine.data(), 1}}),
            "expected 2 action values (2 environments times 1), got 1");
  EXPECT_FALSE(continuous->check_actions({{}, fine}));
}

// A sell with nothing held holds (every action of the space is valid); once something is held it sells.
TEST(VectorEnv, DiscreteSellWithNothingHeldHolds) {
  std::vector<TradingEnv> envs;
  envs.push_back(make_env(20, 0, {}, kDiscrete));
  auto vec = VectorEnv::create(std::move(envs), 1);
  ASSERT_OK(vec);
  Buffers buffers(1, vec->observation_size(), vec->action_count());
  const VectorOutputs out = buffers.outputs();
  const std::vector<std::uint64_t> starts = {0};
  ASSERT_OK(vec->reset(starts, {}, out));
  const std::vector<std::int64_t> sell = {4}, buy = {2};
  // With nothing held, the sell makes no order and no trade, and the side stays 0.
  ASSERT_OK(vec->step({sell, {}}, starts, out));
  EXPECT_FALSE(buffers.has_order[0]);
  EXPECT_EQ(buffers.trades_executed[0], 0);
  EXPECT_EQ(buffers.side[0], 0);
  ASSERT_OK(vec->step({buy, {}}, starts, out));
  EXPECT_TRUE(buffers.has_order[0] && buffers.filled[0]);
  EXPECT_EQ(buffers.side[0], 1);
  // The buy and then this sell are the two trades counted below; side -1 marks the sell.
  ASSERT_OK(vec->step({sell, {}}, starts, out));
  EXPECT_TRUE(buffers.has_order[0] && buffers.filled[0]);
  EXPECT_EQ(buffers.side[0], -1);
  EXPECT_EQ(buffers.trades_executed[0], 2);
  // Holding nothing now: only hold and the buys are allowed.
  EXPECT_TRUE(buffers.action_mask[0]);
  EXPECT_FALSE(buffers.action_mask[3] || buffers.action_mask[4]);
}

TEST(VectorEnv, ActionsOfEnvironmentsAboutToResetAreIgnored) {
  std::vector<TradingEnv> envs;
  // Two bars allow exactly one step.
  envs.push_back(make_env(2, 0));  // one step ends the episode
  envs.push_back(make_env(20, 1));
  auto vec = VectorEnv::create(std::move(envs), 1);
  ASSERT_OK(vec);
  Buffers buffers(2, vec->observation_size(), vec->action_count());
  const VectorOutputs out = buffers.outputs();
  const std::vector<std::uint64_t> starts = {0, 0};
  ASSERT_OK(vec->reset(starts, {}, out));
  const std::vector<std::int64_t> hold = {0, 0};
  ASSERT_OK(vec->step({hold, {}}, starts, out));
  ASSERT_TRUE(buffers.terminated[0]);
  const std::vector<std::int64_t> bad_for_first = {99, 0};
  // Environment 0 is waiting for a reset, so its out-of-range 99 passes the check and is never
  // used.
  EXPECT_FALSE(vec->check_actions({bad_for_first, {}}));
  ASSERT_OK(vec->step({bad_for_first, {}}, starts, out));
  // The slot was reset instead of stepped: not terminated, reward 0, and back at its start of 0.
  EXPECT_FALSE(buffers.terminated[0]);
  EXPECT_EQ(buffers.rewards[0], 0.0);
  EXPECT_EQ(buffers.current_step[0], 0);
}

TEST(VectorEnv, AStartBeyondTheDataNamesTheEnvironment) {
  auto vec = VectorEnv::create(mixed_envs(2), 1);
  ASSERT_OK(vec);
  Buffers buffers(2, vec->observation_size(), vec->action_count());
  // Environment 1 of `mixed_envs(2)` has 6 bars, so its last bar is index 5 and 100 is refused
  // before anything moves.
  const std::vector<std::uint64_t> starts = {0, 100};
  auto reset = vec->reset(starts, {}, buffers.outputs());
  ASSERT_FALSE(reset);
  EXPECT_EQ(reset.error().message(), "invalid config: environment 1: episode start 100 is beyond the last bar 5");
}

}  // namespace
}  // namespace vesk::rl
