// Linux: protected commands, and what keeps the credential out of the agent's
// process information.
//
// A protected command starts in a user namespace and a mount namespace of its
// own (made by the clone that makes its process). Before its shell runs, the
// new process
//   - turns every mount into a slave of the system's, so nothing it mounts
//     reaches the agent or anyone else;
//   - binds every folder on the way to a protected folder over itself, so
//     that the command can neither rename nor remove one (a ~/.config moved
//     away would let it make an uncovered ~/.config/plovik, with settings of
//     its own, for the agent to read);
//   - binds the null device, read-only, over the credential file;
//   - mounts an empty, read-only tmpfs (one inode, no rights for anyone) over
//     each protected folder, after checking that the folder is still the one
//     the parent made ready, and checks afterwards that the tmpfs is what the
//     path now reaches;
//   - makes the control-group file systems read-only, so that nothing of the
//     command moves itself out of its group;
//   - drops the right to administer its own namespace from the capabilities
//     every later program can have (a root command would otherwise clone the
//     home folder's mount without the tmpfs over it, with open_tree);
//   - asks its parent for its id maps (the user's own ids to themselves; all
//     ids for root) and waits for them;
//   - sets no-new-privileges and enters the agent's Landlock domain: handling
//     a file-system right (making block devices) forbids mount, umount and
//     pivot_root, handling the resolution of pathname sockets with no rule
//     forbids connecting to one made outside, and the signal and abstract
//     socket scopes forbid signalling or connecting to anything outside. The
//     domain also forbids ptrace of, and so /proc/PID/root, cwd, environ and
//     mem of, every process outside it.
// Mounts made in the namespace are locked into any namespace made below it,
// so a nested `unshare -Urm` cannot lift them either.
//
// A new process copied from a non-dumpable agent has its /proc files owned by
// root, so an ordinary user could not write its id maps: it makes itself
// dumpable just before it asks for them, after every mount, for the few
// system calls left until the exec replaces its memory.
#include "platform/platform.h"
#include "platform/protection_posix.h"

#include <fcntl.h>
#include <linux/capability.h>
#include <linux/magic.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/vfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string_view>

extern char** environ;

