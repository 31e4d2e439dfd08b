/*
 * Works on UTF-8 text byte by byte. sequence_at decodes and validates one character. Trimming and
 * repair build on it, and maximal_subpart decides how many bad bytes one U+FFFD covers; the
 * control-character, prefix and redaction helpers scan bytes directly.
 */
#include "llm/text.hpp"

#include <cstdint>
#include <optional>

namespace vesk::llm {
namespace {

bool is_white_space(uint32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
         cp == 0x3000;
}

// Length of the well-formed UTF-8 sequence at s[i] (1-4), or 0 when it is ill-formed; the code
// point goes to `cp`.
std::size_t sequence_at(std::string_view s, std::size_t i, uint32_t& cp) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = byte(i);
  if (c < 0x80) {
    cp = c;
    return 1;
  }
  std::size_t n = 0;
  // Narrowing only the second byte rejects overlong forms (E0, F0), surrogates (ED) and values
  // above U+10FFFF (F4); C0, C1 and F5 and above never start a sequence.
  unsigned char lo = 0x80, hi = 0xBF;  // range of the second byte (RFC 3629 table)
  if (c >= 0xC2 && c <= 0xDF) n = 2, cp = c & 0x1F;
  else if (c == 0xE0) n = 3, cp = c & 0x0F, lo = 0xA0;
  else if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF) n = 3, cp = c & 0x0F;
  else if (c == 0xED) n = 3, cp = c & 0x0F, hi = 0x9F;
  else if (c == 0xF0) n = 4, cp = c & 0x07, lo = 0x90;
  else if (c >= 0xF1 && c <= 0xF3) n = 4, cp = c & 0x07;
  else if (c == 0xF4) n = 4, cp = c & 0x07, hi = 0x8F;
  else return 0;
  for (std::size_t k = 1; k < n; ++k) {
    if (i + k >= s.size()) return 0;
    const unsigned char b = byte(i + k);
    if (k == 1 ? (b < lo || b > hi) : (b & 0xC0) != 0x80) return 0;
    // Example: E3 80 80 gives cp 3, then 0xC0, then 0x3000, the ideographic space.
    cp = (cp << 6) | (b & 0x3F);
  }
  return n;
}

// Bytes of the maximal subpart of an ill-formed sequence at s[i]: the lead byte plus the
// continuation bytes that could still have completed it.
std::size_t maximal_subpart(std::string_view s, std::size_t i) {
  const unsigned char c = static_cast<unsigned char>(s[i]);
  std::size_t n = 0;
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) n = 2;
  else if (c == 0xE0) n = 3, lo = 0xA0;
  else if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF) n = 3;
  else if (c == 0xED) n = 3, hi = 0x9F;
  else if (c == 0xF0) n = 4, lo = 0x90;
  else if (c >= 0xF1 && c <= 0xF3) n = 4;
  else if (c == 0xF4) n = 4, hi = 0x8F;
  else return 1;
  std::size_t k = 1;
  for (; k < n && i + k < s.size(); ++k) {
    const unsigned char b = static_cast<unsigned char>(s[i + k]);
    // Stops at the first byte that cannot continue the sequence. E0 80 gives one byte, since 80 is
    // below A0, so E0 and 80 each become a U+FFFD; a truncated E2 82 at the end counts two bytes
    // and one U+FFFD.
    if (k == 1 ? (b < lo || b > hi) : (b & 0xC0) != 0x80) break;
  }
  return k;
}

}  // namespace

std::string_view trim_unicode_space(std::string_view s) {
  std::size_t begin = 0;
  while (begin < s.size()) {
    uint32_t cp = 0;
    const std::size_t n = sequence_at(s, begin, cp);
    if (n == 0 || !is_white_space(cp)) break;
    begin += n;
  }
  std::size_t end = s.size();
  while (end > begin) {
    // Step back to the start of the last character.
    std::size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80 && end - start < 4) --start;
    uint32_t cp = 0;
    const std::size_t n = sequence_at(s, start, cp);
    // An ill-formed sequence, or one ending before `end`, means the tail is not one whole
    // white-space character, so the trim stops.
    if (n != end - start || !is_white_space(cp)) break;
    end = start;
  }
  return s.substr(begin, end - begin);
}

bool has_control_character(std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    // Newline and carriage return count as control characters; only the tab passes.
    if ((c < 0x20 && c != '\t') || c == 0x7F) return true;
    // U+0080-U+009F are written C2 80 - C2 9F.
    if (c == 0xC2 && i + 1 < s.size()) {
      const auto next = static_cast<unsigned char>(s[i + 1]);
      if (next >= 0x80 && next <= 0x9F) return true;
    }
  }
  return false;
}

std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    uint32_t cp = 0;
    const std::size_t n = sequence_at(bytes, i, cp);
    if (n > 0) {
      out.append(bytes.substr(i, n));
      i += n;
    } else {
      out += "\xEF\xBF\xBD";
      i += maximal_subpart(bytes, i);
    }
  }
  return out;
}

std::string_view utf8_prefix(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return text;
  std::size_t end = limit;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

std::string redact(std::string text, std::string_view secret) {
  if (secret.empty()) return text;
  std::size_t at = text.find(secret);
  if (at == std::string::npos) return text;
  std::string out;
  std::size_t from = 0;
  while (at != std::string::npos) {
    out.append(text, from, at - from);
    out += "***";
    // Matches are replaced left to right without overlap: KEY in xKEYyKEY gives x***y***.
    from = at + secret.size();
    at = text.find(secret, from);
  }
  out.append(text, from);
  return out;
}

}  // namespace vesk::llm
