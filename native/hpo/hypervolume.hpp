#pragma once
// The volume a set of points dominates, bounded by a reference point.
#include <cstddef>
#include <expected>
#include <span>
#include <vector>

#include "hpo/config.hpp"
#include "hpo/pareto.hpp"

namespace vesk::hpo {

// The volume of the union of the boxes between each point and the reference point. Maximised
// objectives are negated together with their reference entry; a point that is not strictly
// better than the reference in every objective (NaN included) adds nothing. No points: 0.0 before
// any check; directions and reference of different lengths: DirectionsLength error; points whose
// length differs from the reference's are skipped. One objective: the distance from the best
// point to the reference; no objectives: 1.0 when a point is kept. An infinite extent gives inf.
std::expected<double, ParetoError> compute_hypervolume_from_points(const std::vector<ParetoPoint>& points,
                                                                   const std::vector<StudyDirection>& directions,
                                                                   const std::vector<double>& reference_point);

// The same over plain rows: `values` row-major, reference_point.size() values per row, one row
// per point of that length (`rows` of them); `points` counts every point given, of any length.
std::expected<double, ParetoError> hypervolume_of_rows(std::span<const double> values, std::size_t rows,
                                                      std::size_t points, const std::vector<StudyDirection>& directions,
                                                      const std::vector<double>& reference_point);

// The union volume of the boxes [p, reference] for the rows of `values` (row-major, `d` minimised
// objectives each), every row strictly below the reference in every objective and every box of
// finite volume. d = 2: sort and sweep; d = 3: a sweep over a sorted staircase, O(n log n);
// d >= 4: slicing along the last objective down to three.
double union_volume(std::span<const double> values, std::size_t d, std::span<const double> reference);

}  // namespace vesk::hpo
