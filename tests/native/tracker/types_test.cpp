/*
 * Tests the JSON text the tracker writes for parameter values, parameter maps, metric entries and
 * run status, the reading back of metric entries, and the text forms of tracker errors. Most cases
 * compare exact strings, so formatting details such as key order, fraction digits and escaping
 * count as behaviour.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "tracker/error.hpp"
#include "tracker/types.hpp"

namespace vesk::tracker {
namespace {

constexpr uint64_t kSecs = 1767944701;  // 2026-01-09T07:45:01Z

// Writes one value through a fresh writer and returns only its text.
std::string param_text(const ParamValue& v) {
  json::Writer w;
  write_param_value(w, v);
  return w.take();
}

// Each variant is written as an object with one key naming the type. Floats that are not finite
// become null. A whole float keeps its ".0", so 2.0 does not read like the integer 2.
TEST(ParamValueJson, OneKeyNamedByTheVariant) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // The smallest int64 is spelled as -9223372036854775807 - 1 because the literal
  // 9223372036854775808 does not fit in int64.
  const std::pair<ParamValue, std::string> cases[] = {
      {ParamValue{int64_t{3}}, R"({"Int":3})"},
      {ParamValue{int64_t{-9223372036854775807 - 1}}, R"({"Int":-9223372036854775808})"},
      {ParamValue{0.001}, R"({"Float":0.001})"},
      {ParamValue{2.0}, R"({"Float":2.0})"},
      {ParamValue{nan}, R"({"Float":null})"},
      {ParamValue{-std::numeric_limits<double>::infinity()}, R"({"Float":null})"},
      {ParamValue{std::string("a\"b\n")}, R"({"String":"a\"b\n"})"},
      {ParamValue{false}, R"({"Bool":false})"},
      {ParamValue{true}, R"({"Bool":true})"},
  };
  for (const auto& [value, text] : cases) EXPECT_EQ(param_text(value), text);
}

TEST(ParamsJson, PrettyWithEachValueOneLevelDeeper) {
  const ParamMap params = {{"lr", ParamValue{0.1}}, {"layers", ParamValue{int64_t{3}}}};
  // Output is indented by two spaces, and "layers" comes before "lr" even though it was inserted
  // second.
  EXPECT_EQ(params_json(params),
            "{\n"
            "  \"layers\": {\n"
            "    \"Int\": 3\n"
            "  },\n"
            "  \"lr\": {\n"
            "    \"Float\": 0.1\n"
            "  }\n"
            "}");
  // An empty map gives "{}" with no line breaks.
  EXPECT_EQ(params_json({}), "{}");
}

TEST(MetricEntryJson, CompactKeysInOrder) {
  // The value is wrapped in a "Scalar" object, and the fields are written in the order key, value,
  // step, timestamp.
  const MetricEntry entry{"loss", 0.5, WallTime{kSecs, 120'000'000}, 3};
  EXPECT_EQ(metric_entry_json(entry),
            R"({"key":"loss","value":{"Scalar":0.5},"step":3,)"
            R"("timestamp":{"secs_since_epoch":1767944701,"nanos_since_epoch":120000000}})");
  std::string lines;
  // append_metric_line adds to the buffer instead of replacing it, so two calls give two lines.
  append_metric_line(lines, entry);
  append_metric_line(lines, entry);
  EXPECT_EQ(lines, metric_entry_json(entry) + "\n" + metric_entry_json(entry) + "\n");
}

TEST(MetricEntryJson, TheFlushLineIsTheRecordsTextAndALineFeed) {
  const double inf = std::numeric_limits<double>::infinity();
  // Edge inputs for the line path: an inexact sum, negative zero, the largest uint64 step and
  // timestamp, control characters, quotes and non-ASCII text in the key, large and tiny exponents,
  // and non-finite values.
  const MetricEntry entries[] = {
      {"loss", 0.1 + 0.2, WallTime{kSecs, 1}, 0},
      {"", -0.0, WallTime{0, 999'999'999}, 18446744073709551615u},
      {"a\"b\\c\n\t\x01 \u00e9\u635f", 1e16, WallTime{18446744073709551615u, 0}, 1},
      {"k", 1e-5, WallTime{1, 0}, 2},
      {"k", 123.0, WallTime{1, 0}, 3},
      {"k", -2.5e-308, WallTime{1, 0}, 4},
      {"k", std::numeric_limits<double>::quiet_NaN(), WallTime{1, 0}, 5},
      {"k", -inf, WallTime{1, 0}, 6},
  };
  for (const MetricEntry& e : entries) {
    std::string line;
    append_metric_line(line, e);
    EXPECT_EQ(line, metric_entry_json(e) + "\n");
  }
}

TEST(MetricEntryJson, NonFiniteValuesAreNullAndReadBackAsNaN) {
  const MetricEntry entry{"x", std::numeric_limits<double>::infinity(), WallTime{0, 0}, 18446744073709551615u};
  const std::string text = metric_entry_json(entry);
  EXPECT_EQ(text, R"({"key":"x","value":{"Scalar":null},"step":18446744073709551615,)"
                  R"("timestamp":{"secs_since_epoch":0,"nanos_since_epoch":0}})");
  // Null reads back as NaN, so a non-finite value does not round-trip exactly, while the maximal
  // step does.
  auto back = metric_entry_from_json(text);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_TRUE(std::isnan(back->value));
  EXPECT_EQ(back->step, entry.step);
}

TEST(MetricEntryJson, ReadsBackWhatItWritesAndRefusesBadTimestamps) {
  // A finite value survives the round trip exactly, together with a UTF-8 key that contains
  // escaped quotes.
  const MetricEntry entry{"损失 \"q\"", -1.25e-300, WallTime{kSecs, 999'999'999}, 7};
  auto back = metric_entry_from_json(metric_entry_json(entry));
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, entry);

  // These are refused: nanoseconds equal to one full second, a negative step, a missing timestamp,
  // and text whose outer brace is never closed.
  const char* refused[] = {
      R"({"key":"a","value":{"Scalar":1.0},"step":1,"timestamp":{"secs_since_epoch":1,"nanos_since_epoch":1000000000}})",
      R"({"key":"a","value":{"Scalar":1.0},"step":-1,"timestamp":{"secs_since_epoch":1,"nanos_since_epoch":0}})",
      R"({"key":"a","value":{"Scalar":1.0},"step":1})",
      R"({"key":"a","value":{"Scalar":1.0},"step":1,"timestamp":{"secs_since_epoch":1,"nanos_since_epoch":0})",
  };
  for (const char* text : refused) EXPECT_FALSE(metric_entry_from_json(text)) << text;
}

TEST(StatusJson, EndTimeInRfc3339WithTheFewestFractionDigits) {
  // Fraction digits come in groups of three: 120,000,000 ns gives ".120", 2,000 ns gives
  // ".000002", 1,500 ns needs all nine digits, and zero gives no fraction at all.
  EXPECT_EQ(status_json(RunStatus::Finished, WallTime{kSecs, 120'000'000}),
            R"({"end_time":"2026-01-09T07:45:01.120+00:00","status":"FINISHED"})");
  EXPECT_EQ(status_json(RunStatus::Failed, WallTime{kSecs, 0}),
            R"({"end_time":"2026-01-09T07:45:01+00:00","status":"FAILED"})");
  EXPECT_EQ(status_json(RunStatus::Killed, WallTime{kSecs, 1'500}),
            R"({"end_time":"2026-01-09T07:45:01.000001500+00:00","status":"KILLED"})");
  EXPECT_EQ(status_json(RunStatus::Running, WallTime{0, 2'000}),
            R"({"end_time":"1970-01-01T00:00:00.000002+00:00","status":"RUNNING"})");
}

TEST(TrackerErrorText, DiagnosticQuotesTheText) {
  const TrackerError io = TrackerError::io("Permission denied (os error 13)");
  // diagnostic puts the text in quotes after the error kind, and display puts a readable prefix
  // before the raw text.
  EXPECT_EQ(io.diagnostic(), R"j(Io("Permission denied (os error 13)"))j");
  EXPECT_EQ(io.display(), "I/O error: Permission denied (os error 13)");
  // Quotes and newlines in the text are escaped inside the diagnostic.
  EXPECT_EQ(TrackerError::serialization("bad \"x\"\n").diagnostic(), R"j(Serialization("bad \"x\"\n"))j");
}

}  // namespace
}  // namespace vesk::tracker
