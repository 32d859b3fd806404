// The operating system behind one narrow interface. Mechanism only: limits,
// protected folders, messages and status words live in the callers.
// One implementation file per platform and area (files_, processes_ and
// system_ with _posix or _win32); the build adds one set. windows_paths.cc
// holds the Windows path rules as pure text, built everywhere. Paths are UTF-8 (or raw
// bytes on POSIX) in std::string.
#ifndef PLOVIK_PLATFORM_H_
#define PLOVIK_PLATFORM_H_

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace platform {

// What went wrong, coarse enough for a caller to pick its own fixed message.
// A path holding a NUL is refused with `invalid`, by every call that takes one.
// name_too_long: the system refuses the path text itself, so nothing can be
// reached through it. refused: a folder the caller named as refused was met
// on the way.
enum class FsError {
  none,
  not_found,
  denied,
  not_directory,
  exists,
  name_too_long,
  invalid,
  refused,
  other,
};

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
    case FsError::name_too_long: return "File name too long";
    case FsError::invalid: return "Invalid argument";
    case FsError::refused: return "Refused";
    case FsError::other: break;
  }
  return "Input/output error";
}

// ---------------------------------------------------------------------------
// Paths: pure text rules, nothing read from the file system.

bool is_absolute(const std::string& path);

// True for a separator of this platform.
bool is_separator(char c);

// The non-empty components of a path, "." components kept; a root adds none.
std::vector<std::string_view> path_components(std::string_view path);

// True when `path` equals `folder` or lies below it, comparing whole
// components ("/a/data" does not cover "/a/database"). Both must be absolute
// or both relative; a "." component compares like any name.
bool path_within(std::string_view folder, std::string_view path);

// The path without its last component; nothing for a path that has no parent
// (empty, or a bare root). Trailing separators are ignored.
std::optional<std::string> parent_path(const std::string& path);

// The last component (trailing separators ignored); empty for a root or an
// empty path.
std::string final_name(const std::string& path);

// Joins with exactly one separator where `base` does not already end in one
// (an empty base gives a path starting at the root).
std::string join_path(const std::string& base, std::string_view relative);

// The path with the extension of its last name replaced by `extension` (or
// extended by it when the name has none; a leading dot is not an extension).
std::string replace_extension(const std::string& path, std::string_view extension);

// True for a request path spelled so that a comparison by name could be
// dodged on this platform (Windows: alternate data streams, trailing dots or
// spaces, device names, "\\?\", "\\.\" and UNC paths). Never on POSIX,
// where every such spelling is an ordinary name.
bool spelling_refused(std::string_view path);

// ---------------------------------------------------------------------------
// Metadata and resolution by path.

// Which file-system object an entry is, whatever name or mount reached it:
// two names (hard links, a second mount of the same file system) of one
// object compare equal. Opaque: only compared, never shown or taken apart.
struct FileIdentity {
  std::array<std::uint64_t, 3> value{};
  bool operator==(const FileIdentity&) const = default;
};

