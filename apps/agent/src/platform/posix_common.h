// What the POSIX files of the platform layer share. Included only by
// files_posix.cc and system_posix.cc.
#ifndef PLOVIK_PLATFORM_POSIX_COMMON_H_
#define PLOVIK_PLATFORM_POSIX_COMMON_H_

#include <unistd.h>

#include <cerrno>
#include <string_view>

namespace platform::posix {

// Writes all of `content`, resuming after interruptions; false with errno
// set on failure.
inline bool write_all(int fd, std::string_view content) {
  while (!content.empty()) {
    const ssize_t written = ::write(fd, content.data(), content.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    content.remove_prefix(static_cast<std::size_t>(written));
  }
  return true;
}

}  // namespace platform::posix

#endif  // PLOVIK_PLATFORM_POSIX_COMMON_H_
