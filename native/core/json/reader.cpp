/*
 * Parses JSON text on demand for the typed decoders: a caller peeks at the next character and
 * calls the read_* method for the type it wants, so each value is checked against that type as it
 * is read, without building a tree first. Containers are read through the
 * begin/next_element/end_sequence and begin/next_key/colon/end_object protocols. All of these move
 * one shared cursor, index_, and a nesting counter, depth_, which enter and leave keep. Errors
 * come from error_here or error_ahead, which turn the cursor into a line and column only when
 * positions are on; settle and located add a position to errors that arrived without one.
 */
#include "core/json/reader.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <fmt/format.h>
#include <locale.h>

#include "core/json/describe.hpp"
#include "core/json/writer.hpp"
#include "core/number_format.hpp"
#include "core/quote.hpp"

namespace vesk::json {
namespace {

// Nesting limit checked by enter: the 128th nested container is accepted, and the 129th fails with
// "recursion limit exceeded".
constexpr size_t kMaxDepth = 128;

// strtod follows the process locale, which the host may have set to one with a decimal comma.
locale_t c_locale() {
  // Built on the first call and then shared by every reader in the process; a function-local
  // static is initialised only once, even when threads race to the first call.
  static const locale_t c = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
  return c;
}

// Only the four JSON whitespace characters count, so a form feed or vertical tab between tokens is
// reported as an unexpected character.
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Encodes one code point as UTF-8 in 1 to 4 bytes chosen by its range; for example, 0xE9 becomes
// 0xC3 (0xC0 | 0xE9 >> 6) followed by 0xA9 (0x80 | 0x29). The string reader only passes values up
// to 0x10FFFF here, because four hex digits or one surrogate pair cannot go higher.
void append_utf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// When a finite value's text has no '.', ".0" is appended, so a text "3" reads as "3.0" and the
// message still shows a float; non-finite text is left as it is.
std::string unexpected_float(double v) {
  std::string text = display_number(v);
  if (std::isfinite(v) && text.find('.') == std::string::npos) text += ".0";
  return text;
}

}  // namespace

std::string ReadError::message() const {
  if (!position) return description;
  return fmt::format("{} at line {} column {}", description, position->line, position->column);
}

// A null, bool, integer, float or string is named together with its value; a container is named
// only by its kind, and the final branch covers objects.
std::string describe_unexpected(const Value& value) {
  return std::visit(
      [](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::nullptr_t>) return "null";
        else if constexpr (std::is_same_v<T, bool>) return v ? "boolean `true`" : "boolean `false`";
        else if constexpr (std::is_same_v<T, int64_t> || std::is_same_v<T, uint64_t>)
          return fmt::format("integer `{}`", v);
        else if constexpr (std::is_same_v<T, double>) return fmt::format("floating point `{}`", unexpected_float(v));
        else if constexpr (std::is_same_v<T, std::string>) return "string " + quoted(v);
        else if constexpr (std::is_same_v<T, Array>) return "sequence";
        else return "map";
      },
      value.data);
}

// The text is held as a string_view, not copied, so the caller's buffer must outlive the reader.
Reader::Reader(std::string_view text, bool with_positions) : text_(text), with_positions_(with_positions) {}

Position Reader::position_at(size_t index) const {
  Position p;
  size_t line_start = 0;
  for (size_t i = 0; i < index; ++i) {
    if (text_[i] == '\n') {
      ++p.line;
      line_start = i + 1;
    }
  }
  // Because index is one past the last character consumed, the difference is that character's
  // 1-based column.
  p.column = index - line_start;
  return p;
}

ReadError Reader::error_here(std::string description) const {
  ReadError e{std::move(description), std::nullopt};
  if (with_positions_) e.position = position_at(index_);
  return e;
}

ReadError Reader::error_ahead(std::string description) const {
  ReadError e{std::move(description), std::nullopt};
  // Adding 1 turns the index of a peeked, unconsumed character into its own 1-based column. The
  // min keeps a position at the end of the text on the last column.
  if (with_positions_) e.position = position_at(std::min(index_ + 1, text_.size()));
  return e;
}

