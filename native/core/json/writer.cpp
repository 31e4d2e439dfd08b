/*
 * Builds JSON text into one string, either through calls the caller makes in order (begin_object,
 * key, a value, end_object) or by walking a Value tree with value(). Three pieces of state tie the
 * calls together: out_ holds the text, first_in_container_ has one flag per open container that
 * stays true until that container gets its first element, and after_key_ marks that the next value
 * belongs to a key. Each value writer calls separate() first, and the close brackets pop the
 * stack. byte_array sizes the buffer with byte_array_length and then fills it with
 * write_byte_array, so those two must agree exactly.
 */
#include "core/json/writer.hpp"

#include <cmath>
#include <fmt/format.h>

#include "core/number_format.hpp"

namespace vesk::json {

// A value that follows a key gets no comma. At top level the stack is empty, so nothing is
// written. Inside a container, the flag is cleared before new_line so the indentation comes out at
// the container's depth.
void Writer::separate() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (!first_in_container_.empty()) {
    if (!first_in_container_.back()) out_.push_back(',');
    first_in_container_.back() = false;
    if (layout_ == Layout::Pretty) new_line();
  }
}

void Writer::new_line() {
  out_.push_back('\n');
  // Indents two spaces per open container. One open object gives member lines starting with two
  // spaces.
  out_.append(2 * first_in_container_.size(), ' ');
}

// Expects a container opened by an earlier begin_object or begin_array. The flag is read before
// the pop, because a container that is still flagged is empty and closes as "{}" or "[]" with no
// line break. Popping first puts the closing bracket's line at the parent's depth.
void Writer::close(char bracket) {
  const bool empty = first_in_container_.back();
  first_in_container_.pop_back();
  if (layout_ == Layout::Pretty && !empty) new_line();
  out_.push_back(bracket);
}

Writer& Writer::null() {
  separate();
  out_ += "null";
  return *this;
}

Writer& Writer::boolean(bool v) {
  separate();
  out_ += v ? "true" : "false";
  return *this;
}

Writer& Writer::integer(int64_t v) {
  separate();
  fmt::format_to(std::back_inserter(out_), "{}", v);
  return *this;
}

Writer& Writer::integer(uint64_t v) {
  separate();
  fmt::format_to(std::back_inserter(out_), "{}", v);
  return *this;
}

Writer& Writer::number(double v) {
  // A non-finite value goes through null(), which runs separate() itself, so the separator is
  // written once.
  if (!std::isfinite(v)) return null();
  separate();
  out_ += diagnostic_number(v);  // "1000.0", "0.5", "1e16": valid JSON that reads back exactly
  return *this;
}

Writer& Writer::string(std::string_view v) {
  separate();
  out_.push_back('"');
  for (char ch : v) {
    // The cast to unsigned keeps bytes 0x80 and above out of the "< 0x20" branch, so UTF-8
    // sequences are copied unchanged.
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out_ += "\\\""; break;
      case '\\': out_ += "\\\\"; break;
      case '\n': out_ += "\\n"; break;
      case '\r': out_ += "\\r"; break;
      case '\t': out_ += "\\t"; break;
      case '\b': out_ += "\\b"; break;
      case '\f': out_ += "\\f"; break;
      default:
        if (c < 0x20) fmt::format_to(std::back_inserter(out_), "\\u{:04x}", c);
        else out_.push_back(ch);
    }
  }
  out_.push_back('"');
  return *this;
}

Writer& Writer::begin_object() {
  separate();
  out_.push_back('{');
  first_in_container_.push_back(true);
  return *this;
}

Writer& Writer::key(std::string_view k) {
  // string() runs separate(), so that call writes the comma or line break before a member. Setting
  // after_key_ afterwards keeps the member's value from adding another one.
  string(k);
  out_.push_back(':');
  if (layout_ == Layout::Pretty) out_.push_back(' ');
  after_key_ = true;
  return *this;
}

