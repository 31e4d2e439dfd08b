#pragma once
// JSON text, compact or pretty. Records are written with keys in the order the caller gives
// them; floats in the shortest form that reads back (".0" kept on whole numbers), non-finite as
// null; UTF-8 is left unescaped. Pretty text puts every member and element on its own line,
// indented two spaces per level, ": " after keys, "[]" and "{}" for empty containers, and no
// line break after the last bracket.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/value.hpp"

namespace vesk::json {

enum class Layout { Compact, Pretty };

class Writer {
 public:
  explicit Writer(Layout layout = Layout::Compact) : layout_(layout) {}

  Writer& null();
  Writer& boolean(bool v);
  Writer& integer(int64_t v);
  Writer& integer(uint64_t v);
  Writer& number(double v);
  Writer& string(std::string_view v);
  Writer& value(const Value& v);
  // An array of numbers 0-255, written by a tight loop.
  Writer& byte_array(std::span<const uint8_t> bytes);
  // Room for `extra` more characters, for callers that know the size ahead.
  void reserve(size_t extra) { out_.reserve(out_.size() + extra); }

  Writer& begin_object();
  Writer& key(std::string_view k);
  Writer& end_object();
  Writer& begin_array();
  Writer& end_array();

  const std::string& text() const { return out_; }
  std::string take() { return std::move(out_); }

 private:
  void separate();  // the comma (and, pretty, the line break) before an element or member
  void close(char bracket);
  void new_line();

  Layout layout_;

  std::string out_;
  std::vector<bool> first_in_container_;
  bool after_key_ = false;
};

std::string to_text(const Value& value);
std::string to_pretty_text(const Value& value);

// Characters byte_array writes for `bytes`.
size_t byte_array_length(std::span<const uint8_t> bytes);
// Writes "[1,2,...]" at `out`: exactly byte_array_length(bytes) characters; returns the end.
char* write_byte_array(std::span<const uint8_t> bytes, char* out);

}  // namespace vesk::json
