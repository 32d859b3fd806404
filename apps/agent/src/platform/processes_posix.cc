// POSIX (Linux) implementation of the process part of the platform layer.
//
// Trees. Where the agent may make control groups (a cgroup v2 folder below
// its own that it can write, with "cgroup.kill"), each shell starts inside
// a group of its own, made before the shell runs; everything it starts stays
// there whatever it does to its session, parents or environment, and one
// write to "cgroup.kill" ends them all at once. The group is removed once
// empty. Elsewhere (an ordinary user whose group was not delegated, or
// PLOVIK_JOB_CGROUPS=0) trees are followed instead:
//
// The agent becomes a child subreaper on its first spawn, so a descendant
// whose parent dies is handed to the agent instead of to init, and a kill can
// still find it. A process belongs to the tree of a shell S when:
//   - it is S, or a descendant of S (children links, as /proc shows them); or
//   - it is an orphan adopted by the agent (parent is the agent, but it is
//     not one of the shells the agent started) that carries S's tree tag in
//     the environment it started with, or that an earlier look at the tree
//     (Tree::track, once a second while the tree lives) had seen,
//     matched by pid and start time; or a descendant of such an orphan; or
//   - it carries the tag and is a child of any other adopted orphan (one on
//     its way out, whose own environment can no longer be read).
// The tree tag is one environment variable set for the shell and inherited
// by everything it starts; it catches the double fork of a daemon. What it
// misses: a process that clears its environment and loses its parent before
// the next look. The kill signals each member as soon as it is found and
// looks again until two passes in a row find none, so a chain that forks
// away faster than one look is still caught at its next generation.
//
// Reaping. Each shell is reaped by its own pid after its pidfd became
// readable; adopted orphans are reaped one by one by their own pid once
// /proc shows them as zombies. Nothing here waits for "any child", which
// would steal a shell's exit status from its supervisor.
#include "platform/platform.h"
#include "platform/protection_posix.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/use_awaitable.hpp>

extern char** environ;

namespace platform {
namespace {

namespace asio = boost::asio;
constexpr auto as_result = asio::as_tuple(asio::use_awaitable);

constexpr const char* SHELL = "/bin/sh";
constexpr std::string_view TREE_TAG = "PLOVIK_JOB_TAG";
constexpr const char* CGROUPS_SWITCH = "PLOVIK_JOB_CGROUPS";
// Variables never handed to a command: the device credential and its file.
constexpr std::array<std::string_view, 2> WITHHELD = {"PLOVIK_DEVICE_TOKEN",
                                                      "PLOVIK_DEVICE_TOKEN_FILE"};
// A tree kill looks again until it finds nothing alive; a tree that is
// still found after this long is left as far as it was reached.
constexpr auto KILL_LIMIT = std::chrono::seconds(3);
constexpr auto REAP_LIMIT = std::chrono::milliseconds(200);
constexpr int PIPE_BYTES = 1 << 20;
constexpr std::uint64_t CLONE_INTO_CGROUP_FLAG = 0x200000000ULL;
constexpr unsigned long PROCESS_EXITING_FLAG = 0x4;  // PF_EXITING in /proc/PID/stat

struct ProcessInfo {
  int pid = 0;
  int parent = 0;
  char state = '?';
  bool exiting = false;  // on its way out: its environment is gone already
  std::uint64_t start_time = 0;
};

using Identity = std::pair<int, std::uint64_t>;  // pid and start time

// The shells this layer started and has not reaped yet, the processes seen
// in each tree, the serial for tree tags and the emptied control groups
// still to remove. `mutex` is held across a spawn and its registration, so
// the orphan reaper never mistakes a new shell for an orphan.
struct Trees {
  std::mutex mutex;
  std::set<int> shells;
  std::map<std::string, std::set<Identity>> seen;  // by tree tag
  std::vector<std::string> groups_to_remove;
  std::uint64_t next_tag = 1;
};

// Never destroyed: trees still held by other static objects are dropped
// (and killed) during the process's exit, and need it then.
Trees& trees() {
  static Trees& instance = *new Trees;
  return instance;
}

int self_pid() {
  static const int pid = static_cast<int>(::getpid());
  return pid;
}

void become_subreaper() {
  static std::once_flag once;
  std::call_once(once, [] { ::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0); });
}

std::string read_small_file(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  std::string out;
  char buffer[4096];
  for (;;) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    out.append(buffer, static_cast<std::size_t>(got));
    if (out.size() > (1u << 20)) break;
  }
  ::close(fd);
  return out;
}

