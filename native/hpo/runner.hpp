#pragma once
// The native half of running a study: checking the search space before anything is handed to the
// optimiser, and reducing the trials it reports to a result.
#include <chrono>
#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "hpo/config.hpp"
#include "hpo/result.hpp"
#include "hpo/pareto.hpp"

namespace vesk::hpo {

// Each parameter in the caller's order; the first failure as "name: message".
std::expected<void, std::string> check_search_space(const json::KeyedList<SearchSpaceDef>& search_space);

// Whole seconds × 1000 plus the sub-second nanoseconds / 1 000 000, truncated.
uint64_t elapsed_ms(std::chrono::nanoseconds elapsed);

// One direction (a single objective, or a multi objective listing one): the best trial in that
// direction and no front. No direction: neither. Two or more: the Pareto front of all trials and
// no best trial; a failure of the front is returned as it is.
std::expected<HPOResult, ParetoError> reduce_trials(std::vector<TrialResult> trials, const ObjectiveDef& objective,
                                                    uint64_t elapsed, const StudyConfig& study);

}  // namespace vesk::hpo
