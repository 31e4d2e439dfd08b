#pragma once
// The chat backend for servers that speak the OpenAI Chat Completions API. Requests on one backend
// run one at a time, retries and waits included, over one kept connection.
#include <memory>
#include <mutex>

#include "llm/backend.hpp"
#include "llm/config.hpp"
#include "llm/http.hpp"
#include "llm/turn_gate.hpp"

namespace vesk::llm {

class OpenAICompatBackend final : public LLMBackend {
 public:
  // Fails only when the HTTP client cannot be made (an internal failure, not a chat error).
  static std::expected<std::unique_ptr<OpenAICompatBackend>, std::string> create(OpenAICompatConfig config);

  using LLMBackend::complete;
  std::expected<LLMResponse, LLMError> complete_with_tools(std::span<const Message> messages,
                                                           std::span<const ToolSpec> tools,
                                                           const CallHooks& hooks = {}) override;
  std::vector<AttemptRecord> last_call() const override;

  const OpenAICompatConfig& config() const { return config_; }
  // The request body a call with these messages and tools sends.
  std::string request_body(std::span<const Message> messages, std::span<const ToolSpec> tools) const;

 private:
  OpenAICompatBackend(OpenAICompatConfig config, std::unique_ptr<HttpClient> http);
  AttemptOutcome attempt(const std::string& body, std::optional<std::chrono::milliseconds> time_left);

  const OpenAICompatConfig config_;
  const std::string url_;
  const std::string authorization_;  // "Authorization: Bearer <key>"; never shown
  TurnGate request_turn_;             // one call at a time: held for the whole call
  std::unique_ptr<HttpClient> http_;  // guarded by request_turn_
  std::function<bool()> keep_going_;  // the running call's; guarded by request_turn_
  mutable std::mutex last_mutex_;     // held for one copy at a time
  std::vector<AttemptRecord> last_;   // guarded by last_mutex_
};

}  // namespace vesk::llm
