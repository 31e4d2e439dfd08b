#pragma once
// The interface of a chat backend, and what a caller may hand a call: a way to stop it (polled
// during every wait and transfer) and a witness of each retry.
#include <cstdint>
#include <expected>
#include <functional>
#include <span>
#include <vector>

#include "llm/error.hpp"
#include "llm/retry.hpp"
#include "llm/types.hpp"

namespace vesk::llm {

struct CallHooks {
  // Asked at least every 100 ms while the call waits (for its turn, between attempts, for the
  // server); false ends the call with Interrupted.
  std::function<bool()> keep_going;
  // Before each wait between attempts.
  std::function<void(const AttemptRecord& failed, uint32_t number, uint64_t wait_ms)> on_retry;
  // Replace the random jitter and the real sleep (tests); empty: the defaults.
  std::function<double()> jitter;
  std::function<bool(Millis)> sleep;
  // Receives this call's attempts (last_call() may already tell another call's by the time the
  // caller asks).
  std::vector<AttemptRecord>* attempts = nullptr;
};

class LLMBackend {
 public:
  virtual ~LLMBackend() = default;

  std::expected<LLMResponse, LLMError> complete(std::span<const Message> messages, const CallHooks& hooks = {}) {
    return complete_with_tools(messages, {}, hooks);
  }
  // One chat completion with retries. Calls on one backend run one at a time.
  virtual std::expected<LLMResponse, LLMError> complete_with_tools(std::span<const Message> messages,
                                                                   std::span<const ToolSpec> tools,
                                                                   const CallHooks& hooks = {}) = 0;
  // The attempts of the last call that finished.
  virtual std::vector<AttemptRecord> last_call() const = 0;
};

}  // namespace vesk::llm
