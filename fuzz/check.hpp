#pragma once
// Properties shared by the reader targets. A broken property prints the input and what went
// wrong, then aborts, so that libFuzzer records the input as a finding.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "core/json/record.hpp"

namespace vesk::fuzz {

[[noreturn]] inline void fail(std::string_view what, std::string_view input) {
  std::fprintf(stderr, "\nPROPERTY BROKEN: %.*s\ninput (%zu bytes): %s\n", static_cast<int>(what.size()), what.data(),
               input.size(), json::to_text(json::Value(std::string(input))).c_str());
  std::abort();
}

// An error read from text names a place inside that text, and its message is the description
// followed by exactly that place.
inline void check_text_error(const json::ReadError& e, std::string_view text) {
  if (e.description.empty()) fail("empty error description", text);
  if (!e.position) fail("error read from text has no position: " + e.description, text);
  const auto [line, column] = *e.position;
  size_t current = 1, line_length = 0;
  bool found = false;
  for (size_t i = 0, start = 0; i <= text.size(); ++i) {
    if (i == text.size() || text[i] == '\n') {
      if (current == line) {
        line_length = i - start;
        found = true;
        break;
      }
      ++current;
      start = i + 1;
    }
  }
  if (line == 0 || !found) fail(fmt::format("line {} is not in the text: {}", line, e.message()), text);
  if (column > line_length)
    fail(fmt::format("column {} lies past line {} ({} bytes): {}", column, line, line_length, e.message()), text);
  if (e.message() != fmt::format("{} at line {} column {}", e.description, line, column))
    fail("message does not end with its position: " + e.message(), text);
}

// An error read from an in-memory value has no place to point at.
inline void check_value_error(const json::ReadError& e, std::string_view text) {
  if (e.description.empty()) fail("empty error description", text);
  if (e.position) fail("error read from a value has a position: " + e.message(), text);
  if (e.message() != e.description) fail("message of an unpositioned error differs from its description", text);
}

// A record T that decodes from `text` encodes (with `encode`) to JSON text that decodes again
// to a record with the same encoding. The same text parsed as a plain value decodes to the same
// record (a repeated key is the one difference allowed: the value keeps the last, the record
// refuses it), and failures from a value carry no position.
template <class T, class Encode>
void check_record(std::string_view text, Encode encode) {
  const auto record = json::from_text<T>(text);
  std::string encoded;
  if (!record) {
    check_text_error(record.error(), text);
  } else {
    encoded = encode(*record);
    if (const auto plain = json::parse(encoded); !plain)
      fail("encoding is not JSON: " + plain.error().message() + " in " + encoded, text);
    const auto again = json::from_text<T>(encoded);
    if (!again) fail("encoding does not decode: " + again.error().message() + " in " + encoded, text);
    if (const std::string twice = encode(*again); twice != encoded)
      fail("decoded encoding encodes differently: " + encoded + " then " + twice, text);
  }

  // Numbers too large for a double are skipped in unknown keys but make a plain parse fail.
  const auto value = json::parse(text);
  if (!value) return;
  const auto from_value = json::from_value<T>(*value);
  if (!from_value) {
    check_value_error(from_value.error(), text);
    if (record) fail("decodes from text but not from its value: " + from_value.error().message(), text);
    return;
  }
  if (record && encode(*from_value) != encoded)
    fail("text and value decode differently: " + encoded + " vs " + encode(*from_value), text);
}

}  // namespace vesk::fuzz