bool write_small_file(const std::string& path, std::string_view text) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  return written;
}

// One line of /proc/PID/stat; the command name in parentheses may hold
// blanks and parentheses itself, so fields are counted after the last ')'.
std::optional<ProcessInfo> parse_stat(int pid, const std::string& stat) {
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::vector<std::string_view> fields;
  std::string_view rest = std::string_view(stat).substr(close + 1);
  while (!rest.empty() && fields.size() < 20) {
    const auto begin = rest.find_first_not_of(' ');
    if (begin == std::string_view::npos) break;
    rest.remove_prefix(begin);
    const auto end = rest.find(' ');
    fields.push_back(rest.substr(0, end));
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end);
  }
  if (fields.size() < 20 || fields[0].empty()) return std::nullopt;
  ProcessInfo info;
  info.pid = pid;
  info.state = fields[0][0];
  info.parent = std::atoi(std::string(fields[1]).c_str());
  info.exiting = (std::strtoul(std::string(fields[6]).c_str(), nullptr, 10) &
                  PROCESS_EXITING_FLAG) != 0;
  info.start_time = std::strtoull(std::string(fields[19]).c_str(), nullptr, 10);
  return info;
}

std::optional<ProcessInfo> process_info(int pid) {
  return parse_stat(pid, read_small_file("/proc/" + std::to_string(pid) + "/stat"));
}

// The children of `pid`, from the children lists of all its threads: the
// only place orphans adopted by the agent, and a member's own children, can
// be. A much cheaper look than all of /proc.
std::vector<int> children_of(int pid) {
  std::vector<int> out;
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  DIR* folder = ::opendir(tasks.c_str());
  if (folder == nullptr) return out;
  while (const dirent* entry = ::readdir(folder)) {
    if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
    const std::string list = read_small_file(tasks + "/" + entry->d_name + "/children");
    const char* cursor = list.c_str();
    while (*cursor != '\0') {
      char* end = nullptr;
      const long child = std::strtol(cursor, &end, 10);
      if (end == cursor) break;
      out.push_back(static_cast<int>(child));
      cursor = end;
      while (*cursor == ' ') ++cursor;
    }
  }
  ::closedir(folder);
  return out;
}

