// The operating system behind one narrow interface. Mechanism only: limits,
// protected folders, messages and status words live in the callers.
// One implementation file per platform (platform_posix.cc today); the build
// adds exactly one. Paths are UTF-8 (or raw bytes on POSIX) in std::string.
#ifndef PLOVIK_PLATFORM_H_
#define PLOVIK_PLATFORM_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

// What went wrong, coarse enough for a caller to pick its own fixed message.
enum class FsError { none, not_found, denied, not_directory, exists, other };

// A link is a symbolic link (on Windows: a name-surrogate reparse point).
enum class FileKind { regular, directory, link, other };

// A short diagnostic text for an error, for the few places that show one
// (never a reply to the gateway).
inline std::string_view describe(FsError error) {
  switch (error) {
    case FsError::none: return "success";
    case FsError::not_found: return "No such file or directory";
    case FsError::denied: return "Permission denied";
    case FsError::not_directory: return "Not a directory";
    case FsError::exists: return "File exists";
    case FsError::other: break;
  }
  return "Input/output error";
}

struct Metadata {
  FsError error = FsError::none;
  FileKind kind = FileKind::other;
  std::uint64_t size = 0;
  bool ok() const { return error == FsError::none; }
};

// follow_final_link false: a final link is reported as FileKind::link.
Metadata metadata(const std::string& path, bool follow_final_link);

struct PathResult {
  FsError error = FsError::none;
  std::string path;
  bool ok() const { return error == FsError::none; }
};

// Absolute path with every link, "." and ".." resolved; the target must exist.
PathResult canonical_path(const std::string& path);

bool is_absolute(const std::string& path);

// The path without its last component; nothing for a path that has no parent
// (empty, or a bare root). Trailing separators are ignored.
std::optional<std::string> parent_path(const std::string& path);

// Joins with exactly one separator where `base` does not already end in one.
std::string join_path(const std::string& base, std::string_view relative);

// True for a separator of this platform.
bool is_separator(char c);

struct DirEntry {
  std::string name;  // raw bytes of the name
  FileKind kind = FileKind::other;  // the entry itself, links not followed
};

struct Listing {
  FsError error = FsError::none;
  std::vector<DirEntry> entries;  // never "." or ".."
  bool ok() const { return error == FsError::none; }
};

// At most max_entries entries, in the order the file system yields them.
Listing list_folder(const std::string& path, std::size_t max_entries);

struct ReadResult {
  FsError error = FsError::none;
  std::string bytes;
  bool ok() const { return error == FsError::none; }
};

// Reads at most max_bytes from the start of a file. With follow_final_link
// false a final link fails with FsError::other. Never blocks on a FIFO or a
// device: anything but a regular file fails with FsError::other.
ReadResult read_file(const std::string& path, std::uint64_t max_bytes,
                     bool follow_final_link);

// Creates the folder and every missing ancestor.
FsError create_folders(const std::string& path);

FsError remove_file(const std::string& path);

// Writes `content` to `temp_path` (created afresh, never through a link),
// flushes it to stable storage and renames it over `target`. On failure the
// temporary file is removed and the target is unchanged.
FsError replace_file(const std::string& target, const std::string& temp_path,
                     std::string_view content);

// The value of an environment variable as raw bytes; nothing when unset.
std::optional<std::string> get_env(const char* name);

// The value as UTF-8 text; a value that is not valid text counts as unset.
std::optional<std::string> get_env_text(const char* name);

enum class StandardStream { output, error };

// Writes all of `bytes` to standard output or standard error, straight to
// the descriptor (no library buffer or lock that exit would wait for). May
// block for as long as the reader does not read. False on failure.
bool write_standard(StandardStream stream, std::string_view bytes);

int process_id();

// Seconds since 1970-01-01 UTC; 0 when the clock is earlier.
std::int64_t unix_time_seconds();

// Makes a write to a closed pipe or socket fail with an error instead of
// ending the process: the host application may stop reading our output.
void ignore_broken_pipes();

// The signal numbers that mean "console interrupt" on this platform.
std::vector<int> interrupt_signals();

}  // namespace platform

#endif  // PLOVIK_PLATFORM_H_
