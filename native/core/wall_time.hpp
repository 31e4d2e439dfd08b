#pragma once
// Wall-clock instants with nanoseconds, as files and records write them. Times before the Unix
// epoch cannot be written by any of our formats, so the clock is read clamped to the epoch.
#include <chrono>
#include <cstdint>
#include <string>

namespace vesk {

struct WallTime {
  uint64_t secs = 0;   // whole seconds since 1970-01-01T00:00:00Z
  uint32_t nanos = 0;  // 0 to 999999999

  friend bool operator==(const WallTime&, const WallTime&) = default;
};

// Now, clamped to the epoch when the clock reads before it.
WallTime wall_time_now();
WallTime wall_time_of(std::chrono::system_clock::time_point t);

// Calendar fields in UTC.
struct UtcFields {
  int64_t year;
  unsigned month, day, hour, minute, second;
};
UtcFields utc_fields(uint64_t secs);

// RFC 3339 in UTC with the offset "+00:00" and 3, 6 or 9 fraction digits (the fewest that hold
// the nanoseconds exactly; none when they are zero): "2026-01-09T07:45:01.120+00:00".
std::string rfc3339_utc(WallTime t);

// "YYYYMMDD_HHMMSS" in UTC, as run directories are named.
std::string compact_utc_stamp(uint64_t secs);

}  // namespace vesk
