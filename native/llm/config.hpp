#pragma once
// The LLM client's configuration: one nested mapping read into LLMConfig with defaults, validated
// with fixed messages, and flattened into the settings of the one backend a chat client talks to.
// Nothing here touches the network.
#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/record.hpp"
#include "llm/error.hpp"

namespace vesk::llm {

// Whole seconds and milliseconds as unsigned counts: every configured value is held exactly.
using Seconds = std::chrono::duration<uint64_t>;
using Millis = std::chrono::duration<uint64_t, std::milli>;

// One OpenAI-compatible chat endpoint.
struct BackendConfig {
  std::string name = "primary";  // informational: stored, never read
  std::string base_url;
  std::string api_key;  // used literally; never shown in any text
  std::string model;
  uint32_t max_tokens = 1024;
  double temperature = 0.7;  // read as a double, sent in single precision
  uint64_t timeout_secs = 60;
};

struct RetryConfig {
  uint32_t max_retries = 3;
  uint64_t initial_backoff_ms = 200;
  uint64_t max_backoff_ms = 5000;
  // The whole call, attempts and waits together: none starts after it.
  std::optional<uint64_t> deadline_ms;
};

// Read, type-checked and kept; nothing acts on it.
struct ExplainConfig {
  bool record_decisions = false;
  std::optional<std::string> store_path;
};

enum class ReplayMode { Record, Replay };

// Record answers to a file, or answer from that file only (deterministic, offline backtests).
struct ReplayConfig {
  ReplayMode mode = ReplayMode::Record;
  std::string path;
};

struct LLMConfig {
  std::vector<BackendConfig> backends;
  std::optional<BackendConfig> backend;  // a single entry, used when `backends` is empty
  RetryConfig retry;
  ExplainConfig explain;
  std::optional<ReplayConfig> replay;

  // The top level of a configuration dict as a JSON object; reads, folds `backend` into
  // `backends`, validates. Keys that no record lists go to `ignored` when given.
  static std::expected<LLMConfig, ConfigError> from_dict(json::Object map, std::vector<json::IgnoredKey>* ignored = nullptr);

  // The first broken rule, checked in a fixed order.
  std::expected<void, ConfigError> validate() const;
};

// The settings of the backend a chat client talks to, flattened out of an LLMConfig.
struct OpenAICompatConfig {
  std::string base_url;
  std::string api_key;
  std::string model;
  Seconds timeout{60};
  Millis initial_backoff{200};
  Millis max_backoff{5000};
  uint32_t max_retries = 3;
  uint32_t max_tokens = 1024;
  float temperature = 0.7f;
  std::optional<Millis> deadline;

  // backends[index] with the retry settings; "backends[index] not found" past the end.
  static std::expected<OpenAICompatConfig, std::string> from_llm_config(const LLMConfig& config, std::size_t index);
};

}  // namespace vesk::llm

namespace vesk::json {

template <>
struct Describe<llm::BackendConfig> {
  using R = llm::BackendConfig;
  static constexpr std::string_view expecting = "struct BackendConfig";
  static constexpr auto fields = std::tuple{
      defaulted<&R::name>("name"),
      required<&R::base_url>("base_url"),
      required<&R::api_key>("api_key"),
      required<&R::model>("model"),
      defaulted<&R::max_tokens>("max_tokens"),
      defaulted<&R::temperature>("temperature"),
      defaulted<&R::timeout_secs>("timeout_secs"),
  };
};

template <>
struct Describe<llm::RetryConfig> {
  using R = llm::RetryConfig;
  static constexpr std::string_view expecting = "struct RetryConfig";
  static constexpr auto fields = std::tuple{
      defaulted<&R::max_retries>("max_retries"),
      defaulted<&R::initial_backoff_ms>("initial_backoff_ms"),
      defaulted<&R::max_backoff_ms>("max_backoff_ms"),
      defaulted<&R::deadline_ms>("deadline_ms"),
  };
};

template <>
struct Describe<llm::ExplainConfig> {
  using R = llm::ExplainConfig;
  static constexpr std::string_view expecting = "struct ExplainConfig";
  static constexpr auto fields = std::tuple{
      defaulted<&R::record_decisions>("record_decisions"),
      defaulted<&R::store_path>("store_path"),
  };
};

template <>
struct EnumNames<llm::ReplayMode> {
  static constexpr std::array<std::string_view, 2> names = {"record", "replay"};
};

template <>
struct Describe<llm::ReplayConfig> {
  using R = llm::ReplayConfig;
  static constexpr std::string_view expecting = "struct ReplayConfig";
  static constexpr auto fields = std::tuple{
      required<&R::mode>("mode"),
      required<&R::path>("path"),
  };
};

template <>
struct Describe<llm::LLMConfig> {
  using R = llm::LLMConfig;
  static constexpr std::string_view expecting = "struct LLMConfig";
  static constexpr auto fields = std::tuple{
      defaulted<&R::backends>("backends"),
      defaulted<&R::backend>("backend"),
      defaulted<&R::retry>("retry"),
      defaulted<&R::explain>("explain"),
      defaulted<&R::replay>("replay"),
  };
};

}  // namespace vesk::json
