/*
 * Tests the Pareto-front code: compute_pareto_front over trial records, nondominated_rows over a
 * flat row-major matrix, and the text conversions for trial states and directions. Table cases go
 * through numbered, so each trial id equals its input position, and front_ids turns the result
 * back into those ids for a direct comparison. A brute-force pairwise check, by_definition, is the
 * reference for nondominated_rows on seeded random matrices full of ties, NaN and infinities.
 * Every expected front lists ids in ascending input order.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

#include "hpo/pareto.hpp"

namespace vesk::hpo {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr StudyDirection Min = StudyDirection::Minimize;
constexpr StudyDirection Max = StudyDirection::Maximize;

// Only id, values and state are set, and the rest keep their defaults; state defaults to Complete,
// so only the filtering test passes another state.
TrialResult trial(int32_t id, std::vector<double> values, TrialState state = TrialState::Complete) {
  TrialResult t;
  t.trial_id = id;
  t.values = std::move(values);
  t.state = state;
  return t;
}

// Trials numbered from 0 in the order given; the front's trial numbers.
std::vector<int32_t> front_ids(const std::vector<TrialResult>& trials, const std::vector<StudyDirection>& directions) {
  // EXPECT rather than ASSERT because gtest's ASSERT macros need a void function; on an error the
  // ids stay empty, so the caller's comparison fails as well.
  auto front = compute_pareto_front(trials, directions);
  EXPECT_TRUE(front.has_value());
  std::vector<int32_t> ids;
  if (front)
    for (const ParetoPoint& p : front->points) ids.push_back(p.trial_id);
  return ids;
}

std::vector<TrialResult> numbered(const std::vector<std::vector<double>>& values) {
  std::vector<TrialResult> out;
  for (std::size_t i = 0; i < values.size(); ++i) out.push_back(trial(static_cast<int32_t>(i), values[i]));
  return out;
}

// name labels a failing case; front holds the expected ids, which are input positions because of
// numbered.
struct FrontCase {
  const char* name;
  std::vector<std::vector<double>> values;
  std::vector<StudyDirection> directions;
  std::vector<int32_t> front;
};

TEST(ParetoFront, CasesKeepTheNonDominatedInInputOrder) {
  // Example "mixed directions" with {Min, Max}: [1,2] ties [1,1] on the first objective and is
  // larger on the second, and ties [2,2] on the second while being smaller on the first, so it
  // dominates both and the front is {2}.
  const std::vector<FrontCase> cases = {
      {"two incomparable", {{1, 2}, {2, 1}}, {Max, Max}, {0, 1}},
      {"one dominates both", {{1, 2}, {2, 1}, {2, 2}}, {Max, Max}, {2}},
      {"duplicates both kept", {{1, 2}, {2, 1}, {2, 2}, {2, 2}}, {Max, Max}, {2, 3}},
      {"minimised the other way", {{1, 2}, {2, 1}, {2, 2}}, {Min, Min}, {0, 1}},
      {"mixed directions", {{1, 1}, {2, 2}, {1, 2}}, {Min, Max}, {2}},
      {"equal first objective", {{1, 3}, {1, 2}, {1, 2}, {0, 5}}, {Min, Min}, {1, 2, 3}},
      {"one objective keeps every best", {{3}, {1}, {2}, {1}}, {Min}, {1, 3}},
      {"infinities compare", {{-kInf, 5}, {0, kInf}, {kInf, -kInf}, {0, 5}}, {Min, Min}, {0, 2}},
      // With NaN dominance is not transitive: [NaN,2] beats [3,1] and loses to [1,3].
      {"NaN example", {{kNaN, 2}, {3, 1}, {1, 3}}, {Max, Max}, {2}},
      {"NaN ties", {{kNaN, 1}, {kNaN, 1}}, {Min, Min}, {0, 1}},
      {"NaN alone", {{kNaN, kNaN}, {0, 0}}, {Min, Min}, {0, 1}},
      {"only NaN, one objective", {{kNaN}, {kNaN}}, {Min}, {0, 1}},
      {"only NaN rows", {{kNaN, 1}, {0, kNaN}, {kNaN, 0}}, {Min, Min}, {1, 2}},
      {"three objectives", {{1, 2, 3}, {3, 2, 1}, {2, 2, 2}, {2, 2, 3}, {1, 2, 3}}, {Min, Min, Min}, {0, 1, 2, 4}},
      {"three with equal x", {{0, 1, 1}, {0, 1, 0}, {0, 0, 1}, {1, 0, 0}}, {Min, Min, Min}, {1, 2, 3}},
      {"three maximised", {{1, 2, 3}, {1, 2, 4}, {0, 0, 5}}, {Max, Max, Max}, {1, 2}},
      {"four objectives", {{1, 1, 1, 2}, {1, 1, 1, 1}, {0, 2, 2, 2}, {1, 1, 1, 1}}, {Min, Min, Min, Min}, {1, 2, 3}},
      {"four with NaN", {{kNaN, 1, 1, 1}, {0, 2, 1, 1}, {0, 1, 1, 1}}, {Min, Min, Min, Min}, {0, 2}},
  };
  for (const FrontCase& c : cases) EXPECT_EQ(front_ids(numbered(c.values), c.directions), c.front) << c.name;
}

// Under {Max, Max} any [9,9] row would dominate [1,1], so a front of {0} shows that pruned,
// running and failed trials are dropped, and so are rows with three values or one value.
TEST(ParetoFront, OnlyCompleteTrialsOfTheRightLengthTakePart) {
  std::vector<TrialResult> trials = {
      trial(0, {1, 1}),
      trial(1, {9, 9}, TrialState::Pruned),
      trial(2, {9, 9}, TrialState::Running),
      trial(3, {9, 9}, TrialState::Fail),
      trial(4, {9, 9, 9}),
      trial(5, {9}),
  };
  EXPECT_EQ(front_ids(trials, {Max, Max}), std::vector<int32_t>{0});
}

// The point keeps the objectives as given, with -2.0 under Max not negated, and carries the
// trial's params and the directions list.
TEST(ParetoFront, CopiesTheTrialAndTheDirections) {
  TrialResult t = trial(7, {1.5, -2.0});
  t.params["lr"] = json::Value(0.1);
  auto front = compute_pareto_front({t}, {Min, Max});
  ASSERT_TRUE(front.has_value());
  ASSERT_EQ(front->points.size(), 1u);
  EXPECT_EQ(front->points[0].trial_id, 7);
  EXPECT_EQ(front->points[0].objectives, (std::vector<double>{1.5, -2.0}));
  EXPECT_EQ(front->points[0].params, t.params);
  EXPECT_EQ(front->directions, (std::vector<StudyDirection>{Min, Max}));
}

// Empty directions are a Config error whether or not there are trials, while one direction and no
// trials give an empty front, not an error.
TEST(ParetoFront, EmptyDirectionsFailEvenWithoutTrials) {
  for (const auto& trials : {std::vector<TrialResult>{}, numbered({{1}})}) {
    auto front = compute_pareto_front(trials, {});
    ASSERT_FALSE(front.has_value());
    EXPECT_EQ(front.error().kind, ParetoError::Kind::Config);
    EXPECT_EQ(front.error().display(), "config error: directions must not be empty");
  }
  EXPECT_TRUE(compute_pareto_front({}, {Min})->points.empty());
}

// The definition itself, pair by pair.
std::vector<std::size_t> by_definition(const std::vector<double>& v, std::size_t d) {
  // Row-major n by d, with any trailing values past n*d ignored, read as minimisation: j dominates
  // i when no objective of j is larger and at least one is smaller.
  const std::size_t n = v.size() / d;
  std::vector<std::size_t> kept;
  for (std::size_t i = 0; i < n; ++i) {
    bool dominated = false;
    // The loop stops at the first dominator; comparing a row with itself never sets better, so
    // skipping j == i only saves work.
    for (std::size_t j = 0; j < n && !dominated; ++j) {
      if (j == i) continue;
      bool worse = false, better = false;
      for (std::size_t k = 0; k < d; ++k) {
        worse = worse || v[j * d + k] > v[i * d + k];
        better = better || v[j * d + k] < v[i * d + k];
      }
      // Equal rows set neither flag, so duplicates never remove each other; a NaN coordinate also
      // sets neither, so a row of only NaN is never dominated and dominates nothing.
      dominated = !worse && better;
    }
    if (!dominated) kept.push_back(i);
  }
  return kept;
}

TEST(ParetoFront, FastPathsAgreeWithTheDefinition) {
  // A fixed seed makes every failing round reproducible.
  std::mt19937_64 rng(11);
  for (std::size_t d = 1; d <= 5; ++d)
    for (int round = 0; round < 60; ++round) {
      // Few distinct levels, so ties and duplicates are common; some rounds get a NaN or inf.
      std::uniform_int_distribution<int> level(0, round % 2 ? 3 : 20), n_of(0, 60), special(0, 40);
      const std::size_t n = static_cast<std::size_t>(n_of(rng));
      std::vector<double> v(n * d);
      for (double& x : v) {
        x = level(rng);
        const int s = special(rng);
        if (round % 3 == 0 && s == 0) x = kNaN;
        // The infinity checks come after the NaN checks, so an s of 1 or 2 overrides a NaN set for
        // s < 25.
        if (round % 10 == 1 && s < 25) x = kNaN;  // mostly NaN: rows without any may be none
        if (s == 1) x = kInf;
        if (s == 2) x = -kInf;
      }
      EXPECT_EQ(nondominated_rows(v, d), by_definition(v, d)) << "d=" << d << " round=" << round;
    }
}

TEST(ParetoFront, AllOnTheFrontKeepsEveryPoint) {
  std::vector<double> v;
  for (int i = 0; i < 500; ++i) {
    const double t = i / 499.0;
    // x = t rises while y = 1 - t falls, so of any two rows each is smaller in one objective and
    // none is dominated, whatever the third value.
    v.insert(v.end(), {t, 1.0 - t, std::sin(7.0 * t) - 2.0 * t});
  }
  EXPECT_EQ(nondominated_rows(v, 3).size(), 500u);
}

TEST(TrialStateText, ReadsOurNamesAndOptunasUpperCase) {
  struct Case {
    const char* text;
    TrialState state;
  };
  // Only all-lower or all-upper spellings are recognised; mixed case such as "Complete" and the
  // empty string both map to Fail.
  for (const Case& c : std::vector<Case>{{"running", TrialState::Running}, {"RUNNING", TrialState::Running},
                                         {"complete", TrialState::Complete}, {"COMPLETE", TrialState::Complete},
                                         {"pruned", TrialState::Pruned}, {"PRUNED", TrialState::Pruned},
                                         {"fail", TrialState::Fail}, {"FAIL", TrialState::Fail},
                                         {"Complete", TrialState::Fail}, {"", TrialState::Fail}})
    EXPECT_EQ(trial_state_from_text(c.text), c.state) << c.text;
  EXPECT_EQ(trial_state_name(TrialState::Pruned), "pruned");
  EXPECT_EQ(trial_state_name(TrialState::Fail), "fail");
}

TEST(DirectionText, AcceptsTheFourSpellingsOnly) {
  EXPECT_EQ(direction_from_text("minimize"), Min);
  EXPECT_EQ(direction_from_text("min"), Min);
  EXPECT_EQ(direction_from_text("maximize"), Max);
  EXPECT_EQ(direction_from_text("max"), Max);
  // Matching is case-sensitive and exact, and the error message quotes the rejected text.
  for (const char* text : {"MINIMIZE", "Max", "", "minimise"}) {
    auto d = direction_from_text(text);
    ASSERT_FALSE(d.has_value()) << text;
    EXPECT_EQ(d.error(), fmt::format("unknown direction `{}`, expected one of `minimize`, `min`, `maximize`, `max`", text));
  }
}

}  // namespace
}  // namespace vesk::hpo
