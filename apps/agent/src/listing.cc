#include "listing.h"

#include <algorithm>

#include "text.h"

namespace listing {

const char* entry_type(platform::FileKind kind) {
  switch (kind) {
    case platform::FileKind::link:
      return "symlink";
    case platform::FileKind::directory:
      return "directory";
    default:
      return "file";
  }
}

std::vector<Entry> sorted(const std::vector<platform::DirEntry>& entries) {
  std::vector<Entry> out;
  out.reserve(entries.size());
  for (const platform::DirEntry& entry : entries) {
    out.push_back(Entry{text::to_valid_utf8(entry.name), entry_type(entry.kind), entry.size});
  }
  // std::string orders by unsigned bytes, which is the UTF-8 order.
  std::stable_sort(out.begin(), out.end(),
                   [](const Entry& a, const Entry& b) { return a.name < b.name; });
  return out;
}

}  // namespace listing