struct Metadata {
  FsError error = FsError::none;
  FileKind kind = FileKind::other;
  std::uint64_t size = 0;
  // Opaque access rights of the entry, only for `NewFile::take_rights_of`.
  std::uint32_t permissions = 0;
  FileIdentity identity{};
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

// Where a path leads, whether or not it exists: the canonical form of the
// part that exists, every link on the way followed (a dangling one too,
// where the system can read it), then the missing names as written. Fails
// when something on the way exists but cannot be resolved (a loop, no
// permission); an absolute path only.
PathResult canonical_location(const std::string& path);

// The identity of each entry on the way down an absolute path that holds no
// link: the root first, then every component, the last one included (links
// not followed). Ends early, shorter, at the first component that cannot be
// reached. Where the root is named by components of its own (a drive, a
// server and share), the root's identity stands for each of them too, so
// that entry i is always the folder holding component i.
std::vector<FileIdentity> identities_along(const std::string& path);

// ---------------------------------------------------------------------------
// Folders: open a folder once, then act on names relative to it, so that a
// folder swapped for a link after it was opened changes nothing. A name is a
// single component (no separator); "." names the folder itself.

struct DirEntry {
  std::string name;  // raw bytes of the name
  FileKind kind = FileKind::other;  // the entry itself, links not followed
  std::uint64_t size = 0;           // the entry's own size, when asked for
};

struct Listing {
  FsError error = FsError::none;
  std::vector<DirEntry> entries;  // never "." or ".."
  bool ok() const { return error == FsError::none; }
};

struct ReadResult {
  FsError error = FsError::none;
  std::string bytes;
  bool ok() const { return error == FsError::none; }
};

class Folder;
class ReadableFile;
class NewFile;

template <class Value>
struct Opened {
  FsError error = FsError::none;
  Value value;
  bool ok() const { return error == FsError::none; }
};

// follow_links false: no component may be a link (a ".." component is
// refused too), so the folder opened is the one at exactly that path. Any
// folder met on the way (the root and the folder opened included) whose
// identity is among `refused` fails the open with FsError::refused: what is
// opened is checked, not what a path named a moment before.
Opened<Folder> open_folder_path(const std::string& path, bool follow_links,
                                const std::vector<FileIdentity>& refused = {});

// Renames one entry (a link itself, never its target). replace false fails
// with FsError::exists when the destination name is taken, atomically.
FsError rename_entry(const Folder& from, std::string_view from_name, const Folder& to,
                     std::string_view to_name, bool replace);

// Swaps two existing names atomically: each then names what the other named
// (links themselves, never their targets). FsError::invalid where the file
// system cannot swap.
FsError exchange_entries(const Folder& first, std::string_view first_name, const Folder& second,
                         std::string_view second_name);

// One operating-system handle (a descriptor, or a Windows HANDLE as an
// integer), -1 when there is none; movable, not copyable, closed when
// destroyed. Closing is each system's own.
class OwnedHandle {
 public:
  OwnedHandle() = default;
  explicit OwnedHandle(std::intptr_t value) : value_(value) {}
  OwnedHandle(OwnedHandle&& other) noexcept : value_(std::exchange(other.value_, -1)) {}
  OwnedHandle& operator=(OwnedHandle&& other) noexcept {
    if (this != &other) {
      reset();
      value_ = std::exchange(other.value_, -1);
    }
    return *this;
  }
  ~OwnedHandle() { reset(); }
  std::intptr_t get() const { return value_; }
  // Gives the handle up to the caller, who closes it.
  std::intptr_t release() { return std::exchange(value_, -1); }

 private:
  void reset() noexcept;  // closes it, if any
  std::intptr_t value_ = -1;
};

// The handle types below own one handle each; they are movable, not
// copyable, and close it when destroyed.

// An open file for reading. Opening never blocks (a FIFO or a device is
// opened without waiting); callers check `metadata()` before reading.
class ReadableFile {
 public:
  ReadableFile() = default;
  ReadableFile(ReadableFile&& other) noexcept = default;
  ReadableFile& operator=(ReadableFile&& other) noexcept = default;
  Metadata metadata() const;
  // At most max_bytes from the current position; fails on anything but a
  // regular file.
  ReadResult read(std::uint64_t max_bytes) const;

 private:
  friend class Folder;
  explicit ReadableFile(std::intptr_t handle) : handle_(handle) {}
  OwnedHandle handle_;
};

// A file this process created and holds open for writing.
class NewFile {
 public:
  NewFile() = default;
  NewFile(NewFile&& other) noexcept = default;
  NewFile& operator=(NewFile&& other) noexcept = default;
  FsError write_all(std::string_view content) const;
  // Data and metadata to stable storage.
  FsError sync() const;
  // Gives the file the access rights of the entry `name` in `folder`, the
  // one it will replace, whose metadata is `replaced`: the permission bits
  // (POSIX); the attributes, the DACL and, where the system lets this
  // process set it, the owner (Windows). Before anything is written.
  FsError take_rights_of(const Folder& folder, std::string_view name,
                         const Metadata& replaced) const;
  // Closing can report a failed delayed write.
  FsError close();

 private:
  friend class Folder;
  explicit NewFile(std::intptr_t handle) : handle_(handle) {}
  OwnedHandle handle_;
};

class Folder {
 public:
  Folder() = default;
  Folder(Folder&& other) noexcept = default;
  Folder& operator=(Folder&& other) noexcept = default;

  // The folder's current absolute path, as the file system gives it.
  PathResult final_path() const;

  Metadata entry_metadata(std::string_view name, bool follow_final_link) const;
  // A folder below this one; a link is never followed.
  Opened<Folder> open_folder(std::string_view name) const;
  // A file (or anything but a link) for reading; a link is never followed.
  Opened<ReadableFile> open_for_reading(std::string_view name) const;
  // At most max_entries entries in the order the file system yields them;
  // with_sizes adds each entry's own size (an entry that vanished meanwhile
  // is left out).
  Listing list(std::size_t max_entries, bool with_sizes) const;

  // Creates the file, failing with FsError::exists if anything (a link
  // included) has the name. A file that will replace another starts private
  // (owner only) until `NewFile::take_rights_of`; otherwise it gets the
  // default rights.
  Opened<NewFile> create_new(std::string_view name, bool private_until_set) const;
  FsError make_folder(std::string_view name) const;
  FsError remove_empty_folder(std::string_view name) const;
  // A file or a link (never its target).
  FsError remove_file(std::string_view name) const;
  // Makes the folder's own changes (new and renamed names) durable.
  FsError sync() const;

