#include "text.h"

#include <gtest/gtest.h>

namespace {

TEST(TextTest, Utf8Validity) {
  struct Row { const char* name; std::string bytes; bool valid; };
  const Row rows[] = {
      {"ascii", "hello", true},
      {"two byte", "\xC3\xA9", true},
      {"four byte", "\xF0\x9F\x98\x80", true},
      {"lone continuation", "\x80", false},
      {"truncated", "\xE2\x82", false},
      {"overlong slash", "\xC0\xAF", false},
      {"surrogate", "\xED\xA0\x80", false},
      {"above U+10FFFF", "\xF4\x90\x80\x80", false},
      {"byte FF", "a\xFF", false},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(text::is_valid_utf8(row.bytes), row.valid) << row.name;
  }
}

TEST(TextTest, InvalidBytesBecomeReplacementCharacters) {
  EXPECT_EQ(text::to_valid_utf8("a\xFF" "b"), "a\xEF\xBF\xBD" "b");
  EXPECT_EQ(text::to_valid_utf8("\xE2\x82"), "\xEF\xBF\xBD");
  EXPECT_EQ(text::to_valid_utf8("ok\xC3\xA9"), "ok\xC3\xA9");
}

TEST(TextTest, TrimsUnicodeWhiteSpaceOnly) {
  // U+00A0 no-break space and U+3000 ideographic space are White_Space.
  EXPECT_EQ(text::trim_unicode_whitespace("\xC2\xA0 \tab c\n\xE3\x80\x80"), "ab c");
  EXPECT_EQ(text::trim_unicode_whitespace(" \n "), "");
  // U+200B zero width space is not White_Space.
  EXPECT_EQ(text::trim_unicode_whitespace("\xE2\x80\x8B" "x"), "\xE2\x80\x8B" "x");
}

}  // namespace
