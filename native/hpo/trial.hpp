#pragma once
// One trial of a study as the optimiser reports it, one point of a Pareto front, and the front
// itself (the pairwise definition: the fast front comes with the Pareto branch, whose
// hpo/pareto.hpp declares these same names and takes this file's place).
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json/value.hpp"
#include "hpo/config.hpp"

namespace vesk::hpo {

enum class TrialState { Running, Complete, Pruned, Fail };

// "running", "complete", "pruned", "fail": the names every produced dictionary uses.
std::string_view trial_state_name(TrialState state);
// The spellings read from an optimiser: our lower-case names and Optuna's upper-case ones
// ("running"/"RUNNING", "complete"/"COMPLETE", "pruned"/"PRUNED"); any other text is a failure.
TrialState trial_state_from_text(std::string_view text);

struct TrialResult {
  int32_t trial_id = 0;
  json::Object params;
  std::vector<double> values;  // in objective order
  TrialState state = TrialState::Running;
  uint64_t duration_ms = 0;
  std::vector<std::pair<uint64_t, double>> intermediate_values;  // (step, value)
};

struct ParetoPoint {
  int32_t trial_id = 0;
  json::Object params;
  std::vector<double> objectives;
};

struct ParetoFront {
  std::vector<ParetoPoint> points;  // in the order of the trials given
  std::vector<StudyDirection> directions;
};

// A failure of the front, with the kind of study error it stands for.
struct ParetoError {
  enum class Kind { Config, DirectionsLength };
  Kind kind = Kind::Config;
  std::string message;       // Config
  std::size_t expected = 0;  // DirectionsLength
  std::size_t got = 0;       // DirectionsLength

  std::string display() const;
};

// The non-dominated trials among the complete ones that have one value per direction, in input
// order; a comparison with NaN is a tie, identical candidates are all kept. Empty directions is a
// Config error.
std::expected<ParetoFront, ParetoError> compute_pareto_front(const std::vector<TrialResult>& trials,
                                                             const std::vector<StudyDirection>& directions);

}  // namespace vesk::hpo
