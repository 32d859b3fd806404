// Small text helpers shared by several modules: UTF-8 validity, Unicode
// white space, ASCII case folding. Pure functions, no state.
#ifndef PLOVIK_TEXT_H_
#define PLOVIK_TEXT_H_

#include <string>
#include <string_view>

namespace text {

bool is_valid_utf8(std::string_view bytes);

// Invalid sequences become U+FFFD, one per maximal invalid subpart.
std::string to_valid_utf8(std::string_view bytes);

// Removes leading and trailing characters with the Unicode White_Space
// property. The input must be valid UTF-8.
std::string_view trim_unicode_whitespace(std::string_view utf8);

// Removes leading and trailing space, tab, CR, LF, VT and FF.
std::string_view trim_ascii_whitespace(std::string_view bytes);

std::string ascii_lower(std::string_view bytes);

}  // namespace text

#endif  // PLOVIK_TEXT_H_
