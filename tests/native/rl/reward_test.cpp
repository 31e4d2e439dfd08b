/*
 * Tests the PnL and Sharpe/Sortino rewards and the ReturnHistory that holds past returns. Each
 * reward test is a table of cases: a reward, a previous and current portfolio value and, for the
 * ratio rewards, the past returns. Every case runs through `calculate` with a hold action, and
 * `outcome` turns a value or an error into a string, so successes and failures compare in one
 * column. The history test checks that only the newest `capacity` values are kept, oldest first.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "rl/reward/pnl_reward.hpp"
#include "rl/reward/return_history.hpp"
#include "rl/reward/sharpe_reward.hpp"

namespace vesk::rl {
namespace {

// Only `portfolio_value` is set, so in every case below the reward can differ only through the
// change between the previous and the current value.
PortfolioState valued(double value) {
  PortfolioState p;
  p.portfolio_value = value;
  return p;
}

// "pnl", "sharpe" and "sortino" as the environment builds them.
PnLReward pnl() { return PnLReward(1.0, 0.0, false); }
// Results in the table clip at 10 with these arguments. The UsesOnlyTheLastWindowOfReturns test
// shows the first argument as a window of 20 returns. The third argument scales the ratio, as the
// 0.1 cases show.
SharpeReward sharpe(bool sortino = false) { return SharpeReward(20, 0.0, 1.0, 10.0, sortino); }

// Errors become their message and values a fixed six-decimal string, so an exact string match also
// checks rounding. For example, a reward of 250 reads "250.000000".
std::string outcome(const std::expected<double, RewardError>& r) {
  if (!r) return r.error().message();
  return fmt::format("{:.6f}", *r);
}

TEST(PnLReward, ScoresTheChangeInValue) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    PnLReward reward;
    double previous, current;
    std::string expected;
  };
  // Worked rows: relative 200 to 210 is 10 / 200 = 0.05; scale 0.5 on 10 to 4 is -6 * 0.5 = -3. A
  // relative reward from a previous value of 0 is an error and not an infinity.
  const std::vector<Case> cases = {
      {pnl(), 100000, 100250, "250.000000"},
      {pnl(), 100000, inf, "portfolio value is NaN or infinite: inf"},
      {pnl(), 100000, std::nan(""), "portfolio value is NaN or infinite: NaN"},
      {PnLReward(1.0, 0.0, true), 0, 10, "division by zero in risk calculation"},
      {PnLReward(1.0, 0.0, true), 200, 210, "0.050000"},
      {PnLReward(2.0, 1000.0, true), 200, 210, "0.020000"},
      {PnLReward(0.5, 0.0, false), 10, 4, "-3.000000"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(outcome(c.reward.calculate(valued(c.previous), Action::discrete(0), valued(c.current), {})),
              c.expected);
  }
  EXPECT_EQ(pnl().name(), "absolute_pnl");
  EXPECT_EQ(PnLReward(1.0, 0.0, true).name(), "relative_pnl");
}

TEST(SharpeReward, ScoresRollingRatios) {
  struct Case {
    SharpeReward reward;
    std::vector<double> past;
    double previous, current;
    std::string expected;
  };
  // Worked rows: past {0.01, 0.02} plus the present 0.03 has mean 0.02 and sample deviation 0.01,
  // so 2 * sqrt(252) is about 31.7, which clips to 10 or scales by 0.1 to 3.1749. Equal returns
  // have zero deviation and score 0.
  const std::vector<Case> cases = {
      // Fewer than two past returns: the clipped absolute PnL.
      {sharpe(), {}, 1000, 1004, "4.000000"},
      {sharpe(), {0.5}, 1000, 1020, "10.000000"},
      {sharpe(), {}, 1000, 980, "-10.000000"},
      {sharpe(), {0.01, 0.02}, 1000, 1030, "10.000000"},
      // NumPy: r.mean() / r.std(ddof=1) * sqrt(252) * 0.1 for r = [0.01, 0.02, 0.03].
      {SharpeReward(20, 0.0, 0.1, 10.0, false), {0.01, 0.02}, 1000, 1030, "3.174902"},
      {sharpe(), {0.01, 0.01}, 1000, 1010, "0.000000"},
      {sharpe(true), {0.01, 0.02}, 1000, 1030, "10.000000"},
      {sharpe(true), {-0.01, 0.02}, 1000, 1020, "10.000000"},
      // No return below the risk-free rate: the full reward only when the mean beats it.
      {sharpe(true), {0.0, 0.0}, 1000, 1000, "0.000000"},
      {SharpeReward(20, 0.252, 1.0, 10.0, true), {0.001, 0.001}, 1000, 1001, "0.000000"},
      {SharpeReward(20, 0.252, 1.0, 10.0, true), {0.001, 0.002}, 1000, 1001, "10.000000"},
      // NumPy: r.mean() / sqrt(mean(minimum(r, 0) ** 2)) * sqrt(252) * 0.1 for r = [-0.01, 0.02, 0.02].
      {SharpeReward(20, 0.0, 0.1, 10.0, true), {-0.01, 0.02}, 1000, 1020, "2.749545"},
      {SharpeReward(0, 0.0, 1.0, 10.0, true), {-0.5, -0.5}, 1000, 900, "10.000000"},
      {SharpeReward(0, 0.0, 1.0, 10.0, false), {-0.5, 0.5}, 1000, 900, "0.000000"},
      {sharpe(), {}, 1000, std::nan(""), "portfolio value is NaN or infinite: NaN"},
  };
  for (const Case& c : cases) {
    // The stream names the reward and the case, because the table rows have no labels of their
    // own.
    EXPECT_EQ(outcome(c.reward.calculate(valued(c.previous), Action::discrete(0), valued(c.current),
                                         c.past)),
              c.expected)
        << c.reward.name() << " past " << c.past.size() << " current " << c.current;
  }
  EXPECT_EQ(sharpe().name(), "sharpe");
  EXPECT_EQ(sharpe(true).name(), "sortino");
}

TEST(SharpeReward, UsesOnlyTheLastWindowOfReturns) {
  // 11 early returns of -0.5 then 19 alternating ones: only the last 19 and the present count.
  std::vector<double> past(11, -0.5);
  // Even i gives 0.01, so the 19 values are ten 0.01 and nine 0.03. The present return from 1000
  // to 1030 adds the tenth 0.03.
  for (int i = 0; i < 19; ++i) past.push_back(i % 2 == 0 ? 0.01 : 0.03);
  // The unscaled ratio is about 30.9. The 0.01 scale brings it under the clip of 10, so the exact
  // value can be checked.
  const SharpeReward reward(20, 0.0, 0.01, 10.0, false);
  auto r = reward.calculate(valued(1000), Action::discrete(0), valued(1030), past);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  // Ten returns of 0.01 and ten of 0.03. NumPy: r.mean() / r.std(ddof=1) * sqrt(252) * 0.01.
  EXPECT_NEAR(*r, 0.3094511269974631, 1e-12);
}

// With capacity 3, pushes of 1 to 4 keep 2, 3, 4; pushing on to 999 keeps 997 to 999. Capacity 0
// keeps nothing, and `clear` empties the history.
TEST(ReturnHistory, KeepsTheLatestCapacityValuesOldestFirst) {
  ReturnHistory three(3);
  for (double x : {1.0, 2.0, 3.0, 4.0}) three.push(x);
  EXPECT_EQ(std::vector<double>(three.values().begin(), three.values().end()),
            (std::vector<double>{2, 3, 4}));
  for (double x = 5; x < 1000; ++x) three.push(x);
  EXPECT_EQ(std::vector<double>(three.values().begin(), three.values().end()),
            (std::vector<double>{997, 998, 999}));
  three.clear();
  EXPECT_TRUE(three.values().empty());

  ReturnHistory none(0);
  none.push(1.0);
  EXPECT_TRUE(none.values().empty());

  ReturnHistory huge(std::numeric_limits<std::uint64_t>::max());  // must not reserve it all
  huge.push(1.0);
  // `size` counts what was pushed, not the requested capacity.
  EXPECT_EQ(huge.size(), 1u);
}

}  // namespace
}  // namespace vesk::rl
