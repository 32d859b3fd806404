#include "text.h"

#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cstdint>
#include <cstring>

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

// ICU counts in 32 bits: each code point is decoded from a window of its own
// (at most four bytes), so buffers of any size are checked whole.
UChar32 code_point_at(std::string_view bytes, std::size_t& at) {
  const auto byte = static_cast<unsigned char>(bytes[at]);
  if (byte < 0x80) {
    ++at;
    return byte;
  }
  const std::string_view window = bytes.substr(at, 4);
  int32_t i = 0;
  const UChar32 c = next_code_point(window, i);
  at += static_cast<std::size_t>(i);
  return c;
}

}  // namespace

std::size_t valid_sequence_length(std::string_view bytes, std::size_t at) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(bytes[at + i]); };
  const unsigned char lead = byte(0);
  if (lead < 0x80) return 1;
  const std::size_t length = sequence_length(lead);
  if (length == 0 || bytes.size() - at < length) return 0;
  // The second byte's range depends on the lead byte (the table of
  // well-formed sequences in the Unicode standard): that is what rules out
  // overlong forms, surrogates and code points beyond U+10FFFF.
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  if (lead == 0xE0) low = 0xA0;
  if (lead == 0xED) high = 0x9F;
  if (lead == 0xF0) low = 0x90;
  if (lead == 0xF4) high = 0x8F;
  if (byte(1) < low || byte(1) > high) return 0;
  for (std::size_t i = 2; i < length; ++i) {
    if (!is_continuation_byte(byte(i))) return 0;
  }
  return length;
}

bool is_valid_utf8(std::string_view bytes) {
  std::size_t at = 0;
  while (at < bytes.size()) {
    // Runs of ASCII, eight bytes at a time.
    std::uint64_t word = 0;
    if (bytes.size() - at >= sizeof word) {
      std::memcpy(&word, bytes.data() + at, sizeof word);
      if ((word & 0x8080808080808080ULL) == 0) {
        at += sizeof word;
        continue;
      }
    }
    const std::size_t length = valid_sequence_length(bytes, at);
    if (length == 0) return false;
    at += length;
  }
  return true;
}

bool is_valid_utf8_prefix(std::string_view bytes) {
  // Leave out the last sequence when it starts with a multi-byte lead byte:
  // up to three continuation bytes after it may be all that was read.
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
  std::size_t back = 0;
  while (back < 3 && back < bytes.size() && is_continuation_byte(byte(bytes.size() - 1 - back))) {
    ++back;
  }
  if (back < bytes.size() && byte(bytes.size() - 1 - back) >= 0xC0) {
    return is_valid_utf8(bytes.substr(0, bytes.size() - 1 - back));
  }
  return is_valid_utf8(bytes);
}

std::string to_valid_utf8(std::string_view bytes) {
  // Nearly every text is valid already: copied whole.
  if (is_valid_utf8(bytes)) return std::string(bytes);
  std::string out;
  out.reserve(bytes.size());
  std::size_t at = 0;
  while (at < bytes.size()) {
    const std::size_t start = at;
    if (code_point_at(bytes, at) < 0) {
      out += "\xEF\xBF\xBD";
      continue;
    }
    out.append(bytes.substr(start, at - start));
  }
  return out;
}

namespace {

enum class Mapping { lower, fold };

// For ASCII text both mappings are the plain A-Z to a-z.
void map_case(std::string_view bytes, Mapping mapping, std::u16string& out) {
  out.resize(bytes.size());
  if (std::all_of(bytes.begin(), bytes.end(),
                  [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    std::transform(bytes.begin(), bytes.end(), out.begin(), [](char c) {
      return static_cast<char16_t>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    });
    return;
  }
  // Names and queries are short; a longer text is cut rather than counted
  // past what ICU's 32-bit lengths hold.
  const std::string_view text = bytes.substr(0, 1 << 28);
  UErrorCode status = U_ZERO_ERROR;
  int32_t length = 0;
  // Every byte gives at most one UTF-16 unit (U+FFFD included).
  std::u16string wide(text.size(), u'\0');
  u_strFromUTF8WithSub(wide.data(), static_cast<int32_t>(wide.size()), &length, text.data(),
                       static_cast<int32_t>(text.size()), 0xFFFD, nullptr, &status);
  if (U_FAILURE(status)) {
    out.clear();
    return;
  }
  wide.resize(static_cast<std::size_t>(length));
  // Full case mapping can grow a text (U+0130 becomes two code points).
  out.assign(wide.size() * 3 + 1, u'\0');
  status = U_ZERO_ERROR;
  length = mapping == Mapping::lower
               ? u_strToLower(out.data(), static_cast<int32_t>(out.size()), wide.data(),
                              static_cast<int32_t>(wide.size()), "", &status)
               : u_strFoldCase(out.data(), static_cast<int32_t>(out.size()), wide.data(),
                               static_cast<int32_t>(wide.size()), U_FOLD_CASE_DEFAULT, &status);
  if (U_FAILURE(status)) {
    out.clear();
    return;
  }
  out.resize(static_cast<std::size_t>(length));
}

}  // namespace

void lower_case(std::string_view bytes, std::u16string& out) {
  map_case(bytes, Mapping::lower, out);
}

std::u16string fold_case(std::string_view bytes) {
  std::u16string out;
  map_case(bytes, Mapping::fold, out);
  return out;
}

std::u16string lower_case(std::string_view bytes) {
  std::u16string out;
  lower_case(bytes, out);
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

std::string ascii_lower(std::string_view bytes) {
  std::string out(bytes);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace text
