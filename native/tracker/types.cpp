/*
 * Converts the tracker's records to and from the JSON text of the run-directory files. Private
 * form structs mirror each record's JSON shape field for field. The Describe and EnumNames
 * specialisations give the generic json reader and writer the field names, the expected-type label
 * used in errors, and the checks that run after reading. The public functions map a MetricEntry to
 * MetricForm and back, and write parameters and status through the generic writer.
 * append_metric_line produces the same metric text by hand for the flush path.
 */
#include "tracker/types.hpp"

#include <charconv>
#include <cmath>

#include "core/json/record.hpp"
#include "core/number_format.hpp"

namespace vesk::tracker {
namespace {

// The shapes of the files' records, field by field as written.
struct ScalarForm {
  // Wraps the metric value so it is written as an object with one "Scalar" field.
  double scalar = 0.0;
};
struct TimestampForm {
  // Seconds and nanoseconds kept separate as in WallTime; after_read keeps the nanoseconds below
  // 10^9.
  uint64_t secs_since_epoch = 0;
  uint32_t nanos_since_epoch = 0;
};
struct MetricForm {
  std::string key;
  ScalarForm value;
  uint64_t step = 0;
  TimestampForm timestamp;
};
struct StatusForm {
  // The end time as RFC 3339 text made by status_json; the status is written with the names from
  // EnumNames.
  std::string end_time;
  RunStatus status = RunStatus::Running;
};

}  // namespace
}  // namespace vesk::tracker

namespace vesk::json {

template <>
struct EnumNames<tracker::RunStatus> {
  // Indexed by the enum's underlying value, so the order must match RunStatus's declaration, with
  // Running at 0 and Killed at 3; status_name reads this same array.
  static constexpr std::array<std::string_view, 4> names = {"RUNNING", "FINISHED", "FAILED", "KILLED"};
};

template <>
struct Describe<tracker::ScalarForm> {
  using R = tracker::ScalarForm;
  static constexpr std::string_view expecting = "enum MetricValue";
  // nan_on_null lets a null Scalar read back as NaN, which is how the non-finite values that
  // append_metric_line writes as null come back.
  static constexpr auto fields = std::tuple{required<&R::scalar>("Scalar").nan_on_null()};
};

template <>
struct Describe<tracker::TimestampForm> {
  using R = tracker::TimestampForm;
  static constexpr std::string_view expecting = "struct SystemTime";
  static constexpr auto fields = std::tuple{
      required<&R::secs_since_epoch>("secs_since_epoch"),
      required<&R::nanos_since_epoch>("nanos_since_epoch"),
  };
  static std::optional<std::string> after_read(R& r) {
    // Runs after the fields are read, so a value such as 1000000000 fails the whole record rather
    // than being carried into a WallTime.
    if (r.nanos_since_epoch >= 1'000'000'000) return "nanos_since_epoch must be below 1000000000";
    return std::nullopt;
  }
};

template <>
struct Describe<tracker::MetricForm> {
  using R = tracker::MetricForm;
  static constexpr std::string_view expecting = "struct MetricEntry";
  static constexpr auto fields = std::tuple{
      required<&R::key>("key"),
      required<&R::value>("value"),
      required<&R::step>("step"),
      required<&R::timestamp>("timestamp"),
  };
};

template <>
struct Describe<tracker::StatusForm> {
  using R = tracker::StatusForm;
  static constexpr std::string_view expecting = "struct RunStatusFile";
  static constexpr auto fields = std::tuple{
      required<&R::end_time>("end_time"),
      required<&R::status>("status"),
  };
};

}  // namespace vesk::json

namespace vesk::tracker {
namespace {

MetricForm form_of(const MetricEntry& e) {
  // A field-by-field copy into the JSON shape; the timestamp's secs and nanos become the two
  // SystemTime fields.
  return {e.key, {e.value}, e.step, {e.timestamp.secs, e.timestamp.nanos}};
}

}  // namespace

std::string_view status_name(RunStatus status) {
  // Has no bounds check, so status must be one of the four declared enumerators.
  return json::EnumNames<RunStatus>::names[static_cast<size_t>(status)];
}

void write_param_value(json::Writer& w, const ParamValue& value) {
  // Indexed by the variant's index, so the names follow ParamValue's alternative order; for
  // example a bool (index 3) is written as {"Bool":true}.
  static constexpr std::string_view kNames[] = {"Int", "Float", "String", "Bool"};
  w.begin_object();
  w.key(kNames[value.index()]);
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, int64_t>) w.integer(v);
        else if constexpr (std::is_same_v<T, double>) w.number(v);
        else if constexpr (std::is_same_v<T, std::string>) w.string(v);
        else w.boolean(v);
      },
      value);
  w.end_object();
}

std::string params_json(const ParamMap& params) {
  // Uses the pretty layout for params.json; because ParamMap is a std::map, the keys come out in
  // ascending order.
  json::Writer w(json::Layout::Pretty);
  w.begin_object();
  for (const auto& [key, value] : params) {
    w.key(key);
    write_param_value(w, value);
  }
  w.end_object();
  return w.take();
}

std::string metric_entry_json(const MetricEntry& entry) { return json::to_json(form_of(entry)); }

// The same text as metric_entry_json, written straight into `out`: a flush writes one line per
// entry, and going through the record's writer costs several times as much per line.
void append_metric_line(std::string& out, const MetricEntry& entry) {
  // Twenty digits fit any uint64_t (the maximum is 18446744073709551615), so to_chars always has
  // room and ptr marks where the digits end.
  const auto decimal = [&out](uint64_t v) {
    char digits[20];
    out.append(digits, std::to_chars(digits, digits + sizeof digits, v).ptr);
  };
  // A throwaway writer whose only job is to quote and escape the key as a JSON string.
  json::Writer key;
  key.string(entry.key);
  out += R"({"key":)";
  out += key.text();
  out += R"(,"value":{"Scalar":)";
  // Non-finite values become null to match nan_on_null on the read side; NaN or infinity is
  // written as "Scalar":null.
  out += std::isfinite(entry.value) ? diagnostic_number(entry.value) : "null";
  out += R"(},"step":)";
  decimal(entry.step);
  out += R"(,"timestamp":{"secs_since_epoch":)";
  decimal(entry.timestamp.secs);
  out += R"(,"nanos_since_epoch":)";
  decimal(entry.timestamp.nanos);
  out += "}}\n";
}

json::Read<MetricEntry> metric_entry_from_json(std::string_view text) {
  auto form = json::from_text<MetricForm>(text);
  if (!form) return std::unexpected(std::move(form.error()));
  // MetricEntry's member order is key, value, timestamp, step, which differs from the JSON order,
  // so each form member is placed explicitly here.
  return MetricEntry{std::move(form->key), form->value.scalar,
                     WallTime{form->timestamp.secs_since_epoch, form->timestamp.nanos_since_epoch}, form->step};
}

std::string status_json(RunStatus status, WallTime end_time) {
  return json::to_json(StatusForm{rfc3339_utc(end_time), status});
}

}  // namespace vesk::tracker