bool has_tag(int pid, const std::string& tag) {
  const std::string environment = read_small_file("/proc/" + std::to_string(pid) + "/environ");
  std::string_view rest = environment;
  while (!rest.empty()) {
    const auto end = rest.find('\0');
    if (rest.substr(0, end) == tag) return true;
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return false;
}

// Signals the process only if it is still the one that was looked at: a
// pidfd is taken first and the start time checked through it, so a pid
// reused in between is never hit.
void signal_process(const ProcessInfo& info, int signal_number) {
  const int fd = static_cast<int>(::syscall(SYS_pidfd_open, info.pid, 0));
  if (fd < 0) return;
  const auto now = process_info(info.pid);
  if (now && now->start_time == info.start_time) {
    ::syscall(SYS_pidfd_send_signal, fd, signal_number, nullptr, 0);
  }
  ::close(fd);
}

// Reaps the agent's children that have ended and are not started shells,
// and removes emptied control groups. Called with trees().mutex held.
void reap_adopted_locked() {
  Trees& all = trees();
  for (const int pid : children_of(self_pid())) {
    if (all.shells.count(pid) > 0) continue;
    const auto info = process_info(pid);
    if (info && info->state == 'Z') ::waitpid(pid, nullptr, WNOHANG);
  }
  std::erase_if(all.groups_to_remove,
                [](const std::string& folder) { return ::rmdir(folder.c_str()) == 0 || errno == ENOENT; });
}

// A process a walk is to take up.
struct Pending {
  int pid;
  bool was_alive;  // seen alive by this look before it was taken up
};

bool is_alive(const std::optional<ProcessInfo>& info) { return info && info->state != 'Z'; }

// Adds the orphans the agent adopted that belong to the tree of `tag` to
// `pending`. Returns false when the look could not settle: an orphan that
// ended since the last reaping, or one on its way out (whose tree its
// environment no longer tells), may have handed children to the agent after
// the agent's children were read. Called with trees().mutex held.
bool add_adopted_members(const std::string& tag, std::vector<Pending>& pending) {
  Trees& all = trees();
  const auto& seen = all.seen[tag];
  bool settled = true;
  for (const int pid : children_of(self_pid())) {
    if (all.shells.count(pid) > 0) continue;
    const auto info = process_info(pid);
    if (!info) continue;
    if (info->state == 'Z') {
      settled = false;
    } else if (seen.count({pid, info->start_time}) > 0 || has_tag(pid, tag)) {
      pending.push_back({pid, true});
    } else if (info->exiting) {
      // Its children are judged by their own tag while it still holds them.
      settled = false;
      for (const int child : children_of(pid)) {
        if (has_tag(child, tag)) pending.push_back({child, false});
      }
    }
  }
  return settled;
}

// Walks the tree of `shell` (by the rules at the top of the file) and gives
// every live member to `visit` as soon as it is found. Returns false when
// the look could not settle (see add_adopted_members; also a member seen
// alive that ended before it was taken up). Called with trees().mutex held.
template <typename Visit>
bool walk_tree(int shell, bool shell_reaped, const std::string& tag, Visit&& visit) {
  std::vector<Pending> pending;
  if (!shell_reaped) pending.push_back({shell, is_alive(process_info(shell))});
  bool settled = add_adopted_members(tag, pending);
  std::set<int> taken;
  while (!pending.empty()) {
    const Pending next = pending.back();
    pending.pop_back();
    if (!taken.insert(next.pid).second) continue;
    const auto info = process_info(next.pid);
    if (is_alive(info)) {
      visit(*info);
    } else if (next.was_alive) {
      settled = false;
    }
    if (!info) continue;
    for (const int child : children_of(next.pid)) {
      if (trees().shells.count(child) == 0) pending.push_back({child, false});
    }
  }
  return settled;
}

// Removes the empty job groups an agent that no longer runs left behind (it
// was killed outright, or a member outlived its end). A group still holding
// processes cannot be removed, and stays.
void remove_stale_groups(const std::string& home) {
  DIR* folder = ::opendir(home.c_str());
  if (folder == nullptr) return;
  constexpr std::string_view PREFIX = "plovik-job-";
  while (const dirent* entry = ::readdir(folder)) {
    const std::string_view name(entry->d_name);
    if (name.substr(0, PREFIX.size()) != PREFIX) continue;
    const int owner = std::atoi(std::string(name.substr(PREFIX.size())).c_str());
    if (owner <= 0 || owner == self_pid() || ::kill(owner, 0) == 0 || errno != ESRCH) continue;
    ::rmdir((home + "/" + std::string(name)).c_str());
  }
  ::closedir(folder);
}

// The control group folder below which jobs get groups of their own, found
// once: the agent's own group in the cgroup v2 hierarchy. Empty when there
// is none; also while
// PLOVIK_JOB_CGROUPS=0 (looked at on every start, so a test can try both).
const std::string& cgroup_home() {
  static const std::string none;
  const char* setting = std::getenv(CGROUPS_SWITCH);
  if (setting != nullptr && std::string_view(setting) == "0") return none;
  static const std::string home = [] {
    std::string own;
    const std::string groups = read_small_file("/proc/self/cgroup");
    for (std::string_view rest = groups; !rest.empty();) {
      const auto end = rest.find('\n');
      const std::string_view line = rest.substr(0, end);
      if (line.substr(0, 3) == "0::") own = std::string(line.substr(3));
      rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
    }
    if (own.empty()) return std::string();
    // mountinfo: id parent major:minor root mount-point options... - type ...
    const std::string mounts = read_small_file("/proc/self/mountinfo");
    for (std::string_view rest = mounts; !rest.empty();) {
      const auto end = rest.find('\n');
      const std::string line(rest.substr(0, end));
      rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
      const auto dash = line.find(" - cgroup2 ");
      if (dash == std::string::npos) continue;
      char root[4096];
      char point[4096];
      if (std::sscanf(line.c_str(), "%*s %*s %*s %4095s %4095s", root, point) != 2) continue;
      const std::string_view root_view(root);
      if (own.compare(0, root_view.size(), root_view) != 0) continue;
      std::string relative = own.substr(root_view == "/" ? 0 : root_view.size());
      std::string folder = std::string(point) + (relative == "/" ? "" : relative);
      if (::access((folder + "/cgroup.procs").c_str(), F_OK) != 0) return std::string();
      remove_stale_groups(folder);
      return folder;
    }
    return std::string();
  }();
  return home;
}

// One job's control group: made before the shell starts, killed as a whole,
// removed once empty (or later, by the reaper, if still busy).
class JobGroup {
 public:
  static std::optional<JobGroup> make(std::uint64_t serial) {
    const std::string& home = cgroup_home();
    if (home.empty()) return std::nullopt;
    std::string folder = home + "/plovik-job-" + std::to_string(self_pid()) + "-" +
                         std::to_string(serial);
    if (::mkdir(folder.c_str(), 0755) != 0) return std::nullopt;
    // Only a group that can be killed as a whole will do (the root group,
    // and kernels before 5.14, have no "cgroup.kill").
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0 || ::faccessat(fd, "cgroup.kill", W_OK, 0) != 0) {
      if (fd >= 0) ::close(fd);
      ::rmdir(folder.c_str());
      return std::nullopt;
    }
    return JobGroup(std::move(folder), fd);
  }

  JobGroup(JobGroup&& other) noexcept
      : folder_(std::move(other.folder_)), fd_(std::exchange(other.fd_, -1)) {}
  JobGroup& operator=(JobGroup&&) = delete;
  ~JobGroup() {
    if (fd_ < 0) return;
    ::close(fd_);
    if (::rmdir(folder_.c_str()) != 0 && errno == EBUSY) {
      std::lock_guard lock(trees().mutex);
      trees().groups_to_remove.push_back(folder_);
    }
  }

  int fd() const { return fd_; }
  void kill() const { write_small_file(folder_ + "/cgroup.kill", "1"); }
  bool populated() const {
    const std::string events = read_small_file(folder_ + "/cgroup.events");
    return events.find("populated 1") != std::string::npos;
  }
  // For a group the shell could not be started in: closed and removed now.
  void discard() {
    ::close(std::exchange(fd_, -1));
    ::rmdir(folder_.c_str());
  }

 private:
  JobGroup(std::string folder, int fd) : folder_(std::move(folder)), fd_(fd) {}
  std::string folder_;
  int fd_;
};

