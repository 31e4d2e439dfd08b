#pragma once
// Shared by the trading tests: a log sink that keeps what it is given, and JSON helpers.
#include <gtest/gtest.h>

#include <expected>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/json/record.hpp"
#include "core/log.hpp"
#include "trading/tool.hpp"

namespace vesk::trading::testing {

struct CapturedRecord {
  log::Level level;
  std::string target;
  std::string message;
  std::vector<log::Field> fields;
};

class CapturingSink final : public log::Sink {
 public:
  bool enabled(log::Level, std::string_view) const noexcept override { return true; }
  void write(const log::Record& r) noexcept override {
    std::lock_guard lock(mutex_);
    records_.push_back({r.level, std::string(r.target), std::string(r.message), {r.fields.begin(), r.fields.end()}});
  }
  std::vector<CapturedRecord> records() const {
    std::lock_guard lock(mutex_);
    return records_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<CapturedRecord> records_;
};

// Installs a capturing sink for the test's lifetime.
class LogCapture {
 public:
  LogCapture() : sink_(std::make_shared<CapturingSink>()) { log::install_sink(sink_); }
  ~LogCapture() { log::install_sink(nullptr); }
  std::vector<CapturedRecord> records() const { return sink_->records(); }

 private:
  std::shared_ptr<CapturingSink> sink_;
};

inline json::Value parse_json(const std::string& text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? *v : json::Value{};
}

// A field the test expects: an absent or mistyped one fails the test and gives nullopt, so the
// caller can stop there (ASSERT_TRUE on the result) instead of comparing against a stand-in value.
inline std::optional<std::string> text_of(const json::Value& object, std::string_view key) {
  const json::Value* v = object.find(key);
  if (v && v->is_string()) return *v->if_string();
  ADD_FAILURE() << "no text field \"" << key << "\" in " << json::to_text(object);
  return std::nullopt;
}

inline std::optional<double> number_of(const json::Value& object, std::string_view key) {
  const json::Value* v = object.find(key);
  if (v && v->as_f64()) return *v->as_f64();
  ADD_FAILURE() << "no number field \"" << key << "\" in " << json::to_text(object);
  return std::nullopt;
}

}  // namespace vesk::trading::testing

namespace vesk::trading::testing {

// The displayed error of a failed call (a tool's or a backend's), or "" when it succeeded.
template <class T, class E>
std::string failure_of(const std::expected<T, E>& result) {
  return result ? std::string() : result.error().message();
}

// The parsed answer of a call that must succeed; a failed call fails the test and gives nullopt.
inline std::optional<json::Value> answer_of(const ToolResult& result) {
  if (!result) {
    ADD_FAILURE() << "call failed: " << result.error().message();
    return std::nullopt;
  }
  return parse_json(*result);
}

}  // namespace vesk::trading::testing
