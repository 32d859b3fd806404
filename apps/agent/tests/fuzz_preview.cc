// Feeds arbitrary bytes to the preview rules. Whatever comes in, a shown
// preview must be valid UTF-8, hold no control or bidirectional formatting
// character, and be at most 240 characters plus the ellipsis.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <unicode/utf8.h>

#include "activity.h"
#include "text.h"

namespace {

bool is_forbidden(UChar32 c) {
  return c <= 0x1F || (c >= 0x7F && c <= 0x9F) || (c >= 0x202A && c <= 0x202E) ||
         (c >= 0x2066 && c <= 0x2069);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view source(reinterpret_cast<const char*>(data), size);
  const activity::Preview preview = activity::make_preview(source);
  if (preview.hidden) return 0;
  const std::string& shown = preview.text;
  if (!text::is_valid_utf8(shown)) std::abort();
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(shown.data());
  const auto length = static_cast<std::int32_t>(shown.size());
  std::int32_t i = 0;
  std::size_t characters = 0;
  while (i < length) {
    UChar32 c = 0;
    U8_NEXT(bytes, i, length, c);
    if (is_forbidden(c)) std::abort();
    ++characters;
  }
  if (characters > 241) std::abort();
  return 0;
}
