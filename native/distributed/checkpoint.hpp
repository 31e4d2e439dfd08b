#pragma once
// A learner's state after an iteration, and one training step's figures, as compact JSON texts
// (byte strings as arrays of numbers 0-255).
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/record.hpp"

namespace vesk::distributed {

struct StepMetrics {
  uint64_t step = 0;
  double episode_reward_mean = 0.0;
  double episode_len_mean = 0.0;
  double policy_loss = 0.0;
  double value_loss = 0.0;
  double entropy = 0.0;
  double fps = 0.0;  // frames per second
};

using Bytes = std::vector<uint8_t>;

struct TrainingCheckpoint {
  uint64_t iteration = 0;
  Bytes policy_state;
  Bytes optimizer_state;
  Bytes rng_state;
  std::vector<StepMetrics> metrics_history;
  uint64_t timestamp_ms = 0;  // wall clock, set by whoever takes the checkpoint
};

// A checkpoint's fields without owning them, for writing a large state without copying it first.
struct CheckpointView {
  uint64_t iteration = 0;
  std::span<const uint8_t> policy_state;
  std::span<const uint8_t> optimizer_state;
  std::span<const uint8_t> rng_state;
  std::span<const StepMetrics> metrics_history;
  uint64_t timestamp_ms = 0;
};
CheckpointView view_of(const TrainingCheckpoint& checkpoint);

// The exact length of a checkpoint's JSON text, and the text written into `out`, which holds
// exactly that many characters. The text is ASCII. Lets a caller write into memory it owns (a
// Python str) instead of into a string that is then copied.
size_t json_length(const CheckpointView& checkpoint);
void write_json(const CheckpointView& checkpoint, std::span<char> out);

// Non-finite floats are written as null, and read back as NaN.
std::string to_json(const StepMetrics& metrics);
std::string to_json(const TrainingCheckpoint& checkpoint);
// Every key required (unknown ones ignored); errors carry the reader's position.
json::Read<TrainingCheckpoint> checkpoint_from_json(std::string_view text);

}  // namespace vesk::distributed

namespace vesk::json {

// The float fields read null as NaN: the writer turns a non-finite figure into null, and a
// checkpoint that holds one must still read back.
template <>
struct Describe<distributed::StepMetrics> {
  using R = distributed::StepMetrics;
  static constexpr std::string_view expecting = "struct StepMetrics";
  static constexpr auto fields = std::tuple{
      required<&R::step>("step"),
      required<&R::episode_reward_mean>("episode_reward_mean").nan_on_null(),
      required<&R::episode_len_mean>("episode_len_mean").nan_on_null(),
      required<&R::policy_loss>("policy_loss").nan_on_null(),
      required<&R::value_loss>("value_loss").nan_on_null(),
      required<&R::entropy>("entropy").nan_on_null(),
      required<&R::fps>("fps").nan_on_null(),
  };
};

template <>
struct Describe<distributed::TrainingCheckpoint> {
  using R = distributed::TrainingCheckpoint;
  static constexpr std::string_view expecting = "struct TrainingCheckpoint";
  static constexpr auto fields = std::tuple{
      required<&R::iteration>("iteration"),
      required<&R::policy_state>("policy_state"),
      required<&R::optimizer_state>("optimizer_state"),
      required<&R::rng_state>("rng_state"),
      required<&R::metrics_history>("metrics_history"),
      required<&R::timestamp_ms>("timestamp_ms"),
  };
};

}  // namespace vesk::json