 private:
  friend class NewFile;
  friend Opened<Folder> open_folder_path(const std::string& path, bool follow_links,
                                         const std::vector<FileIdentity>& refused);
  friend FsError rename_entry(const Folder&, std::string_view, const Folder&,
                              std::string_view, bool);
  friend FsError exchange_entries(const Folder&, std::string_view, const Folder&,
                                  std::string_view);
  explicit Folder(std::intptr_t handle) : handle_(handle) {}
  OwnedHandle handle_;
};

// ---------------------------------------------------------------------------
// Files by path, for the agent's own small files (settings, credential,
// status files).

// Reads at most max_bytes from the start of a file. With follow_final_link
// false a final link fails with FsError::other. Never blocks on a FIFO or a
// device: anything but a regular file fails with FsError::other.
ReadResult read_file(const std::string& path, std::uint64_t max_bytes,
                     bool follow_final_link);

// Creates the folder and every missing ancestor.
FsError create_folders(const std::string& path);

FsError remove_file(const std::string& path);

// Writes `content` to `temp_path` (created afresh, never through a link; a
// stale file of that name is removed first), flushes it to stable storage and
// renames it over `target`. On failure the temporary file is removed and the
// target is unchanged.
FsError replace_file(const std::string& target, const std::string& temp_path,
                     std::string_view content);

// ---------------------------------------------------------------------------
// Environment, process, clock and signals.

// The value of an environment variable as raw bytes; nothing when unset.
std::optional<std::string> get_env(const char* name);

// The value as UTF-8 text; a value that is not valid text counts as unset.
std::optional<std::string> get_env_text(const char* name);

// Sets a variable of this process's environment, or removes it when `value`
// is nothing (the tests' own settings). Not while another thread reads the
// environment.
void set_env(const char* name, const std::optional<std::string>& value);

enum class StandardStream { output, error };

// Writes all of `bytes` to standard output or standard error, straight to
// the descriptor (no library buffer or lock that exit would wait for). May
// block for as long as the reader does not read. False on failure.
bool write_standard(StandardStream stream, std::string_view bytes);

// Reads at most `size` bytes of standard input into `data`, waiting until
// some arrive: the bytes as they came (no newline translation, on Windows
// too). 0 at the end of input and on an error.
std::size_t read_standard_input(char* data, std::size_t size);

// Whether the writer of standard input is gone (the other end of a pipe
// closed), told without reading: the end of input while input is not being
// read. False when it cannot be told; on Windows also while bytes remain.
bool standard_input_hung_up();

int process_id();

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

// Every process one started command made: the shell and all it started,
// also those that left its group or session or whose parent died, and those
// that remain after the shell ended. Known for as long as any of them lives
// and a handle is held; never reaches another command's processes. Every
// call may be made from any thread, and may block briefly (it reads the
// system's process table): callers keep them off threads that must stay
// responsive. Dropping the last handle kills what is left.
class Tree {
 public:
  virtual ~Tree() = default;

  // True while any process of the tree other than an ended shell lives.
  virtual bool alive() = 0;

  // Kills every process of the tree, and returns once a look finds nothing
  // new and what was killed has ended (or after a few seconds against a tree
  // that outruns it, or a fraction of one for a process that cannot end
  // yet). Does not wait for the shell's exit status.
  virtual void kill() = 0;
};

// What one look at every tree found.
struct TreesSeen {
  std::vector<bool> alive;  // for each tree asked about, as Tree::alive()
  bool strays = false;      // processes the agent adopted live that no tree claims
};

// One look at the process table for all `trees` at once: records each
// tree's current members, so that one orphaned later (and, say, stripped of
// what marks it) is still known, and collects the exit of adopted orphans
// that ended. Call it about once a second while any tree lives.
TreesSeen follow_trees(const std::vector<std::shared_ptr<Tree>>& trees);

// Kills `trees` in one pass, and with `every_adopted` also every process the
// agent adopted, whatever tree it came from and whether or not that can be
// told (the agent starts nothing but job shells, so all of them come from
// jobs), except what belongs to a tree whose shell still runs: that job's
// own stop ends it. Then waits at most `wait` for all of it together to end.
void kill_trees(const std::vector<std::shared_ptr<Tree>>& trees, bool every_adopted,
                std::chrono::milliseconds wait);

// Ends what earlier runs of the agent that no longer run left behind in
// their job groups, and removes the groups; an agent still running keeps
// its own. Call once at start, before any job; it may wait a moment.
void remove_abandoned_job_groups();

// A started shell command: it owns the child, both output pipes, the exit
// wait, and a handle on its tree. The asynchronous calls and close_output()
// must be serialised (the job runs them on one strand); the others may be
// made from any thread. Destroying it while the shell runs kills the tree.
class Child {
 public:
  virtual ~Child() = default;

