/*
 * Tests the retry layer. backoff_delay_ms turns an attempt number, initial and maximum delay,
 * jitter factor and error into a wait. rand_jitter draws the factor. with_backoff runs attempts,
 * waiting between them through hooks for jitter, sleep and the clock, and logging each attempt.
 * Script stands in for both network and clock: each attempt pops a scripted outcome and advances a
 * fake time point, and its sleep hook records each wait and advances the same clock, so deadline
 * cases can be traced in exact milliseconds. interruptible_sleep is checked on the real clock.
 */
#include <gtest/gtest.h>

#include <deque>
#include <limits>

#include "llm/retry.hpp"

namespace vesk::llm {
namespace {

constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();

// A retryable 503 used as the ordinary server error below; the final false marks it as not
// permanent.
const LLMError kServer = LLMError::backend(503, "status 503 Service Unavailable: ", false);

TEST(Backoff, DelayFunction) {
  struct Case {
    uint32_t attempt;
    uint64_t initial, max;
    double factor;
    LLMError error;
    uint64_t expected;
  };
  // Each case follows delay = min(max, initial × 2^min(attempt, 20) × factor), truncated. For
  // attempt 2, initial 200 and factor 0.9 that is 800 × 0.9 = 720. Attempt 5 gives 6400, capped at
  // 5000. 800 × 1.0999999 = 879.99992 truncates to 879. For 2^44 × 2^20 the product is 2^64, which
  // scales by 0.95 to 17524406870024073216. A rate-limit hint, in seconds, only takes effect when
  // shorter: hint 1 s at attempt 3 gives 1000 instead of 1600.
  const std::vector<Case> cases = {
      {0, 200, 5000, 1.0, kServer, 200},
      {1, 200, 5000, 1.0, kServer, 400},
      {2, 200, 5000, 1.0, kServer, 800},
      {2, 200, 5000, 0.9, kServer, 720},
      {2, 200, 5000, 1.0999999, kServer, 879},  // truncated toward zero
      {5, 200, 5000, 1.0, kServer, 5000},       // capped
      {0, 0, 5000, 1.05, kServer, 0},
      {3, 200, 0, 1.0, kServer, 0},
      // The exponent stops at 20.
      {20, 1, kMax, 1.0, kServer, 1u << 20},
      {21, 1, kMax, 1.0, kServer, 1u << 20},
      {4000000000u, 1, kMax, 1.0, kServer, 1u << 20},
      // A product that overflows is 2^64 before the factor; scaled, it saturates.
      {0, kMax, kMax, 1.0, kServer, kMax},
      {1, kMax, 7000, 0.9, kServer, 7000},
      {20, uint64_t{1} << 44, kMax, 1.0, kServer, kMax},
      {20, uint64_t{1} << 44, kMax, 0.95, kServer, 17524406870024073216u},
      // The server's hint only shortens the wait.
      {0, 200, 5000, 1.1, LLMError::rate_limited(0), 0},
      {0, 200, 5000, 1.1, LLMError::rate_limited(10), 220},
      {3, 200, 5000, 1.0, LLMError::rate_limited(1), 1000},
      {3, 200, 5000, 1.0, LLMError::rate_limited(std::nullopt), 1600},
      // A hint whose milliseconds overflow is ignored.
      {3, 200, 5000, 1.0, LLMError::rate_limited(kMax / 999), 1600},
  };
  // The streamed fields identify the failing row, since the table rows carry no names.
  for (const Case& c : cases)
    EXPECT_EQ(backoff_delay_ms(c.attempt, c.initial, c.max, c.factor, c.error), c.expected)
        << c.attempt << " " << c.initial << " " << c.factor;
}

TEST(Backoff, JitterFactor) {
  // from_bits maps the bits to a fraction in [0, 1) and places it into a span of width 1.1 - 0.9
  // computed in double, which gives the trailing digits. Zero bits give exactly 0.9; the top bit
  // alone gives half the span.
  EXPECT_EQ(rand_jitter::from_bits(0), 0.9);
  EXPECT_EQ(rand_jitter::from_bits(uint64_t{1} << 63), 0.9 + 0.5 * 0.20000000000000007);
  // The highest fractions round up to 1.1 itself: they are drawn again.
  EXPECT_GE(rand_jitter::from_bits(kMax), 1.1);
  // The first two draws land at or above 1.1 and are rejected. The third, 2^62, is a quarter of
  // the range and is kept, so exactly three draws happen.
  std::deque<uint64_t> draws = {kMax, kMax - 1, uint64_t{1} << 62};
  int drawn = 0;
  const double f = rand_jitter::factor([&] {
    ++drawn;
    const uint64_t b = draws.front();
    draws.pop_front();
    return b;
  });
  EXPECT_EQ(f, 0.9 + 0.25 * 0.20000000000000007);
  EXPECT_EQ(drawn, 3);
  // Without a draw function the real generator is used; many samples check the half-open range
  // [0.9, 1.1).
  for (int i = 0; i < 10000; ++i) {
    const double x = rand_jitter::factor();
    ASSERT_GE(x, 0.9);
    ASSERT_LT(x, 1.1);
  }
}

// Attempts that answer from a script, on a clock that moves only when told to.
struct Script {
  // Consumed front to back, one per attempt; a test must script at least as many outcomes as the
  // attempts it lets run.
  std::deque<AttemptOutcome> outcomes;
  std::vector<uint64_t> slept;
  // The budget handed to each attempt, nullopt when the call has no deadline.
  std::vector<std::optional<std::chrono::milliseconds>> time_left;
  MonotonicClock::time_point now{};
  std::chrono::milliseconds attempt_takes{0};

