/*
 * Turns system_clock instants into whole seconds plus nanoseconds since the Unix epoch, clamping
 * earlier instants to zero. It splits seconds into UTC calendar fields with std::chrono's civil
 * calendar, and from those fields formats RFC 3339 text or a compact stamp.
 */
#include "core/wall_time.hpp"

#include <fmt/format.h>

namespace vesk {

WallTime wall_time_of(std::chrono::system_clock::time_point t) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  // Clamping here means the division and modulo below never see a negative count.
  if (ns <= 0) return {};
  // For example, 1,500,000,000 ns becomes {1, 500000000}.
  return {static_cast<uint64_t>(ns / 1'000'000'000), static_cast<uint32_t>(ns % 1'000'000'000)};
}

WallTime wall_time_now() { return wall_time_of(std::chrono::system_clock::now()); }

UtcFields utc_fields(uint64_t secs) {
  using namespace std::chrono;
  // 86,399 seconds is day 0 with 86,399 seconds left, which is 1970-01-01 23:59:59.
  const auto days = static_cast<int64_t>(secs / 86400);
  const auto rest = static_cast<unsigned>(secs % 86400);
  const year_month_day date{sys_days{std::chrono::days{days}}};
  return {static_cast<int>(date.year()), static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
          rest / 3600, rest / 60 % 60, rest % 60};
}

std::string rfc3339_utc(WallTime t) {
  const UtcFields f = utc_fields(t.secs);
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", f.year, f.month, f.day, f.hour, f.minute, f.second);
  if (t.nanos != 0) {
    // A nanos value of 120500000 is not whole milliseconds but is whole microseconds, so it is
    // written as ".120500".
    if (t.nanos % 1'000'000 == 0) fmt::format_to(std::back_inserter(out), ".{:03}", t.nanos / 1'000'000);
    else if (t.nanos % 1'000 == 0) fmt::format_to(std::back_inserter(out), ".{:06}", t.nanos / 1'000);
    else fmt::format_to(std::back_inserter(out), ".{:09}", t.nanos);
  }
  out += "+00:00";
  return out;
}

std::string compact_utc_stamp(uint64_t secs) {
  const UtcFields f = utc_fields(secs);
  return fmt::format("{:04}{:02}{:02}_{:02}{:02}{:02}", f.year, f.month, f.day, f.hour, f.minute, f.second);
}

}  // namespace vesk