  virtual std::uint32_t pid() const = 0;

  virtual std::shared_ptr<Tree> tree() const = 0;

  // Reads one chunk of the stream into `data`. Gives 0 at the end of the
  // stream, on a read error and once close_output() has run. May complete
  // at once when data is waiting: a caller reading in a loop gives way
  // between chunks itself.
  virtual boost::asio::awaitable<std::size_t> read_output(OutputStream stream, char* data,
                                                          std::size_t size) = 0;

  // Closes both pipes, ending any pending read.
  virtual void close_output() = 0;

  // Completes when the shell has ended, and reaps it; the handle on the
  // shell's exit is released then. At most one waiter.
  virtual boost::asio::awaitable<ExitStatus> wait_exit() = 0;

  // True once the shell has ended (also when the question itself fails);
  // never waits and never reaps.
  virtual bool has_exited() = 0;
};

// Runs `/bin/sh -c command` in `cwd`: standard input from the null device,
// both outputs into pipes, the agent's environment without the device
// credential's variables, no descriptor of the agent beyond 0, 1 and 2,
// every signal at its default and none blocked, in a session (and so a
// process group) of its own, without a controlling terminal. The shell is
// killed when the thread that started it ends (callers start it on a thread
// that lives as long as the agent), and so when the agent is killed
// outright. The pipes and the exit wait live on `executor`. Nothing when the
// shell cannot be started.
std::unique_ptr<Child> spawn_shell(boost::asio::any_io_executor executor,
                                   const std::string& command, const std::string& cwd);

// False when the system does not say where its shell lives, so that no
// command can be started (on Windows: the variable "SystemRoot" is unset).
// Read afresh at each call.
bool shell_location_known();

// Collects the exit of processes the agent adopted (orphans of a tree) that
// have ended, whether or not any job runs; never the exit of a started
// shell, which belongs to its Child. Cheap: looks only at the agent's own
// children.
void reap_adopted_children();

// Marks a descriptor of the agent so that no started command inherits it.
void set_close_on_exec(int descriptor);

// ---------------------------------------------------------------------------
// Protected commands (Linux): a command whose whole tree cannot reach given
// folders, nor a given file, while it runs. Each command gets a user and a
// mount namespace of its own, an empty read-only file system over each
// folder and the null device over the file, and a Landlock domain that
// forbids mounting, signalling the agent or any other process outside it,
// and connecting to sockets made outside it.

enum class ProtectionSupport { available, no_user_namespaces, no_landlock, unsupported };

// Whether commands can be protected here. Looked at once per agent (the first
// call, which also starts and ends one small process); later calls are cheap.
ProtectionSupport protection_support();

struct ShieldedFolder {
  std::string path;
  FileIdentity identity;  // what the path named when the command started
};

// What one protected command must not reach, made ready before it starts.
struct Shield {
  std::vector<ShieldedFolder> folders;
  std::optional<std::string> hidden_file;  // absolute; nothing when none
};

struct ShieldResult {
  Shield shield;
  std::string failure;  // why it could not be made ready, for standard error
  bool ok() const { return failure.empty(); }
};

// Makes each folder that is missing (owner only, with its missing parents),
// so that a command cannot make one, and records what each folder is. A
// `hidden_file` that does not exist is left out. Blocks on the file system.
ShieldResult prepare_shield(const std::vector<std::string>& folders,
                            const std::optional<std::string>& hidden_file);

// True while every folder is still the one recorded: false once one was
// renamed away, removed or replaced (a command could then reach the new one).
bool shield_holds(const Shield& shield);

struct ProtectedSpawn {
  std::unique_ptr<Child> child;    // nothing on failure
  ProtectionSupport refused = ProtectionSupport::available;  // no namespaces, say
  std::string failure;             // a protection step failed, for standard error
  bool spawn_failed = false;       // the shell itself could not start
};

// spawn_shell with the shield in place before the shell runs. The shell runs
// only if every step succeeded; the new process is killed otherwise.
ProtectedSpawn spawn_protected_shell(boost::asio::any_io_executor executor,
                                     const std::string& command, const std::string& cwd,
                                     const Shield& shield);

// Keeps the agent's memory and its process information (environment,
// descriptors, memory) from every other process of the user: no core dump,
// no debugger without the administrator's rights.
void make_undumpable();

// Overwrites the value of the variable wherever this process's environment
// holds it (on POSIX also in the block the system shows to others), or
// removes the variable where the system keeps its own copy (Windows).
void erase_env_value(const char* name);

}  // namespace platform

#endif  // PLOVIK_PLATFORM_H_