ReadError Reader::located(ReadError error) const {
  // An error that already has a position keeps it, so the innermost location wins.
  if (with_positions_ && !error.position) error.position = position_at(index_);
  return error;
}

ReadError Reader::settle(ReadError error, char closer) {
  // An error that already has a position, or any error when positions are off, is returned
  // unchanged and consumes nothing.
  if (error.position || !with_positions_) return error;
  // Taking the closer first makes a positionless member error point at the end of its container,
  // as a reader that had finished the container would report it.
  if (peek() == closer) ++index_;
  return located(std::move(error));
}

// Skips whitespace for good, since index_ moves, so after peek the cursor sits on the returned
// character and error_ahead points at that character.
std::optional<char> Reader::peek() {
  while (index_ < text_.size() && is_space(text_[index_])) ++index_;
  if (index_ >= text_.size()) return std::nullopt;
  return text_[index_];
}

Read<void> Reader::enter() {
  // The counter is raised even when the limit is hit; each successful enter must be matched by
  // leave once the container's closer is consumed.
  if (++depth_ > kMaxDepth) return std::unexpected(error_ahead("recursion limit exceeded"));
  return {};
}

// Each character is consumed before it is compared, so a mismatch is reported at the wrong
// character itself; for "nul!", the error falls on '!'.
Read<void> Reader::parse_ident(std::string_view rest) {
  for (char expected : rest) {
    if (index_ >= text_.size()) return std::unexpected(error_here("EOF while parsing a value"));
    if (text_[index_++] != expected) return std::unexpected(error_here("expected ident"));
  }
  return {};
}

// Expects the cursor on '-' or a digit. The grammar is JSON's: no leading '+', no leading zero
// before more digits ("01" fails), and at least one digit after '.' and after the exponent mark.
Read<Value> Reader::parse_number() {
  const size_t start = index_;
  const bool negative = text_[index_] == '-';
  if (negative) ++index_;
  auto digit_ahead = [&] { return index_ < text_.size() && is_digit(text_[index_]); };
  if (!digit_ahead()) return std::unexpected(error_ahead("invalid number"));
  if (text_[index_] == '0') {
    ++index_;
    if (digit_ahead()) return std::unexpected(error_ahead("invalid number"));
  } else {
    while (digit_ahead()) ++index_;
  }
  bool is_float = false;
  if (index_ < text_.size() && text_[index_] == '.') {
    is_float = true;
    ++index_;
    if (!digit_ahead()) return std::unexpected(error_ahead("invalid number"));
    while (digit_ahead()) ++index_;
  }
  if (index_ < text_.size() && (text_[index_] == 'e' || text_[index_] == 'E')) {
    is_float = true;
    ++index_;
    if (index_ < text_.size() && (text_[index_] == '+' || text_[index_] == '-')) ++index_;
    if (!digit_ahead()) return std::unexpected(error_ahead("invalid number"));
    while (digit_ahead()) ++index_;
  }
  // Copied into a std::string because strtoll, strtoull and strtod_l need a NUL-terminated buffer.
  const std::string lexeme(text_.substr(start, index_ - start));
  if (!is_float) {
    // Integers that do not fit 64 bits are read as floats.
    errno = 0;
    if (negative) {
      const long long v = std::strtoll(lexeme.c_str(), nullptr, 10);
      if (errno == 0) return Value(static_cast<int64_t>(v));
    } else {
      const unsigned long long v = std::strtoull(lexeme.c_str(), nullptr, 10);
      if (errno == 0) return Value(static_cast<uint64_t>(v));
    }
  }
  // Parses with the C locale so that '.' is always the decimal point.
  const double v = strtod_l(lexeme.c_str(), nullptr, c_locale());
  // A number too large for a double, such as "1e400", fails here after the cursor has passed it;
  // skip_value relies on that to discard such numbers.
  if (std::isinf(v)) return std::unexpected(error_here("number out of range"));
  return Value(v);
}

