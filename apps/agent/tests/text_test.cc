#include "text.h"

#include <cstdint>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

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
      {"lowest two byte", "\xC2\x80", true},
      {"overlong two byte", "\xC1\xBF", false},
      {"lowest three byte", "\xE0\xA0\x80", true},
      {"overlong three byte", "\xE0\x9F\xBF", false},
      {"last before the surrogates", "\xED\x9F\xBF", true},
      {"after the surrogates", "\xEE\x80\x80", true},
      {"overlong four byte", "\xF0\x8F\xBF\xBF", false},
      {"U+10FFFF", "\xF4\x8F\xBF\xBF", true},
      {"lead byte F5", "\xF5\x80\x80\x80", false},
      {"cut short before ASCII", "\xC3" "a", false},
      {"sequence after a run of ASCII", "abcdefgh\xE2\x82\xAC", true},
      {"invalid after a run of ASCII", "abcdefgh\xE2\x82", false},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(text::is_valid_utf8(row.bytes), row.valid) << row.name;
  }
}

// Every sequence of up to four bytes whose first two bytes take any value
// and whose others take the values around the continuation range's edges:
// valid exactly when the JSON library's own decoder finds nothing to replace
// (replacing and dropping invalid bytes then give the same text).
TEST(TextTest, Utf8ValidityAgreesWithTheJsonLibrary) {
  static constexpr unsigned char EDGES[] = {0x7F, 0x80, 0xBF, 0xC0};
  const auto library_valid = [](std::string_view bytes) {
    const nlohmann::json value = std::string(bytes);
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) ==
           value.dump(-1, ' ', false, nlohmann::json::error_handler_t::ignore);
  };
  std::string bytes;
  for (int lead = 0; lead < 256; ++lead) {
    for (int second = 0; second < 256; ++second) {
      for (unsigned char third : EDGES) {
        for (unsigned char fourth : EDGES) {
          bytes = {static_cast<char>(lead), static_cast<char>(second), static_cast<char>(third),
                   static_cast<char>(fourth)};
          for (std::size_t size = 1; size <= 4; ++size) {
            const std::string_view part(bytes.data(), size);
            ASSERT_EQ(text::is_valid_utf8(part), library_valid(part))
                << std::hex << lead << ' ' << second << ' ' << int{third} << ' '
                << int{fourth} << " size " << size;
          }
        }
      }
    }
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

TEST(TextTest, BuffersOver2GiBAreCheckedWhole) {
  // Past what a 32-bit count holds; the invalid byte sits at the very end.
  std::string big(std::size_t{1} << 31, 'a');
  big += "\xFF";
  EXPECT_FALSE(text::is_valid_utf8(big));
  big.back() = 'b';
  EXPECT_TRUE(text::is_valid_utf8(big));
}

TEST(TextTest, APrefixMayEndInsideASequence) {
  struct Row { const char* name; std::string bytes; bool valid; };
  const Row rows[] = {
      {"complete", "ab\xC3\xA9", true},
      {"cut after a lead byte", "ab\xE2", true},
      {"cut after two of three bytes", "ab\xE2\x82", true},
      {"cut after three of four bytes", "ab\xF0\x9F\x98", true},
      {"invalid before the cut", "\xFF" "ab\xE2", false},
      {"a stray continuation byte", "ab\x80", false},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(text::is_valid_utf8_prefix(row.bytes), row.valid) << row.name;
  }
}

TEST(TextTest, CaseFoldingMakesNamesThatDifferOnlyInCaseEqual) {
  struct Row { const char* name; std::string a; std::string b; bool equal; };
  const Row rows[] = {
      {"ASCII", ".SSH", ".ssh", true},
      {"long s", ".\xC5\xBFsh", ".ssh", true},
      {"Kelvin sign", "Library/\xE2\x84\xAA" "eychains", "library/keychains", true},
      {"different letters", ".ssx", ".ssh", false},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(text::fold_case(row.a) == text::fold_case(row.b), row.equal) << row.name;
  }
}

TEST(TextTest, LowerCaseIsTheFullUnicodeMapping) {
  struct Row { const char* name; std::string in; std::u16string out; };
  const Row rows[] = {
      {"ASCII", "Report-2024.TXT", u"report-2024.txt"},
      {"Latin letters", "\xC3\x85NGSTR\xC3\x96M", u"\u00E5ngstr\u00F6m"},
      {"Greek", "\xCE\xA3\xCE\x9F\xCE\xA6\xCE\x99\xCE\x91", u"\u03C3\u03BF\u03C6\u03B9\u03B1"},
      // Full mapping: one code point becomes two.
      {"capital I with dot above", "\xC4\xB0", u"i\u0307"},
      {"invalid bytes", "A\xFF", u"a\uFFFD"},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(text::lower_case(row.in), row.out) << row.name;
  }
}

}  // namespace
