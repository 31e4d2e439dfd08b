/*
 * Names and parses trial states, renders a ParetoError, and finds the Pareto front by comparing
 * every candidate with every other, each objective read in its own direction.
 */
#include "hpo/trial.hpp"

#include <array>
#include <fmt/format.h>

namespace vesk::hpo {

std::string_view trial_state_name(TrialState state) {
  // Indexed by the enum's value, so the order must stay Running, Complete, Pruned, Fail.
  static constexpr std::array<std::string_view, 4> names = {"running", "complete", "pruned", "fail"};
  return names[static_cast<std::size_t>(state)];
}

TrialState trial_state_from_text(std::string_view text) {
  if (text == "running" || text == "RUNNING") return TrialState::Running;
  if (text == "complete" || text == "COMPLETE") return TrialState::Complete;
  if (text == "pruned" || text == "PRUNED") return TrialState::Pruned;
  // "fail", "FAIL" and any unknown text all land here.
  return TrialState::Fail;
}

std::string ParetoError::display() const {
  if (kind == Kind::Config) return "config error: " + message;
  return fmt::format("directions length mismatch: expected {}, got {}", expected, got);
}

namespace {

// a dominates b: nowhere worse, somewhere strictly better; NaN compares as a tie.
bool dominates(const std::vector<double>& a, const std::vector<double>& b, const std::vector<StudyDirection>& directions) {
  bool better = false;
  for (std::size_t k = 0; k < directions.size(); ++k) {
    const bool maximise = directions[k] == StudyDirection::Maximize;
    // Maximised objectives flip both comparisons: with minimise then maximise, [1, 5] dominates
    // [2, 5] but not [2, 6], which is better in the maximised second value.
    const bool worse = maximise ? a[k] < b[k] : a[k] > b[k];
    if (worse) return false;
    if (maximise ? a[k] > b[k] : a[k] < b[k]) better = true;
  }
  return better;
}

}  // namespace

std::expected<ParetoFront, ParetoError> compute_pareto_front(const std::vector<TrialResult>& trials,
                                                             const std::vector<StudyDirection>& directions) {
  if (directions.empty()) return std::unexpected(ParetoError{ParetoError::Kind::Config, "directions must not be empty"});
  std::vector<const TrialResult*> candidates;
  for (const TrialResult& t : trials)
    if (t.state == TrialState::Complete && t.values.size() == directions.size()) candidates.push_back(&t);
  ParetoFront front{{}, directions};
  for (const TrialResult* c : candidates) {
    bool dominated = false;
    // Identical candidates never dominate each other, as neither is strictly better, so all copies
    // are kept.
    for (const TrialResult* other : candidates)
      if (other != c && dominates(other->values, c->values, directions)) {
        dominated = true;
        break;
      }
    // Points come out in input order, with params and values copied from the trial.
    if (!dominated) front.points.push_back({c->trial_id, c->params, c->values});
  }
  return front;
}

}  // namespace vesk::hpo