// Expects the cursor just past the opening quote and leaves it just past the closing one. Runs of
// ordinary bytes are appended in bulk, and escapes are decoded one at a time.
Read<std::string> Reader::parse_string_body() {
  std::string out;
  while (true) {
    const size_t run_start = index_;
    while (index_ < text_.size()) {
      const auto c = static_cast<unsigned char>(text_[index_]);
      // Stops at a quote, a backslash, or a raw control byte; all other bytes, including those at
      // or above 0x80, are copied unchanged.
      if (c == '"' || c == '\\' || c < 0x20) break;
      ++index_;
    }
    out.append(text_.substr(run_start, index_ - run_start));
    if (index_ >= text_.size()) return std::unexpected(error_here("EOF while parsing a string"));
    const char c = text_[index_];
    if (c == '"') {
      ++index_;
      return out;
    }
    if (c != '\\') return std::unexpected(error_here("control character (\\u0000-\\u001F) found while parsing a string"));
    ++index_;
    if (index_ >= text_.size()) return std::unexpected(error_here("EOF while parsing a string"));
    const char escape = text_[index_++];
    switch (escape) {
      case '"': out.push_back('"'); break;
      case '\\': out.push_back('\\'); break;
      case '/': out.push_back('/'); break;
      case 'b': out.push_back('\b'); break;
      case 'f': out.push_back('\f'); break;
      case 'n': out.push_back('\n'); break;
      case 'r': out.push_back('\r'); break;
      case 't': out.push_back('\t'); break;
      case 'u': {
        auto hex4 = [&]() -> Read<uint32_t> {
          uint32_t cp = 0;
          for (int i = 0; i < 4; ++i) {
            if (index_ >= text_.size()) return std::unexpected(error_here("EOF while parsing a string"));
            const int h = hex_value(text_[index_++]);
            if (h < 0) return std::unexpected(error_here("invalid escape"));
            cp = cp * 16 + static_cast<uint32_t>(h);
          }
          return cp;
        };
        auto cp = hex4();
        if (!cp) return std::unexpected(cp.error());
        // A trailing surrogate with no leading surrogate before it is rejected outright.
        if (*cp >= 0xDC00 && *cp <= 0xDFFF) return std::unexpected(error_here("invalid unicode code point"));
        if (*cp >= 0xD800 && *cp <= 0xDBFF) {
          if (index_ + 1 >= text_.size() || text_[index_] != '\\' || text_[index_ + 1] != 'u')
            return std::unexpected(error_here("lone leading surrogate in hex escape"));
          index_ += 2;
          auto low = hex4();
          if (!low) return std::unexpected(low.error());
          if (*low < 0xDC00 || *low > 0xDFFF) return std::unexpected(error_here("lone leading surrogate in hex escape"));
          *cp = 0x10000 + ((*cp - 0xD800) << 10) + (*low - 0xDC00);
        }
        append_utf8(out, *cp);
        break;
      }
      default: return std::unexpected(error_here("invalid escape"));
    }
  }
}

// Expects the cursor on n, t, f, '-', a digit or '"', as every caller checks first. Any other
// character would be taken as an opening quote.
Read<Value> Reader::read_scalar_for_message() {
  const char c = text_[index_];
  if (c == 'n') {
    ++index_;
    if (auto r = parse_ident("ull"); !r) return std::unexpected(r.error());
    return Value(nullptr);
  }
  if (c == 't' || c == 'f') {
    ++index_;
    if (auto r = parse_ident(c == 't' ? "rue" : "alse"); !r) return std::unexpected(r.error());
    return Value(c == 't');
  }
  if (c == '-' || is_digit(c)) return parse_number();
  ++index_;  // opening quote
  auto s = parse_string_body();
  if (!s) return std::unexpected(s.error());
  return Value(std::move(*s));
}

// Always returns an error. A scalar is consumed so that it can be shown in the message, while a
// container is left unread and named only by its kind. A malformed scalar reports its own parse
// error instead of the type error.
Read<void> Reader::invalid_type(std::string_view expected) {
  const auto c = peek();
  if (!c) return std::unexpected(error_ahead("EOF while parsing a value"));
  std::string found;
  if (*c == '[') {
    found = "sequence";
  } else if (*c == '{') {
    found = "map";
  } else if (*c == 'n' || *c == 't' || *c == 'f' || *c == '-' || *c == '"' || is_digit(*c)) {
    auto v = read_scalar_for_message();
    if (!v) return std::unexpected(v.error());
    found = describe_unexpected(*v);
  } else {
    return std::unexpected(error_ahead("expected value"));
  }
  return std::unexpected(error_here(fmt::format("invalid type: {}, expected {}", found, expected)));
}

