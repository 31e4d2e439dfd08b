#pragma once
// Text helpers of the LLM client: Unicode white space, control characters, bodies that may not be
// UTF-8, and keeping a secret out of every text the client shows.
#include <cstddef>
#include <string>
#include <string_view>

namespace vesk::llm {

// `s` without leading and trailing Unicode white space (White_Space property). Bytes that are not
// UTF-8 are not white space.
std::string_view trim_unicode_space(std::string_view s);

// True when `s` holds a control character (Unicode general category Cc: U+0000-U+001F, U+007F,
// U+0080-U+009F) other than the tab.
bool has_control_character(std::string_view s);

// `bytes` as UTF-8 text, each ill-formed sequence replaced by U+FFFD (one per maximal subpart).
std::string lossy_utf8(std::string_view bytes);

// The longest prefix of UTF-8 `text` that has at most `limit` bytes and ends on a character
// boundary.
std::string_view utf8_prefix(std::string_view text, std::size_t limit);

// `text` with every occurrence of `secret` replaced by "***" (nothing when `secret` is empty).
std::string redact(std::string text, std::string_view secret);

}  // namespace vesk::llm
