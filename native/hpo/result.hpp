#pragma once
// What a finished study is reduced to: the best trial of a single-objective study, or the Pareto
// front of a multi-objective one, with every trial the optimiser reported.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "hpo/config.hpp"
#include "hpo/pareto.hpp"

namespace vesk::hpo {

struct HPOResult {
  std::optional<TrialResult> best_trial;
  std::vector<TrialResult> all_trials;  // in the order the optimiser returned them
  json::Object param_importances;       // not computed: always empty
  std::optional<std::vector<ParetoPoint>> pareto_front;
  uint64_t elapsed_ms = 0;
  StudyConfig study;

  std::size_t n_complete() const;
};

// The best complete trial in `direction`: the smallest first value when minimising, the largest
// when maximising. Equal values go to the later trial; a trial without values or with a NaN first
// value never beats one with a number (between two such trials, the later one wins). No complete
// trial: none.
std::optional<TrialResult> best_trial(const std::vector<TrialResult>& trials, StudyDirection direction);

}  // namespace vesk::hpo