class Descriptor {
 public:
  explicit Descriptor(int fd = -1) : fd_(fd) {}
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }
  int* put() { return &fd_; }

 private:
  int fd_;
};

// A descriptor numbered 3 or above: the child moves its pipes onto 0, 1 and
// 2, which must not be overwritten on the way if the agent started with
// one of them closed.
bool above_standard(Descriptor& descriptor) {
  if (descriptor.get() > 2) return true;
  const int moved = ::fcntl(descriptor.get(), F_DUPFD_CLOEXEC, 3);
  if (moved < 0) return false;
  ::close(descriptor.release());
  *descriptor.put() = moved;
  return true;
}

struct Pipe {
  Descriptor read;
  Descriptor write;
  bool open() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return false;
    *read.put() = fds[0];
    *write.put() = fds[1];
    return above_standard(read) && above_standard(write);
  }
};

// The agent's environment less the withheld variables, plus the tree tag.
std::vector<std::string> child_environment(const std::string& tag) {
  std::vector<std::string> out;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    const std::string_view name = text.substr(0, text.find('='));
    bool withheld = name == TREE_TAG;
    for (const auto variable : WITHHELD) withheld = withheld || name == variable;
    if (!withheld) out.emplace_back(text);
  }
  out.push_back(tag);
  return out;
}

// A job's tree: held by its Child and by whoever keeps it after the shell
// ended. The last handle kills what is left.
class PosixTree final : public Tree {
 public:
  PosixTree(int shell, std::string tag, std::optional<JobGroup> group)
      : shell_(shell), tag_(std::move(tag)), group_(std::move(group)) {}

