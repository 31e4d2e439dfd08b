/*
 * Tests WalkForwardConfig reading and validate(), and the fold boundaries
 * TimeSeriesSplitter::split produces. A FoldSplit reads as fold index, train start and end,
 * validation start and end, then test start and end, all as half-open sample offsets. The cases
 * cover rolling and expanding windows, a purge gap, incomplete trailing folds, and sizes near
 * UINT64_MAX.
 */
#include <gtest/gtest.h>

#include "reference_table.hpp"
#include "walk_forward/config.hpp"
#include "walk_forward/split.hpp"

using namespace vesk::walk_forward;

TEST(WalkForwardConfig, ReaderMessagesMatchTheReferenceTable) {
  vesk::testing::expect_reference_rows<WalkForwardConfig>("WalkForwardConfig", 41);
}

TEST(WalkForwardConfig, DefaultsFillAbsentOptionalKeys) {
  // Only the four required keys are given, and the rest take their defaults.
  const auto c = read_config(R"({"train_size": 100, "test_size": 20, "step_size": 20, "window_type": "expanding"})");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->validation_size, 0u);
  EXPECT_EQ(c->purge_gap, 0u);
  EXPECT_EQ(c->embargo_pct, 0.01);
  EXPECT_EQ(c->window_type, WindowType::Expanding);
}

// validate() checks train, test and step sizes, then embargo_pct, and reports only the first
// failure. Each case therefore clears one more check than the case before.
TEST(WalkForwardConfig, ValidationReportsTheFirstFailureInOrder) {
  struct Case {
    uint64_t train, test, step;
    double embargo;
    const char* message;
  };
  // The embargo is printed in shortest form (2.0 as "2", NaN as "NaN", -inf), and the range is
  // inclusive, so 1.0 passes.
  const Case cases[] = {
      {0, 0, 0, 0.01, "train_size must be > 0"},
      {1, 0, 0, 0.01, "test_size must be > 0"},
      {1, 1, 0, 0.01, "step_size must be > 0"},
      {1, 1, 1, 1.5, "embargo_pct (1.5) must be in [0.0, 1.0]"},
      {1, 1, 1, 2.0, "embargo_pct (2) must be in [0.0, 1.0]"},
      {1, 1, 1, -0.25, "embargo_pct (-0.25) must be in [0.0, 1.0]"},
      {1, 1, 1, std::nan(""), "embargo_pct (NaN) must be in [0.0, 1.0]"},
      {1, 1, 1, -INFINITY, "embargo_pct (-inf) must be in [0.0, 1.0]"},
      {1, 1, 1, 1e-7, nullptr},
      {1, 1, 1, 1.0, nullptr},
  };
  for (const Case& c : cases) {
    // Designated initializers leave every other field at its default.
    WalkForwardConfig config{.train_size = c.train, .test_size = c.test, .step_size = c.step, .embargo_pct = c.embargo};
    const auto result = config.validate();
    if (c.message) {
      ASSERT_FALSE(result) << c.message;
      EXPECT_EQ(result.error(), c.message);
    } else {
      EXPECT_TRUE(result) << result.error();
    }
  }
}

namespace {
WalkForwardConfig make(WindowType type, uint64_t validation = 0, uint64_t purge = 0) {
  // Train 100, test 20, step 20. A fold needs 100 + validation + purge + 20 samples, counted from
  // its start.
  return {.train_size = 100, .validation_size = validation, .test_size = 20, .step_size = 20, .window_type = type, .purge_gap = purge};
}
}  // namespace

TEST(TimeSeriesSplitter, RollingWindowsSlideAndExpandingOnesGrow) {
  const auto rolling = TimeSeriesSplitter(make(WindowType::Rolling)).split(200);
  ASSERT_EQ(rolling.size(), 5u);
  // With 200 samples, fold k trains on [20k, 20k+100) and tests on [20k+100, 20k+120). Fold 4 ends
  // exactly at 200, and fold 5 would need 220.
  EXPECT_EQ(rolling[0], (FoldSplit{0, 0, 100, 100, 100, 100, 120}));
  EXPECT_EQ(rolling[4], (FoldSplit{4, 80, 180, 180, 180, 180, 200}));

  // Expanding windows keep train_start at 0 and grow train_end, but their test windows match the
  // rolling ones fold by fold.
  const auto expanding = TimeSeriesSplitter(make(WindowType::Expanding)).split(200);
  ASSERT_EQ(expanding.size(), 5u);
  for (size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(expanding[i].train_start, 0u);
    EXPECT_EQ(expanding[i].test_start, rolling[i].test_start);
    EXPECT_EQ(expanding[i].test_end, rolling[i].test_end);
  }
  EXPECT_EQ(expanding[4].train_end, 180u);
}

TEST(TimeSeriesSplitter, PurgeGapSeparatesValidationFromTest) {
  const auto folds = TimeSeriesSplitter(make(WindowType::Rolling, 10, 5)).split(1000);
  ASSERT_FALSE(folds.empty());
  // Validation fills 100..110, the purge gap skips 110..115, and testing runs 115..135.
  EXPECT_EQ(folds[0], (FoldSplit{0, 0, 100, 100, 110, 115, 135}));
}

// A fold is emitted only if its test window ends within n. 120 fits one fold, and the second fold
// needs 140.
TEST(TimeSeriesSplitter, OnlyWholeFoldsAreEmitted) {
  const TimeSeriesSplitter splitter(make(WindowType::Rolling));
  EXPECT_TRUE(splitter.split(119).empty());
  EXPECT_EQ(splitter.split(120).size(), 1u);
  EXPECT_EQ(splitter.split(139).size(), 1u);
  EXPECT_EQ(splitter.split(140).size(), 2u);
  EXPECT_TRUE(splitter.split(0).empty());
}

TEST(TimeSeriesSplitter, WindowsNearTheTopOfTheRangeDoNotWrap) {
  // train_size plus test_size would overflow uint64, so no fold is produced rather than a wrapped
  // small end.
  WalkForwardConfig huge{.train_size = UINT64_MAX - 5, .test_size = 10, .step_size = 1};
  EXPECT_TRUE(TimeSeriesSplitter(huge).split(UINT64_MAX).empty());
  WalkForwardConfig big_step{.train_size = 10, .test_size = 10, .step_size = UINT64_MAX / 2};
  // Fold 1 starts at UINT64_MAX/2 and ends 20 later, which fits. Fold 2 would start at
  // UINT64_MAX−1 and end past the maximum, so it is dropped.
  EXPECT_EQ(TimeSeriesSplitter(big_step).split(UINT64_MAX).size(), 2u);
}