Writer& Writer::end_object() {
  close('}');
  return *this;
}

namespace {

// Decimal digits of 0..255 and their count, made once.
struct ByteDigits {
  char text[256][4];
  uint8_t length[256];
  // Built at compile time. For 7 the entry is "7" with length 1, and for 205 it is "205" with
  // length 3. The fourth character is never read.
  constexpr ByteDigits() : text{}, length{} {
    for (int v = 0; v < 256; ++v) {
      int n = 0;
      if (v >= 100) text[v][n++] = static_cast<char>('0' + v / 100);
      if (v >= 10) text[v][n++] = static_cast<char>('0' + v / 10 % 10);
      text[v][n++] = static_cast<char>('0' + v % 10);
      length[v] = static_cast<uint8_t>(n);
    }
  }
};
constexpr ByteDigits kByteDigits;

}  // namespace

size_t byte_array_length(std::span<const uint8_t> bytes) {
  // Two brackets, one comma between each pair of bytes, plus each byte's digits. {7, 205} gives 2
  // + 1 + 1 + 3 = 7, which is "[7,205]". Empty input gives 2, which is "[]".
  size_t n = 2 + (bytes.empty() ? 0 : bytes.size() - 1);
  for (uint8_t b : bytes) n += kByteDigits.length[b];
  return n;
}

char* write_byte_array(std::span<const uint8_t> bytes, char* out) {
  *out++ = '[';
  const size_t n = bytes.size();
  for (size_t i = 0; i < n; ++i) {
    if (i) *out++ = ',';
    const uint8_t b = bytes[i];
    const char* digits = kByteDigits.text[b];
    const uint8_t length = kByteDigits.length[b];
    if (i + 1 < n) {
      // A fixed three-character copy beats a variable one; the extra characters land where the
      // next ',' and the next element's first digit are written.
      out[0] = digits[0];
      out[1] = digits[1];
      out[2] = digits[2];
    } else {
      // The last element copies only its own digits. A fixed three-character copy here could write
      // up to two characters past the ']', beyond an exactly sized buffer.
      for (uint8_t k = 0; k < length; ++k) out[k] = digits[k];
    }
    out += length;
  }
  *out++ = ']';
  return out;
}

Writer& Writer::byte_array(std::span<const uint8_t> bytes) {
  separate();
  const size_t at = out_.size();
  // Grows the string to its final size and then writes in place through data(). The write stays in
  // bounds only because byte_array_length counts the same characters that write_byte_array writes.
  out_.resize(at + byte_array_length(bytes));
  write_byte_array(bytes, out_.data() + at);
  return *this;
}

Writer& Writer::begin_array() {
  separate();
  out_.push_back('[');
  first_in_container_.push_back(true);
  return *this;
}

Writer& Writer::end_array() {
  close(']');
  return *this;
}

Writer& Writer::value(const Value& v) {
  // Dispatches on the variant's alternative and recurses through arrays and objects. Object
  // members come out in the Object's own iteration order.
  std::visit(
      [this](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::nullptr_t>) null();
        else if constexpr (std::is_same_v<T, bool>) boolean(x);
        else if constexpr (std::is_same_v<T, int64_t> || std::is_same_v<T, uint64_t>) integer(x);
        else if constexpr (std::is_same_v<T, double>) number(x);
        else if constexpr (std::is_same_v<T, std::string>) string(x);
        else if constexpr (std::is_same_v<T, Array>) {
          begin_array();
          for (const Value& item : x) value(item);
          end_array();
        } else {
          begin_object();
          for (const auto& [k, item] : x) {
            key(k);
            value(item);
          }
          end_object();
        }
      },
      v.data);
  return *this;
}

std::string to_text(const Value& value) {
  Writer w;
  w.value(value);
  return w.take();
}

std::string to_pretty_text(const Value& value) {
  Writer w(Layout::Pretty);
  w.value(value);
  return w.take();
}

}  // namespace vesk::json
