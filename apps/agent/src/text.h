// Small text helpers shared by several modules: UTF-8 validity, Unicode
// white space, ASCII case folding. Pure functions, no state.
#ifndef PLOVIK_TEXT_H_
#define PLOVIK_TEXT_H_

#include <cstddef>
#include <string>
#include <string_view>

namespace text {

// A UTF-8 continuation byte (10xxxxxx).
constexpr bool is_continuation_byte(unsigned char byte) { return (byte & 0xC0) == 0x80; }

// Bytes a UTF-8 sequence has in all, judged by its first byte; 0 for a byte
// that cannot start one.
constexpr std::size_t sequence_length(unsigned char lead) {
  if (lead >= 0xC2 && lead <= 0xDF) return 2;
  if (lead >= 0xE0 && lead <= 0xEF) return 3;
  if (lead >= 0xF0 && lead <= 0xF4) return 4;
  return 0;
}

// Bytes of the well-formed UTF-8 sequence that starts at `at` (1 for
// ASCII), or 0 when none does: overlong forms, encoded surrogates, code
// points beyond U+10FFFF, stray continuation bytes and sequences cut short
// are not well-formed. `at` must be inside `bytes`.
std::size_t valid_sequence_length(std::string_view bytes, std::size_t at);

bool is_valid_utf8(std::string_view bytes);

// Valid UTF-8 except that the last sequence may be cut short: what a read cut
// at a byte limit gives from valid text.
bool is_valid_utf8_prefix(std::string_view bytes);

// The full Unicode lower-case mapping (root locale) as UTF-16; invalid
// sequences become U+FFFD first.
std::u16string lower_case(std::string_view bytes);
// The same into a buffer the caller reuses.
void lower_case(std::string_view bytes, std::u16string& out);

// The full Unicode case folding as UTF-16 (the long s and S both become s,
// the Kelvin sign becomes k): two names equal after it differ only in case.
// Invalid sequences become U+FFFD first.
std::u16string fold_case(std::string_view bytes);

// Invalid sequences become U+FFFD, one per maximal invalid subpart.
std::string to_valid_utf8(std::string_view bytes);

// Removes leading and trailing characters with the Unicode White_Space
// property. The input must be valid UTF-8.
std::string_view trim_unicode_whitespace(std::string_view utf8);

std::string ascii_lower(std::string_view bytes);

}  // namespace text

#endif  // PLOVIK_TEXT_H_