namespace platform {
namespace protection {
namespace {

// Debian 12's kernel headers (6.1) know neither the Landlock scopes (6.12)
// nor the resolution of pathname sockets (7.1): their values, from the
// kernel's interface.
constexpr long LANDLOCK_ABI_NEEDED = 9;
constexpr std::uint64_t ACCESS_FS_MAKE_BLOCK = 1ULL << 11;
constexpr std::uint64_t ACCESS_FS_RESOLVE_UNIX = 1ULL << 16;
constexpr std::uint64_t SCOPE_ABSTRACT_UNIX_SOCKET = 1ULL << 0;
constexpr std::uint64_t SCOPE_SIGNAL = 1ULL << 1;
constexpr unsigned CREATE_RULESET_VERSION = 1U << 0;
constexpr std::uint64_t MOUNT_ATTR_READ_ONLY = 0x00000001;
// Lowers the Landlock version the agent believes the system has (never
// raises it): the tests' way to the refusal on a system that has it.
constexpr const char* LANDLOCK_SEAM = "PLOVIK_TEST_LANDLOCK_ABI";

struct RulesetAttributes {
  std::uint64_t handled_access_fs = 0;
  std::uint64_t handled_access_net = 0;
  std::uint64_t scoped = 0;
};

struct MountAttributes {
  std::uint64_t attr_set = 0;
  std::uint64_t attr_clr = 0;
  std::uint64_t propagation = 0;
  std::uint64_t userns_fd = 0;
};

constexpr const char* COVER_OPTIONS = "size=4k,nr_inodes=2,mode=000";
constexpr unsigned long COVER_FLAGS = MS_RDONLY | MS_NOSUID | MS_NODEV | MS_NOEXEC;

enum Step : int {
  PROPAGATION = 1,
  PIN,
  HIDE,
  HIDE_READ_ONLY,
  HIDE_CHECK,
  FOLDER_OPEN,
  FOLDER_REPLACED,
  COVER,
  COVER_CHECK,
  CGROUP_READ_ONLY,
  CAPABILITY,
  NO_NEW_PRIVS,
  LANDLOCK,
};

struct Support {
  ProtectionSupport state = ProtectionSupport::no_landlock;
  int ruleset = -1;
};

// Tells the parent which step failed and why; the caller then ends the
// process.
bool report_failure(int report, int step, int item, int error) {
  const LaunchReport failure{error, step, item};
  ::syscall(SYS_write, report, &failure, sizeof failure);
  return false;
}

bool failed(int report, int step, int item = 0) { return report_failure(report, step, item, errno); }

long raw_stat(const char* path, struct stat* info) {
  return ::syscall(SYS_newfstatat, AT_FDCWD, path, info, 0);
}

// "/proc/self/fd/N", written without the C library.
void descriptor_path(int fd, char (&out)[32]) {
  constexpr std::string_view PREFIX = "/proc/self/fd/";
  std::memcpy(out, PREFIX.data(), PREFIX.size());
  char digits[12];
  int count = 0;
  do {
    digits[count++] = static_cast<char>('0' + fd % 10);
    fd /= 10;
  } while (fd > 0);
  std::size_t at = PREFIX.size();
  while (count > 0) out[at++] = digits[--count];
  out[at] = '\0';
}

long landlock_version() {
  long version = ::syscall(SYS_landlock_create_ruleset, nullptr, 0, CREATE_RULESET_VERSION);
  if (const char* seam = std::getenv(LANDLOCK_SEAM)) {
    const long lowered = std::strtol(seam, nullptr, 10);
    if (lowered < version) version = lowered;
  }
  return version;
}

// Whether a new process can have user and mount namespaces of its own and
// act in them: it changes its mounts' propagation, as every protected
// command does first, and says how that went through a pipe (its exit
// status could be collected by the reaper of orphans first).
bool namespaces_usable() {
  int result[2];
  if (::pipe2(result, O_CLOEXEC) != 0) return false;
  // A copy of this process, as a fork makes, in the new namespaces.
  const long pid = ::syscall(SYS_clone, CLONE_NEWUSER | CLONE_NEWNS | SIGCHLD, 0, 0, 0, 0);
  if (pid == 0) {
    const char ok = ::syscall(SYS_mount, nullptr, "/", nullptr, MS_REC | MS_SLAVE, nullptr) == 0;
    ::syscall(SYS_write, result[1], &ok, 1);
    ::syscall(SYS_exit_group, 0);
  }
  ::close(result[1]);
  char ok = 0;
  const bool answered = pid > 0 && ::read(result[0], &ok, 1) == 1;
  ::close(result[0]);
  if (pid > 0) ::waitpid(static_cast<pid_t>(pid), nullptr, 0);
  return answered && ok == 1;
}

Support probe() {
  Support support;
  if (landlock_version() < LANDLOCK_ABI_NEEDED) return support;
  RulesetAttributes attributes;
  attributes.handled_access_fs = ACCESS_FS_MAKE_BLOCK | ACCESS_FS_RESOLVE_UNIX;
  attributes.scoped = SCOPE_SIGNAL | SCOPE_ABSTRACT_UNIX_SOCKET;
  const long ruleset = ::syscall(SYS_landlock_create_ruleset, &attributes, sizeof attributes, 0);
  if (ruleset < 0) return support;
  support.ruleset = static_cast<int>(ruleset);
  support.state = namespaces_usable() ? ProtectionSupport::available
                                      : ProtectionSupport::no_user_namespaces;
  return support;
}

const Support& support() {
  static const Support once = probe();
  return once;
}

std::string reason(std::string_view what, const std::string& path, int error) {
  std::string out(what);
  if (!path.empty()) out += " " + path;
  return out + ": " + std::strerror(error);
}

// mkdir -p with owner-only folders.
int make_private_folders(const std::string& path) {
  if (::mkdir(path.c_str(), 0700) == 0 || errno == EEXIST) return 0;
  if (errno != ENOENT) return errno;
  const auto slash = path.find_last_of('/');
  if (slash == std::string::npos || slash == 0) return ENOENT;
  if (const int error = make_private_folders(path.substr(0, slash))) return error;
  if (::mkdir(path.c_str(), 0700) == 0 || errno == EEXIST) return 0;
  return errno;
}

FileIdentity identity_of(const struct stat& info) {
  return FileIdentity{{static_cast<std::uint64_t>(info.st_dev),
                       static_cast<std::uint64_t>(info.st_ino), 0}};
}

// A mount point as /proc/self/mountinfo writes it: blanks, tabs, line
// breaks and backslashes as three octal digits after a backslash.
std::string unescape_mount_point(std::string_view field) {
  std::string out;
  for (std::size_t i = 0; i < field.size(); ++i) {
    if (field[i] == '\\' && i + 3 < field.size()) {
      const std::string digits(field.substr(i + 1, 3));
      char* end = nullptr;
      const long value = std::strtol(digits.c_str(), &end, 8);
      if (end == digits.c_str() + 3) {
        out.push_back(static_cast<char>(value));
        i += 3;
        continue;
      }
    }
    out.push_back(field[i]);
  }
  return out;
}

std::vector<std::string> cgroup_mount_points() {
  std::vector<std::string> points;
  const int fd = ::open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return points;
  std::string text;
  char buffer[8192];
  for (;;) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    text.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(fd);
  // id parent major:minor root mount-point options [optional...] - type ...
  for (std::string_view rest = text; !rest.empty();) {
    const auto end = rest.find('\n');
    const std::string_view line = rest.substr(0, end);
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
    const auto dash = line.find(" - ");
    if (dash == std::string_view::npos) continue;
    const std::string_view type = line.substr(dash + 3, line.find(' ', dash + 3) - (dash + 3));
    if (type != "cgroup" && type != "cgroup2") continue;
    std::string_view fields = line;
    for (int skip = 0; skip < 4; ++skip) fields.remove_prefix(fields.find(' ') + 1);
    points.push_back(unescape_mount_point(fields.substr(0, fields.find(' '))));
  }
  return points;
}

bool write_file(const std::string& path, std::string_view text, std::string& failure) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0 || ::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
    failure = reason("could not write", path, errno);
    if (fd >= 0) ::close(fd);
    return false;
  }
  ::close(fd);
  return true;
}

}  // namespace

