// The followed trees of jobs, worked out from what the process table shows
// (Linux: /proc). Kept apart from the reading of the table, behind
// ProcessTable, so that a table that changes between two reads (the races a
// live system has) can be replayed exactly. Used by processes_posix.cc only.
//
// A process belongs to the tree of a job when:
//   - it is the job's unreaped shell, or a descendant of it; or
//   - it is an orphan the agent adopted (the agent is the subreaper of what
//     its jobs start) that an earlier census found in the tree (matched by
//     pid and start time), or that carries the tree's tag (one environment
//     entry, exactly), or a descendant of such an orphan; or
//   - it carries the tag and is a child of an adopted orphan on its way out
//     (whose own environment can no longer be read); or
//   - its tree cannot be told (no tag, or an environment the agent may not
//     read: a process that is not dumpable), it is an adopted orphan or a
//     descendant of one, and exactly one tree has members: it is given to
//     that tree. Otherwise it is a stray, which only a kill of every adopted
//     process reaches.
#ifndef PLOVIK_PLATFORM_FOLLOWED_TREES_H_
#define PLOVIK_PLATFORM_FOLLOWED_TREES_H_

#include <chrono>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace platform::followed {

struct ProcessInfo {
  int pid = 0;
  int parent = 0;
  char state = '?';
  bool exiting = false;  // on its way out: its environment is gone already
  int threads = 0;
  std::uint64_t start_time = 0;
};

using Identity = std::pair<int, std::uint64_t>;  // pid and start time

inline Identity identity(const ProcessInfo& info) { return {info.pid, info.start_time}; }

// One line of /proc/PID/stat; nothing when it is not one.
std::optional<ProcessInfo> parse_stat(int pid, std::string_view stat);

// What a process's environment tells of its tree.
struct Mark {
  enum class Kind { none, unreadable, tagged };
  Kind kind = Kind::none;
  std::string tag;  // the whole entry, "NAME=VALUE", when tagged
};

// The mark in an environment block (entries ended by NUL) for the variable
// `name`.
Mark mark_in(std::string_view environment, std::string_view name);

// One tree as the census sees it.
struct TreeView {
  std::uint64_t serial = 0;
  std::string tag;  // the whole environment entry
  int shell = 0;    // the shell's pid while unreaped, else 0
  std::set<Identity> seen;
};

struct Snapshot {
  std::set<int> shells;  // every unreaped shell the agent started
  std::vector<TreeView> trees;
};

class ProcessTable {
 public:
  virtual ~ProcessTable() = default;
  // The children of `pid`, from the lists of all its threads (`threads`
  // of them when known, else 0).
  virtual std::vector<int> children(int pid, int threads = 0) = 0;
  virtual std::optional<ProcessInfo> info(int pid) = 0;
  virtual Mark mark(int pid) = 0;
  virtual Snapshot snapshot() = 0;
  // The unreaped shells now: asked after the agent's children were read, so
  // that a shell started meanwhile is not taken for an orphan.
  virtual std::set<int> shells() = 0;
  // SIGKILL, only if the pid still names the process that was looked at.
  virtual void kill(const ProcessInfo& info) = 0;
  virtual void kill_group(int leader) = 0;
  // Collects ended orphans (never a shell).
  virtual void reap(const std::vector<int>& zombies) = 0;
  virtual std::chrono::steady_clock::time_point now() = 0;
};

struct Census {
  Snapshot snapshot;
  std::vector<std::vector<ProcessInfo>> members;  // live ones, by tree of the snapshot
  std::vector<ProcessInfo> strays;                // live, no tree claims them
  std::vector<int> zombies;                       // adopted orphans that ended
  // False when the look could not settle: an orphan that ended since the
  // last reaping, or one on its way out, may have handed children to the
  // agent after the agent's children were read; so may a member that ended
  // while it was examined.
  bool settled = true;
};

// One look: the agent's children read once, each process examined once.
Census take_census(ProcessTable& table, int self);

// Whether the tree `serial` may still live by this census: it has members,
// or the look could not settle.
bool alive_in(const Census& census, std::uint64_t serial);

// What to kill: the trees whose tags are given; with `everything`, also
// every stray and every tree whose shell has ended (a running job's tree is
// left to its own stop).
struct KillTargets {
  std::set<std::string> tags;
  bool everything = false;
};

// Kills each target member as soon as a census finds it and looks again
// until two censuses in a row settle and find no member not killed before,
// or until `until`. A member that outlives its signal (a process in an
// uninterruptible sleep) is not counted again. Gives the processes
// signalled, for the caller to wait for.
std::set<Identity> kill_trees(ProcessTable& table, int self, const KillTargets& targets,
                              std::chrono::steady_clock::time_point until);

// The live table (processes_posix.cc).
ProcessTable& live_process_table();

}  // namespace platform::followed

#endif  // PLOVIK_PLATFORM_FOLLOWED_TREES_H_