Read<bool> Reader::read_bool() {
  const auto c = peek();
  if (!c) return std::unexpected(error_ahead("EOF while parsing a value"));
  // The type error from invalid_type is returned; its empty success value is never used.
  if (*c != 't' && *c != 'f') return std::unexpected(invalid_type("a boolean").error());
  auto v = read_scalar_for_message();
  if (!v) return std::unexpected(v.error());
  // The first character was t or f, so the value read is a boolean and if_bool has one to give.
  return *v->if_bool();
}

// The whole number is parsed before its range is checked. With max 255, "300" gives "invalid
// value: integer `300`, expected u8"; an integer that as_u64 does not yield gets "invalid value";
// and a float gets "invalid type: floating point ...".
Read<uint64_t> Reader::read_unsigned(uint64_t max, std::string_view expected) {
  const auto c = peek();
  if (!c) return std::unexpected(error_ahead("EOF while parsing a value"));
  if (*c != '-' && !is_digit(*c)) return std::unexpected(invalid_type(expected).error());
  auto v = parse_number();
  if (!v) return std::unexpected(v.error());
  if (auto u = v->as_u64()) {
    if (*u <= max) return *u;
    return std::unexpected(error_here(fmt::format("invalid value: integer `{}`, expected {}", *u, expected)));
  }
  if (v->is_integer())
    return std::unexpected(error_here(fmt::format("invalid value: {}, expected {}", describe_unexpected(*v), expected)));
  return std::unexpected(error_here(fmt::format("invalid type: {}, expected {}", describe_unexpected(*v), expected)));
}

// A number that as_i64 yields is returned. A larger integer is an invalid value, and a float is an
// invalid type.
Read<int64_t> Reader::read_signed(std::string_view expected) {
  const auto c = peek();
  if (!c) return std::unexpected(error_ahead("EOF while parsing a value"));
  if (*c != '-' && !is_digit(*c)) return std::unexpected(invalid_type(expected).error());
  auto v = parse_number();
  if (!v) return std::unexpected(v.error());
  if (auto i = v->as_i64()) return *i;
  if (v->is_integer())
    return std::unexpected(error_here(fmt::format("invalid value: {}, expected {}", describe_unexpected(*v), expected)));
  return std::unexpected(error_here(fmt::format("invalid type: {}, expected {}", describe_unexpected(*v), expected)));
}

Read<double> Reader::read_f64() {
  const auto c = peek();
  if (!c) return std::unexpected(error_ahead("EOF while parsing a value"));
  if (*c != '-' && !is_digit(*c)) return std::unexpected(invalid_type("f64").error());
  auto v = parse_number();
  if (!v) return std::unexpected(v.error());
  // as_f64 is used for both integers and floats, so "3" is read as 3.0.
  return *v->as_f64();
}

Read<std::string> Reader::read_string() {
  const auto c = peek();
  if (!c) return std::unexpected(error_ahead("EOF while parsing a value"));
  if (*c != '"') return std::unexpected(invalid_type("a string").error());
  ++index_;
  return parse_string_body();
}

// Builds the list of allowed names for "unknown variant" errors; for example, the names a, b and c
// give "expected one of `a`, `b`, `c`".
std::string expected_variants(const std::string_view* names, std::size_t count) {
  if (count == 0) return "there are no variants";
  if (count == 1) return fmt::format("expected `{}`", names[0]);
  if (count == 2) return fmt::format("expected `{}` or `{}`", names[0], names[1]);
  std::string out = "expected one of ";
  for (size_t i = 0; i < count; ++i) out += fmt::format("{}`{}`", i ? ", " : "", names[i]);
  return out;
}

