/*
 * Checks that WallTime instants format as RFC 3339 UTC text and as compact stamps, and that
 * converting a system clock reading clamps times before the epoch to zero.
 */
#include <gtest/gtest.h>

#include "core/wall_time.hpp"

using namespace vesk;

TEST(WallTime, Rfc3339KeepsTheFewestFractionDigitsThatAreExact) {
  struct Case {
    WallTime t;
    const char* text;
  };
  // Fractions are expected in groups of three digits: 120'000'000 ns prints as ".120" and not
  // ".12", 123'456'000 prints as ".123456", and 1 ns needs all nine digits.
  const Case cases[] = {
      {{0, 0}, "1970-01-01T00:00:00+00:00"},
      {{1767944701, 0}, "2026-01-09T07:45:01+00:00"},
      {{1767944701, 120'000'000}, "2026-01-09T07:45:01.120+00:00"},
      {{1767944701, 123'456'000}, "2026-01-09T07:45:01.123456+00:00"},
      {{1767944701, 1}, "2026-01-09T07:45:01.000000001+00:00"},
      {{951782400, 999'999'999}, "2000-02-29T00:00:00.999999999+00:00"},  // leap day
      {{4102444799, 0}, "2099-12-31T23:59:59+00:00"},
  };
  for (const Case& c : cases) EXPECT_EQ(rfc3339_utc(c.t), c.text) << c.t.secs;
  EXPECT_EQ(compact_utc_stamp(1767944701), "20260109_074501");
}

TEST(WallTime, ClockBeforeTheEpochIsClampedToIt) {
  using namespace std::chrono;
  // Five seconds before the epoch gives {0, 0}, not a negative count of seconds.
  EXPECT_EQ(wall_time_of(system_clock::time_point{} - seconds{5}), (WallTime{0, 0}));
  // 1'500'000'001 ns splits into 1 whole second and 500'000'001 ns.
  EXPECT_EQ(wall_time_of(system_clock::time_point{} + nanoseconds{1'500'000'001}), (WallTime{1, 500'000'001}));
}