  ~PosixTree() override {
    if (alive()) kill();
    std::lock_guard lock(trees().mutex);
    trees().seen.erase(tag_);
  }

  // The shell's pid no longer names it (reaped, or handed to the orphan
  // reaper). Called with trees().mutex held.
  void shell_released() { shell_released_.store(true); }

  void track() override {
    std::lock_guard lock(trees().mutex);
    reap_adopted_locked();
    if (group_) return;
    std::set<Identity> seen;
    walk_tree(shell_, shell_released_.load(), tag_,
              [&](const ProcessInfo& info) { seen.insert({info.pid, info.start_time}); });
    trees().seen[tag_] = std::move(seen);
  }

  bool alive() override {
    if (group_) return group_->populated();
    std::lock_guard lock(trees().mutex);
    // Collected first: an ended member left uncollected would count as a
    // look that could not settle.
    reap_adopted_locked();
    bool alive = false;
    const bool settled =
        walk_tree(shell_, shell_released_.load(), tag_, [&](const ProcessInfo&) { alive = true; });
    return alive || !settled;
  }

  void kill() override {
    if (group_) {
      group_->kill();
    } else {
      kill_followed();
    }
    // Collect the killed orphans at once, as far as they are gone already;
    // the rest are left to the orphan reaper.
    const auto until = std::chrono::steady_clock::now() + REAP_LIMIT;
    for (;;) {
      {
        std::lock_guard lock(trees().mutex);
        reap_adopted_locked();
      }
      if (!group_ || !group_->populated() || std::chrono::steady_clock::now() >= until) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }

 private:
  // Kills each member as soon as it is found and looks again until two
  // passes in a row find none alive: the children lists a pass reads are
  // not one snapshot, and a member handed over to the agent while they were
  // read can be missed once.
  void kill_followed() {
    std::lock_guard lock(trees().mutex);
    const auto until = std::chrono::steady_clock::now() + KILL_LIMIT;
    int quiet_passes = 0;
    for (;;) {
      bool found = false;
      const auto kill_member = [&](const ProcessInfo& info) {
        signal_process(info, SIGKILL);
        found = true;
      };
      const bool settled = walk_tree(shell_, shell_released_.load(), tag_, kill_member);
      // The group, too: it also reaches a member that began after the
      // look. While the shell is unreaped, its pid still names the group.
      if (!shell_released_.load()) ::kill(-shell_, SIGKILL);
      reap_adopted_locked();
      quiet_passes = found || !settled ? 0 : quiet_passes + 1;
      if (quiet_passes == 2 || std::chrono::steady_clock::now() >= until) break;
    }
  }

  const int shell_;
  const std::string tag_;
  const std::optional<JobGroup> group_;
  std::atomic<bool> shell_released_{false};
};

class PosixChild final : public Child {
 public:
  PosixChild(asio::any_io_executor executor, int pid, int pidfd, int out, int err,
             std::shared_ptr<PosixTree> tree)
      : pid_(pid),
        tree_(std::move(tree)),
        exit_(executor, pidfd),
        out_(executor, out),
        err_(executor, err) {
    boost::system::error_code ignored;
    out_.non_blocking(true, ignored);
    err_.non_blocking(true, ignored);
  }