Read<size_t> Reader::read_variant(std::span<const std::string_view> names) {
  auto lookup = [&](const std::string& name) -> Read<size_t> {
    for (size_t i = 0; i < names.size(); ++i)
      if (names[i] == name) return i;
    // Positioned just after the name's closing quote, since the name has been consumed by then.
    return std::unexpected(error_here(fmt::format("unknown variant `{}`, {}", name, expected_variants(names.data(), names.size()))));
  };
  const auto c = peek();
  if (!c) return std::unexpected(error_ahead("EOF while parsing a value"));
  if (*c == '"') {
    ++index_;
    auto name = parse_string_body();
    if (!name) return std::unexpected(name.error());
    return lookup(*name);
  }
  // Only the string form and a one-key object are accepted here. Any other token is reported as
  // "expected value" rather than as a type error.
  if (*c != '{') return std::unexpected(error_ahead("expected value"));
  // {"name": null}: the map form of a unit variant.
  if (auto r = enter(); !r) return std::unexpected(r.error());
  // enter is matched by the leave below only on success; the object must hold exactly one key,
  // with a null value and then '}'.
  ++index_;
  const auto k = peek();
  if (!k) return std::unexpected(error_ahead("EOF while parsing a value"));
  if (*k != '"') return std::unexpected(invalid_type("variant identifier").error());
  ++index_;
  auto name = parse_string_body();
  if (!name) return std::unexpected(name.error());
  auto index = lookup(*name);
  if (!index) return index;
  if (auto r = colon(); !r) return std::unexpected(r.error());
  const auto u = peek();
  if (!u) return std::unexpected(error_ahead("EOF while parsing a value"));
  if (*u != 'n') return std::unexpected(invalid_type("unit").error());
  ++index_;
  if (auto r = parse_ident("ull"); !r) return std::unexpected(r.error());
  const auto close = peek();
  if (!close) return std::unexpected(error_here("EOF while parsing an object"));
  if (*close != '}') return std::unexpected(error_here("expected value"));
  ++index_;
  leave();
  return index;
}

Read<bool> Reader::take_null() {
  // At the end of the text this returns false without an error, so the following decoder reports
  // the EOF.
  if (peek() != 'n') return false;
  ++index_;
  if (auto r = parse_ident("ull"); !r) return std::unexpected(r.error());
  return true;
}

// On the first call, any token other than ']' counts as an element. Later calls demand a ',' and
// reject a ']' right after it, so "[1,]" fails with "trailing comma".
Read<bool> Reader::next_element(bool first) {
  const auto c = peek();
  if (!c) return std::unexpected(error_ahead("EOF while parsing a list"));
  if (*c == ']') return false;
  if (first) return true;
  if (*c != ',') return std::unexpected(error_ahead("expected `,` or `]`"));
  ++index_;
  const auto next = peek();
  if (!next) return std::unexpected(error_ahead("EOF while parsing a value"));
  if (*next == ']') return std::unexpected(error_ahead("trailing comma"));
  return true;
}

