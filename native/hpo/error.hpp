#pragma once
// The error kinds of the hyper-parameter subsystem, each with its display text.
#include <cstddef>
#include <cstdint>
#include <string>
#include <variant>

namespace vesk::hpo {

struct HPOError {
  struct Config { std::string message; };
  struct SearchSpace { std::string message; };
  struct TrialFailed { int32_t trial; std::string message; };
  struct Optuna { std::string message; };
  struct DirectionsLengthMismatch { std::size_t expected; std::size_t got; };
  struct NoValues { int32_t trial; };
  struct Io { std::string message; };
  struct Serialization { std::string message; };

  std::variant<Config, SearchSpace, TrialFailed, Optuna, DirectionsLengthMismatch, NoValues, Io, Serialization> kind;

  std::string message() const;  // the display text
};

}  // namespace vesk::hpo
