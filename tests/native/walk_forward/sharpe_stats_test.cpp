/*
 * Tests the Sharpe-ratio statistics: the exact normal quantile and cdf, expected maximum Sharpe
 * over many trials, deflated and probabilistic Sharpe, and minimum track record length. It then
 * tests combinatorial purged cross-validation: split counts, purged train sets, the mapping of
 * test groups to backtest paths, and purge_by_label_end. Fallible functions return an
 * expected-like result, and several cases only assert that a bad input is refused.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "walk_forward/cpcv.hpp"
#include "walk_forward/sharpe_stats.hpp"

using namespace vesk::walk_forward;

TEST(SharpeStats, NormalQuantileInvertsTheDistributionFunction) {
  // The check is relative to p, so even p = 1e-300 must round-trip to 12 digits. That holds the
  // cdf to deep-tail accuracy, well beyond evaluation's erf approximation.
  for (const double p : {1e-300, 1e-12, 0.001, 0.02425, 0.1, 0.5, 0.8, 0.975, 0.99, 1 - 1e-12}) {
    const double x = standard_normal_quantile(p);
    EXPECT_NEAR(standard_normal_cdf(x) / p, 1.0, 1e-12) << p;
  }
  EXPECT_NEAR(standard_normal_quantile(0.975), 1.959963984540054, 1e-14);
  EXPECT_EQ(standard_normal_quantile(0.5), 0.0);
  // p = 1 maps to infinity, and a p outside [0, 1] gives NaN instead of an error.
  EXPECT_TRUE(std::isinf(standard_normal_quantile(1.0)));
  EXPECT_TRUE(std::isnan(standard_normal_quantile(1.5)));
}

TEST(SharpeStats, PublishedDeflatedSharpeExample) {
  // Five years of daily returns, annualised Sharpe 2.5, 100 trials whose annualised Sharpe
  // ratios have variance 0.5, skewness -3, kurtosis 10: E[max] 0.1132 per day, DSR 0.9004.
  const double max_sr = *expected_max_sharpe(100, std::sqrt(0.5 / 250.0));
  EXPECT_NEAR(max_sr, 0.1132, 5e-5);
  const SharpeStats s{.sharpe = 2.5 / std::sqrt(250.0), .n_obs = 1250, .skew = -3.0, .kurtosis = 10.0};
  EXPECT_NEAR(*deflated_sharpe(s, 100, std::sqrt(0.5 / 250.0)), 0.9004, 5e-5);
}

TEST(SharpeStats, EdgeCasesAndRefusals) {
  // With one trial or zero spread there is nothing to exceed, so the expected maximum is 0.
  EXPECT_EQ(*expected_max_sharpe(1, 3.0), 0.0);
  EXPECT_EQ(*expected_max_sharpe(50, 0.0), 0.0);
  EXPECT_EQ(expected_max_sharpe(0, 1.0).error(), "n_trials must be >= 1");
  EXPECT_FALSE(expected_max_sharpe(5, -1.0));
  // Scaling the trials' spread scales the expected maximum: the answer follows the units.
  EXPECT_NEAR(*expected_max_sharpe(10, 2.0), 2.0 * *expected_max_sharpe(10, 1.0), 1e-12);
  // A single return, a constant series with zero spread and a NaN are each refused.
  EXPECT_FALSE(sharpe_stats(std::vector<double>{0.01}));
  EXPECT_FALSE(sharpe_stats(std::vector<double>{0.01, 0.01, 0.01}));
  EXPECT_FALSE(sharpe_stats(std::vector<double>{0.01, NAN}));
  // A kurtosis of 0.5 is refused here.
  EXPECT_FALSE(probabilistic_sharpe({.sharpe = 0.1, .n_obs = 100, .skew = 0, .kurtosis = 0.5}, 0.0));
  // Equal Sharpe and benchmark make the required length infinite, and confidence 1.0 is refused.
  EXPECT_TRUE(std::isinf(*min_track_record_length({.sharpe = 0.1, .n_obs = 2}, 0.1, 0.95)));
  EXPECT_FALSE(min_track_record_length({.sharpe = 0.1, .n_obs = 2}, 0.0, 1.0));
}

TEST(SharpeStats, MinimumTrackRecordLengthReachesTheConfidence) {
  const SharpeStats s{.sharpe = 0.08, .n_obs = 2, .skew = -0.5, .kurtosis = 6.0};
  // The returned length is the boundary: at its ceiling the probabilistic Sharpe reaches 0.95, and
  // one observation fewer falls short.
  const double n = *min_track_record_length(s, 0.02, 0.95);
  SharpeStats at = s;
  at.n_obs = static_cast<uint64_t>(std::ceil(n));
  EXPECT_GE(*probabilistic_sharpe(at, 0.02), 0.95);
  at.n_obs -= 1;
  EXPECT_LT(*probabilistic_sharpe(at, 0.02), 0.95);
}

TEST(Cpcv, SplitsPathsAndPurge) {
  // 3 groups with 2 tested give C(3,2) = 3 splits. Each group is tested in 2 of them, which gives
  // 2 paths.
  const CpcvConfig config{.n_groups = 3, .n_test_groups = 2, .purge = 1, .embargo = 0};
  ASSERT_TRUE(config.validate());
  EXPECT_EQ(config.n_splits(), 3u);
  EXPECT_EQ(config.n_paths(), 2u);
  const CombinatorialPurgedCV cv(config);
  // Twelve samples form groups 0..3, 4..7 and 8..11. With purge 1, the one training sample next to
  // each test block is dropped on either side: sample 8 in split 0, samples 4 and 7 in split 1,
  // and sample 3 in split 2.
  EXPECT_EQ(cv.split(12, 0).train, (IndexList{9, 10, 11}));
  EXPECT_EQ(cv.split(12, 1).train, (IndexList{5, 6}));
  EXPECT_EQ(cv.split(12, 2).train, (IndexList{0, 1, 2}));
  // path_ids gives, for each split, the path of each of its test groups. paths gives, for each
  // path, the split that supplies each group: path 0 takes groups 0 and 1 from split 0 and group 2
  // from split 1.
  EXPECT_EQ(cv.path_ids(), (std::vector<std::vector<uint64_t>>{{0, 0}, {1, 0}, {1, 1}}));
  EXPECT_EQ(cv.paths(), (std::vector<std::vector<uint64_t>>{{0, 0, 1}, {1, 2, 2}}));
  EXPECT_FALSE((CpcvConfig{.n_groups = 3, .n_test_groups = 3}.validate()));
  EXPECT_FALSE((CpcvConfig{.n_groups = 40, .n_test_groups = 20}.validate()));
  EXPECT_EQ(binomial(16, 8), 12870u);
}

TEST(Cpcv, PurgeByLabelEndMatchesTheSplitsPurge) {
  const CombinatorialPurgedCV cv({.n_groups = 5, .n_test_groups = 2, .purge = 3, .embargo = 2});
  // 5 groups choose 2 gives 10 splits. The 53 samples do not divide evenly into groups.
  for (uint64_t s = 0; s < 10; ++s) {
    const CpcvSplit split = cv.split(53, s);
    IndexList all(53);
    for (uint64_t i = 0; i < 53; ++i) all[i] = i;
    IndexList train;
    for (const uint64_t i : all) {
      bool in_test = false;
      for (const auto& t : split.test) in_test = in_test || (i >= t.front() && i <= t.back());
      if (!in_test) train.push_back(i);
    }
    std::vector<std::span<const uint64_t>> blocks(split.test.begin(), split.test.end());
    // Train is taken as every sample outside each test block's span. Purging it with a label
    // horizon of 3 and an embargo of 2 must reproduce the split's own train set.
    EXPECT_EQ(*purge_by_label_end(train, blocks, {.horizon = 3}, 2), split.train) << s;
  }
  const IndexList ends{0, 5, 2};
  // With per-sample ends and no test blocks, nothing is purged. Index 3 lies beyond the three
  // given ends, and in the bad list sample 1's end of 0 lies before the sample itself; both calls
  // are refused.
  EXPECT_EQ(purge_by_label_end(IndexList{0, 1}, {}, {.per_sample = ends, .by_sample = true}, 0)->size(), 2u);
  EXPECT_FALSE(purge_by_label_end(IndexList{3}, {}, {.per_sample = ends, .by_sample = true}, 0));
  const IndexList bad{0, 0};
  EXPECT_FALSE(purge_by_label_end(IndexList{1}, {}, {.per_sample = bad, .by_sample = true}, 0));
}