// Expects peek to show '['. Each round tries the tight loop first, then hands the next element to
// the general path, which also notices the closing ']'.
Read<std::vector<uint8_t>> Reader::read_byte_array() {
  const auto c = peek();
  if (!c) return std::unexpected(error_ahead("EOF while parsing a value"));
  if (*c != '[') return std::unexpected(invalid_type("a sequence").error());
  if (auto b = begin(); !b) return std::unexpected(b.error());
  std::vector<uint8_t> bytes;
  const size_t size = text_.size();
  bool first = true;
  for (;;) {
    // Fast path: the position sits on the element (first) or on the ',' before it; 1-3 digits
    // ending at ',' or ']', no spaces, no leading zeros. Anything else is left to the general
    // path below, with index_ still on that separator. Locals only inside the loop: stores of
    // bytes may alias any member, which would force reloads on every element.
    if (size >= 8) {
      // Checking size before building limit keeps the pointer arithmetic inside the text.
      const char* const text = text_.data();
      const char* p = text + index_;
      // Elements within five characters of the end always go to the general path. In "[1,22,255]",
      // 1 and 22 are read here, but 255 starts beyond the limit.
      const char* const limit = text + size - 5;  // p[0..4] stay inside the text
      size_t count = bytes.size();
      size_t room = bytes.size();
      uint8_t* out = bytes.data();
      while (p < limit) {
        const char* q = first ? p : p + 1;
        if (!first && *p != ',') break;
        // The unsigned subtraction wraps every byte below '0' to a large value, so one comparison
        // with 9 rejects all non-digits.
        const unsigned d0 = static_cast<unsigned char>(q[0]) - unsigned{'0'};
        if (d0 > 9) break;
        const unsigned d1 = static_cast<unsigned char>(q[1]) - unsigned{'0'};
        unsigned value = d0;
        if (d1 <= 9) {
          if (d0 == 0) break;  // a leading zero: the general path words the error
          const unsigned d2 = static_cast<unsigned char>(q[2]) - unsigned{'0'};
          if (d2 <= 9) {
            value = d0 * 100 + d1 * 10 + d2;
            // A value such as 256 is left to read_unsigned, which reports it as an invalid value
            // for u8.
            if (value > 255) break;
            q += 3;
          } else {
            value = d0 * 10 + d1;
            q += 2;
          }
        } else {
          q += 1;
        }
        if (*q != ',' && *q != ']') break;
        // The vector is grown with zero bytes so that out can be written directly; count then
        // tracks the bytes actually filled.
        if (count == room) {
          bytes.resize(std::max<size_t>(64, room * 2));
          room = bytes.size();
          out = bytes.data();
        }
        out[count++] = static_cast<uint8_t>(value);
        first = false;
        p = q;
      }
      // Trims the zero bytes that growth added beyond those written, and puts the cursor back on
      // the separator or ']' where the tight loop stopped.
      bytes.resize(count);
      index_ = static_cast<size_t>(p - text);
    }
    auto more = next_element(first);
    if (!more) return std::unexpected(more.error());
    if (!*more) break;
    auto v = read_unsigned(255, "u8");
    // Element errors are positioned by settle, which takes the closing ']' when it comes next.
    if (!v) return std::unexpected(settle(std::move(v.error()), ']'));
    bytes.push_back(static_cast<uint8_t>(*v));
    first = false;
  }
  if (auto e = end_sequence(); !e) return std::unexpected(e.error());
  return bytes;
}

// Called after the last element a caller wants. A ',' followed by another value means more
// elements than wanted, as for a record of two fields given "[1,2,3]", which gives "trailing
// characters".
Read<void> Reader::end_sequence() {
  const auto c = peek();
  if (!c) return std::unexpected(error_ahead("EOF while parsing a list"));
  if (*c == ']') {
    ++index_;
    leave();
    return {};
  }
  if (*c == ',') {
    ++index_;
    if (peek() == ']') return std::unexpected(error_ahead("trailing comma"));
  }
  return std::unexpected(error_ahead("trailing characters"));
}

// Returns nullopt at '}'. Before every key except the first, a ',' is required, and a '}' right
// after that ',' is a trailing comma. Keys must be strings.
Read<std::optional<std::string>> Reader::next_key(bool first) {
  auto c = peek();
  if (!c) return std::unexpected(error_ahead("EOF while parsing an object"));
  if (*c == '}') return std::optional<std::string>{};
  if (!first) {
    if (*c != ',') return std::unexpected(error_ahead("expected `,` or `}`"));
    ++index_;
    c = peek();
    if (!c) return std::unexpected(error_ahead("EOF while parsing a value"));
    if (*c == '}') return std::unexpected(error_ahead("trailing comma"));
  }
  if (*c != '"') return std::unexpected(error_ahead("key must be a string"));
  ++index_;
  auto key = parse_string_body();
  if (!key) return std::unexpected(key.error());
  return std::optional<std::string>(std::move(*key));
}

Read<void> Reader::colon() {
  const auto c = peek();
  if (!c) return std::unexpected(error_ahead("EOF while parsing an object"));
  if (*c != ':') return std::unexpected(error_ahead("expected `:`"));
  ++index_;
  return {};
}

// A ',' before the closing brace is reported as a trailing comma, and any other token as trailing
// characters.
Read<void> Reader::end_object() {
  const auto c = peek();
  if (!c) return std::unexpected(error_ahead("EOF while parsing an object"));
  if (*c == '}') {
    ++index_;
    leave();
    return {};
  }
  if (*c == ',') return std::unexpected(error_ahead("trailing comma"));
  return std::unexpected(error_ahead("trailing characters"));
}