  ~PosixChild() override {
    if (reaped_.load()) return;
    if (!has_exited()) tree_->kill();
    // A killed child ends at once; reap it if it already has, so that no
    // zombie stays behind. One that has not is left to the orphan reaper.
    for (int i = 0; i < 20 && !try_reap(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    forget();
  }

  std::uint32_t pid() const override { return static_cast<std::uint32_t>(pid_); }

  std::shared_ptr<Tree> tree() const override { return tree_; }

  asio::awaitable<std::size_t> read_output(OutputStream stream, char* data,
                                           std::size_t size) override {
    auto& pipe = stream == OutputStream::standard_error ? err_ : out_;
    // Read at once what is there; only an empty pipe goes back to the
    // reactor. The caller gives way between chunks.
    for (;;) {
      if (!pipe.is_open()) co_return 0;
      boost::system::error_code error;
      const std::size_t got = pipe.read_some(asio::buffer(data, size), error);
      if (!error) co_return got;
      if (error != asio::error::would_block && error != asio::error::try_again) co_return 0;
      const auto [waited] =
          co_await pipe.async_wait(asio::posix::descriptor_base::wait_read, as_result);
      if (waited) co_return 0;
    }
  }

  void close_output() override {
    boost::system::error_code ignored;
    out_.close(ignored);
    err_.close(ignored);
  }

  asio::awaitable<ExitStatus> wait_exit() override {
    for (;;) {
      if (auto status = reap()) {
        boost::system::error_code ignored;
        exit_.close(ignored);
        co_return *status;
      }
      const auto [error] =
          co_await exit_.async_wait(asio::posix::descriptor_base::wait_read, as_result);
      if (error) co_return ExitStatus{};
    }
  }

  bool has_exited() override {
    if (reaped_.load()) return true;
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
      return true;
    }
    return info.si_pid != 0;
  }

 private:
  bool try_reap() { return reap().has_value(); }

  // The exit status once the child has ended (reaping it), else nothing.
  // The reap and the end of the registration happen under one lock, so the
  // pid cannot be handed to a new shell in between.
  std::optional<ExitStatus> reap() {
    std::lock_guard lock(trees().mutex);
    if (reaped_.load()) return ExitStatus{};
    siginfo_t info{};
    const int result = ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG);
    if (result == 0 && info.si_pid == 0) return std::nullopt;
    release_locked();
    if (result != 0) return ExitStatus{};
    if (info.si_code == CLD_EXITED) return ExitStatus{true, info.si_status};
    return ExitStatus{true, 128 + info.si_status};
  }

  // Hands a child that could not be reaped in time to the orphan reaper.
  void forget() {
    std::lock_guard lock(trees().mutex);
    if (!reaped_.load()) release_locked();
  }

  void release_locked() {
    reaped_.store(true);
    trees().shells.erase(pid_);
    tree_->shell_released();
  }

  const int pid_;
  const std::shared_ptr<PosixTree> tree_;
  std::atomic<bool> reaped_{false};
  asio::posix::stream_descriptor exit_;  // the pidfd: readable once the child ended
  asio::posix::stream_descriptor out_;
  asio::posix::stream_descriptor err_;
};

// What the new process needs between its creation and the shell's start,
// all made beforehand: it may only make system calls, since another thread
// of the agent may have held a lock of the C library when it was copied.
struct Launch {
  int input = -1;
  int output = -1;
  int error = -1;
  int report = -1;  // close-on-exec: the exec closes it, a failure writes errno
  int parent = 0;
  const char* cwd = nullptr;
  char** argv = nullptr;
  char** envp = nullptr;
  const posix::ShieldLaunch* shield = nullptr;  // a protected command's steps
};

[[noreturn]] void fail_launch(const Launch& launch) {
  const posix::LaunchReport report{errno, posix::LAUNCH_STEP, 0};
  ::syscall(SYS_write, launch.report, &report, sizeof report);
  ::syscall(SYS_exit_group, 127);
  __builtin_unreachable();
}

// Runs in the new process: a session (and so a group) of its own, so the
// command has no controlling terminal and a terminal's interrupt aimed at
// the agent does not reach it; every signal at its default and none blocked
// (the agent ignores SIGPIPE; a command must not, or `yes | head` would never
// end its writer); killed when the agent dies; only 0, 1 and 2 open.
[[noreturn]] void start_shell(const Launch& launch) {
  struct {
    void* handler = nullptr;  // SIG_DFL
    unsigned long flags = 0;
    void* restorer = nullptr;
    std::uint64_t mask = 0;
  } defaults;
  for (int number = 1; number < 65; ++number) {
    if (number != SIGKILL && number != SIGSTOP) {
      ::syscall(SYS_rt_sigaction, number, &defaults, nullptr, sizeof defaults.mask);
    }
  }
  const std::uint64_t none = 0;
  ::syscall(SYS_rt_sigprocmask, SIG_SETMASK, &none, nullptr, sizeof none);
  if (::syscall(SYS_setsid) < 0) fail_launch(launch);
  if (::syscall(SYS_prctl, PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0) != 0) fail_launch(launch);
  // The agent may have died before the line above: then nothing would kill
  // this process with it.
  if (::syscall(SYS_getppid) != launch.parent) ::syscall(SYS_exit_group, 127);
  // The mounts come before the change of folder: a working folder taken
  // first would still be the folder under a mount made over it.
  if (launch.shield && !posix::shield_mounts(*launch.shield, launch.report)) {
    ::syscall(SYS_exit_group, 127);
  }
  if (::syscall(SYS_dup3, launch.input, 0, 0) < 0 ||
      ::syscall(SYS_dup3, launch.output, 1, 0) < 0 ||
      ::syscall(SYS_dup3, launch.error, 2, 0) < 0 || ::syscall(SYS_chdir, launch.cwd) != 0) {
    fail_launch(launch);
  }
  // Descriptors 3 and up close at the exec whatever their flags, so a
  // gateway socket opened without close-on-exec never reaches a command.
  ::syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC);
  if (launch.shield && !posix::shield_seal(*launch.shield, launch.report)) {
    ::syscall(SYS_exit_group, 127);
  }
  ::syscall(SYS_execve, SHELL, launch.argv, launch.envp);
  fail_launch(launch);
}

