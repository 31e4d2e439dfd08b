/*
 * Builds the display text of an HPOError by visiting its kind with one overload per alternative.
 */
#include "hpo/error.hpp"

#include <fmt/format.h>

namespace vesk::hpo {
namespace {

// std::visit needs an overload for every alternative, so a new kind in HPOError will not compile
// until its text is added here.
struct Display {
  std::string operator()(const HPOError::Config& e) const { return "config error: " + e.message; }
  std::string operator()(const HPOError::SearchSpace& e) const { return "search space error: " + e.message; }
  std::string operator()(const HPOError::TrialFailed& e) const {
    return fmt::format("trial {} failed: {}", e.trial, e.message);
  }
  std::string operator()(const HPOError::Optuna& e) const { return "optuna error: " + e.message; }
  std::string operator()(const HPOError::DirectionsLengthMismatch& e) const {
    // For expected 2 and got 3 this gives "directions length mismatch: expected 2, got 3".
    return fmt::format("directions length mismatch: expected {}, got {}", e.expected, e.got);
  }
  std::string operator()(const HPOError::NoValues& e) const { return fmt::format("no values for trial {}", e.trial); }
  std::string operator()(const HPOError::Io& e) const { return "io error: " + e.message; }
  std::string operator()(const HPOError::Serialization& e) const { return "serialization error: " + e.message; }
};

}  // namespace

std::string HPOError::message() const { return std::visit(Display{}, kind); }

}  // namespace vesk::hpo
