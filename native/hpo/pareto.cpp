#include "hpo/pareto.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <numeric>

namespace vesk::hpo {

std::string_view trial_state_name(TrialState state) {
  switch (state) {
    case TrialState::Running: return "running";
    case TrialState::Complete: return "complete";
    case TrialState::Pruned: return "pruned";
    case TrialState::Fail: return "fail";
  }
  return "fail";
}

TrialState trial_state_from_text(std::string_view text) {
  if (text == "running" || text == "RUNNING") return TrialState::Running;
  if (text == "complete" || text == "COMPLETE") return TrialState::Complete;
  if (text == "pruned" || text == "PRUNED") return TrialState::Pruned;
  return TrialState::Fail;
}

std::expected<StudyDirection, std::string> direction_from_text(std::string_view text) {
  if (text == "minimize" || text == "min") return StudyDirection::Minimize;
  if (text == "maximize" || text == "max") return StudyDirection::Maximize;
  return std::unexpected(
      fmt::format("unknown direction `{}`, expected one of `minimize`, `min`, `maximize`, `max`", text));
}

std::string ParetoError::display() const {
  if (kind == Kind::Config) return "config error: " + message;
  return fmt::format("directions length mismatch: expected {}, got {}", expected, got);
}

namespace {

// Minimised objectives: a is nowhere worse than b and somewhere strictly better. A comparison
// with NaN is false both ways, so it counts as a tie.
bool dominates(const double* a, const double* b, std::size_t d) {
  bool better = false;
  for (std::size_t k = 0; k < d; ++k) {
    if (a[k] > b[k]) return false;
    if (a[k] < b[k]) better = true;
  }
  return better;
}

// Kept rows in ascending order, from a mark per row (cheaper than sorting the kept indices).
std::vector<std::size_t> ascending(const std::vector<std::size_t>& kept, std::size_t n) {
  std::vector<char> mark(n, 0);
  for (std::size_t i : kept) mark[i] = 1;
  std::vector<std::size_t> out;
  out.reserve(kept.size());
  for (std::size_t i = 0; i < n; ++i)
    if (mark[i]) out.push_back(i);
  return out;
}

std::vector<std::size_t> one_objective(std::span<const double> v, std::size_t n) {
  const double best = *std::min_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(n));
  std::vector<std::size_t> kept;
  for (std::size_t i = 0; i < n; ++i)
    if (v[i] == best) kept.push_back(i);
  return kept;
}

// Sorted by x, a point is dominated exactly when an earlier x group reached its y or its own
// group has a smaller y; equal points share a fate. Sorting by x alone is enough, since only a
// group's smallest y matters.
std::vector<std::size_t> two_objectives(std::span<const double> v, std::size_t n) {
  struct Row {
    double x;
    std::size_t index;
  };
  std::vector<Row> rows(n);
  for (std::size_t i = 0; i < n; ++i) rows[i] = {v[2 * i], i};
  std::sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) { return a.x < b.x; });
  auto y = [&](std::size_t r) { return v[2 * rows[r].index + 1]; };
  std::vector<std::size_t> kept;
  bool seen = false;
  double best_y = 0.0;  // smallest y of all groups of smaller x
  for (std::size_t start = 0; start < n;) {
    std::size_t end = start;
    double group_y = y(start);
    for (; end < n && rows[end].x == rows[start].x; ++end) group_y = std::min(group_y, y(end));
    if (!seen || group_y < best_y) {
      for (std::size_t i = start; i < end; ++i)
        if (y(i) == group_y) kept.push_back(rows[i].index);
      best_y = group_y;
      seen = true;
    }
    start = end;
  }
  return ascending(kept, n);
}

// Sorted lexicographically, only an earlier distinct point can dominate a later one; the earlier
// non-dominated points are kept as a (y, z) staircase (y ascending, z descending), and the
// staircase step at or left of y tells whether some earlier point is below in both.
std::vector<std::size_t> three_objectives(std::span<const double> v, std::size_t n) {
  struct Row {
    double x, y, z;
    std::size_t index;
  };
  std::vector<Row> rows(n);
  for (std::size_t i = 0; i < n; ++i) rows[i] = {v[3 * i], v[3 * i + 1], v[3 * i + 2], i};
  auto same = [](const Row& a, const Row& b) { return a.x == b.x && a.y == b.y && a.z == b.z; };
  std::sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) {
    if (a.x != b.x) return a.x < b.x;
    if (a.y != b.y) return a.y < b.y;
    return a.z < b.z;
  });
  std::map<double, double> stairs;
  std::vector<std::size_t> kept;
  for (std::size_t start = 0; start < n;) {
    std::size_t end = start + 1;
    while (end < n && same(rows[end], rows[start])) ++end;
    const double y = rows[start].y, z = rows[start].z;
    auto above = stairs.upper_bound(y);
    const bool dominated = above != stairs.begin() && std::prev(above)->second <= z;
    if (!dominated) {
      for (std::size_t i = start; i < end; ++i) kept.push_back(rows[i].index);
      auto it = stairs.lower_bound(y);
      while (it != stairs.end() && it->second >= z) it = stairs.erase(it);
      stairs.emplace_hint(it, y, z);
    }
    start = end;
  }
  return ascending(kept, n);
}

