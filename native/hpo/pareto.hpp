#pragma once
// Trials of a study and the set of non-dominated ones (the Pareto front).
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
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

// "minimize" and "min" minimise, "maximize" and "max" maximise; any other text is refused with a
// message naming it and the accepted spellings.
std::expected<StudyDirection, std::string> direction_from_text(std::string_view text);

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

// A failure of the front or the hypervolume, with the kind of study error it stands for.
struct ParetoError {
  enum class Kind { Config, DirectionsLength };
  Kind kind = Kind::Config;
  std::string message;      // Config
  std::size_t expected = 0;  // DirectionsLength: the number of directions
  std::size_t got = 0;       // DirectionsLength: the number of reference entries

  // "config error: ..." or "directions length mismatch: expected 2, got 3".
  std::string display() const;
};

// The non-dominated trials among the complete ones that have one value per direction, in input
// order. A dominates B when A is nowhere worse and somewhere strictly better; a comparison with
// NaN is a tie, and identical candidates are all kept. Empty directions is a Config error.
std::expected<ParetoFront, ParetoError> compute_pareto_front(const std::vector<TrialResult>& trials,
                                                             const std::vector<StudyDirection>& directions);

// The same front over the candidates' values alone: `values` row-major, one row of
// directions.size() values per candidate. Returns the kept rows, ascending.
std::expected<std::vector<std::size_t>, ParetoError> pareto_front_rows(std::vector<double> values,
                                                                      const std::vector<StudyDirection>& directions);

// Indices (ascending) of the non-dominated rows of `values`, row-major with `d` minimised
// objectives per row. O(n log n) for d <= 3; rows with NaN are held to the pairwise definition.
std::vector<std::size_t> nondominated_rows(std::span<const double> values, std::size_t d);

}  // namespace vesk::hpo
