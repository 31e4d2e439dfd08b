/*
 * Tests the runner's helpers: best_trial's choice among complete trials, reduce_trials switching
 * between a best trial and a Pareto front by the number of directions, search-space checking,
 * millisecond truncation and trial-state spellings. Each test builds trials in place and compares
 * the chosen ids or the error text.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "hpo/runner.hpp"

namespace vesk::hpo {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Only id, values and state are set; the state defaults to Complete.
TrialResult trial(int32_t id, std::vector<double> values, TrialState state = TrialState::Complete) {
  TrialResult t;
  t.trial_id = id;
  t.values = std::move(values);
  t.state = state;
  return t;
}

// Which trial is best, by direction: the walk over complete trials, ties and missing numbers.
TEST(BestTrial, FollowsTheDirectionAndPrefersNumbersAndLaterTies) {
  struct Case {
    const char* what;
    std::vector<TrialResult> trials;
    StudyDirection direction;
    std::optional<int32_t> best;
  };
  // Rules traced by these rows: ties go to the later trial; NaN or empty values lose to any
  // number, infinities included; between two trials without a number the later wins; only Complete
  // trials count, and none gives nullopt.
  const Case cases[] = {
      {"minimise: smallest", {trial(0, {3.0}), trial(1, {1.0}), trial(2, {2.0})}, StudyDirection::Minimize, 1},
      {"maximise: largest", {trial(0, {3.0}), trial(1, {1.0}), trial(2, {2.0})}, StudyDirection::Maximize, 0},
      {"equal values: the later", {trial(0, {1.0}), trial(1, {1.0})}, StudyDirection::Minimize, 1},
      {"equal values when maximising: the later", {trial(0, {1.0}), trial(1, {1.0})}, StudyDirection::Maximize, 1},
      {"NaN never beats a number", {trial(0, {5.0}), trial(1, {kNaN})}, StudyDirection::Minimize, 0},
      {"a number beats an earlier NaN", {trial(0, {kNaN}), trial(1, {5.0})}, StudyDirection::Maximize, 1},
      {"no values never beats a number", {trial(0, {-1.0}), trial(1, {})}, StudyDirection::Maximize, 0},
      {"between two without numbers, the later", {trial(0, {}), trial(1, {kNaN})}, StudyDirection::Minimize, 1},
      {"infinity is a number", {trial(0, {kNaN}), trial(1, {-INFINITY})}, StudyDirection::Maximize, 1},
      {"only complete trials count",
       {trial(0, {9.0}, TrialState::Pruned), trial(1, {0.0}, TrialState::Fail), trial(2, {5.0}),
        trial(3, {-9.0}, TrialState::Running)},
       StudyDirection::Minimize,
       2},
      {"no complete trial: none", {trial(0, {1.0}, TrialState::Fail)}, StudyDirection::Minimize, std::nullopt},
  };
  for (const Case& c : cases) {
    const auto best = best_trial(c.trials, c.direction);
    // Presence is asserted first, so *c.best is read only when both sides hold an id.
    ASSERT_EQ(best.has_value(), c.best.has_value()) << c.what;
    if (best) {
      EXPECT_EQ(best->trial_id, *c.best) << c.what;
    }
  }
}

// Wraps a directions list as a MultiObjective ObjectiveDef.
ObjectiveDef multi(std::vector<StudyDirection> d) { return MultiObjective{std::move(d)}; }

TEST(ReduceTrials, OneDirectionGivesABestTrialTwoGiveAFront) {
  // Under {Max, Max}, [1,2] and [2,1] are incomparable and [0.5,0.5] is dominated by both; the
  // pruned [3,3] would dominate all three.
  const std::vector<TrialResult> trials = {trial(0, {1.0, 2.0}), trial(1, {2.0, 1.0}), trial(2, {0.5, 0.5}),
                                           trial(3, {3.0, 3.0}, TrialState::Pruned)};
  const StudyConfig study{.study_name = "s"};

  // The elapsed time and the study config passed in are expected back unchanged in the result.
  const auto single = reduce_trials({trial(0, {1.0}), trial(1, {0.5})}, SingleObjective{StudyDirection::Minimize}, 7, study);
  ASSERT_TRUE(single.has_value());
  ASSERT_TRUE(single->best_trial.has_value());
  EXPECT_EQ(single->best_trial->trial_id, 1);
  EXPECT_FALSE(single->pareto_front.has_value());
  EXPECT_EQ(single->elapsed_ms, 7u);
  EXPECT_EQ(single->study.study_name, "s");

  // A "multi" objective listing one direction is a single objective in that direction.
  const auto one = reduce_trials({trial(0, {1.0}), trial(1, {0.5})}, multi({StudyDirection::Maximize}), 0, study);
  ASSERT_TRUE(one.has_value() && one->best_trial.has_value());
  EXPECT_EQ(one->best_trial->trial_id, 0);

  // An empty multi list is not an error here: the result has neither a best trial nor a front.
  const auto none = reduce_trials(trials, multi({}), 0, study);
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->best_trial.has_value());
  EXPECT_FALSE(none->pareto_front.has_value());

  const auto two = reduce_trials(trials, multi({StudyDirection::Maximize, StudyDirection::Maximize}), 0, study);
  ASSERT_TRUE(two.has_value());
  EXPECT_FALSE(two->best_trial.has_value());
  ASSERT_TRUE(two->pareto_front.has_value());
  std::vector<int32_t> ids;
  for (const ParetoPoint& p : *two->pareto_front) ids.push_back(p.trial_id);
  EXPECT_EQ(ids, (std::vector<int32_t>{0, 1}));  // the pruned [3, 3] never counts
  // all_trials keeps every trial, the pruned one included, while n_complete counts only the three
  // complete ones.
  EXPECT_EQ(two->all_trials.size(), 4u);
  EXPECT_EQ(two->n_complete(), 3u);
}

TEST(CheckSearchSpace, ReportsTheFirstFailureInTheCallersOrder) {
  json::KeyedList<SearchSpaceDef> space;
  // The expected error names "zeta", inserted first, although "alpha" sorts before it, so checking
  // follows insertion order.
  space.insert_or_assign("zeta", IntUniformSpace{1, 10, 0});
  space.insert_or_assign("alpha", UniformSpace{0.1, 0.01});
  EXPECT_EQ(check_search_space(space).error(), "zeta: IntUniform: step (0) must be > 0");
  json::KeyedList<SearchSpaceDef> fine;
  fine.insert_or_assign("lr", LogUniformSpace{1e-4, 1e-1});
  EXPECT_TRUE(check_search_space(fine).has_value());
}

TEST(ElapsedMs, WholeSecondsAndTruncatedMilliseconds) {
  using std::chrono::nanoseconds;
  // Milliseconds are truncated: 999,999 ns is under 1 ms and gives 0, and 2,345,999,999 ns gives
  // 2345.
  EXPECT_EQ(elapsed_ms(nanoseconds(0)), 0u);
  EXPECT_EQ(elapsed_ms(nanoseconds(999'999)), 0u);
  EXPECT_EQ(elapsed_ms(nanoseconds(2'345'999'999)), 2345u);
}

TEST(TrialState, SpellingsReadFromTheOptimiser) {
  const std::pair<const char*, TrialState> cases[] = {
      {"running", TrialState::Running}, {"RUNNING", TrialState::Running}, {"complete", TrialState::Complete},
      {"COMPLETE", TrialState::Complete}, {"pruned", TrialState::Pruned}, {"PRUNED", TrialState::Pruned},
      {"fail", TrialState::Fail},        {"FAIL", TrialState::Fail},        {"Complete", TrialState::Fail},
      {"", TrialState::Fail},
  };
  // Only all-lower or all-upper spellings are recognised; mixed case and the empty string map to
  // Fail.
  for (const auto& [text, state] : cases) EXPECT_EQ(trial_state_from_text(text), state) << text;
  EXPECT_EQ(trial_state_name(TrialState::Pruned), "pruned");
}

}  // namespace
}  // namespace vesk::hpo
