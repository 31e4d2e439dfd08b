#pragma once
// The configuration of a distributed reinforcement-learning training job: four sections, read
// from TOML (a file or text) or JSON text, validated once. Only described and checked here; no
// process is started.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json/record.hpp"
#include "distributed/error.hpp"

namespace vesk::distributed {

struct ClusterConfig {
  uint64_t num_workers = 0;
  uint64_t num_cpus_per_worker = 0;
  double num_gpus_per_worker = 0.0;
  std::optional<std::string> cluster_address;  // e.g. "ray://head:10001"; none: a local cluster
  double object_store_memory_gb = 0.0;
};

struct AlgorithmConfig {
  std::string algorithm;  // one of "PPO", "SAC", "DQN", "IMPALA", "APE_X"
  std::string framework = "torch";
  json::KeyedList<json::Value> hparams;  // passed through to the algorithm, in the given order
};

// One learning-rate breakpoint: from this step on, this rate.
using LrPoint = std::pair<uint64_t, double>;

struct ResourceConfig {
  uint64_t num_envs_per_worker = 0;
  uint64_t rollout_fragment_length = 0;
  uint64_t train_batch_size = 0;
  uint64_t sgd_minibatch_size = 0;
  uint64_t num_sgd_iter = 0;
  std::optional<std::vector<LrPoint>> lr_schedule;  // its values are not validated
};

struct FaultToleranceConfig {
  uint64_t max_retries = 0;
  uint64_t checkpoint_interval_s = 0;
  std::string checkpoint_dir;
  bool checkpoint_at_end = false;
  uint64_t keep_checkpoints_num = 0;
  bool restore = false;
};

struct DistributedConfig {
  ClusterConfig cluster;
  AlgorithmConfig algorithm;
  ResourceConfig resources;
  FaultToleranceConfig fault_tolerance;

  // The first broken rule's message, checked in a fixed order.
  std::expected<void, std::string> validate() const;
};

// The algorithms and frameworks validate accepts, exactly as spelled.
inline constexpr std::array<std::string_view, 5> kAlgorithms = {"PPO", "SAC", "DQN", "IMPALA", "APE_X"};

// JSON text (a dict written by json.dumps); not validated. Keys nothing reads go to `ignored`.
json::Read<DistributedConfig> read_config_json(std::string_view text, std::vector<json::IgnoredKey>* ignored = nullptr);

// TOML text, then validate: Toml with the reader's message, or Validation.
std::expected<DistributedConfig, DistributedError> from_toml(std::string_view text,
                                                             std::vector<json::IgnoredKey>* ignored = nullptr);
// The whole file as UTF-8 (Io on failure: the system's text, or ours for a NUL in the path or
// bytes that are not UTF-8), then as from_toml.
std::expected<DistributedConfig, DistributedError> from_toml_file(const std::string& path,
                                                                  std::vector<json::IgnoredKey>* ignored = nullptr);

// TOML text that from_toml reads back to the same configuration: four tables, keys in table
// order, an absent cluster_address or lr_schedule left out. TOML has no null, so a null inside
// hparams cannot be written: the message names it.
std::expected<std::string, std::string> to_toml(const DistributedConfig& config);

}  // namespace vesk::distributed

namespace vesk::json {

template <>
struct Describe<distributed::ClusterConfig> {
  using R = distributed::ClusterConfig;
  static constexpr std::string_view expecting = "struct ClusterConfig";
  static constexpr auto fields = std::tuple{
      required<&R::num_workers>("num_workers"),
      required<&R::num_cpus_per_worker>("num_cpus_per_worker"),
      defaulted<&R::num_gpus_per_worker>("num_gpus_per_worker"),
      defaulted<&R::cluster_address>("cluster_address"),
      required<&R::object_store_memory_gb>("object_store_memory_gb"),
  };
};

template <>
struct Describe<distributed::AlgorithmConfig> {
  using R = distributed::AlgorithmConfig;
  static constexpr std::string_view expecting = "struct AlgorithmConfig";
  static constexpr auto fields = std::tuple{
      required<&R::algorithm>("algorithm"),
      defaulted<&R::framework>("framework"),
      defaulted<&R::hparams>("hparams"),
  };
};

template <>
struct Describe<distributed::ResourceConfig> {
  using R = distributed::ResourceConfig;
  static constexpr std::string_view expecting = "struct ResourceConfig";
  static constexpr auto fields = std::tuple{
      required<&R::num_envs_per_worker>("num_envs_per_worker"),
      required<&R::rollout_fragment_length>("rollout_fragment_length"),
      required<&R::train_batch_size>("train_batch_size"),
      required<&R::sgd_minibatch_size>("sgd_minibatch_size"),
      required<&R::num_sgd_iter>("num_sgd_iter"),
      defaulted<&R::lr_schedule>("lr_schedule"),
  };
};

template <>
struct Describe<distributed::FaultToleranceConfig> {
  using R = distributed::FaultToleranceConfig;
  static constexpr std::string_view expecting = "struct FaultToleranceConfig";
  static constexpr auto fields = std::tuple{
      required<&R::max_retries>("max_retries"),
      required<&R::checkpoint_interval_s>("checkpoint_interval_s"),
      required<&R::checkpoint_dir>("checkpoint_dir"),
      defaulted<&R::checkpoint_at_end>("checkpoint_at_end"),
      required<&R::keep_checkpoints_num>("keep_checkpoints_num"),
      defaulted<&R::restore>("restore"),
  };
};

template <>
struct Describe<distributed::DistributedConfig> {
  using R = distributed::DistributedConfig;
  static constexpr std::string_view expecting = "struct DistributedConfig";
  static constexpr auto fields = std::tuple{
      required<&R::cluster>("cluster"),
      required<&R::algorithm>("algorithm"),
      required<&R::resources>("resources"),
      required<&R::fault_tolerance>("fault_tolerance"),
  };
};

}  // namespace vesk::json
