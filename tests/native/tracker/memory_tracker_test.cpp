/*
 * Tests the in-memory tracker as its callers see it: run ids taken from the injected clock,
 * parameters that keep one value per key, metrics appended on every call and stamped with that
 * clock, status and tags that can be overwritten, and logging from several threads at once.
 */
#include <gtest/gtest.h>

#include <thread>

#include "support.hpp"
#include "tracker/memory_tracker.hpp"

namespace vesk::tracker {
namespace {

using testing::fixed_clock;
using testing::fixed_instant;

TEST(MemoryTracker, RunIdIsTheClockInMillisecondsSoTheSameMillisecondSharesIt) {
  // The 900 µs offset keeps b inside the same millisecond as a, and the id uses whole
  // milliseconds, so both runs get the same id.
  const MemoryTracker a(fixed_clock()), b(fixed_clock(fixed_instant(std::chrono::microseconds(900))));
  EXPECT_EQ(a.run_id(), "run_1767944701120");
  EXPECT_EQ(b.run_id(), a.run_id());
  // A clock before the epoch reads as the epoch.
  EXPECT_EQ(MemoryTracker(fixed_clock(std::chrono::system_clock::time_point(std::chrono::hours(-30)))).run_id(), "run_0");
}

TEST(MemoryTracker, ParamsKeepOneValuePerKeyAndMetricsEveryCall) {
  MemoryTracker t(fixed_clock());
  EXPECT_TRUE(t.get_metrics().empty());
  ASSERT_TRUE(t.log_param("lr", ParamValue{0.1}));
  // Logging a key again replaces its value, even when the value's type changes from float to
  // integer.
  ASSERT_TRUE(t.log_param("lr", ParamValue{int64_t{1}}));
  ASSERT_TRUE(t.log_param("name", ParamValue{std::string("ppo")}));
  // Only the latest "lr" remains, so the map holds exactly two keys.
  EXPECT_EQ(t.params(), (ParamMap{{"lr", ParamValue{int64_t{1}}}, {"name", ParamValue{std::string("ppo")}}}));

  ASSERT_TRUE(t.log_metric("loss", 0.5, 3));
  // An identical repeat is kept as a second entry, not merged with the first.
  ASSERT_TRUE(t.log_metric("loss", 0.5, 3));
  ASSERT_TRUE(t.log_metric("acc", 0.25, 0));
  // Each metric is stamped with the tracker's clock as converted by wall_time_of, so every entry
  // here carries the same time.
  const WallTime at = wall_time_of(fixed_instant());
  EXPECT_EQ(t.get_metrics(), (std::vector<MetricEntry>{{"loss", 0.5, at, 3}, {"loss", 0.5, at, 3}, {"acc", 0.25, at, 0}}));
}

TEST(MemoryTracker, TagsAndStatusReplaceAndTheRunStaysUsable) {
  MemoryTracker t;
  EXPECT_EQ(t.status(), RunStatus::Running);
  ASSERT_TRUE(t.set_tag("team", "a"));
  ASSERT_TRUE(t.set_tag("team", "b"));
  EXPECT_EQ(t.tags().at("team"), "b");
  ASSERT_TRUE(t.finish(RunStatus::Failed));
  // A later finish overwrites an earlier one, so the run ends as Finished.
  ASSERT_TRUE(t.finish(RunStatus::Finished));
  EXPECT_EQ(t.status(), RunStatus::Finished);
  ASSERT_TRUE(t.flush());
  // Finishing and flushing do not close the run, and the new metric is still recorded.
  ASSERT_TRUE(t.log_metric("after", 1.0, 1));
  EXPECT_EQ(t.get_metrics().size(), 1u);
}

TEST(MemoryTracker, SharedBetweenThreadsKeepsEveryEntryInEachThreadsOrder) {
  MemoryTracker t;
  constexpr int kThreads = 4, kEach = 2000;
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i)
    threads.emplace_back([&t, i] {
      for (uint64_t s = 0; s < kEach; ++s) {
        (void)t.log_metric(std::to_string(i), static_cast<double>(s), s);
        // Each thread logs a parameter under its own key every 100 steps, so the map ends with one
        // key per thread.
        if (s % 100 == 0) (void)t.log_param(std::to_string(i), ParamValue{static_cast<int64_t>(s)});
      }
    });
  for (auto& th : threads) th.join();
  const auto metrics = t.get_metrics();
  ASSERT_EQ(metrics.size(), static_cast<size_t>(kThreads * kEach));
  std::vector<uint64_t> next(kThreads, 0);
  // Entries from different threads may interleave, but each thread's steps must appear as 0, 1, 2
  // and so on; next tracks the expected step for each thread's key.
  for (const auto& m : metrics) EXPECT_EQ(m.step, next[std::stoi(m.key)]++);
  EXPECT_EQ(t.params().size(), static_cast<size_t>(kThreads));
}

}  // namespace
}  // namespace vesk::tracker
