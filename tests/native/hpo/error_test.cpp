/*
 * Checks the message text of each HPOError alternative, including a negative trial number and the
 * expected-then-got order of the length mismatch.
 */
#include <gtest/gtest.h>

#include "hpo/error.hpp"

namespace vesk::hpo {
namespace {

TEST(HPOError, DisplayTexts) {
  const std::pair<HPOError, const char*> cases[] = {
      {{HPOError::Config{"directions must not be empty"}}, "config error: directions must not be empty"},
      {{HPOError::SearchSpace{"lr: bad"}}, "search space error: lr: bad"},
      {{HPOError::TrialFailed{-3, "boom"}}, "trial -3 failed: boom"},
      {{HPOError::Optuna{"storage locked"}}, "optuna error: storage locked"},
      {{HPOError::DirectionsLengthMismatch{2, 3}}, "directions length mismatch: expected 2, got 3"},
      {{HPOError::NoValues{7}}, "no values for trial 7"},
      {{HPOError::Io{"disk full"}}, "io error: disk full"},
      {{HPOError::Serialization{"bad"}}, "serialization error: bad"},
  };
  for (const auto& [error, text] : cases) EXPECT_EQ(error.message(), text);
}

}  // namespace
}  // namespace vesk::hpo