std::uint64_t shield_clone_flags() { return CLONE_NEWUSER | CLONE_NEWNS; }

bool make_shield_launch(const Shield& shield, ShieldLaunch& launch, std::string& failure) {
  int go[2];
  if (::pipe2(go, O_CLOEXEC) != 0) {
    failure = reason("could not make a pipe", {}, errno);
    return false;
  }
  launch.go_read = go[0];
  launch.go_write = go[1];
  launch.as_root = ::geteuid() == 0;
  launch.ruleset = support().ruleset;
  launch.hidden_file = shield.hidden_file.value_or(std::string());
  for (const ShieldedFolder& folder : shield.folders) {
    launch.folders.push_back(folder.path);
    launch.devices.push_back(folder.identity.value[0]);
    launch.inodes.push_back(folder.identity.value[1]);
  }
  launch.cgroup_mounts = cgroup_mount_points();
  for (const std::string& folder : launch.folders) {
    char* resolved = ::realpath(folder.c_str(), nullptr);
    if (resolved == nullptr) {
      failure = reason("could not resolve", folder, errno);
      return false;
    }
    const std::string canonical(resolved);
    std::free(resolved);
    for (auto slash = canonical.find('/', 1); slash != std::string::npos;
         slash = canonical.find('/', slash + 1)) {
      std::string pin = canonical.substr(0, slash);
      if (std::find(launch.pins.begin(), launch.pins.end(), pin) == launch.pins.end()) {
        launch.pins.push_back(std::move(pin));
      }
    }
  }
  // Shallow first, so that each bind holds the ones below it.
  std::stable_sort(launch.pins.begin(), launch.pins.end(),
                   [](const std::string& a, const std::string& b) {
                     return std::count(a.begin(), a.end(), '/') < std::count(b.begin(), b.end(), '/');
                   });
  return true;
}