struct CloneArgs {
  std::uint64_t flags = 0;
  std::uint64_t pidfd = 0;
  std::uint64_t child_tid = 0;
  std::uint64_t parent_tid = 0;
  std::uint64_t exit_signal = 0;
  std::uint64_t stack = 0;
  std::uint64_t stack_size = 0;
  std::uint64_t tls = 0;
  std::uint64_t set_tid = 0;
  std::uint64_t set_tid_size = 0;
  std::uint64_t cgroup = 0;
};

struct Started {
  int pid = -1;
  int pidfd = -1;
  bool copied = false;  // the new process was made (its start may still have failed)
  int clone_error = 0;  // why it was not made
  std::string protection_failure;  // a protection step failed: why
};

// One report from the new process; false at the end of the pipe.
bool read_report(int fd, posix::LaunchReport& report) {
  ssize_t got = 0;
  do {
    got = ::read(fd, &report, sizeof report);
  } while (got < 0 && errno == EINTR);
  return got > 0;
}

// Copies the agent into a new process (in `group` when given) that becomes
// the shell, and waits until the shell runs or its start failed.
Started launch_shell(Launch launch, const std::optional<JobGroup>& group) {
  Pipe report;
  if (!report.open()) return {};
  launch.report = report.write.get();
  CloneArgs args;
  int pidfd = -1;
  args.flags = CLONE_PIDFD;
  args.pidfd = reinterpret_cast<std::uintptr_t>(&pidfd);
  args.exit_signal = SIGCHLD;
  if (group) {
    args.flags |= CLONE_INTO_CGROUP_FLAG;
    args.cgroup = static_cast<std::uint64_t>(group->fd());
  }
  if (launch.shield) args.flags |= posix::shield_clone_flags();
  const long pid = ::syscall(SYS_clone3, &args, sizeof args);
  if (pid < 0) return {-1, -1, false, errno, {}};
  if (pid == 0) start_shell(launch);
  ::close(report.write.release());
  const auto give_up = [&](std::string failure) {
    ::kill(static_cast<pid_t>(pid), SIGKILL);
    ::waitpid(static_cast<pid_t>(pid), nullptr, 0);
    ::close(pidfd);
    return Started{-1, -1, true, 0, std::move(failure)};
  };
  // A protected start asks for its id maps once; then, like any start, the
  // exec ends the pipe, and a failure writes to it first.
  bool released = false;
  posix::LaunchReport got;
  while (read_report(report.read.get(), got)) {
    if (launch.shield && !released && got.step == posix::READY_STEP) {
      std::string failure;
      if (!posix::shield_release(static_cast<int>(pid), *launch.shield, failure)) {
        return give_up(std::move(failure));
      }
      released = true;
      continue;
    }
    if (got.step == posix::LAUNCH_STEP || !launch.shield) return give_up({});
    return give_up(posix::describe_failure(got, *launch.shield));
  }
  if (launch.shield && !released) return give_up("the job's process ended before it ran");
  return {static_cast<int>(pid), pidfd, true, 0, {}};
}

}  // namespace

