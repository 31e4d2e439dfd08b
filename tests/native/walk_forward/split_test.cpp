#include <gtest/gtest.h>

#include <cstdint>

#include "walk_forward/split.hpp"

using namespace vesk::walk_forward;

namespace {
WalkForwardConfig with_step(uint64_t step) {
  return {.train_size = 10, .validation_size = 5, .test_size = 10, .step_size = step};
}
}  // namespace

// A zero step would put every fold on the first one, without end; the splitter refuses it
// with validate()'s words instead of dividing by it.
TEST(TimeSeriesSplitter, ZeroStepYieldsNoFoldsAndSaysWhy) {
  const TimeSeriesSplitter splitter(with_step(0));
  for (uint64_t n : {uint64_t{0}, uint64_t{24}, uint64_t{25}, uint64_t{1000}, UINT64_MAX})
    EXPECT_TRUE(splitter.split(n).empty()) << n;
  ASSERT_TRUE(splitter.refusal().has_value());
  EXPECT_EQ(*splitter.refusal(), "step_size must be > 0");
  EXPECT_EQ(with_step(0).validate().error(), *splitter.refusal());
}

TEST(TimeSeriesSplitter, AnySplittableStepHasNoRefusal) {
  for (uint64_t step : {uint64_t{1}, uint64_t{7}, UINT64_MAX}) {
    const TimeSeriesSplitter splitter(with_step(step));
    EXPECT_FALSE(splitter.refusal().has_value()) << step;
    EXPECT_EQ(splitter.split(25).size(), 1u) << step;
  }
  // Refusal only concerns splitting: a configuration that validate() refuses for another
  // reason still splits.
  WalkForwardConfig odd_embargo = with_step(5);
  odd_embargo.embargo_pct = 2.0;
  EXPECT_FALSE(TimeSeriesSplitter(odd_embargo).refusal().has_value());
  EXPECT_EQ(TimeSeriesSplitter(odd_embargo).split(35).size(), 3u);
}