  // Each attempt advances the fake clock by attempt_takes before it answers, so the deadline
  // arithmetic sees the attempt's duration.
  AttemptFn attempt() {
    return [this](std::optional<std::chrono::milliseconds> left) {
      time_left.push_back(left);
      now += attempt_takes;
      AttemptOutcome o = std::move(outcomes.front());
      outcomes.pop_front();
      return o;
    };
  }
  // In order: a fixed jitter factor, a sleep that records the wait, advances the clock and always
  // reports it ran uninterrupted, the clock reading, and an empty on_retry.
  RetryHooks hooks(double factor = 1.0) {
    return {[factor] { return factor; },
            [this](Millis d) {
              slept.push_back(d.count());
              now += std::chrono::milliseconds(d.count());
              return true;
            },
            [this] { return now; },
            {}};
  }
};

// The outcome carries the error's own status, so the attempt log can record it.
AttemptOutcome failure(LLMError e) {
  auto status = e.status;
  return {std::unexpected(std::move(e)), status};
}
AttemptOutcome success(std::string content = "ok") {
  LLMResponse r;
  r.content = std::move(content);
  return {r, 200u};
}

TEST(WithBackoff, ServerErrorsThenSuccessWaitLongerEachTime) {
  Script s;
  s.outcomes = {failure(kServer), failure(kServer), failure(kServer), success()};
  std::vector<AttemptRecord> log;
  std::vector<std::pair<uint32_t, uint64_t>> retries;
  // With factor 1.05 the three waits are 200, 400 and 800 scaled to 210, 420 and 840.
  RetryHooks hooks = s.hooks(1.05);
  hooks.on_retry = [&](const AttemptRecord& failed, uint32_t n, uint64_t wait) {
    EXPECT_EQ(failed.status, 503u);
    retries.emplace_back(n, wait);
  };
  auto r = with_backoff({3, Millis(200), Millis(5000), std::nullopt}, s.attempt(), hooks, &log);
  ASSERT_TRUE(r);
  EXPECT_EQ(s.slept, (std::vector<uint64_t>{210, 420, 840}));
  EXPECT_EQ(retries, (std::vector<std::pair<uint32_t, uint64_t>>{{1, 210}, {2, 420}, {3, 840}}));
  // One entry per attempt. wait_ms is the wait that came before that attempt, so the first is 0
  // and the successful fourth shows 840.
  ASSERT_EQ(log.size(), 4u);
  EXPECT_EQ(log[0].wait_ms, 0u);
  EXPECT_EQ(log[3].wait_ms, 840u);
  EXPECT_EQ(log[3].status, 200u);
  EXPECT_FALSE(log[3].error);
  EXPECT_EQ(log[1].error, "backend error: status 503 Service Unavailable: ");
}

TEST(WithBackoff, StopsAtTheRetryLimitWithTheLastError) {
  Script s;
  // Retries go on across error kinds; after three retries the fourth attempt's error is the one
  // returned.
  s.outcomes = {failure(kServer), failure(LLMError::network("refused")), failure(kServer), failure(LLMError::network("last"))};
  auto r = with_backoff({3, Millis(200), Millis(5000), std::nullopt}, s.attempt(), s.hooks(), nullptr);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "network error: last");
  EXPECT_EQ(s.slept, (std::vector<uint64_t>{200, 400, 800}));