// The shell's place is fixed here.
bool shell_location_known() { return true; }

namespace {

// Starts the shell, protected when `shield` is given; on failure leaves the
// reason in `outcome`.
std::unique_ptr<Child> spawn(asio::any_io_executor executor, const std::string& command,
                             const std::string& cwd, const Shield* shield,
                             ProtectedSpawn& outcome) {
  become_subreaper();
  Pipe out;
  Pipe err;
  if (!out.open() || !err.open()) return nullptr;
  Descriptor input(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  if (input.get() < 0 || !above_standard(input)) return nullptr;
  posix::ShieldLaunch steps;
  struct Closer {
    posix::ShieldLaunch& steps;
    ~Closer() { posix::close_shield_launch(steps); }
  } closer{steps};
  if (shield && !posix::make_shield_launch(*shield, steps, outcome.failure)) return nullptr;

  Trees& all = trees();
  std::lock_guard lock(all.mutex);
  const std::uint64_t serial = all.next_tag++;
  const std::string tag = std::string(TREE_TAG) + "=" + std::to_string(serial);
  std::vector<std::string> environment = child_environment(tag);
  std::vector<char*> envp;
  for (auto& entry : environment) envp.push_back(entry.data());
  envp.push_back(nullptr);
  std::string shell(SHELL);
  std::string flag("-c");
  std::string text(command);
  std::string folder(cwd);
  char* argv[] = {shell.data(), flag.data(), text.data(), nullptr};
  const Launch launch{input.get(), out.write.get(), err.write.get(), -1,
                      self_pid(), folder.c_str(), argv, envp.data(),
                      shield ? &steps : nullptr};

  std::optional<JobGroup> group = JobGroup::make(serial);
  Started started = launch_shell(launch, group);
  if (!started.copied && group) {
    // The group could not take the shell (not ours to fill, say): follow
    // the tree instead.
    group->discard();
    group.reset();
    started = launch_shell(launch, group);
  }
  if (started.pid < 0) {
    const int error = started.clone_error;
    if (shield && !started.copied &&
        (error == EPERM || error == ENOSPC || error == EUSERS || error == EACCES)) {
      outcome.refused = ProtectionSupport::no_user_namespaces;
    } else if (!started.protection_failure.empty()) {
      outcome.failure = std::move(started.protection_failure);
    } else {
      outcome.spawn_failed = true;
    }
    return nullptr;
  }
  all.shells.insert(started.pid);
  // A larger pipe lets a fast writer run ahead between two reads instead of
  // blocking on every 64 KiB; the system's own limit may refuse it.
  ::fcntl(out.read.get(), F_SETPIPE_SZ, PIPE_BYTES);
  ::fcntl(err.read.get(), F_SETPIPE_SZ, PIPE_BYTES);
  auto tree = std::make_shared<PosixTree>(started.pid, tag, std::move(group));
  return std::make_unique<PosixChild>(executor, started.pid, started.pidfd, out.read.release(),
                                      err.read.release(), std::move(tree));
}

}  // namespace

std::unique_ptr<Child> spawn_shell(asio::any_io_executor executor, const std::string& command,
                                   const std::string& cwd) {
  ProtectedSpawn ignored;
  return spawn(std::move(executor), command, cwd, nullptr, ignored);
}

ProtectedSpawn spawn_protected_shell(asio::any_io_executor executor, const std::string& command,
                                     const std::string& cwd, const Shield& shield) {
  ProtectedSpawn outcome;
  outcome.child = spawn(std::move(executor), command, cwd, &shield, outcome);
  if (!outcome.child && outcome.failure.empty() &&
      outcome.refused == ProtectionSupport::available) {
    outcome.spawn_failed = true;
  }
  return outcome;
}

void reap_adopted_children() {
  std::lock_guard lock(trees().mutex);
  reap_adopted_locked();
}

void set_close_on_exec(int descriptor) {
  const int flags = ::fcntl(descriptor, F_GETFD);
  if (flags >= 0) ::fcntl(descriptor, F_SETFD, flags | FD_CLOEXEC);
}

}  // namespace platform
