/*
 * Runs TradingEnv end to end over synthetic bars whose four prices all equal the close and whose
 * volume counts up from 10. Creation refuses bad config, bad market data, unusable action spaces
 * and missing parts, and reports each through its error message. Step and reset move through the
 * bars, fill orders at the close with slippage and a fee, and keep the portfolio, returns and last
 * fill up to date. The observation space is fed only the bars reached so far. Later tests cover
 * episodes that start at a chosen bar, the preallocated value path, and how rolling features move
 * back the first bar that can be observed.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>
#include <tuple>

#include "rl/env/trading_env.hpp"
#include "rl/observation/default_observation_space.hpp"
#include "rl/reward/pnl_reward.hpp"
#include "rl/reward/sharpe_reward.hpp"

namespace vesk::rl {
namespace {

// The observation features the Python face fixes: z-scored close and raw volume.
std::unique_ptr<ObservationSpace> default_features() {
  // Window 1 and two features give a two-value observation named close_t0 and volume_t0; the close
  // is z-scored against running statistics, so its value depends on how many bars have been
  // observed.
  std::vector<FeatureConfig> features = {
      {std::nullopt, "close", {FeatureSource::Price{"close"}}, NormalizerKind::ZScore},
      {std::nullopt, "volume", {FeatureSource::Volume{"volume"}}, NormalizerKind::Noop},
  };
  auto space = DefaultObservationSpace::create(1, features);
  if (!space) throw std::runtime_error(space.error().message());
  return std::make_unique<DefaultObservationSpace>(std::move(*space));
}

// Bar i is stamped 1000·i, has all four prices equal to the close and has volume 10 + i, so a test
// can read the bar index back from either field; for closes {100, 110} that gives stamps 0 and
// 1000 and volumes 10 and 11.
std::vector<MarketBar> bars(std::vector<double> closes) {
  std::vector<MarketBar> out;
  for (std::size_t i = 0; i < closes.size(); ++i) {
    out.push_back({1000 * i, closes[i], closes[i], closes[i], closes[i], 10.0 + i});
  }
  return out;
}

const ActionSpaceConfig kContinuous{ContinuousActionSpace{{1}, -1.0, 1.0}};
// In the tests below, index 1 buys 500 units at 100 from 100000, 2 is the top buy, 3 sells 250 of
// 500 held and 4 sells all 500.
const ActionSpaceConfig kDiscrete{DiscreteActionSpace::with_bins(2, Direction::Both)};

// Defaults to the continuous space and a plain PnL reward; the environment takes the space and
// reward by unique_ptr and is returned by move.
TradingEnv make_env(std::vector<double> closes, EnvConfig config = {},
                    ActionSpaceConfig space = kContinuous,
                    std::unique_ptr<RewardFn> reward = std::make_unique<PnLReward>(1.0, 0.0, false)) {
  auto env = TradingEnv::create(std::move(config), std::move(space), default_features(),
                                std::move(reward), bars(std::move(closes)));
  // A failure ends the test with its message.
  if (!env) throw std::runtime_error(env.error().message());
  return std::move(*env);
}

// Asserts that a step or reset succeeded, showing its error otherwise.
#define ASSERT_OK(result) ASSERT_TRUE((result).has_value()) << (result).error().message()

// Continuous value 0, used to advance a bar.
const Action kHold = Action::continuous({0.0});

TEST(TradingEnv, RefusesEmptyDataAndUnusableActionSpaces) {
  auto empty = TradingEnv::create({}, kContinuous, default_features(),
                                  std::make_unique<PnLReward>(1.0, 0.0, false), {});
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().message(), "market data is empty");
  // Bounds are checked with a single bar present, so this failure comes from the action space
  // alone; min 1 and max -1 are printed as integers.
  auto reversed = TradingEnv::create({}, {ContinuousActionSpace{{1}, 1.0, -1.0}}, default_features(),
                                     std::make_unique<PnLReward>(1.0, 0.0, false), bars({1}));
  ASSERT_FALSE(reversed.has_value());
  EXPECT_EQ(reversed.error().message(),
            "invalid action_space: continuous action bounds must be numbers with min <= max, got "
            "min 1 and max -1");
  // A null space is reported as an observation failure, and a null reward as a reward failure, not
  // as config errors.
  auto no_space = TradingEnv::create({}, kContinuous, nullptr,
                                     std::make_unique<PnLReward>(1.0, 0.0, false), bars({1}));
  ASSERT_FALSE(no_space.has_value());
  EXPECT_EQ(no_space.error().message(),
            "observation computation failed: no observation space was given");
  auto no_reward = TradingEnv::create({}, kContinuous, default_features(), nullptr, bars({1}));
  ASSERT_FALSE(no_reward.has_value());
  EXPECT_EQ(no_reward.error().message(), "reward computation failed: no reward function was given");
}

// Each case breaks exactly one value. The message names the field and prints NaN, inf or -inf as
// written, and a bad first close is named "the first bar" rather than by its index as later bars
// are.
TEST(TradingEnv, RefusesValuesTheAccountCannotCarry) {
  const double nan = std::nan(""), inf = std::numeric_limits<double>::infinity();
  struct Case {
    double initial_capital, transaction_cost, slippage, first_close;
    std::string message;
  };
  const std::vector<Case> cases = {
      {nan, 0.001, 0.0005, 100, "invalid config: initial_capital must be a finite number, got NaN"},
      {inf, 0.001, 0.0005, 100, "invalid config: initial_capital must be a finite number, got inf"},
      {1e5, nan, 0.0005, 100, "invalid config: transaction_cost must be a finite number, got NaN"},
      {1e5, inf, 0.0005, 100, "invalid config: transaction_cost must be a finite number, got inf"},
      {1e5, 0.001, -inf, 100, "invalid config: slippage must be a finite number, got -inf"},
      {1e5, 0.001, 0.0005, nan,
       "invalid market data: close of the first bar must be a finite number greater than 0, got NaN"},
      {1e5, 0.001, 0.0005, inf,
       "invalid market data: close of the first bar must be a finite number greater than 0, got inf"},
      {1e5, 0.001, 0.0005, 0,
       "invalid market data: close of the first bar must be a finite number greater than 0, got 0"},
      {1e5, 0.001, 0.0005, -2.5,
       "invalid market data: close of the first bar must be a finite number greater than 0, got -2.5"},
  };
  for (const Case& c : cases) {
    EnvConfig config;
    config.initial_capital = c.initial_capital;
    config.transaction_cost = c.transaction_cost;
    config.slippage = c.slippage;
    auto env = TradingEnv::create(config, kContinuous, default_features(),
                                  std::make_unique<PnLReward>(1.0, 0.0, false),
                                  bars({c.first_close, 101, 102}));
    ASSERT_FALSE(env.has_value()) << c.message;
    EXPECT_EQ(env.error().message(), c.message);
  }
  EnvConfig unusual;  // finite but odd values are the caller's business
  unusual.initial_capital = -5;
  unusual.slippage = 2;
  EXPECT_TRUE(TradingEnv::create(unusual, kContinuous, default_features(),
                                 std::make_unique<PnLReward>(1.0, 0.0, false), bars({100, 101}))
                  .has_value());
}

// A negative fee or slippage pays the account for trading: round trips at a constant price
// would turn 100000 into several times that.
TEST(TradingEnv, RefusesNegativeCosts) {
  const std::vector<std::tuple<double, double, std::string>> cases = {
      {-0.001, 0.0005, "invalid config: transaction_cost must not be negative, got -0.001"},
      {0.001, -0.5, "invalid config: slippage must not be negative, got -0.5"},
  };
  for (const auto& [cost, slippage, message] : cases) {
    EnvConfig config;
    config.transaction_cost = cost;
    config.slippage = slippage;
    auto env = TradingEnv::create(config, kContinuous, default_features(),
                                  std::make_unique<PnLReward>(1.0, 0.0, false), bars({100, 100}));
    ASSERT_FALSE(env.has_value()) << message;
    EXPECT_EQ(env.error().message(), message);
  }
  // Zero costs are accepted: the rule is "not negative", not "positive".
  EnvConfig free;
  free.transaction_cost = 0.0;
  free.slippage = 0.0;
  EXPECT_TRUE(TradingEnv::create(free, kContinuous, default_features(),
                                 std::make_unique<PnLReward>(1.0, 0.0, false), bars({100, 100}))
                  .has_value());
}

// Three bars give two steps: step 1 reaches bar 1, step 2 reaches the last bar and sets done
// without truncated, and any further step fails naming the step the episode ended at.
TEST(TradingEnv, EpisodeEndsAtTheLastBar) {
  TradingEnv env = make_env({100, 101, 102});
  auto first = env.step(kHold);
  ASSERT_OK(first);
  EXPECT_FALSE(first->done);
  EXPECT_EQ(first->info.current_step, 1u);
  auto second = env.step(kHold);
  ASSERT_OK(second);
  EXPECT_TRUE(second->done);
  EXPECT_FALSE(second->truncated);
  EXPECT_EQ(second->info.current_step, 2u);
  auto third = env.step(kHold);
  ASSERT_FALSE(third.has_value());
  EXPECT_EQ(third.error().message(), "episode already done at step 2");
}

// With a single bar, the first step ends the episode on bar 0 with reward 0 and never converts the
// action: a discrete 7 on a continuous space would otherwise fail, as the action failure test
// shows.
TEST(TradingEnv, OneBarEndsOnTheFirstStep) {
  TradingEnv env = make_env({100});
  auto first = env.step(Action::discrete(7));  // ignored: there is no next bar
  ASSERT_OK(first);
  EXPECT_EQ(first->reward, 0.0);
  EXPECT_TRUE(first->done);
  EXPECT_FALSE(first->truncated);
  EXPECT_EQ(first->info.current_step, 0u);
  const auto after_end = env.step(kHold);
  ASSERT_FALSE(after_end.has_value());
  EXPECT_EQ(after_end.error().message(), "episode already done at step 0");
}

TEST(TradingEnv, TruncatedMarksTheStepBudgetOnly) {
  // Budgets of 0 and 1 both end the episode after one step and mark it truncated though bars
  // remain, so 0 does not mean unlimited.
  for (std::uint64_t max_steps : {0u, 1u}) {
    EnvConfig config;
    config.max_steps = max_steps;
    TradingEnv env = make_env({100, 101, 102, 103}, config);
    auto first = env.step(kHold);
    ASSERT_OK(first);
    EXPECT_TRUE(first->done) << max_steps;
    EXPECT_TRUE(first->truncated) << max_steps;
  }
  // With a budget of 2, the second step reaches bar 2 of bars 0..3, so done comes from the budget
  // alone and truncated is set.
  EnvConfig config;
  config.max_steps = 2;
  TradingEnv env = make_env({100, 101, 102, 103}, config);
  const auto first = env.step(kHold);
  ASSERT_OK(first);
  EXPECT_FALSE(first->truncated);
  auto second = env.step(kHold);
  ASSERT_OK(second);
  EXPECT_TRUE(second->done);
  EXPECT_TRUE(second->truncated);
}

// Every close may become the price the account is valued at, so a bar that cannot be traded is
// refused before the episode instead of failing it halfway.
TEST(TradingEnv, RefusesUntradeableBarsNamingTheBar) {
  const double nan = std::nan(""), inf = std::numeric_limits<double>::infinity();
  const std::vector<std::pair<double, std::string>> closes = {
      {0.0, "invalid market data: close of bar 2 must be a finite number greater than 0, got 0"},
      {-5.0, "invalid market data: close of bar 2 must be a finite number greater than 0, got -5"},
      {nan, "invalid market data: close of bar 2 must be a finite number greater than 0, got NaN"},
      {inf, "invalid market data: close of bar 2 must be a finite number greater than 0, got inf"},
  };
  // The bad close sits at index 2 and the error names that index; the bars on either side of it
  // are valid.
  for (const auto& [close, message] : closes) {
    auto env = TradingEnv::create({}, kContinuous, default_features(),
                                  std::make_unique<PnLReward>(1.0, 0.0, false),
                                  bars({100, 101, close, 103}));
    ASSERT_FALSE(env.has_value()) << message;
    EXPECT_EQ(env.error().message(), message);
  }
  std::vector<MarketBar> backwards = bars({100, 101, 102});
  // 999 is below bar 1's stamp of 1000, so create fails and names both stamps.
  backwards[2].timestamp = 999;
  auto env = TradingEnv::create({}, kContinuous, default_features(),
                                std::make_unique<PnLReward>(1.0, 0.0, false), backwards);
  ASSERT_FALSE(env.has_value());
  EXPECT_EQ(env.error().message(),
            "invalid market data: timestamp of bar 2 (999) is below the previous bar's (1000)");
  std::vector<MarketBar> same_time = bars({100, 101, 102});
  same_time[2].timestamp = same_time[1].timestamp;  // equal stamps are allowed
  EXPECT_TRUE(TradingEnv::create({}, kContinuous, default_features(),
                                 std::make_unique<PnLReward>(1.0, 0.0, false), same_time)
                  .has_value());
}

// The numbers fit a fill at 100 · 1.0005 = 100.05: 500 units cost 50025 plus a 0.1% fee of 50.025,
// leaving 49924.975 in cash. The reward is 500 · (110 − 100) = 5000, while the value at 110,
// 104924.975, is only 4924.975 above the starting 100000, so this reward leaves the fill costs
// out.
TEST(TradingEnv, FillsAtTheCloseAndRewardsThePriceMove) {
  TradingEnv env = make_env({100, 110, 120});
  auto step = env.step(Action::continuous({0.5}));
  ASSERT_OK(step);
  EXPECT_NEAR(step->reward, 5000.0, 1e-9);
  EXPECT_EQ(env.trades_executed(), 1u);
  EXPECT_NEAR(env.transaction_costs(), 50.025, 1e-12);
  EXPECT_NEAR(env.portfolio().cash, 49924.975, 1e-9);
  EXPECT_EQ(env.portfolio().position, 500.0);
  EXPECT_NEAR(step->info.portfolio_value, 49924.975 + 500 * 110, 1e-9);
}

// The converters size a full buy at the close; with slippage and a fee it costs more than the
// cash, so the step buys what the cash pays for instead of nothing.
TEST(TradingEnv, OrdersAreCappedToWhatTheAccountCarries) {
  TradingEnv env = make_env({100, 110, 120, 130});
  auto full = env.step(Action::continuous({1.0}));
  ASSERT_OK(full);
  ASSERT_TRUE(env.last_fill().has_value());
  const LastFill bought = *env.last_fill();
  // requested is the uncapped size: 1.0 of 100000 at a close of 100 is 1000 units.
  EXPECT_EQ(bought.requested, 1000.0);
  EXPECT_TRUE(bought.execution.filled);
  EXPECT_EQ(bought.execution.side, TradeSide::Buy);
  // The cap solves q · 100.05 · 1.001 = 100000, so q is about 998.5 units and slippage plus fee
  // use up the cash exactly.
  EXPECT_NEAR(bought.execution.quantity, 100000.0 / (100.05 * 1.001), 1e-6);
  EXPECT_EQ(env.portfolio().position, bought.execution.quantity);
  EXPECT_NEAR(env.portfolio().cash, 0.0, 1e-6);
  EXPECT_EQ(env.trades_executed(), 1u);
  EXPECT_GT(full->reward, 0.0);

  // A target of -1 while long asks for more than is held: the sale empties the position.
  auto flat = env.step(Action::continuous({-1.0}));
  ASSERT_OK(flat);
  EXPECT_EQ(env.portfolio().position, 0.0);
  // The requested size exceeds the holding, and the executed quantity equals the holding exactly,
  // so no fractional residue is left.
  EXPECT_GT(env.last_fill()->requested, bought.execution.quantity);
  EXPECT_EQ(env.last_fill()->execution.quantity, bought.execution.quantity);
  EXPECT_EQ(env.last_fill()->execution.side, TradeSide::Sell);
  EXPECT_EQ(env.trades_executed(), 2u);

  ASSERT_OK(env.step(kHold));
  EXPECT_FALSE(env.last_fill().has_value());  // a hold places no order
  env.reset();
  EXPECT_FALSE(env.last_fill().has_value());

  // The top discrete bin, and smaller buys while a position is held.
  TradingEnv discrete = make_env({100, 101, 102, 103}, {}, kDiscrete);
  ASSERT_OK(discrete.step(Action::discrete(2)));
  EXPECT_TRUE(discrete.last_fill()->execution.filled);
  // The top bin spent all the cash, so the smaller buy caps to 0 units; a fill is still recorded,
  // marked unfilled, and it does not count as a trade.
  ASSERT_OK(discrete.step(Action::discrete(1)));
  EXPECT_EQ(discrete.last_fill()->execution.quantity, 0.0);  // nothing left to spend
  EXPECT_FALSE(discrete.last_fill()->execution.filled);
  EXPECT_EQ(discrete.trades_executed(), 1u);
}

// Nothing to sell: the capped quantity is 0 and the fill is reported as not filled.
TEST(TradingEnv, SaleWithNothingHeldIsReportedUnfilled) {
  TradingEnv env = make_env({100, 101, 102});
  ASSERT_OK(env.step(Action::continuous({-0.5})));
  ASSERT_TRUE(env.last_fill().has_value());
  // A -0.5 target reports requested as 500, not -500.
  EXPECT_EQ(env.last_fill()->requested, 500.0);
  EXPECT_FALSE(env.last_fill()->execution.filled);
  EXPECT_EQ(env.last_fill()->execution.quantity, 0.0);
  EXPECT_EQ(env.portfolio().cash, 100000.0);
}

// Zero returns every step are not the best possible risk-adjusted result.
TEST(TradingEnv, FlatEpisodeEarnsNothingUnderSortino) {
  // The position stays 0 while the closes swing, so every return is 0 and each reward must be
  // exactly 0, with no ratio blown up by a zero downside.
  TradingEnv env = make_env({100, 101, 99, 102, 98, 103}, {}, kContinuous,
                            std::make_unique<SharpeReward>(20, 0.0, 1.0, 10.0, true));
  for (int i = 0; i < 5; ++i) {
    auto step = env.step(kHold);
    ASSERT_OK(step);
    EXPECT_EQ(step->reward, 0.0) << "step " << i;
  }
}

// Fees and slippage are zeroed so the cost basis is the plain notional.
TEST(TradingEnv, UnrealisedProfitIsMeasuredAgainstTheCostBasis) {
  EnvConfig config;
  config.transaction_cost = 0.0;
  config.slippage = 0.0;
  TradingEnv env = make_env({100, 110, 120, 130}, config, kDiscrete);
  const auto bought = env.step(Action::discrete(1));  // buys 500 units at 100
  ASSERT_OK(bought);
  // Values are read after the step, so the unrealised profit is priced at the next close: 500 ·
  // (110 − 100).
  EXPECT_DOUBLE_EQ(env.portfolio().cost_basis, 50000);
  EXPECT_DOUBLE_EQ(env.portfolio().unrealized_pnl, 500 * 10);
  const auto sold = env.step(Action::discrete(3));  // sells 250 units at 110
  ASSERT_OK(sold);
  // Selling half keeps the average cost. The basis halves to 25000, the sale realises 250 · (110 −
  // 100), and the 250 units left are valued at the next close of 120.
  EXPECT_DOUBLE_EQ(env.portfolio().cost_basis, 25000);
  EXPECT_DOUBLE_EQ(env.portfolio().realized_pnl, 250 * 10);
  EXPECT_DOUBLE_EQ(env.portfolio().unrealized_pnl, 250 * 20);
  env.reset();
  EXPECT_EQ(env.portfolio().cost_basis, 0.0);
  EXPECT_EQ(env.portfolio().realized_pnl, 0.0);
}

TEST(TradingEnv, ObservationCarriesTheCurrentBar) {
  TradingEnv env = make_env({100, 101, 102, 103, 104});
  auto start = env.reset();
  ASSERT_OK(start);
  EXPECT_EQ(start->feature_names, (std::vector<std::string>{"close_t0", "volume_t0"}));
  EXPECT_EQ(start->features[1], 10.0);
  EXPECT_EQ(start->timestamp, 0u);
  for (std::uint64_t i = 1; i < 5; ++i) {
    auto step = env.step(kHold);
    ASSERT_OK(step);
    EXPECT_EQ(step->observation.features[1], 10.0 + i) << "volume of bar " << i;
    EXPECT_EQ(step->observation.timestamp, 1000 * i);
  }
}

TEST(TradingEnv, OnlyTheCurrentStateShowsTheAccount) {
  // Portfolio features read the states handed to the space: past bars carry no account (it is
  // not kept), the newest one carries the present account, as the current state does.
  class Recorder final : public ObservationSpace {
   public:
    // Fixed shape and bounds; only build_into matters to this test.
    std::vector<std::uint64_t> shape() const override { return {1}; }
    std::vector<double> low() const override { return {-5}; }
    std::vector<double> high() const override { return {5}; }
    BoxSpec gymnasium_box() const override { return {}; }
    std::expected<void, ObservationError> build_into(const MarketState& current,
                                                     std::span<const MarketState> states,
                                                     Observation& out) const override {
      out.timestamp = current.timestamp;
      // Five values from the current state, then one sum for each state the environment passes, so
      // each past bar shows up as a single number.
      out.features = {current.position, current.cash, current.portfolio_value,
                      current.unrealized_pnl, current.realized_pnl};
      for (const MarketState& s : states) {
        out.features.push_back(s.position + s.cash + s.portfolio_value + s.unrealized_pnl +
                               s.realized_pnl);
      }
      return {};
    }
    std::vector<std::string> feature_names() const override { return {}; }
    std::size_t num_features() const override { return 1; }
    std::expected<void, ObservationError> observe(std::span<const MarketState>) override {
      return {};
    }
    void reset_stats() override {}
    BoxSpec observed_box(std::span<const MarketState>) const override { return {}; }
  };
  EnvConfig config;
  config.transaction_cost = 0.0;
  config.slippage = 0.0;
  auto env = TradingEnv::create(config, kDiscrete, std::make_unique<Recorder>(),
                                std::make_unique<PnLReward>(1.0, 0.0, false),
                                bars({100, 110, 120, 130}));
  ASSERT_OK(env);
  const auto bought = env->step(Action::discrete(1));  // buys 500 units at 100
  ASSERT_OK(bought);
  auto sold = env->step(Action::discrete(4));  // sells them at 110, realising 5000
  ASSERT_OK(sold);
  ASSERT_EQ(env->portfolio().realized_pnl, 5000.0);
  // After the sale at 110 the account is flat with 105000 cash, so the current state reads 0,
  // 105000, 105000, 0, 0; bar 1's state sums to 0 and bar 2's to 105000 + 105000.
  EXPECT_EQ(sold->observation.features,
            (std::vector<double>{0, 105000, 105000, 0, 0, 0, 210000}));  // bars 1 and 2
}

TEST(TradingEnv, ZScoredCloseUsesOnlyTheBarsReachedSoFar) {
  TradingEnv env = make_env({100, 101, 102, 110, 90});
  // Both lambdas throw on failure so the expectations can compare plain numbers.
  const auto close_after_reset = [&] {
    const auto obs = env.reset();
    if (!obs) throw std::runtime_error(obs.error().message());
    return obs->features[0];
  };
  const auto close_after_step = [&] {
    const auto step = env.step(kHold);
    if (!step) throw std::runtime_error(step.error().message());
    return step->observation.features[0];
  };
  // The last close against the closes so far. NumPy: (x[-1] - x.mean()) / x.std(ddof=1).
  EXPECT_EQ(close_after_reset(), 0.0);  // one value: no spread yet
  // For 100 and 101 the mean is 100.5 and the sample spread 0.7071, so (101 − 100.5) / 0.7071 =
  // 0.7071; for 100, 101, 102 it is (102 − 101) / 1 = 1.
  EXPECT_NEAR(close_after_step(), 0.7071067811865475, 1e-12);  // 100, 101
  EXPECT_NEAR(close_after_step(), 1.0, 1e-12);  // 100, 101, 102
  EXPECT_NEAR(close_after_step(), 1.4759020470849824, 1e-12);  // 100, 101, 102, 110
  // A reset forgets the statistics: the first bar is again the only value.
  EXPECT_EQ(close_after_reset(), 0.0);
  EXPECT_NEAR(close_after_step(), 0.7071067811865475, 1e-12);
}

// A new environment already sits at the first bar, so stepping without a reset gives the same
// observation as stepping after one.
TEST(TradingEnv, SteppingWithoutResetStartsFromTheFirstBar) {
  TradingEnv fresh = make_env({100, 101, 102});
  TradingEnv reset_first = make_env({100, 101, 102});
  reset_first.reset();
  auto a = fresh.step(kHold);
  auto b = reset_first.step(kHold);
  ASSERT_OK(a);
  ASSERT_OK(b);
  EXPECT_EQ(a->observation.features, b->observation.features);
  EXPECT_EQ(a->info.current_step, 1u);
}

// The episode is run to done first, so reset must clear the done flag as well as the account, the
// trade count and the returns.
TEST(TradingEnv, ResetStartsAFreshEpisode) {
  TradingEnv env = make_env({100, 110, 120});
  env.step(Action::continuous({0.5}));
  env.step(kHold);
  ASSERT_TRUE(env.done());
  auto obs = env.reset();
  ASSERT_OK(obs);
  EXPECT_EQ(obs->timestamp, 0u);
  EXPECT_FALSE(env.done());
  EXPECT_EQ(env.current_step(), 0u);
  EXPECT_EQ(env.portfolio().cash, 100000.0);
  EXPECT_EQ(env.portfolio().position, 0.0);
  EXPECT_EQ(env.trades_executed(), 0u);
  EXPECT_TRUE(env.returns().empty());
}

TEST(TradingEnv, ActionFailuresLeaveTheEnvironmentUnchanged) {
  TradingEnv env = make_env({100, 110, 120});
  // The discrete index 2 is read as the continuous value 2, which lies outside [-1, 1]; the failed
  // step leaves the step at 0 and done false, so a valid step can follow.
  auto wrong_kind = env.step(Action::discrete(2));
  ASSERT_FALSE(wrong_kind.has_value());
  EXPECT_EQ(wrong_kind.error().message(),
            "action conversion failed: Continuous action value 2 out of range [-1, 1]");
  EXPECT_EQ(env.current_step(), 0u);
  EXPECT_FALSE(env.done());
}

TEST(TradingEnv, ReturnWindowBoundsTheHistoryTheRewardSees) {
  EnvConfig none;
  // A return window of 0 keeps no returns at all, even after steps that move the value.
  none.return_window = 0;
  TradingEnv flat = make_env({1000, 1004, 1010, 1030}, none, kContinuous,
                             std::make_unique<SharpeReward>(20, 0.0, 1.0, 10.0, false));
  flat.step(Action::continuous({0.5}));
  flat.step(kHold);
  EXPECT_TRUE(flat.returns().empty());

  TradingEnv env = make_env({1000, 1004, 1010, 1030, 1040}, {}, kContinuous,
                            std::make_unique<SharpeReward>(20, 0.0, 1.0, 10.0, false));
  // Four steps with the default window keep all four returns, so that window holds at least 4.
  for (int i = 0; i < 4; ++i) env.step(Action::continuous({0.5}));
  EXPECT_EQ(env.returns().size(), 4u);
}

// step_into writes into the caller's result, and the feature buffer keeps its address across
// steps, so it is not reallocated once sized.
TEST(TradingEnv, StepIntoReusesTheResult) {
  TradingEnv env = make_env({100, 101, 102, 103});
  StepResult result;
  const auto first = env.step_into(kHold, result);
  ASSERT_OK(first);
  const double* storage = result.observation.features.data();
  const auto second = env.step_into(kHold, result);
  ASSERT_OK(second);
  EXPECT_EQ(result.observation.features.data(), storage);
  EXPECT_EQ(result.info.current_step, 2u);
}

TEST(TradingEnv, ObservationBoxHoldsEveryObservation) {
  TradingEnv env = make_env({100, 101, 102, 50, 200});
  // The box is taken from the whole data before any step. The z-scored close is held to ±5, even
  // with the close falling to 50 and jumping to 200, and raw volume spans the volumes in the bars,
  // 10 to 14.
  const BoxSpec box = env.observation_box();
  EXPECT_EQ(box.shape, std::vector<std::uint64_t>{2});
  EXPECT_EQ(box.low, (std::vector<double>{-5, 10}));
  EXPECT_EQ(box.high, (std::vector<double>{5, 14}));
}

}  // namespace
}  // namespace vesk::rl

namespace vesk::rl {
namespace {

TEST(TradingEnv, EpisodesStartAtAChosenBarAndLastTheirLength) {
  EnvConfig config;
  config.episode_length = 2;
  TradingEnv env = make_env({100, 101, 102, 103, 104, 105}, config);
  // Starting at bar 3 gives stamp 3000 and prices the account at 103; with an episode length of 2,
  // the second step reaches bar 5 and is truncated.
  auto start = env.reset_at(3);
  ASSERT_OK(start);
  EXPECT_EQ(start->timestamp, std::optional<std::uint64_t>(3000));
  EXPECT_EQ(env.portfolio().last_price, 103.0);
  auto first = env.step(Action::continuous({0.5}));
  ASSERT_OK(first);
  EXPECT_FALSE(first->done);
  auto second = env.step(kHold);
  ASSERT_OK(second);
  EXPECT_TRUE(second->done);
  EXPECT_TRUE(second->truncated);
  EXPECT_EQ(second->info.current_step, 5u);
  // Bar 5 is the last bar, so a start at 6 is refused; a length of 0 is refused already at create.
  auto beyond = env.reset_at(6);
  ASSERT_FALSE(beyond.has_value());
  EXPECT_EQ(beyond.error().message(), "invalid config: episode start 6 is beyond the last bar 5");
  EnvConfig zero;
  zero.episode_length = 0;
  auto refused = TradingEnv::create(zero, kContinuous, default_features(),
                                    std::make_unique<PnLReward>(1.0, 0.0, false), bars({1, 2}));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "invalid config: episode_length must be > 0, got 0");
}

}  // namespace
}  // namespace vesk::rl

namespace vesk::rl {
namespace {

// Like default_features, but with any window and feature list.
std::unique_ptr<ObservationSpace> space_of(std::uint64_t window, std::vector<FeatureConfig> features) {
  auto space = DefaultObservationSpace::create(window, std::move(features));
  if (!space) throw std::runtime_error(space.error().message());
  return std::make_unique<DefaultObservationSpace>(std::move(*space));
}

// Uses the default config, the continuous space and a PnL reward; creation errors are thrown.
TradingEnv env_with(std::unique_ptr<ObservationSpace> space, std::vector<double> closes) {
  auto env = TradingEnv::create({}, kContinuous, std::move(space), std::make_unique<PnLReward>(1.0, 0.0, false),
                                bars(std::move(closes)));
  if (!env) throw std::runtime_error(env.error().message());
  return std::move(*env);
}

// The value path writes what the named path builds, with each feature's oldest value standing
// in for the bars before the first.
TEST(TradingEnv, ValuesAreTheBuiltObservationPadded) {
  // A lambda so that each environment gets its own copy of the configs; window 3 over three
  // features makes 9 values, laid out feature by feature.
  const auto features = [] {
    return std::vector<FeatureConfig>{
        {std::nullopt, "close", {FeatureSource::Price{"close"}}, NormalizerKind::ZScore},
        {ClipBounds{0.0, 12.0}, "volume", {FeatureSource::Volume{"volume"}}, NormalizerKind::Noop},
        {std::nullopt, "cash", {FeatureSource::Portfolio{"cash"}}, NormalizerKind::Robust},
    };
  };
  TradingEnv named = env_with(space_of(3, features()), {100, 103, 101, 99, 104, 102});
  TradingEnv valued = env_with(space_of(3, features()), {100, 103, 101, 99, 104, 102});
  ASSERT_EQ(valued.observation_size(), 9u);
  std::vector<double> values(9);
  ASSERT_OK(valued.reset_values(0, values));
  auto first = named.reset();
  ASSERT_OK(first);
  // Right after reset only one state exists, so each feature's single value is repeated three
  // times in its block to fill the window.
  EXPECT_EQ(values, (std::vector<double>{first->features[0], first->features[0], first->features[0],
                                         first->features[1], first->features[1], first->features[1],
                                         first->features[2], first->features[2], first->features[2]}));
  const Action actions[] = {Action::continuous({0.5}), Action::continuous({-1.0}), kHold, Action::continuous({1.0})};
  for (const Action& action : actions) {
    auto step = named.step(action);
    ASSERT_OK(step);
    auto outcome = valued.step_values(action, values);
    ASSERT_OK(outcome);
    EXPECT_EQ(outcome->reward, step->reward);
    EXPECT_EQ(outcome->done, step->done);
    const std::vector<double>& built = step->observation.features;
    // The named build returns fewer than 9 values until enough bars are reached, so only full
    // builds are compared.
    if (built.size() == 9) EXPECT_EQ(values, built);
  }
  EXPECT_EQ(valued.portfolio().cash, named.portfolio().cash);
  std::vector<double> wrong(8);
  // A buffer of 8 does not match observation_size, and the step fails.
  EXPECT_FALSE(valued.step_values(kHold, wrong).has_value());
}

TEST(TradingEnv, RollingFeaturesMoveTheFirstStart) {
  const auto rolling = std::make_shared<const FeatureSource>(FeatureSource{FeatureSource::Price{"close"}});
  const std::vector<FeatureConfig> features = {
      {std::nullopt, "ma", {FeatureSource::Rolling{rolling, 3, Aggregation::Mean}}, NormalizerKind::Noop}};
  TradingEnv env = env_with(space_of(2, features), {100, 101, 102, 103, 104, 105, 106});
  // A rolling mean of 3 needs 3 bars before the older of the 2 window entries, so the first bar
  // that can be observed is 1 + 3 = 4, and create already places the environment there.
  EXPECT_EQ(env.first_start(), 4u);
  EXPECT_EQ(env.current_step(), 4u);
  auto first = env.reset();
  ASSERT_OK(first);
  // The window holds bars 3 and 4, and each mean covers the three bars before its bar: (100 + 101
  // + 102) / 3 = 101 and (101 + 102 + 103) / 3 = 102.
  EXPECT_EQ(first->features, (std::vector<double>{101.0, 102.0}));
  auto early = env.reset_at(3);
  ASSERT_FALSE(early.has_value());
  EXPECT_EQ(early.error().message(),
            "invalid config: episode start 3 is before bar 4, the first with the 4 bars of history the observation needs");
  // With only bars 0..3 no start at bar 4 exists, so create fails with a market data error.
  auto too_few = TradingEnv::create({}, kContinuous, space_of(2, features), std::make_unique<PnLReward>(1.0, 0.0, false),
                                    bars({100, 101, 102, 103}));
  ASSERT_FALSE(too_few.has_value());
  EXPECT_TRUE(std::holds_alternative<EnvError::InvalidMarketData>(too_few.error().kind));
}

}  // namespace
}  // namespace vesk::rl