Read<void> Reader::finish() {
  if (peek()) return std::unexpected(error_ahead("trailing characters"));
  return {};
}

// Expects the cursor on '['. A failing element's error is passed up unchanged, already positioned
// by the text reader.
Read<Value> Reader::read_array_value() {
  if (auto r = enter(); !r) return std::unexpected(r.error());
  ++index_;
  Array items;
  for (bool first = true;; first = false) {
    auto more = next_element(first);
    if (!more) return std::unexpected(more.error());
    if (!*more) break;
    auto item = read_value();
    if (!item) return item;
    items.push_back(std::move(*item));
  }
  if (auto r = end_sequence(); !r) return std::unexpected(r.error());
  return Value(std::move(items));
}

// Expects the cursor on '{'. A repeated key keeps the position where that key first appeared.
Read<Value> Reader::read_object_value() {
  if (auto r = enter(); !r) return std::unexpected(r.error());
  ++index_;
  Object members;
  for (bool first = true;; first = false) {
    auto key = next_key(first);
    if (!key) return std::unexpected(key.error());
    if (!*key) break;
    if (auto r = colon(); !r) return std::unexpected(r.error());
    auto item = read_value();
    if (!item) return item;
    members.insert_or_assign(std::move(**key), std::move(*item));  // a repeated key: the last one wins
  }
  if (auto r = end_object(); !r) return std::unexpected(r.error());
  return Value(std::move(members));
}

// Chooses the reader by the first character; scalars go through the same routine that builds
// type-error messages.
Read<Value> Reader::read_value() {
  const auto c = peek();
  if (!c) return std::unexpected(error_ahead("EOF while parsing a value"));
  if (*c == '[') return read_array_value();
  if (*c == '{') return read_object_value();
  if (*c == 'n' || *c == 't' || *c == 'f' || *c == '-' || *c == '"' || is_digit(*c)) return read_scalar_for_message();
  return std::unexpected(error_ahead("expected value"));
}

// Walks one container, checking its structure without keeping anything. Keys are fully decoded so
// that bad escapes are still reported. Unlike the element protocol, a ',' before the closer here
// leads to "expected value".
Read<void> Reader::skip_container(char open) {
  if (auto r = enter(); !r) return r;
  ++index_;
  const char close = open == '[' ? ']' : '}';
  // An empty container is closed at once, because the loop below expects a value before each
  // separator.
  if (peek() == close) {
    ++index_;
    leave();
    return {};
  }
  while (true) {
    if (open == '{') {
      const auto k = peek();
      if (!k) return std::unexpected(error_ahead("EOF while parsing an object"));
      if (*k != '"') return std::unexpected(error_ahead("key must be a string"));
      ++index_;
      if (auto s = parse_string_body(); !s) return std::unexpected(s.error());
      if (auto r = colon(); !r) return r;
    }
    if (auto r = skip_value(); !r) return r;
    const auto c = peek();
    if (!c) return std::unexpected(error_ahead(open == '[' ? "EOF while parsing a list" : "EOF while parsing an object"));
    if (*c == ',') {
      ++index_;
      continue;
    }
    if (*c == close) {
      ++index_;
      leave();
      return {};
    }
    return std::unexpected(error_ahead(open == '[' ? "expected `,` or `]`" : "expected `,` or `}`"));
  }
}

Read<void> Reader::skip_value() {
  const auto c = peek();
  if (!c) return std::unexpected(error_ahead("EOF while parsing a value"));
  if (*c == '[' || *c == '{') return skip_container(*c);
  if (*c == 'n' || *c == 't' || *c == 'f' || *c == '-' || *c == '"' || is_digit(*c)) {
    auto v = read_scalar_for_message();
    // An out-of-range number is still valid JSON, and parse_number has already moved past it, so
    // it is skipped without error.
    if (!v && v.error().description != "number out of range") return std::unexpected(v.error());
    return {};
  }
  return std::unexpected(error_ahead("expected value"));
}

}  // namespace vesk::json
