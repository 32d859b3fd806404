// POSIX implementation of the platform layer. Every call reports errno as a
// coarse FsError; errno text never leaves this file.
#include "platform.h"
#include "text.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <memory>
#include <thread>

namespace platform {
namespace {

FsError error_from_errno(int error) {
  switch (error) {
    case 0:
      return FsError::none;
    case ENOENT:
      return FsError::not_found;
    case EACCES:
    case EPERM:
      return FsError::denied;
    case ENOTDIR:
      return FsError::not_directory;
    case EEXIST:
      return FsError::exists;
    default:
      return FsError::other;
  }
}

FileKind kind_from_mode(mode_t mode) {
  if (S_ISREG(mode)) return FileKind::regular;
  if (S_ISDIR(mode)) return FileKind::directory;
  if (S_ISLNK(mode)) return FileKind::link;
  return FileKind::other;
}

FileKind kind_from_dirent_type(unsigned char type) {
  switch (type) {
    case DT_REG:
      return FileKind::regular;
    case DT_DIR:
      return FileKind::directory;
    case DT_LNK:
      return FileKind::link;
    default:
      return FileKind::other;
  }
}

// Closes a descriptor on every path out of a function.
class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  ~Descriptor() { reset(); }
  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  // Closes now and reports whether close succeeded (it can report a failed
  // delayed write, which matters for replace_file).
  bool reset() {
    if (fd_ < 0) return true;
    const int result = ::close(fd_);
    fd_ = -1;
    return result == 0;
  }

 private:
  int fd_;
};

struct DirCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};

bool write_all(int fd, std::string_view content) {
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

// A rename is durable only once the folder holding the new name is flushed.
void sync_containing_folder(const std::string& path) {
  const std::string folder = parent_path(path).value_or("/");
  Descriptor fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.valid()) ::fsync(fd.get());
}

std::string trim_trailing_separators(const std::string& path) {
  std::size_t end = path.size();
  while (end > 1 && path[end - 1] == '/') --end;
  return path.substr(0, end);
}

}  // namespace

Metadata metadata(const std::string& path, bool follow_final_link) {
  struct stat info {};
  const int result = follow_final_link ? ::stat(path.c_str(), &info)
                                       : ::lstat(path.c_str(), &info);
  if (result != 0) return Metadata{error_from_errno(errno)};
  Metadata out;
  out.kind = kind_from_mode(info.st_mode);
  out.size = info.st_size > 0 ? static_cast<std::uint64_t>(info.st_size) : 0;
  return out;
}

PathResult canonical_path(const std::string& path) {
  std::unique_ptr<char, decltype(&std::free)> resolved(
      ::realpath(path.c_str(), nullptr), &std::free);
  if (!resolved) return PathResult{error_from_errno(errno), {}};
  return PathResult{FsError::none, resolved.get()};
}

bool is_absolute(const std::string& path) {
  return !path.empty() && path.front() == '/';
}

std::optional<std::string> parent_path(const std::string& path) {
  std::size_t end = path.size();
  while (end > 0 && path[end - 1] == '/') --end;
  if (end == 0) return std::nullopt;  // empty or only separators
  const std::size_t slash = path.rfind('/', end - 1);
  // A bare relative name lies in the current folder.
  if (slash == std::string::npos) return std::string(".");
  std::size_t parent_end = slash;
  while (parent_end > 0 && path[parent_end - 1] == '/') --parent_end;
  if (parent_end == 0) return std::string("/");
  return path.substr(0, parent_end);
}

std::string join_path(const std::string& base, std::string_view relative) {
  std::string out = base;
  if (!out.empty() && out.back() != '/') out.push_back('/');
  out.append(relative);
  return out;
}

bool is_separator(char c) { return c == '/'; }

Listing list_folder(const std::string& path, std::size_t max_entries) {
  std::unique_ptr<DIR, DirCloser> dir(::opendir(path.c_str()));
  if (!dir) return Listing{error_from_errno(errno), {}};
  Listing out;
  while (out.entries.size() < max_entries) {
    errno = 0;
    const dirent* entry = ::readdir(dir.get());
    if (entry == nullptr) {
      if (errno != 0) return Listing{error_from_errno(errno), {}};
      break;
    }
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    FileKind kind = kind_from_dirent_type(entry->d_type);
    if (entry->d_type == DT_UNKNOWN) {
      kind = metadata(join_path(path, name), false).kind;
    }
    out.entries.push_back(DirEntry{name, kind});
  }
  return out;
}

