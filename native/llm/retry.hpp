#pragma once
// The retry loop around single chat attempts: exponential backoff with random jitter, the server's
// "retry-after" hint able only to shorten a wait, an optional deadline for the whole call. The
// delay is a pure function, and the jitter, the sleep and the clock are passed in, so every wait
// can be checked exactly.
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/clock.hpp"
#include "llm/config.hpp"
#include "llm/error.hpp"
#include "llm/types.hpp"

namespace vesk::llm {

namespace rand_jitter {
// The factor that 64 random bits give: their top 52 bits as a fraction u in [0, 1), then
// 0.9 + u * (1.1 - 0.9). May reach 1.1 itself, which factor() redraws.
double from_bits(uint64_t bits);
// A factor in [0.9, 1.1), drawing from `bits` until one lies below 1.1.
double factor(const std::function<uint64_t()>& bits);
// The same from this thread's generator, seeded from the operating system.
double factor();
}  // namespace rand_jitter

// Milliseconds to wait after failed attempt number `attempt` (0 for the first failure):
// initial * 2^min(attempt, 20) (2^64 when that overflows), times `factor`, truncated and saturated
// to 64 bits; a "retry-after" hint of a RateLimited error may only shorten it; at most `max`.
uint64_t backoff_delay_ms(uint32_t attempt, uint64_t initial_ms, uint64_t max_ms, double factor, const LLMError& error);

struct RetryPolicy {
  uint32_t max_retries = 3;
  Millis initial_backoff{200};
  Millis max_backoff{5000};
  // No attempt and no wait starts at or after this time; the last attempt gets what is left.
  std::optional<MonotonicClock::time_point> deadline_at;
};

// One attempt of a call, as last_call() reports it.
struct AttemptRecord {
  std::optional<uint32_t> status;    // the HTTP status, when a response arrived
  uint64_t wait_ms = 0;              // the wait before this attempt (0 for the first)
  double elapsed_ms = 0.0;           // the attempt itself
  std::optional<std::string> error;  // its error's display text, or none on success
};

struct AttemptOutcome {
  std::expected<LLMResponse, LLMError> result;
  std::optional<uint32_t> status;
};

// Runs one attempt; `time_left` is the time until the deadline, when there is one.
using AttemptFn = std::function<AttemptOutcome(std::optional<std::chrono::milliseconds> time_left)>;

struct RetryHooks {
  std::function<double()> jitter;                    // empty: rand_jitter::factor()
  std::function<bool(Millis)> sleep;                 // returns false when the wait was cut short
  std::function<MonotonicClock::time_point()> now;   // empty: the monotonic clock
  // Before each wait: the failed attempt, its number (1-based) and the wait that follows.
  std::function<void(const AttemptRecord& failed, uint32_t number, uint64_t wait_ms)> on_retry;
};

// Runs attempts until one succeeds, an error is not retryable, the retries are used up or the
// deadline leaves no room; returns the success or the last error unchanged. An interrupted sleep
// gives Interrupted. Each attempt is appended to `log` when given.
std::expected<LLMResponse, LLMError> with_backoff(const RetryPolicy& policy, const AttemptFn& attempt,
                                                  const RetryHooks& hooks, std::vector<AttemptRecord>* log = nullptr);

// Sleeps `duration`, asking `keep_going` (when given) at least every 50 ms; false when it said stop.
bool interruptible_sleep(Millis duration, const std::function<bool()>& keep_going);

}  // namespace vesk::llm
