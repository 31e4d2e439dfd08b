/*
 * Tests compute_hypervolume_from_points in three ways: hand-worked cases, a brute-force count of
 * unit cells for random integer points in two to five dimensions, and the mirror between
 * maximising and minimising. points wraps each objective vector in a ParetoPoint numbered by its
 * position.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

#include "hpo/hypervolume.hpp"

namespace vesk::hpo {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr StudyDirection Min = StudyDirection::Minimize;
constexpr StudyDirection Max = StudyDirection::Maximize;

std::vector<ParetoPoint> points(const std::vector<std::vector<double>>& objectives) {
  std::vector<ParetoPoint> out;
  // Each point's number is its index, and its second field is left empty.
  for (std::size_t i = 0; i < objectives.size(); ++i) out.push_back({static_cast<int32_t>(i), {}, objectives[i]});
  return out;
}

struct VolumeCase {
  const char* name;
  std::vector<std::vector<double>> points;
  std::vector<StudyDirection> directions;
  std::vector<double> reference;
  double volume;
};

TEST(Hypervolume, CasesGiveTheVolumeOfTheUnion) {
  // Overlapping boxes: {1,2} and {2,1} against {3,3} give 2x1 plus 1x2 minus their 1x1 overlap,
  // which is 3. Mixed directions with reference {10,0}: {2,8} spans (10-2)x8 = 64, and {4,3} lies
  // inside that box. No objectives at all gives 1, the empty product.
  const std::vector<VolumeCase> cases = {
      {"no points, lengths disagree", {}, {Min}, {1, 2}, 0.0},
      {"maximised, reference above every point", {{-1, -1}, {-2, -0.5}}, {Max, Max}, {0, 0}, 0.0},
      {"overlapping boxes counted once", {{1, 2}, {2, 1}}, {Min, Min}, {3, 3}, 3.0},
      {"nothing beats a maximised reference", {{2, 8}, {4, 3}}, {Min, Max}, {10, 10}, 0.0},
      {"mixed directions", {{2, 8}, {4, 3}}, {Min, Max}, {10, 0}, 64.0},
      {"maximised both", {{1, 2}, {2, 1}}, {Max, Max}, {0, 0}, 3.0},
      {"point on the reference adds nothing", {{3, 1}, {1, 1}}, {Min, Min}, {3, 3}, 4.0},
      {"wrong length only", {{1, 1, 1}}, {Min, Min}, {3, 3}, 0.0},
      {"wrong length skipped", {{1, 1, 1}, {2, 2}}, {Min, Min}, {3, 3}, 1.0},
      {"one objective: distance to the best", {{3}, {1}, {7}}, {Min}, {5}, 4.0},
      {"one maximised objective", {{2}, {5}}, {Max}, {0}, 5.0},
      {"no objectives", {{}}, {}, {}, 1.0},
      {"no objectives, no point of that length", {{1}}, {}, {}, 0.0},
      {"NaN point adds nothing", {{kNaN, 0}, {1, 1}}, {Min, Min}, {2, 2}, 1.0},
      {"NaN reference", {{0, 0}}, {Min, Min}, {kNaN, 2}, 0.0},
      {"infinite extent", {{-kInf, 1}, {0, 0}}, {Min, Min}, {2, 2}, kInf},
      {"infinite reference", {{0, 0}}, {Min, Min}, {kInf, 1}, kInf},
      {"infinite point not better", {{-kInf, 3}}, {Min, Min}, {2, 2}, 0.0},
      {"extent overflows", {{-1e308, 0}}, {Min, Min}, {1e308, 1}, kInf},
      {"three objectives", {{0, 1, 1}, {1, 0, 1}, {1, 1, 0}}, {Min, Min, Min}, {2, 2, 2}, 4.0},
      {"three with duplicates", {{0, 0, 1}, {0, 0, 1}, {1, 1, 0}}, {Min, Min, Min}, {2, 2, 2}, 5.0},
      {"three with infinity", {{0, 0, -kInf}, {1, 1, 1}}, {Min, Min, Min}, {2, 2, 2}, kInf},
      {"four objectives", {{0.5, 0, 0, 0}, {0, 0.5, 0, 0}}, {Min, Min, Min, Min}, {1, 1, 1, 1}, 0.75},
      {"four maximised", {{1, 1, 1, 1}}, {Max, Max, Max, Max}, {0, 0, 0, 0}, 1.0},
  };
  for (const VolumeCase& c : cases) {
    auto v = compute_hypervolume_from_points(points(c.points), c.directions, c.reference);
    ASSERT_TRUE(v.has_value()) << c.name;
    // Infinite volumes are compared exactly, because EXPECT_NEAR would subtract inf from inf and
    // get NaN.
    if (std::isinf(c.volume)) EXPECT_EQ(*v, c.volume) << c.name;
    else EXPECT_NEAR(*v, c.volume, 1e-12) << c.name;
  }
}

TEST(Hypervolume, LengthMismatchIsAnError) {
  auto v = compute_hypervolume_from_points(points({{1, 1}}), {Min, Min}, {3, 3, 3});
  ASSERT_FALSE(v.has_value());
  EXPECT_EQ(v.error().kind, ParetoError::Kind::DirectionsLength);
  // The expected count comes from the directions (2) and the got count from the reference (3).
  // With no points, the first table instead expects 0 for disagreeing lengths.
  EXPECT_EQ(v.error().display(), "directions length mismatch: expected 2, got 3");
}

// Integer points in [0, side): the union is exactly the number of unit cells some point is
// below or at, counted one by one.
double counted(const std::vector<std::vector<double>>& pts, std::size_t d, int side) {
  std::vector<int> cell(d, 0);
  double total = 0;
  for (;;) {
    for (const auto& p : pts) {
      bool below = true;
      // The loop stops at the first coordinate where the point is above the cell.
      for (std::size_t k = 0; k < d && below; ++k) below = p[k] <= cell[k];
      if (below) {
        total += 1;
        break;
      }
    }
    std::size_t k = 0;
    while (k < d && ++cell[k] == side) cell[k++] = 0;
    // k reaches d only when every coordinate has wrapped, meaning all side^d cells have been
    // visited.
    if (k == d) return total;
  }
}

TEST(Hypervolume, MatchesCountedCellsInTwoToFiveDimensions) {
  std::mt19937_64 rng(5);
  for (std::size_t d = 2; d <= 5; ++d) {
    // A smaller side in four and five dimensions keeps the grid small: 9^3 = 729 cells, but only
    // 5^5 = 3125.
    const int side = d <= 3 ? 9 : 5;
    std::uniform_int_distribution<int> coord(0, side - 1), n_of(1, 25);
    for (int round = 0; round < 25; ++round) {
      std::vector<std::vector<double>> pts(static_cast<std::size_t>(n_of(rng)));
      for (auto& p : pts)
        for (std::size_t k = 0; k < d; ++k) p.push_back(coord(rng));
      const std::vector<StudyDirection> dirs(d, Min);
      const std::vector<double> reference(d, side);
      auto v = compute_hypervolume_from_points(points(pts), dirs, reference);
      ASSERT_TRUE(v.has_value());
      // Volumes of integer boxes are whole numbers and exact in a double, so exact equality is
      // expected.
      EXPECT_EQ(*v, counted(pts, d, side)) << "d=" << d << " round=" << round;
    }
  }
}

TEST(Hypervolume, MaximisingIsMinimisingTheNegation) {
  std::mt19937_64 rng(9);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  for (std::size_t d = 2; d <= 4; ++d) {
    std::vector<std::vector<double>> low, high;
    for (int i = 0; i < 40; ++i) {
      std::vector<double> p;
      for (std::size_t k = 0; k < d; ++k) p.push_back(u(rng));
      low.push_back(p);
      // Negating every coordinate mirrors the points; the reference 1 for minimising becomes -1
      // for maximising.
      for (double& x : p) x = -x;
      high.push_back(p);
    }
    const double minimised = *compute_hypervolume_from_points(points(low), std::vector(d, Min), std::vector(d, 1.0));
    const double maximised = *compute_hypervolume_from_points(points(high), std::vector(d, Max), std::vector(d, -1.0));
    // A positive volume guards against both calls agreeing only on zero.
    EXPECT_GT(minimised, 0.0);
    EXPECT_DOUBLE_EQ(minimised, maximised) << "d=" << d;
  }
}

}  // namespace
}  // namespace vesk::hpo