  Script once;
  once.outcomes = {failure(kServer)};
  // A retry limit of 0 means a single attempt and no waits.
  auto none = with_backoff({0, Millis(200), Millis(5000), std::nullopt}, once.attempt(), once.hooks(), nullptr);
  ASSERT_FALSE(none);
  EXPECT_TRUE(once.slept.empty());
}

TEST(WithBackoff, ErrorsARetryCannotChangeReturnAtOnce) {
  // A parse error, and backend and network errors built as permanent, end the call after one
  // attempt with the error unchanged.
  for (const LLMError& e : {LLMError::parse("decode: x"), LLMError::backend(401, "status 401 Unauthorized: ", true),
                            LLMError::network("URL using bad/illegal format or missing URL", true)}) {
    Script s;
    s.outcomes = {failure(e)};
    auto r = with_backoff({3, Millis(200), Millis(5000), std::nullopt}, s.attempt(), s.hooks(), nullptr);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), e);
    EXPECT_TRUE(s.slept.empty());
  }
}

TEST(WithBackoff, RetryAfterHints) {
  Script s;
  s.outcomes = {failure(LLMError::rate_limited(0)), failure(LLMError::rate_limited(10)), success()};
  // With factor 1.1 the computed waits are 220 and 440. A zero wait never calls the sleep hook, so
  // only the second wait is recorded.
  auto r = with_backoff({3, Millis(200), Millis(5000), std::nullopt}, s.attempt(), s.hooks(1.1), nullptr);
  ASSERT_TRUE(r);
  // The zero-second hint means no wait at all; 10 s does not lengthen the computed 440 ms.
  EXPECT_EQ(s.slept, (std::vector<uint64_t>{440}));
}

TEST(WithBackoff, DeadlineBoundsAttemptsAndWaits) {
  Script s;
  s.attempt_takes = std::chrono::milliseconds(300);
  s.outcomes = {failure(kServer), failure(kServer), failure(kServer), failure(kServer)};
  const auto start = s.now;
  // t=0: attempt until 300, wait 200; t=500: attempt until 800, wait 400; t=1200: the last attempt
  // gets the 100 ms that are left; after it no wait fits.
  auto r = with_backoff({10, Millis(200), Millis(5000), start + std::chrono::milliseconds(1300)}, s.attempt(), s.hooks(), nullptr);
  ASSERT_FALSE(r);
  EXPECT_EQ(s.slept, (std::vector<uint64_t>{200, 400}));
  // Each attempt's budget is the deadline minus the fake now: 1300 - 0, 1300 - 500 = 800, and 1300
  // - 1200 = 100.
  ASSERT_EQ(s.time_left.size(), 3u);
  EXPECT_EQ(s.time_left[0], std::chrono::milliseconds(1300));
  EXPECT_EQ(s.time_left[1], std::chrono::milliseconds(800));
  EXPECT_EQ(s.time_left[2], std::chrono::milliseconds(100));

  // A wait that would end at or after the deadline is not started.
  Script w;
  w.outcomes = {failure(kServer), success()};
  // The first attempt takes no time, so a 500 ms wait would end exactly at the 500 ms deadline and
  // is not started.
  auto stopped = with_backoff({3, Millis(500), Millis(5000), w.now + std::chrono::milliseconds(500)}, w.attempt(), w.hooks(), nullptr);
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error(), kServer);
  EXPECT_TRUE(w.slept.empty());

  // A deadline already passed lets no attempt start.
  Script late;
  late.outcomes = {success()};
  // With the deadline equal to now, the call fails with a Network-kind error before any attempt
  // runs.
  auto none = with_backoff({3, Millis(1), Millis(1), late.now}, late.attempt(), late.hooks(), nullptr);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().kind, LLMError::Kind::Network);
  EXPECT_TRUE(late.time_left.empty());
}

TEST(WithBackoff, AnInterruptedWaitEndsTheCall) {
  Script s;
  s.outcomes = {failure(kServer), success()};
  RetryHooks hooks = s.hooks();
  // A sleep hook that returns false reports that the wait was interrupted.
  hooks.sleep = [](Millis) { return false; };
  auto r = with_backoff({3, Millis(200), Millis(5000), std::nullopt}, s.attempt(), hooks, nullptr);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, LLMError::Kind::Interrupted);
  // The scripted success is still queued, so no attempt ran after the interrupted wait.
  EXPECT_EQ(s.outcomes.size(), 1u);
}

TEST(InterruptibleSleep, AsksWhileItWaits) {
  int asked = 0;
  const auto start = MonotonicClock::now();
  // The predicate is asked repeatedly during the wait and the sleep stops on the first false: 1 <
  // 3 and 2 < 3 hold, 3 < 3 fails. The result false means interrupted, long before the ten
  // seconds.
  EXPECT_FALSE(interruptible_sleep(Millis(10000), [&] { return ++asked < 3; }));
  EXPECT_EQ(asked, 3);
  EXPECT_LT(MonotonicClock::now() - start, std::chrono::seconds(2));
  // A wait that is never interrupted runs to its end and returns true.
  EXPECT_TRUE(interruptible_sleep(Millis(1), [] { return true; }));
}

}  // namespace
}  // namespace vesk::llm
