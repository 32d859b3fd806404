#include "text.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

namespace text {
namespace {

// Decodes the code point at `i` (advancing it), or returns a negative value
// for an invalid sequence; ICU's macro follows the WHATWG maximal-subpart rule.
UChar32 next_code_point(std::string_view bytes, int32_t& i) {
  UChar32 c = 0;
  U8_NEXT(reinterpret_cast<const uint8_t*>(bytes.data()), i,
          static_cast<int32_t>(bytes.size()), c);
  return c;
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
  int32_t i = 0;
  while (i < static_cast<int32_t>(bytes.size())) {
    if (next_code_point(bytes, i) < 0) return false;
  }
  return true;
}

std::string to_valid_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  int32_t i = 0;
  while (i < static_cast<int32_t>(bytes.size())) {
    const int32_t start = i;
    if (next_code_point(bytes, i) < 0) {
      out += "\xEF\xBF\xBD";
      continue;
    }
    out.append(bytes.substr(start, i - start));
  }
  return out;
}

std::string_view trim_unicode_whitespace(std::string_view utf8) {
  int32_t begin = 0;
  const int32_t size = static_cast<int32_t>(utf8.size());
  while (begin < size) {
    int32_t next = begin;
    const UChar32 c = next_code_point(utf8, next);
    if (c < 0 || !u_hasBinaryProperty(c, UCHAR_WHITE_SPACE)) break;
    begin = next;
  }
  int32_t end = size;
  while (end > begin) {
    int32_t previous = end;
    UChar32 c = 0;
    U8_PREV(reinterpret_cast<const uint8_t*>(utf8.data()), begin, previous, c);
    if (c < 0 || !u_hasBinaryProperty(c, UCHAR_WHITE_SPACE)) break;
    end = previous;
  }
  return utf8.substr(begin, end - begin);
}

std::string_view trim_ascii_whitespace(std::string_view bytes) {
  constexpr std::string_view kBlanks = " \t\r\n\v\f";
  const auto begin = bytes.find_first_not_of(kBlanks);
  if (begin == std::string_view::npos) return {};
  const auto end = bytes.find_last_not_of(kBlanks);
  return bytes.substr(begin, end - begin + 1);
}

std::string ascii_lower(std::string_view bytes) {
  std::string out(bytes);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace text