// Sorted lexicographically, each distinct point is compared with the non-dominated points before
// it; the front only grows.
std::vector<std::size_t> many_objectives(std::span<const double> v, std::size_t n, std::size_t d) {
  std::vector<std::size_t> order(n);
  std::iota(order.begin(), order.end(), 0);
  auto row = [&](std::size_t i) { return &v[i * d]; };
  std::sort(order.begin(), order.end(),
            [&](std::size_t a, std::size_t b) { return std::lexicographical_compare(row(a), row(a) + d, row(b), row(b) + d); });
  std::vector<std::size_t> front, kept;
  for (std::size_t start = 0; start < n;) {
    const double* p = row(order[start]);
    std::size_t end = start + 1;
    while (end < n && std::equal(p, p + d, row(order[end]))) ++end;
    bool dominated = false;
    for (std::size_t f = 0; f < front.size() && !dominated; ++f) {
      const double* q = row(front[f]);
      dominated = true;
      for (std::size_t k = 0; k < d && dominated; ++k) dominated = q[k] <= p[k];
    }
    if (!dominated) {
      front.push_back(order[start]);
      for (std::size_t i = start; i < end; ++i) kept.push_back(order[i]);
    }
    start = end;
  }
  return ascending(kept, n);
}

std::vector<std::size_t> sweep(std::span<const double> values, std::size_t n, std::size_t d) {
  if (n == 0) return {};
  switch (d) {
    case 1: return one_objective(values, n);
    case 2: return two_objectives(values, n);
    case 3: return three_objectives(values, n);
    default: return many_objectives(values, n, d);
  }
}

// With NaN, dominance is not transitive ([NaN, 2] beats [3, 1] and loses to [1, 3], which does
// not beat [3, 1]), and NaN breaks the sorts. Among the rows without NaN the sweep is exact; each
// of them it keeps must then survive every row with NaN, and each row with NaN every other row:
// the pairwise definition, at the cost of the NaN rows only.
std::vector<std::size_t> with_nan(std::span<const double> v, std::size_t n, std::size_t d) {
  auto row = [&](std::size_t i) { return &v[i * d]; };
  std::vector<std::size_t> clean, unclean;
  std::vector<double> clean_values;
  for (std::size_t i = 0; i < n; ++i) {
    if (std::any_of(row(i), row(i) + d, [](double x) { return std::isnan(x); })) {
      unclean.push_back(i);
    } else {
      clean.push_back(i);
      clean_values.insert(clean_values.end(), row(i), row(i) + d);
    }
  }
  std::vector<std::size_t> kept;
  for (std::size_t c : sweep(clean_values, clean.size(), d)) {
    const std::size_t i = clean[c];
    if (std::none_of(unclean.begin(), unclean.end(), [&](std::size_t j) { return dominates(row(j), row(i), d); }))
      kept.push_back(i);
  }
  for (std::size_t i : unclean) {
    bool dominated = false;
    for (std::size_t j = 0; j < n && !dominated; ++j) dominated = j != i && dominates(row(j), row(i), d);
    if (!dominated) kept.push_back(i);
  }
  return ascending(kept, n);
}

}  // namespace

std::vector<std::size_t> nondominated_rows(std::span<const double> values, std::size_t d) {
  if (d == 0) return {};
  const std::size_t n = values.size() / d;
  if (n == 0) return {};
  if (std::any_of(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(n * d), [](double x) { return std::isnan(x); }))
    return with_nan(values, n, d);
  return sweep(values, n, d);
}

std::expected<std::vector<std::size_t>, ParetoError> pareto_front_rows(std::vector<double> values,
                                                                      const std::vector<StudyDirection>& directions) {
  if (directions.empty()) return std::unexpected(ParetoError{ParetoError::Kind::Config, "directions must not be empty"});
  const std::size_t d = directions.size();
  for (std::size_t k = 0; k < d; ++k)
    if (directions[k] == StudyDirection::Maximize)
      for (std::size_t i = k; i < values.size(); i += d) values[i] = -values[i];
  return nondominated_rows(values, d);
}

std::expected<ParetoFront, ParetoError> compute_pareto_front(const std::vector<TrialResult>& trials,
                                                             const std::vector<StudyDirection>& directions) {
  std::vector<const TrialResult*> candidates;
  std::vector<double> values;
  for (const TrialResult& t : trials) {
    if (t.state != TrialState::Complete || t.values.size() != directions.size()) continue;
    candidates.push_back(&t);
    values.insert(values.end(), t.values.begin(), t.values.end());
  }
  auto rows = pareto_front_rows(std::move(values), directions);
  if (!rows) return std::unexpected(rows.error());
  ParetoFront front;
  front.directions = directions;
  front.points.reserve(rows->size());
  for (std::size_t i : *rows) {
    const TrialResult& t = *candidates[i];
    front.points.push_back(ParetoPoint{t.trial_id, t.params, t.values});
  }
  return front;
}

}  // namespace vesk::hpo
