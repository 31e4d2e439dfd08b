#include "hpo/hypervolume.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <numeric>

namespace vesk::hpo {
namespace {

// Every term below is a product of non-negative finite differences, added to a running total, so
// an overflow can only give inf: never a difference of two infinities, never inf times zero.

double area_2d(std::vector<std::pair<double, double>>& points, double rx, double ry) {
  std::sort(points.begin(), points.end());
  double volume = 0.0, level = ry;
  for (const auto& [x, y] : points) {
    if (y >= level) continue;
    volume += (rx - x) * (level - y);
    level = y;
  }
  return volume;
}

// The staircase of the (x, y) projections seen so far (x ascending, y descending) and the area it
// dominates; each insertion adds the strip between the old boundary and the new point's y.
class Staircase {
 public:
  Staircase(double rx, double ry) : rx_(rx), ry_(ry) {}

  void insert(double x, double y) {
    auto right = steps_.upper_bound(x);
    double level = ry_;
    if (right != steps_.begin()) {
      auto left = std::prev(right);
      if (left->second <= y) return;  // dominated: adds nothing
      level = left->second;
      if (left->first == x) steps_.erase(left);
    }
    double from = x;
    while (right != steps_.end() && right->second >= y) {
      area_ += (right->first - from) * (level - y);
      from = right->first;
      level = right->second;
      right = steps_.erase(right);
    }
    area_ += ((right != steps_.end() ? right->first : rx_) - from) * (level - y);
    steps_.emplace_hint(right, x, y);
  }
  double area() const { return area_; }

 private:
  double rx_, ry_;
  double area_ = 0.0;
  std::map<double, double> steps_;
};

// Sweeps the third objective upwards: between two consecutive z the dominated cross-section is
// the area of the staircase of every point at or below.
double volume_3d(std::vector<const double*>& points, std::span<const double> r) {
  std::sort(points.begin(), points.end(), [](const double* a, const double* b) { return a[2] < b[2]; });
  Staircase stairs(r[0], r[1]);
  double volume = 0.0;
  for (std::size_t i = 0; i < points.size(); ++i) {
    stairs.insert(points[i][0], points[i][1]);
    const double height = (i + 1 < points.size() ? points[i + 1][2] : r[2]) - points[i][2];
    if (height > 0.0) volume += stairs.area() * height;
  }
  return volume;
}

double volume(std::vector<const double*>& points, std::size_t d, std::span<const double> r) {
  if (points.empty()) return 0.0;
  if (d == 1) {
    double best = r[0];
    for (const double* p : points) best = std::min(best, p[0]);
    return r[0] - best;
  }
  if (d == 2) {
    std::vector<std::pair<double, double>> xy(points.size());
    for (std::size_t i = 0; i < points.size(); ++i) xy[i] = {points[i][0], points[i][1]};
    return area_2d(xy, r[0], r[1]);
  }
  if (d == 3) return volume_3d(points, r);
  // Slices along the last objective: between two consecutive values the cross-section is the
  // (d-1)-volume of every point at or below, kept free of dominated points.
  const std::size_t last = d - 1;
  std::sort(points.begin(), points.end(), [last](const double* a, const double* b) { return a[last] < b[last]; });
  std::vector<const double*> slice;
  double total = 0.0;
  for (std::size_t i = 0; i < points.size(); ++i) {
    const double* p = points[i];
    auto weakly_below = [last](const double* a, const double* b) {
      for (std::size_t k = 0; k < last; ++k)
        if (a[k] > b[k]) return false;
      return true;
    };
    if (std::none_of(slice.begin(), slice.end(), [&](const double* q) { return weakly_below(q, p); })) {
      std::erase_if(slice, [&](const double* q) { return weakly_below(p, q); });
      slice.push_back(p);
    }
    const double height = (i + 1 < points.size() ? points[i + 1][last] : r[last]) - p[last];
    if (height > 0.0) {
      std::vector<const double*> copy = slice;
      total += volume(copy, last, r.first(last)) * height;
    }
  }
  return total;
}

}  // namespace

double union_volume(std::span<const double> values, std::size_t d, std::span<const double> reference) {
  if (d == 0) return values.empty() ? 0.0 : 1.0;
  std::vector<const double*> points;
  points.reserve(values.size() / d);
  for (std::size_t i = 0; i + d <= values.size(); i += d) points.push_back(&values[i]);
  return volume(points, d, reference);
}

std::expected<double, ParetoError> hypervolume_of_rows(std::span<const double> values, std::size_t rows,
                                                      std::size_t points, const std::vector<StudyDirection>& directions,
                                                      const std::vector<double>& reference_point) {
  if (points == 0) return 0.0;
  if (directions.size() != reference_point.size())
    return std::unexpected(
        ParetoError{ParetoError::Kind::DirectionsLength, {}, directions.size(), reference_point.size()});
  if (rows == 0) return 0.0;
  const std::size_t d = reference_point.size();
  if (d == 0) return 1.0;
  std::vector<double> r(d);
  for (std::size_t k = 0; k < d; ++k) r[k] = directions[k] == StudyDirection::Maximize ? -reference_point[k] : reference_point[k];
  std::vector<double> kept;
  std::vector<double> p(d);
  for (std::size_t i = 0; i < rows; ++i) {
    bool improves = true, infinite = false;
    double box = 1.0;
    for (std::size_t k = 0; k < d && improves; ++k) {
      p[k] = directions[k] == StudyDirection::Maximize ? -values[i * d + k] : values[i * d + k];
      improves = p[k] < r[k];  // false for NaN
      infinite = infinite || std::isinf(r[k] - p[k]);
      box *= r[k] - p[k];
    }
    if (!improves) continue;
    // Every extent is positive, so one infinite extent, or a box too large to hold, makes the
    // union infinite; checking first keeps inf * 0 and inf - inf out of the sweeps.
    if (infinite || std::isinf(box)) return std::numeric_limits<double>::infinity();
    kept.insert(kept.end(), p.begin(), p.end());
  }
  return union_volume(kept, d, r);
}

std::expected<double, ParetoError> compute_hypervolume_from_points(const std::vector<ParetoPoint>& points,
                                                                   const std::vector<StudyDirection>& directions,
                                                                   const std::vector<double>& reference_point) {
  std::vector<double> values;
  std::size_t rows = 0;
  for (const ParetoPoint& p : points)
    if (p.objectives.size() == reference_point.size()) {
      values.insert(values.end(), p.objectives.begin(), p.objectives.end());
      ++rows;
    }
  return hypervolume_of_rows(values, rows, points.size(), directions, reference_point);
}

}  // namespace vesk::hpo
