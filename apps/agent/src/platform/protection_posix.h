// What the launcher (processes_posix.cc) and the protection of commands
// (protection_posix.cc) share: the report a new process sends its parent and
// the steps of a protected start between clone and exec.
#ifndef PLOVIK_PLATFORM_PROTECTION_POSIX_H_
#define PLOVIK_PLATFORM_PROTECTION_POSIX_H_

#include <cstdint>
#include <string>
#include <vector>

#include "platform/platform.h"

namespace platform::protection {

// Written by the new process on its report pipe: a failure, or (step
// READY_STEP) that it waits for its id maps. The exec closes the pipe, so an
// end of file after READY_STEP (or at once, unprotected) means the shell runs.
struct LaunchReport {
  int error = 0;  // errno
  int step = 0;   // LAUNCH_STEP for the ordinary start, else a protection step
  int item = 0;   // which folder or mount the step was at
};
constexpr int LAUNCH_STEP = 0;
constexpr int READY_STEP = -1;

// Everything the new process reads, made in the parent: the child may only
// make system calls (another thread may have held a lock of the C library
// when it was copied), so nothing here is built or freed there.
struct ShieldLaunch {
  bool as_root = false;  // all ids mapped; the agent owns the id maps
  int ruleset = -1;      // the agent's Landlock ruleset
  int go_read = -1;      // one byte arrives once the id maps are written
  int go_write = -1;     // the parent's end, closed by the child at once
  std::string hidden_file;  // empty: none
  std::vector<std::string> folders;
  std::vector<std::uint64_t> devices;
  std::vector<std::uint64_t> inodes;
  std::vector<std::string> cgroup_mounts;
  // Every folder on the way to a protected folder (its canonical path, from
  // the root down), each bound over itself so that the command can neither
  // rename nor remove it: moving ~/.config away would otherwise let it make
  // a new, uncovered ~/.config/plovik, with new settings, for the agent.
  std::vector<std::string> pins;
};

std::uint64_t shield_clone_flags();

// In the parent, before the clone: everything the new process will read.
// False with the reason on failure.
bool make_shield_launch(const Shield& shield, ShieldLaunch& launch, std::string& failure);

// Closes the pipe ends the parent still holds.
void close_shield_launch(ShieldLaunch& launch);

// In the new process, before it changes into the command's folder: the
// mounts, each checked. False once the failure has been reported.
bool shield_mounts(const ShieldLaunch& shield, int report);

// In the new process, last before the exec: asks for its id maps, waits for
// them, then no new privileges and the Landlock domain. False once the
// failure has been reported.
bool shield_seal(const ShieldLaunch& shield, int report);

// In the parent, once the new process `pid` reported READY_STEP: writes its
// id maps and lets it go on. False with the reason on failure.
bool shield_release(int pid, const ShieldLaunch& shield, std::string& failure);

// The reason a protection step failed, for standard error.
std::string describe_failure(const LaunchReport& report, const ShieldLaunch& shield);

}  // namespace platform::protection

#endif  // PLOVIK_PLATFORM_PROTECTION_POSIX_H_
