// Random appends and page reads on one output ring, checked against a plain
// model that keeps every byte: the retained bytes are always the stream's
// tail and start on a character boundary, every page is the model's bytes
// at its offsets, cursors only move forward, and a reader that pages by
// cursor while the bytes are retained sees each byte exactly once.
//
// Input: a sequence of commands. A byte below 0xC0 appends the next
// (byte % 64) * 97 + 1 bytes of input (or of a repeated pattern of
// continuation bytes when the byte is odd); a byte from 0xC0 reads a page
// (the low bit says whether the job still runs).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "processes.h"
#include "text.h"

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  processes::Output output;
  std::string model;          // every byte ever appended
  std::uint64_t cursor = 0;   // the reader's cursor
  std::string seen;           // what the reader was handed, from its first cursor
  std::uint64_t seen_from = 0;
  std::size_t i = 0;
  while (i < size) {
    const std::uint8_t command = data[i++];
    if (command < 0xC0) {
      const std::size_t wanted = static_cast<std::size_t>(command % 64) * 97 + 1;
      std::string chunk;
      if (command & 1) {
        chunk = std::string(wanted * 8, static_cast<char>(0x80 + command % 64));
      } else {
        const std::size_t take = std::min(wanted, size - i);
        chunk.assign(reinterpret_cast<const char*>(data + i), take);
        i += take;
      }
      output.append(chunk);
      model += chunk;
      check(output.end() == model.size());
      const std::string retained = output.retained();
      check(retained.size() <= processes::Output::RETAINED_BYTES);
      check(retained == model.substr(output.discarded()));
      check(retained.empty() || !text::is_continuation_byte(static_cast<unsigned char>(retained[0])));
      continue;
    }
    const bool running = command & 1;
    check(!output.page(output.end() + 1, running));
    const auto page = output.page(cursor, running);
    check(page.has_value());
    const std::uint64_t start = page->next - page->bytes.size();
    check(page->next >= cursor);
    check(start == std::max<std::uint64_t>(cursor, output.discarded()));
    check(page->truncated == (cursor < output.discarded()));
    check(page->bytes.size() <= processes::Output::PAGE_BYTES);
    check(page->bytes == model.substr(start, page->bytes.size()));
    // "More" is every byte past the page, except a last character the
    // running command has only partly written: held back, it is not more.
    const std::uint64_t left = output.end() - page->next;
    const bool reaches_end = page->bytes.size() + left <= processes::Output::PAGE_BYTES;
    const bool held_back =
        running && reaches_end && left > 0 &&
        left < text::sequence_length(static_cast<unsigned char>(model[page->next]));
    check(page->has_more == (left > 0 && !held_back));
    check(text::is_valid_utf8(page->to_json()["text"].get<std::string>()));
    // A page that does not reach the end always makes progress.
    check(!page->has_more || running || !page->bytes.empty());
    if (page->truncated) {
      seen.clear();
      seen_from = start;
    }
    seen += page->bytes;
    check(seen == model.substr(seen_from, seen.size()));
    cursor = page->next;
  }
  return 0;
}
