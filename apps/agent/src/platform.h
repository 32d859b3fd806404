// The operating system behind one narrow interface. Mechanism only: limits,
// protected folders, messages and status words live in the callers.
// One implementation file per platform (platform_posix.cc today); the build
// adds exactly one. Paths are UTF-8 (or raw bytes on POSIX) in std::string.
#ifndef PLOVIK_PLATFORM_H_
#define PLOVIK_PLATFORM_H_

#include <cstdint>
#include <functional>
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

// Calls `on_interrupt`, from a thread of its own, each time the console
// interrupt comes (SIGINT or SIGTERM here). Must be called before any other
// thread starts: every later thread leaves the interrupt to that one, so it
// is never delivered to a thread that is busy or asleep. False when the
// interrupt cannot be watched.
bool watch_console_interrupt(std::function<void()> on_interrupt);

}  // namespace platform

// ---------------------------------------------------------------------------
// Processes: one shell command with piped output, its exit and its tree.

#include <cstddef>
#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

namespace platform {

// How a child ended. `known` is false when waiting for it reported an error.
// A child ended by a signal N counts as exit code 128 + N, as shells show it.
struct ExitStatus {
  bool known = false;
  std::int32_t code = 0;
};

enum class OutputStream { standard_output, standard_error };

// A started shell command: it owns the child, both output pipes, the exit
// wait and the tree kill. The asynchronous calls and close_output() must be
// serialised (the job runs them on one strand); the others may be made from
// any thread. Destroying it while the child runs kills the child's tree.
class Child {
 public:
  virtual ~Child() = default;

  virtual std::uint32_t pid() const = 0;

  // Reads one chunk of the stream into `data`. Gives 0 at the end of the
  // stream, on a read error and once close_output() has run.
  virtual boost::asio::awaitable<std::size_t> read_output(OutputStream stream, char* data,
                                                          std::size_t size) = 0;

  // Closes both pipes, ending any pending read.
  virtual void close_output() = 0;

  // Completes when the child has ended, and reaps it. At most one waiter.
  virtual boost::asio::awaitable<ExitStatus> wait_exit() = 0;

  // True once the child has ended (also when the question itself fails);
  // never waits and never reaps.
  virtual bool has_exited() = 0;

  // Records the child's current descendants, so that one orphaned later and
  // adopted by the agent is still known as part of this tree. Call it
  // regularly while the child runs; it also reaps adopted orphans that ended.
  virtual void track_descendants() = 0;

  // Kills the child, its process group and every descendant of this tree,
  // including those that left the group or whose parent died in between.
  // Never touches another child's tree. Does not wait for the child's exit.
  virtual void kill_tree() = 0;
};

// Runs `/bin/sh -c command` in `cwd`: standard input from the null device,
// both outputs into pipes, the agent's environment without the device
// credential's variables, no descriptor of the agent beyond 0, 1 and 2, in a
// process group of its own. The pipes and the exit wait live on `executor`.
// Nothing when the shell cannot be started.
std::unique_ptr<Child> spawn_shell(boost::asio::any_io_executor executor,
                                   const std::string& command, const std::string& cwd);

// Marks a descriptor of the agent so that no started command inherits it.
void set_close_on_exec(int descriptor);

}  // namespace platform

#endif  // PLOVIK_PLATFORM_H_
