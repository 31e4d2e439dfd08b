/*
 * Counts complete trials and picks the best complete trial of one objective in a single pass over
 * the trials.
 */
#include "hpo/result.hpp"

#include <algorithm>
#include <cmath>

namespace vesk::hpo {

std::size_t HPOResult::n_complete() const {
  return static_cast<std::size_t>(
      std::ranges::count_if(all_trials, [](const TrialResult& t) { return t.state == TrialState::Complete; }));
}

std::optional<TrialResult> best_trial(const std::vector<TrialResult>& trials, StudyDirection direction) {
  const auto has_number = [](const TrialResult& t) { return !t.values.empty() && !std::isnan(t.values.front()); };
  const TrialResult* best = nullptr;
  for (const TrialResult& t : trials) {
    if (t.state != TrialState::Complete) continue;
    bool replaces = true;
    // Until best holds a number, any complete trial replaces it; after that ties go to the later
    // trial, so minimising first values 3, 1, 1 picks the third.
    if (best && has_number(*best)) {
      if (!has_number(t)) replaces = false;
      else if (direction == StudyDirection::Minimize) replaces = t.values.front() <= best->values.front();
      else replaces = t.values.front() >= best->values.front();
    }
    if (replaces) best = &t;
  }
  if (!best) return std::nullopt;
  // Returns a copy of the chosen trial.
  return *best;
}

}  // namespace vesk::hpo
