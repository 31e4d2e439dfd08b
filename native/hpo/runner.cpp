/*
 * Checks a search space parameter by parameter, converts a measured duration to milliseconds, and
 * reduces reported trials to an HPOResult, where the number of objective directions decides
 * between the best-trial path and the Pareto-front path.
 */
#include "hpo/runner.hpp"

#include <variant>

namespace vesk::hpo {

std::expected<void, std::string> check_search_space(const json::KeyedList<SearchSpaceDef>& search_space) {
  // Stops at the first invalid definition; later parameters are not checked.
  for (const auto& [name, def] : search_space)
    if (auto valid = validate(def); !valid) return std::unexpected(name + ": " + valid.error());
  return {};
}

uint64_t elapsed_ms(std::chrono::nanoseconds elapsed) {
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(elapsed);
  const auto sub = elapsed - seconds;
  // For 2'345'678'901 ns: 2 whole seconds and 345'678'901 ns over, so 2 × 1000 + 345 = 2345.
  return static_cast<uint64_t>(seconds.count()) * 1000u + static_cast<uint64_t>(sub.count()) / 1'000'000u;
}

namespace {

std::vector<StudyDirection> directions_of(const ObjectiveDef& objective) {
  if (const auto* single = std::get_if<SingleObjective>(&objective)) return {single->direction};
  return std::get<MultiObjective>(objective).directions;
}

}  // namespace

std::expected<HPOResult, ParetoError> reduce_trials(std::vector<TrialResult> trials, const ObjectiveDef& objective,
                                                    uint64_t elapsed, const StudyConfig& study) {
  const std::vector<StudyDirection> directions = directions_of(objective);
  HPOResult result;
  result.elapsed_ms = elapsed;
  result.study = study;
  if (directions.size() >= 2) {
    auto front = compute_pareto_front(trials, directions);
    if (!front) return std::unexpected(front.error());
    result.pareto_front = std::move(front->points);
  } else if (directions.size() == 1) {
    result.best_trial = best_trial(trials, directions.front());
  }
  // Moved only after the front or the best trial is computed, since both read trials; the best
  // trial is already a copy, so it survives the move.
  result.all_trials = std::move(trials);
  return result;
}

}  // namespace vesk::hpo
