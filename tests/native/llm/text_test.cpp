/*
 * Tests the UTF-8 text helpers used by the LLM code: trimming Unicode white space at the ends,
 * detecting control characters, lossy decoding with U+FFFD, cutting a byte-limited prefix on a
 * character boundary, and masking a key inside text.
 */
#include <gtest/gtest.h>

#include "llm/text.hpp"

namespace vesk::llm {
namespace {

TEST(LLMText, UnicodeWhiteSpaceTrim) {
  EXPECT_EQ(trim_unicode_space("  a b\t\n"), "a b");
  EXPECT_EQ(trim_unicode_space("\u3000\u00a0\u2028x\u205f\u0085"), "x");
  EXPECT_EQ(trim_unicode_space("\u200bx"), "\u200bx");  // zero-width space is not white space
  // Invalid bytes are neither trimmed nor replaced; only white space at the two ends is removed.
  EXPECT_EQ(trim_unicode_space(" \xff "), "\xff");
  EXPECT_EQ(trim_unicode_space("\u2003"), "");
}

TEST(LLMText, ControlCharacters) {
  EXPECT_FALSE(has_control_character("sk-abc\tdef é"));
  // Carriage return, newline, NUL, DEL and two-byte C1 controls all count as control characters,
  // while tab and a no-break space do not.
  for (std::string_view s : {std::string_view("a\rb"), std::string_view("a\nb"), std::string_view("a\0b", 3), std::string_view("a\x7f"), std::string_view("\xc2\x85"), std::string_view("\xc2\x9f")})
    EXPECT_TRUE(has_control_character(s)) << s;
  EXPECT_FALSE(has_control_character("\xc2\xa0"));
}

TEST(LLMText, LossyUtf8) {
  EXPECT_EQ(lossy_utf8("ok é 价"), "ok é 价");
  EXPECT_EQ(lossy_utf8("a\xff" "b"), "a\uFFFD" "b");
  // An incomplete sequence becomes one replacement, while an encoded surrogate and an overlong
  // form become one replacement per byte.
  EXPECT_EQ(lossy_utf8("\xe4\xbb"), "\uFFFD");                  // a cut sequence: one replacement
  EXPECT_EQ(lossy_utf8("\xed\xa0\x80"), "\uFFFD\uFFFD\uFFFD");  // a surrogate: three
  EXPECT_EQ(lossy_utf8("\xc0\xaf"), "\uFFFD\uFFFD");            // overlong
}

TEST(LLMText, PrefixEndsOnACharacter) {
  EXPECT_EQ(utf8_prefix("abc", 5), "abc");
  // The limit counts bytes: after "ab", the three-byte character fits in 5 but not in 3 or 4, so
  // those prefixes stop before it.
  EXPECT_EQ(utf8_prefix("ab价", 3), "ab");
  EXPECT_EQ(utf8_prefix("ab价", 5), "ab价");
  EXPECT_EQ(utf8_prefix("ab价x", 4), "ab");
}

TEST(LLMText, Redact) {
  EXPECT_EQ(redact("key sk-1 and sk-1!", "sk-1"), "key *** and ***!");
  EXPECT_EQ(redact("nothing", ""), "nothing");
  // Matches are replaced left to right without overlap: "aa" at the start becomes *** and the
  // third a stays. An empty key changes nothing.
  EXPECT_EQ(redact("aaa", "aa"), "***a");
}

}  // namespace
}  // namespace vesk::llm
