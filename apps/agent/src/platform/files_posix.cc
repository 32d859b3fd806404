// POSIX implementation of the platform layer's file calls. Every call reports
// errno as a coarse FsError; errno text never leaves this file.
#include "platform/platform.h"
#include "platform/posix_common.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <deque>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <utility>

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
    case ENAMETOOLONG:
      return FsError::name_too_long;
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
  void swap(Descriptor& other) { std::swap(fd_, other.fd_); }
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


bool has_nul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

// A name for the *at calls: one component that stays inside its folder.
bool is_valid_name(std::string_view name) {
  return !name.empty() && name != ".." && name.find('/') == std::string_view::npos &&
         !has_nul(name);
}

std::string name_text(std::string_view name) { return std::string(name); }

int as_fd(std::intptr_t handle) { return static_cast<int>(handle); }
int as_fd(const OwnedHandle& handle) { return as_fd(handle.get()); }

void close_handle(std::intptr_t& handle) {
  if (handle >= 0) ::close(as_fd(handle));
  handle = -1;
}

Metadata metadata_from_stat(const struct stat& info) {
  Metadata out;
  out.kind = kind_from_mode(info.st_mode);
  out.size = info.st_size > 0 ? static_cast<std::uint64_t>(info.st_size) : 0;
  out.permissions = static_cast<std::uint32_t>(info.st_mode & 07777);
  out.identity = FileIdentity{{static_cast<std::uint64_t>(info.st_dev),
                               static_cast<std::uint64_t>(info.st_ino), 0}};
  return out;
}

// A folder descriptor that can read its entries and be flushed; O_PATH (only
// a place to act from) when the folder may be searched but not read.
int open_folder_descriptor(int at, const char* name, int extra_flags) {
  const int flags = O_DIRECTORY | O_CLOEXEC | extra_flags;
  int fd = ::openat(at, name, O_RDONLY | flags);
  if (fd < 0 && errno == EACCES) fd = ::openat(at, name, O_PATH | flags);
  return fd;
}

}  // namespace

void OwnedHandle::reset() noexcept { close_handle(value_); }

Metadata metadata(const std::string& path, bool follow_final_link) {
  if (has_nul(path)) return Metadata{FsError::invalid};
  struct stat info {};
  const int result = follow_final_link ? ::stat(path.c_str(), &info)
                                       : ::lstat(path.c_str(), &info);
  if (result != 0) return Metadata{error_from_errno(errno)};
  return metadata_from_stat(info);
}

PathResult canonical_path(const std::string& path) {
  if (has_nul(path)) return PathResult{FsError::invalid, {}};
  std::unique_ptr<char, decltype(&std::free)> resolved(
      ::realpath(path.c_str(), nullptr), &std::free);
  if (!resolved) return PathResult{error_from_errno(errno), {}};
  return PathResult{FsError::none, resolved.get()};
}

PathResult canonical_location(const std::string& path) {
  if (has_nul(path)) return PathResult{FsError::invalid, {}};
  if (!is_absolute(path)) return PathResult{FsError::invalid, {}};
  // The names still to walk, in order; a link's own names go in front.
  std::deque<std::string> pending;
  for (const std::string_view part : path_components(path)) pending.emplace_back(part);
  std::string resolved = "/";
  bool missing = false;  // from here on, names are appended as written
  int links = 0;
  const auto pop = [&] {
    const std::optional<std::string> parent = parent_path(resolved);
    resolved = parent.value_or("/");
  };
  while (!pending.empty()) {
    const std::string name = std::move(pending.front());
    pending.pop_front();
    if (name == ".") continue;
    if (name == "..") {
      pop();
      continue;
    }
    const std::string next = join_path(resolved, name);
    if (missing) {
      resolved = next;
      continue;
    }
    struct stat info {};
    if (::lstat(next.c_str(), &info) != 0) {
      if (errno != ENOENT && errno != ENOTDIR) return PathResult{error_from_errno(errno), {}};
      missing = true;
      resolved = next;
      continue;
    }
    if (!S_ISLNK(info.st_mode)) {
      resolved = next;
      continue;
    }
    // As the kernel allows: a chain of more links than this is a loop.
    if (++links > 40) return PathResult{FsError::other, {}};
    std::string target(PATH_MAX, '\0');
    const ssize_t size = ::readlink(next.c_str(), target.data(), target.size());
    if (size < 0) return PathResult{error_from_errno(errno), {}};
    if (static_cast<std::size_t>(size) >= target.size()) return PathResult{FsError::other, {}};
    target.resize(static_cast<std::size_t>(size));
    if (is_absolute(target)) resolved = "/";
    const std::vector<std::string_view> parts = path_components(target);
    for (auto it = parts.rbegin(); it != parts.rend(); ++it) pending.emplace_front(*it);
  }
  return PathResult{FsError::none, resolved};
}