void close_shield_launch(ShieldLaunch& launch) {
  if (launch.go_read >= 0) ::close(launch.go_read);
  if (launch.go_write >= 0) ::close(launch.go_write);
  launch.go_read = launch.go_write = -1;
}

bool shield_mounts(const ShieldLaunch& shield, int report) {
  ::syscall(SYS_close, shield.go_write);
  if (::syscall(SYS_mount, nullptr, "/", nullptr, MS_REC | MS_SLAVE, nullptr) != 0) {
    return failed(report, PROPAGATION);
  }
  for (std::size_t i = 0; i < shield.pins.size(); ++i) {
    const char* pin = shield.pins[i].c_str();
    if (::syscall(SYS_mount, pin, pin, nullptr, MS_BIND | MS_REC, nullptr) != 0) {
      return failed(report, PIN, static_cast<int>(i));
    }
  }
  // Before the folders: the credential file may lie in one of them.
  if (!shield.hidden_file.empty()) {
    const char* file = shield.hidden_file.c_str();
    if (::syscall(SYS_mount, "/dev/null", file, nullptr, MS_BIND, nullptr) != 0) {
      return failed(report, HIDE);
    }
    MountAttributes read_only;
    read_only.attr_set = MOUNT_ATTR_READ_ONLY;
    if (::syscall(SYS_mount_setattr, AT_FDCWD, file, 0, &read_only, sizeof read_only) != 0) {
      return failed(report, HIDE_READ_ONLY);
    }
    struct stat info {};
    if (raw_stat(file, &info) != 0) return failed(report, HIDE_CHECK);
    if (!S_ISCHR(info.st_mode) || info.st_rdev != makedev(1, 3)) {
      return report_failure(report, HIDE_CHECK, 0, EXDEV);
    }
  }
  for (std::size_t i = 0; i < shield.folders.size(); ++i) {
    const int item = static_cast<int>(i);
    const char* folder = shield.folders[i].c_str();
    const long fd = ::syscall(SYS_openat, AT_FDCWD, folder, O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return failed(report, FOLDER_OPEN, item);
    struct stat info {};
    if (::syscall(SYS_fstat, fd, &info) != 0) return failed(report, FOLDER_OPEN, item);
    if (info.st_dev != shield.devices[i] || info.st_ino != shield.inodes[i]) {
      return report_failure(report, FOLDER_REPLACED, item, ESTALE);
    }
    // Over the folder just checked, whatever its path reaches by now.
    char place[32];
    descriptor_path(static_cast<int>(fd), place);
    if (::syscall(SYS_mount, "tmpfs", place, "tmpfs", COVER_FLAGS, COVER_OPTIONS) != 0) {
      return failed(report, COVER, item);
    }
    ::syscall(SYS_close, fd);
    const long covered = ::syscall(SYS_openat, AT_FDCWD, folder, O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (covered < 0) return failed(report, COVER_CHECK, item);
    struct statfs system {};
    struct stat root {};
    if (::syscall(SYS_fstatfs, covered, &system) != 0 || ::syscall(SYS_fstat, covered, &root) != 0) {
      return failed(report, COVER_CHECK, item);
    }
    ::syscall(SYS_close, covered);
    if (system.f_type != TMPFS_MAGIC || (root.st_mode & 07777) != 0 ||
        root.st_dev == shield.devices[i]) {
      return report_failure(report, COVER_CHECK, item, EXDEV);
    }
  }
  for (std::size_t i = 0; i < shield.cgroup_mounts.size(); ++i) {
    MountAttributes read_only;
    read_only.attr_set = MOUNT_ATTR_READ_ONLY;
    if (::syscall(SYS_mount_setattr, AT_FDCWD, shield.cgroup_mounts[i].c_str(), 0, &read_only,
                  sizeof read_only) != 0) {
      return failed(report, CGROUP_READ_ONLY, static_cast<int>(i));
    }
  }
  return true;
}

bool shield_seal(const ShieldLaunch& shield, int report) {
  if (::syscall(SYS_prctl, PR_CAPBSET_DROP, CAP_SYS_ADMIN, 0, 0, 0) != 0) {
    return failed(report, CAPABILITY);
  }
  if (!shield.as_root) ::syscall(SYS_prctl, PR_SET_DUMPABLE, 1, 0, 0, 0);
  const LaunchReport ready{0, READY_STEP, 0};
  ::syscall(SYS_write, report, &ready, sizeof ready);
  char go = 0;
  long got = 0;
  do {
    got = ::syscall(SYS_read, shield.go_read, &go, 1);
  } while (got < 0 && errno == EINTR);
  // No byte: the parent gave up, and kills this process.
  if (got != 1) ::syscall(SYS_exit_group, 127);
  if (::syscall(SYS_prctl, PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) {
    return failed(report, NO_NEW_PRIVS);
  }
  if (::syscall(SYS_landlock_restrict_self, shield.ruleset, 0) != 0) {
    return failed(report, LANDLOCK);
  }
  return true;
}

bool shield_release(int pid, const ShieldLaunch& shield, std::string& failure) {
  const std::string proc = "/proc/" + std::to_string(pid);
  const std::string uid = std::to_string(::geteuid());
  const std::string gid = std::to_string(::getegid());
  constexpr std::string_view ALL_IDS = "0 0 4294967295";
  if (!shield.as_root && !write_file(proc + "/setgroups", "deny", failure)) return false;
  if (!write_file(proc + "/uid_map", shield.as_root ? std::string(ALL_IDS) : uid + " " + uid + " 1",
                  failure) ||
      !write_file(proc + "/gid_map", shield.as_root ? std::string(ALL_IDS) : gid + " " + gid + " 1",
                  failure)) {
    return false;
  }
  const char go = 1;
  if (::write(shield.go_write, &go, 1) != 1) {
    failure = reason("could not let the job start", {}, errno);
    return false;
  }
  return true;
}

std::string describe_failure(const LaunchReport& report, const ShieldLaunch& shield) {
  const auto folder = [&] {
    const auto at = static_cast<std::size_t>(report.item);
    return at < shield.folders.size() ? shield.folders[at] : std::string();
  };
  const auto mount_point = [&] {
    const auto at = static_cast<std::size_t>(report.item);
    return at < shield.cgroup_mounts.size() ? shield.cgroup_mounts[at] : std::string();
  };
  switch (report.step) {
    case PROPAGATION:
      return reason("could not keep the job's mounts to itself", {}, report.error);
    case PIN:
      return reason("could not bind over itself",
                    static_cast<std::size_t>(report.item) < shield.pins.size()
                        ? shield.pins[static_cast<std::size_t>(report.item)]
                        : std::string(),
                    report.error);
    case HIDE:
      return reason("could not cover the credential file", shield.hidden_file, report.error);
    case HIDE_READ_ONLY:
      return reason("could not make the cover read-only over", shield.hidden_file, report.error);
    case HIDE_CHECK:
      return reason("the credential file is not covered:", shield.hidden_file, report.error);
    case FOLDER_OPEN:
      return reason("could not open", folder(), report.error);
    case FOLDER_REPLACED:
      return reason("replaced since it was made ready:", folder(), report.error);
    case COVER:
      return reason("could not mount an empty file system over", folder(), report.error);
    case COVER_CHECK:
      return reason("not covered after the mount:", folder(), report.error);
    case CGROUP_READ_ONLY:
      return reason("could not make read-only", mount_point(), report.error);
    case CAPABILITY:
      return reason("could not drop the right to administer the namespace", {}, report.error);
    case NO_NEW_PRIVS:
      return reason("could not forbid new privileges", {}, report.error);
    case LANDLOCK:
      return reason("could not enter the Landlock domain", {}, report.error);
    default:
      return reason("the job's process failed", {}, report.error);
  }
}

}  // namespace protection

ProtectionSupport protection_support() { return protection::support().state; }

ShieldResult prepare_shield(const std::vector<std::string>& folders,
                            const std::optional<std::string>& hidden_file) {
  ShieldResult result;
  for (const std::string& folder : folders) {
    if (const int error = protection::make_private_folders(folder)) {
      result.failure = protection::reason("could not make", folder, error);
      return result;
    }
    struct stat info {};
    if (::stat(folder.c_str(), &info) != 0) {
      result.failure = protection::reason("could not look at", folder, errno);
      return result;
    }
    if (!S_ISDIR(info.st_mode)) {
      result.failure = protection::reason("not a folder:", folder, ENOTDIR);
      return result;
    }
    result.shield.folders.push_back({folder, protection::identity_of(info)});
  }
  if (hidden_file) {
    char* resolved = ::realpath(hidden_file->c_str(), nullptr);
    if (resolved != nullptr) {
      result.shield.hidden_file = resolved;
      std::free(resolved);
    } else if (errno != ENOENT) {
      result.failure = protection::reason("could not resolve the credential file", *hidden_file, errno);
    }
  }
  return result;
}

bool shield_holds(const Shield& shield) {
  for (const ShieldedFolder& folder : shield.folders) {
    struct stat info {};
    if (::stat(folder.path.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) ||
        !(protection::identity_of(info) == folder.identity)) {
      return false;
    }
  }
  return true;
}

void make_undumpable() { ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0); }

// The system shows others the block the environment was first given in,
// whatever the C library did with it since: both are overwritten.
void erase_env_value(const char* name) {
  const std::string prefix = std::string(name) + "=";
  const auto erase_in = [&](char* entry) {
    if (std::strncmp(entry, prefix.c_str(), prefix.size()) != 0) return;
    char* value = entry + prefix.size();
    std::memset(value, 0, std::strlen(value));
  };
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) erase_in(*entry);
  // /proc/self/stat: fields 50 and 51 are where the block begins and ends.
  const int fd = ::open("/proc/self/stat", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  char text[4096];
  const ssize_t got = ::read(fd, text, sizeof text - 1);
  ::close(fd);
  if (got <= 0) return;
  text[got] = '\0';
  const char* cursor = std::strrchr(text, ')');
  if (cursor == nullptr) return;
  // Field 3 follows the ')'; field 50 is the 48th after it.
  unsigned long long bounds[2] = {0, 0};
  for (int field = 3; field <= 51 && *cursor != '\0'; ++field) {
    while (*cursor == ' ' || *cursor == ')') ++cursor;
    char* end = nullptr;
    const unsigned long long value = std::strtoull(cursor, &end, 10);
    if (field >= 50) bounds[field - 50] = value;
    while (*cursor != ' ' && *cursor != '\0') ++cursor;
  }
  if (bounds[0] == 0 || bounds[1] <= bounds[0]) return;
  char* begin = reinterpret_cast<char*>(static_cast<std::uintptr_t>(bounds[0]));
  char* const end = reinterpret_cast<char*>(static_cast<std::uintptr_t>(bounds[1]));
  while (begin < end) {
    const std::size_t length = ::strnlen(begin, static_cast<std::size_t>(end - begin));
    if (length >= prefix.size() && std::memcmp(begin, prefix.data(), prefix.size()) == 0) {
      std::memset(begin + prefix.size(), 0, length - prefix.size());
    }
    begin += length + 1;
  }
}

}  // namespace platform
