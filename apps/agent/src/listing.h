// What the two folder listings ("list" and the demonstration's "list")
// share: how an entry's kind is named and the order the entries are given in.
#ifndef PLOVIK_LISTING_H_
#define PLOVIK_LISTING_H_

#include <cstdint>
#include <string>
#include <vector>

#include "platform/platform.h"

namespace listing {

// "symlink", "directory" or "file" (everything else).
const char* entry_type(platform::FileKind kind);

struct Entry {
  std::string name;  // invalid Unicode replaced by U+FFFD
  const char* type;  // as `entry_type` names it
  std::uint64_t size;
};

// The entries sorted by the UTF-8 bytes of their names (upper case before
// lower case, no locale), stable: equal names keep the enumeration order.
std::vector<Entry> sorted(const std::vector<platform::DirEntry>& entries);

}  // namespace listing

#endif  // PLOVIK_LISTING_H_
