#pragma once
// What a run records: parameter values, metric observations and how the run ended, with the
// JSON forms the run-directory files hold.
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <variant>

#include "core/json/reader.hpp"
#include "core/json/writer.hpp"
#include "core/wall_time.hpp"

namespace vesk::tracker {

// One parameter value; the alternatives in this order are Int, Float, String, Bool.
using ParamValue = std::variant<int64_t, double, std::string, bool>;

// Parameters by key, one value per key. Written in key order, which readers must not rely on.
using ParamMap = std::map<std::string, ParamValue, std::less<>>;

struct MetricEntry {
  std::string key;
  double value = 0.0;
  WallTime timestamp;  // when it was logged; the clock is read clamped to the epoch
  uint64_t step = 0;

  bool operator==(const MetricEntry&) const = default;
};

enum class RunStatus { Running, Finished, Failed, Killed };

std::string_view status_name(RunStatus status);  // "RUNNING", "FINISHED", "FAILED", "KILLED"

// {"Int":3}, {"Float":0.001}, {"String":"x"}, {"Bool":true}; a non-finite Float as null.
void write_param_value(json::Writer& w, const ParamValue& value);

// params.json: the map as one pretty-printed object, key -> the value's form above.
std::string params_json(const ParamMap& params);

// One metrics.jsonl line without its line feed:
// {"key":"loss","value":{"Scalar":0.5},"step":3,"timestamp":{"secs_since_epoch":..,"nanos_since_epoch":..}}
// A non-finite value is written as null.
std::string metric_entry_json(const MetricEntry& entry);
// Appends the line and its line feed to `out`.
void append_metric_line(std::string& out, const MetricEntry& entry);
// Reads a line back: null values as NaN; nanoseconds of 10^9 or more are refused.
json::Read<MetricEntry> metric_entry_from_json(std::string_view text);

// status.json: {"end_time":"<RFC 3339 UTC>","status":"FINISHED"}, compact.
std::string status_json(RunStatus status, WallTime end_time);

}  // namespace vesk::tracker
