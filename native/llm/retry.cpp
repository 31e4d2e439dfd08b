/*
 * Computes backoff waits and runs the retry loop. with_backoff runs an attempt and logs it; on a
 * retryable failure it draws a jitter factor, gets the wait from backoff_delay_ms, checks it
 * against the deadline and sleeps. The clock, jitter and sleep come from RetryHooks when set.
 * interruptible_sleep is the default sleep and polls a stop predicate in 50 ms slices.
 */
#include "llm/retry.hpp"

#include <bit>
#include <cmath>
#include <fmt/format.h>
#include <limits>
#include <random>
#include <thread>

namespace vesk::llm {

namespace rand_jitter {

double from_bits(uint64_t bits) {
  // The top 52 bits as the fraction of a double in [1, 2), minus 1: u uniform in [0, 1).
  const uint64_t one = std::bit_cast<uint64_t>(1.0);
  // Putting the bits under the exponent of 1.0 gives a double in [1, 2) with a uniform 52-bit
  // fraction; subtracting 1 is exact.
  const double u = std::bit_cast<double>(one | (bits >> 12)) - 1.0;
  constexpr double kScale = 1.1 - 0.9;  // 0.20000000000000007 in double precision
  return 0.9 + u * kScale;
}

double factor(const std::function<uint64_t()>& bits) {
  for (;;) {
    const double f = from_bits(bits());
    // Rounding in 0.9 + u * kScale can give exactly 1.1, so such draws are redrawn to keep the
    // range half-open.
    if (f < 1.1) return f;
  }
}

double factor() {
  // One generator per thread, so no locking is needed; it is seeded once from four
  // operating-system words.
  thread_local std::mt19937_64 generator = [] {
    std::random_device os;
    std::seed_seq seed{os(), os(), os(), os()};
    return std::mt19937_64(seed);
  }();
  return factor([] { return generator(); });
}

}  // namespace rand_jitter

uint64_t backoff_delay_ms(uint32_t attempt, uint64_t initial_ms, uint64_t max_ms, double factor, const LLMError& error) {
  // With initial 200 and factor 1.0, attempts 0, 1 and 2 give 200, 400 and 800 ms; with max 5000,
  // attempt 5 gives 6400, capped to 5000.
  const uint32_t k = std::min<uint32_t>(attempt, 20);
  double raw = 18446744073709551616.0;  // 2^64: the product overflowed
  if (initial_ms <= (std::numeric_limits<uint64_t>::max() >> k)) raw = static_cast<double>(initial_ms << k);
  const double scaled = factor * raw;
  uint64_t delay = 0;
  // Also catches a NaN factor, which compares false, giving no wait.
  if (!(scaled > 0)) delay = 0;
  else if (scaled >= 18446744073709551616.0) delay = std::numeric_limits<uint64_t>::max();
  else delay = static_cast<uint64_t>(scaled);  // truncation toward zero
  // The hint is in seconds; one above max/1000 would overflow when scaled and is ignored. A hint
  // of 0 turns a 760 ms wait into none.
  if (error.kind == LLMError::Kind::RateLimited && error.retry_after &&
      *error.retry_after <= std::numeric_limits<uint64_t>::max() / 1000)
    delay = std::min(delay, *error.retry_after * 1000);
  return std::min(delay, max_ms);
}

namespace {

std::chrono::milliseconds ceil_ms(MonotonicClock::duration d) {
  return std::chrono::ceil<std::chrono::milliseconds>(d);
}

}  // namespace

std::expected<LLMResponse, LLMError> with_backoff(const RetryPolicy& policy, const AttemptFn& attempt,
                                                  const RetryHooks& hooks, std::vector<AttemptRecord>* log) {
  const auto now = [&] { return hooks.now ? hooks.now() : MonotonicClock::now(); };
  uint32_t failures = 0;
  uint64_t wait_before = 0;
  std::optional<LLMError> last;
  for (;;) {
    std::optional<std::chrono::milliseconds> time_left;
    if (policy.deadline_at) {
      // Once an attempt has been made, a passed deadline returns that attempt's error rather than
      // a new one.
      const auto left = *policy.deadline_at - now();
      if (left <= MonotonicClock::duration::zero()) {
        if (last) return std::unexpected(std::move(*last));
        return std::unexpected(LLMError::network("the call's deadline passed before the first attempt", true));
      }
      // Rounded up, so 0.4 ms left gives the attempt 1 ms rather than a zero budget.
      time_left = ceil_ms(left);
    }
    const auto started = now();
    AttemptOutcome outcome = attempt(time_left);
    AttemptRecord record{outcome.status, wait_before,
                         std::chrono::duration<double, std::milli>(now() - started).count(), std::nullopt};
    if (!outcome.result) record.error = outcome.result.error().display();
    if (log) log->push_back(record);
    if (outcome.result) return std::move(*outcome.result);

    LLMError error = std::move(outcome.result.error());
    // failures counts the waits already done, so max_retries 3 allows up to four attempts.
    if (failures >= policy.max_retries || !error.retryable()) return std::unexpected(std::move(error));
    const double factor = hooks.jitter ? hooks.jitter() : rand_jitter::factor();
    const uint64_t delay = backoff_delay_ms(failures, static_cast<uint64_t>(policy.initial_backoff.count()),
                                            static_cast<uint64_t>(policy.max_backoff.count()), factor, error);
    if (policy.deadline_at) {
      // The next attempt would start at or after the deadline: the wait is pointless.
      const auto left = *policy.deadline_at - now();
      if (left <= MonotonicClock::duration::zero() || delay >= static_cast<uint64_t>(ceil_ms(left).count()))
        return std::unexpected(std::move(error));
    }
    if (hooks.on_retry) hooks.on_retry(record, failures + 1, delay);
    if (delay > 0) {
      const bool slept = hooks.sleep ? hooks.sleep(Millis(delay)) : interruptible_sleep(Millis(delay), {});
      if (!slept) return std::unexpected(LLMError::interrupted());
    }
    last = std::move(error);
    wait_before = delay;
    ++failures;
  }
}

bool interruptible_sleep(Millis duration, const std::function<bool()>& keep_going) {
  constexpr auto kStep = std::chrono::milliseconds(50);
  // Adding a huge duration to now could overflow the time point, so the room left before its
  // maximum is measured first.
  const auto until_max = MonotonicClock::time_point::max() - MonotonicClock::now();
  // A wait longer than the clock can express is a wait until stopped.
  const auto wanted = duration.count() >= static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(until_max).count())
                          ? MonotonicClock::time_point::max()
                          : MonotonicClock::now() + std::chrono::milliseconds(static_cast<int64_t>(duration.count()));
  for (;;) {
    const auto now = MonotonicClock::now();
    // Checked before keep_going, so a zero wait returns true without asking it.
    if (now >= wanted) return true;
    if (keep_going && !keep_going()) return false;
    // Sleeping at most 50 ms at a time bounds how long a stop request goes unnoticed.
    std::this_thread::sleep_for(std::min<MonotonicClock::duration>(wanted - now, kStep));
  }
}

}  // namespace vesk::llm