ReadResult read_file(const std::string& path, std::uint64_t max_bytes,
                     bool follow_final_link) {
  // O_NONBLOCK keeps open() from waiting on a FIFO with no writer; the
  // regular-file check below then refuses it before any read.
  int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK;
  if (!follow_final_link) flags |= O_NOFOLLOW;
  Descriptor fd(::open(path.c_str(), flags));
  if (!fd.valid()) {
    if (errno == ELOOP && !follow_final_link) return ReadResult{FsError::other, {}};
    return ReadResult{error_from_errno(errno), {}};
  }
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) return ReadResult{error_from_errno(errno), {}};
  if (!S_ISREG(info.st_mode)) return ReadResult{FsError::other, {}};

  ReadResult out;
  char buffer[16384];
  while (out.bytes.size() < max_bytes) {
    const std::uint64_t wanted =
        std::min<std::uint64_t>(sizeof buffer, max_bytes - out.bytes.size());
    const ssize_t got = ::read(fd.get(), buffer, static_cast<std::size_t>(wanted));
    if (got < 0) {
      if (errno == EINTR) continue;
      return ReadResult{error_from_errno(errno), {}};
    }
    if (got == 0) break;
    out.bytes.append(buffer, static_cast<std::size_t>(got));
  }
  return out;
}

FsError create_folders(const std::string& path) {
  const std::string folder = trim_trailing_separators(path);
  if (folder.empty()) return FsError::not_found;
  if (::mkdir(folder.c_str(), 0755) == 0) return FsError::none;
  if (errno == EEXIST) {
    const Metadata existing = metadata(folder, true);
    if (existing.ok() && existing.kind == FileKind::directory) return FsError::none;
    return FsError::exists;
  }
  if (errno != ENOENT) return error_from_errno(errno);
  const std::optional<std::string> parent = parent_path(folder);
  if (!parent) return FsError::not_found;
  const FsError parent_error = create_folders(*parent);
  if (parent_error != FsError::none) return parent_error;
  if (::mkdir(folder.c_str(), 0755) == 0) return FsError::none;
  if (errno == EEXIST && metadata(folder, true).kind == FileKind::directory) {
    return FsError::none;  // made by someone else in between
  }
  return error_from_errno(errno);
}

FsError remove_file(const std::string& path) {
  if (::unlink(path.c_str()) != 0) return error_from_errno(errno);
  return FsError::none;
}

FsError replace_file(const std::string& target, const std::string& temp_path,
                     std::string_view content) {
  // A stale temporary file (or a link planted in its place) is removed, and
  // O_EXCL|O_NOFOLLOW then refuses anything that reappears under that name.
  if (::unlink(temp_path.c_str()) != 0 && errno != ENOENT) {
    return error_from_errno(errno);
  }
  Descriptor fd(::open(temp_path.c_str(),
                       O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (!fd.valid()) return error_from_errno(errno);

  auto fail = [&](int error) {
    fd.reset();
    ::unlink(temp_path.c_str());
    return error_from_errno(error == 0 ? EIO : error);
  };
  if (!write_all(fd.get(), content)) return fail(errno);
  if (::fsync(fd.get()) != 0) return fail(errno);
  if (!fd.reset()) return fail(errno);
  if (::rename(temp_path.c_str(), target.c_str()) != 0) return fail(errno);
  sync_containing_folder(target);
  return FsError::none;
}

std::optional<std::string> get_env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

std::optional<std::string> get_env_text(const char* name) {
  auto value = get_env(name);
  if (value && !text::is_valid_utf8(*value)) return std::nullopt;
  return value;
}

bool write_standard(StandardStream stream, std::string_view bytes) {
  return write_all(stream == StandardStream::output ? STDOUT_FILENO : STDERR_FILENO, bytes);
}

int process_id() { return static_cast<int>(::getpid()); }

std::int64_t unix_time_seconds() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const std::int64_t seconds =
      std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count();
  return seconds < 0 ? 0 : seconds;
}

void ignore_broken_pipes() { std::signal(SIGPIPE, SIG_IGN); }

bool watch_console_interrupt(std::function<void()> on_interrupt) {
  sigset_t interrupts;
  sigemptyset(&interrupts);
  sigaddset(&interrupts, SIGINT);
  sigaddset(&interrupts, SIGTERM);
  if (pthread_sigmask(SIG_BLOCK, &interrupts, nullptr) != 0) return false;
  std::thread([interrupts, on_interrupt = std::move(on_interrupt)] {
    for (;;) {
      int number = 0;
      if (sigwait(&interrupts, &number) == 0) on_interrupt();
    }
  }).detach();
  return true;
}

}  // namespace platform