std::vector<FileIdentity> identities_along(const std::string& path) {
  std::vector<FileIdentity> out;
  if (has_nul(path) || !is_absolute(path)) return out;
  Descriptor current(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
  struct stat info {};
  if (!current.valid() || ::fstat(current.get(), &info) != 0) return out;
  out.push_back(metadata_from_stat(info).identity);
  for (const std::string_view part : path_components(path)) {
    // O_PATH opens any kind of entry without touching its content, so a
    // FIFO or a device on the way is never opened for real.
    Descriptor next(::openat(current.get(), std::string(part).c_str(),
                             O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (!next.valid() || ::fstat(next.get(), &info) != 0) break;
    out.push_back(metadata_from_stat(info).identity);
    if (!S_ISDIR(info.st_mode)) break;
    current.swap(next);
  }
  return out;
}

bool is_absolute(const std::string& path) {
  return !path.empty() && path.front() == '/';
}

bool is_separator(char c) { return c == '/'; }

std::vector<std::string_view> path_components(std::string_view path) {
  std::vector<std::string_view> parts;
  std::size_t begin = 0;
  while (begin < path.size()) {
    std::size_t end = begin;
    while (end < path.size() && !is_separator(path[end])) ++end;
    if (end > begin) parts.push_back(path.substr(begin, end - begin));
    begin = end + 1;
  }
  return parts;
}

bool path_within(std::string_view folder, std::string_view path) {
  const bool folder_absolute = !folder.empty() && is_separator(folder.front());
  const bool path_absolute = !path.empty() && is_separator(path.front());
  if (folder.empty() || path.empty() || folder_absolute != path_absolute) return false;
  const auto outer = path_components(folder);
  const auto inner = path_components(path);
  if (outer.size() > inner.size()) return false;
  for (std::size_t i = 0; i < outer.size(); ++i) {
    if (outer[i] != inner[i]) return false;
  }
  return true;
}

bool spelling_refused(std::string_view) { return false; }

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

std::string final_name(const std::string& path) {
  const auto parts = path_components(path);
  return parts.empty() ? std::string() : std::string(parts.back());
}

std::string join_path(const std::string& base, std::string_view relative) {
  std::string out = base;
  if (out.empty() || out.back() != '/') out.push_back('/');
  out.append(relative);
  return out;
}

std::string replace_extension(const std::string& path, std::string_view extension) {
  std::filesystem::path out(path);
  out.replace_extension(std::filesystem::path(std::string(extension)));
  return out.string();
}

// ---------------------------------------------------------------------------
// Handles

Metadata ReadableFile::metadata() const {
  struct stat info {};
  if (::fstat(as_fd(handle_), &info) != 0) return Metadata{error_from_errno(errno)};
  return metadata_from_stat(info);
}

ReadResult ReadableFile::read(std::uint64_t max_bytes) const {
  struct stat info {};
  if (::fstat(as_fd(handle_), &info) != 0) return ReadResult{error_from_errno(errno), {}};
  if (!S_ISREG(info.st_mode)) return ReadResult{FsError::other, {}};
  // Read straight into the result, sized for what the file says it holds
  // (and one byte more, to see growth); files that report no size, like
  // those under /proc, grow the buffer as they go.
  constexpr std::uint64_t CHUNK = 16384;
  const std::uint64_t expected = info.st_size > 0 ? static_cast<std::uint64_t>(info.st_size) : 0;
  ReadResult out;
  std::size_t filled = 0;
  out.bytes.resize(static_cast<std::size_t>(std::min(max_bytes, std::max(expected + 1, CHUNK))));
  while (filled < max_bytes) {
    if (filled == out.bytes.size()) {
      out.bytes.resize(static_cast<std::size_t>(std::min<std::uint64_t>(max_bytes, filled * 2)));
    }
    const ssize_t got =
        ::read(as_fd(handle_), out.bytes.data() + filled, out.bytes.size() - filled);
    if (got < 0) {
      if (errno == EINTR) continue;
      return ReadResult{error_from_errno(errno), {}};
    }
    if (got == 0) break;
    filled += static_cast<std::size_t>(got);
  }
  out.bytes.resize(filled);
  return out;
}

FsError NewFile::write_all(std::string_view content) const {
  return posix::write_all(as_fd(handle_), content) ? FsError::none : error_from_errno(errno);
}

FsError NewFile::sync() const {
  if (::fsync(as_fd(handle_)) != 0) return error_from_errno(errno);
  return FsError::none;
}

// Only the read, write and execute bits are carried over: set-user-id and
// set-group-id would otherwise be given to content this process wrote.
FsError NewFile::take_rights_of(const Folder&, std::string_view, const Metadata& replaced) const {
  if (::fchmod(as_fd(handle_), static_cast<mode_t>(replaced.permissions & 0777)) != 0) {
    return error_from_errno(errno);
  }
  return FsError::none;
}

FsError NewFile::close() {
  if (handle_.get() < 0) return FsError::none;
  const int result = ::close(as_fd(handle_.release()));
  return result == 0 ? FsError::none : error_from_errno(errno);
}

PathResult Folder::final_path() const {
  // The kernel keeps the path of an open descriptor under /proc.
  const std::string link = "/proc/self/fd/" + std::to_string(as_fd(handle_));
  std::string out(PATH_MAX, '\0');
  const ssize_t size = ::readlink(link.c_str(), out.data(), out.size());
  if (size < 0) return PathResult{error_from_errno(errno), {}};
  if (static_cast<std::size_t>(size) >= out.size()) return PathResult{FsError::other, {}};
  out.resize(static_cast<std::size_t>(size));
  if (!is_absolute(out)) return PathResult{FsError::other, {}};
  return PathResult{FsError::none, out};
}

Metadata Folder::entry_metadata(std::string_view name, bool follow_final_link) const {
  if (name != "." && !is_valid_name(name)) return Metadata{FsError::invalid};
  struct stat info {};
  const int flags = follow_final_link ? 0 : AT_SYMLINK_NOFOLLOW;
  if (::fstatat(as_fd(handle_), name_text(name).c_str(), &info, flags) != 0) {
    return Metadata{error_from_errno(errno)};
  }
  return metadata_from_stat(info);
}

Opened<Folder> Folder::open_folder(std::string_view name) const {
  if (name != "." && !is_valid_name(name)) return {FsError::invalid, {}};
  const int fd = open_folder_descriptor(as_fd(handle_), name_text(name).c_str(), O_NOFOLLOW);
  if (fd < 0) return {error_from_errno(errno), {}};
  return {FsError::none, Folder(fd)};
}

Opened<ReadableFile> Folder::open_for_reading(std::string_view name) const {
  if (name != "." && !is_valid_name(name)) return {FsError::invalid, {}};
  // O_NONBLOCK keeps open() from waiting on a FIFO with no writer; reading
  // then refuses anything that is not a regular file.
  const int fd = ::openat(as_fd(handle_), name_text(name).c_str(),
                          O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return {error_from_errno(errno), {}};
  return {FsError::none, ReadableFile(fd)};
}

Listing Folder::list(std::size_t max_entries, bool with_sizes) const {
  // A descriptor of its own, since the folder stream takes ownership of it.
  const int fd = ::openat(as_fd(handle_), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Listing{error_from_errno(errno), {}};
  std::unique_ptr<DIR, DirCloser> dir(::fdopendir(fd));
  if (!dir) {
    const int error = errno;
    ::close(fd);
    return Listing{error_from_errno(error), {}};
  }
  Listing out;
  while (out.entries.size() < max_entries) {
    errno = 0;
    const dirent* entry = ::readdir(dir.get());
    if (entry == nullptr) {
      if (errno != 0) return Listing{error_from_errno(errno), {}};
      break;
    }
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    DirEntry item{std::string(name), kind_from_dirent_type(entry->d_type), 0};
    if (with_sizes || entry->d_type == DT_UNKNOWN) {
      struct stat info {};
      if (::fstatat(fd, entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) continue;  // removed since it was enumerated
        return Listing{error_from_errno(errno), {}};
      }
      item.kind = kind_from_mode(info.st_mode);
      item.size = info.st_size > 0 ? static_cast<std::uint64_t>(info.st_size) : 0;
    }
    out.entries.push_back(std::move(item));
  }
  return out;
}

Opened<NewFile> Folder::create_new(std::string_view name, bool private_until_set) const {
  if (!is_valid_name(name)) return {FsError::invalid, {}};
  const mode_t mode = private_until_set ? 0600 : 0666;
  const int fd = ::openat(as_fd(handle_), name_text(name).c_str(),
                          O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return {error_from_errno(errno), {}};
  return {FsError::none, NewFile(fd)};
}

FsError Folder::make_folder(std::string_view name) const {
  if (!is_valid_name(name)) return name == "." ? FsError::exists : FsError::invalid;
  if (::mkdirat(as_fd(handle_), name_text(name).c_str(), 0777) != 0) {
    return error_from_errno(errno);
  }
  return FsError::none;
}

FsError Folder::remove_empty_folder(std::string_view name) const {
  if (!is_valid_name(name)) return FsError::invalid;
  if (::unlinkat(as_fd(handle_), name_text(name).c_str(), AT_REMOVEDIR) != 0) {
    return error_from_errno(errno);
  }
  return FsError::none;
}

FsError Folder::remove_file(std::string_view name) const {
  if (!is_valid_name(name)) return FsError::invalid;
  if (::unlinkat(as_fd(handle_), name_text(name).c_str(), 0) != 0) {
    return error_from_errno(errno);
  }
  return FsError::none;
}

FsError Folder::sync() const {
  if (::fsync(as_fd(handle_)) != 0) return error_from_errno(errno);
  return FsError::none;
}

Opened<Folder> open_folder_path(const std::string& path, bool follow_links,
                                const std::vector<FileIdentity>& refused) {
  if (has_nul(path)) return {FsError::invalid, {}};
  if (path.empty()) return {FsError::not_found, {}};
  const auto is_refused = [&](int fd) {
    if (refused.empty()) return false;
    struct stat info {};
    // A folder that cannot be looked at is not known to be allowed.
    if (::fstat(fd, &info) != 0) return true;
    const FileIdentity identity = metadata_from_stat(info).identity;
    return std::find(refused.begin(), refused.end(), identity) != refused.end();
  };
  if (follow_links) {
    const int fd = open_folder_descriptor(AT_FDCWD, path.c_str(), 0);
    if (fd < 0) return {error_from_errno(errno), {}};
    Folder folder(fd);
    if (is_refused(fd)) return {FsError::refused, {}};
    return {FsError::none, std::move(folder)};
  }
  // One component at a time, never following a link: the folder reached is
  // the one at exactly this path now, whatever was there a moment ago.
  Descriptor current(::open(is_absolute(path) ? "/" : ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!current.valid()) return {error_from_errno(errno), {}};
  if (is_refused(current.get())) return {FsError::refused, {}};
  for (const std::string_view part : path_components(path)) {
    if (part == ".") continue;
    if (part == "..") return {FsError::invalid, {}};
    Descriptor next(::openat(current.get(), std::string(part).c_str(),
                             O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next.valid()) return {error_from_errno(errno), {}};
    if (is_refused(next.get())) return {FsError::refused, {}};
    current.swap(next);
  }
  const int fd = open_folder_descriptor(current.get(), ".", 0);
  if (fd < 0) return {error_from_errno(errno), {}};
  return {FsError::none, Folder(fd)};
}

FsError rename_entry(const Folder& from, std::string_view from_name, const Folder& to,
                     std::string_view to_name, bool replace) {
  if (!is_valid_name(from_name) || !is_valid_name(to_name)) return FsError::invalid;
  const unsigned flags = replace ? 0 : RENAME_NOREPLACE;
  if (::renameat2(as_fd(from.handle_), name_text(from_name).c_str(), as_fd(to.handle_),
                  name_text(to_name).c_str(), flags) != 0) {
    return error_from_errno(errno);
  }
  return FsError::none;
}

FsError exchange_entries(const Folder& first, std::string_view first_name, const Folder& second,
                         std::string_view second_name) {
  if (!is_valid_name(first_name) || !is_valid_name(second_name)) return FsError::invalid;
  if (::renameat2(as_fd(first.handle_), name_text(first_name).c_str(), as_fd(second.handle_),
                  name_text(second_name).c_str(), RENAME_EXCHANGE) != 0) {
    return errno == EINVAL ? FsError::invalid : error_from_errno(errno);
  }
  return FsError::none;
}

// ---------------------------------------------------------------------------
// Files by path

ReadResult read_file(const std::string& path, std::uint64_t max_bytes,
                     bool follow_final_link) {
  if (has_nul(path)) return ReadResult{FsError::invalid, {}};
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
  if (has_nul(path)) return FsError::invalid;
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
  if (has_nul(path)) return FsError::invalid;
  if (::unlink(path.c_str()) != 0) return error_from_errno(errno);
  return FsError::none;
}

FsError replace_file(const std::string& target, const std::string& temp_path,
                     std::string_view content) {
  if (has_nul(target) || has_nul(temp_path)) return FsError::invalid;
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
  if (!posix::write_all(fd.get(), content)) return fail(errno);
  if (::fsync(fd.get()) != 0) return fail(errno);
  if (!fd.reset()) return fail(errno);
  if (::rename(temp_path.c_str(), target.c_str()) != 0) return fail(errno);
  sync_containing_folder(target);
  return FsError::none;
}

}  // namespace platform
