// POSIX (Linux) implementation of the process part of the platform layer.
//
// Trees. Every job's tree is followed (followed_trees.h has the rules): the
// agent becomes a child subreaper on its first spawn, so a descendant whose
// parent dies is handed to the agent instead of to init, and each shell
// carries a tree tag in its environment that everything it starts inherits.
// Where the agent may also make control groups (a cgroup v2 folder below its
// own that it can write, with "cgroup.kill"), each shell starts inside a
// group of its own, made before the shell runs: what stays inside is ended
// by one write to "cgroup.kill" whatever it did to its session, parents or
// environment. A process may still move itself into another group (root
// may, and so may a user into any group delegated to it, the agent's own
// among them), so a kill also ends the followed tree after the group. The
// group is removed once empty, nested groups first. Groups that an agent
// killed outright left behind are killed and removed by the next agent's
// start.
//
// The process table is read without the lock: one census per look reads the
// agent's children once and examines each process once; the lock is held to
// copy the bookkeeping and to reap. A tree's last census is kept as the
// members it has seen, so that a member orphaned later (and, say, stripped
// of its tag) is still known.
//
// Reaping. Each shell is reaped by its own pid after its pidfd became
// readable; adopted orphans are reaped one by one by their own pid once
// /proc shows them as zombies, under the lock and never while a spawn is
// registering its shell. Nothing here waits for "any child", which would
// steal a shell's exit status from its supervisor.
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

#include "platform/followed_trees.h"

extern char** environ;

namespace platform {
namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;
using followed::Identity;
using followed::ProcessInfo;
constexpr auto as_result = asio::as_tuple(asio::use_awaitable);

constexpr const char* SHELL = "/bin/sh";
constexpr std::string_view TREE_TAG = "PLOVIK_JOB_TAG";
constexpr const char* CGROUPS_SWITCH = "PLOVIK_JOB_CGROUPS";
constexpr std::string_view GROUP_PREFIX = "plovik-job-";
// Variables never handed to a command: the device credential and its file.
constexpr std::array<std::string_view, 2> WITHHELD = {"PLOVIK_DEVICE_TOKEN",
                                                      "PLOVIK_DEVICE_TOKEN_FILE"};
// A tree kill looks again until it finds nothing new; a tree that is still
// found after this long is left as far as it was reached.
constexpr auto KILL_LIMIT = std::chrono::seconds(3);
// How long one tree's kill waits for what it signalled to end.
constexpr auto REAP_LIMIT = std::chrono::milliseconds(200);
// How long the start waits for the killed groups of earlier agents to empty.
constexpr auto ABANDONED_LIMIT = std::chrono::seconds(1);
constexpr auto WAIT_STEP = std::chrono::milliseconds(2);
constexpr int PIPE_BYTES = 1 << 20;
constexpr std::uint64_t CLONE_INTO_CGROUP_FLAG = 0x200000000ULL;

// What this layer knows of one tree; guarded by Trees::mutex.
struct TreeState {
  std::string tag;
  int shell = 0;  // 0 once the shell is reaped or handed to the orphan reaper
  std::set<Identity> seen;
};

// The shells this layer started and has not reaped yet, every tree still
// held, the serial for tree tags and the emptied control groups still to
// remove. `mutex` is held across a spawn and its registration, so the
// orphan reaper never mistakes a new shell for an orphan; every other
// holder only copies or updates the bookkeeping, or reaps.
struct Trees {
  std::mutex mutex;
  std::set<int> shells;
  std::map<std::uint64_t, TreeState> states;  // by serial
  std::vector<std::string> groups_to_remove;
  std::uint64_t next_serial = 1;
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

// The file's bytes (at most about 1 MiB); nothing when it cannot be opened
// or read.
std::optional<std::string> read_small_file(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string out;
  char buffer[4096];
  for (;;) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      ::close(fd);
      return std::nullopt;
    }
    if (got == 0) break;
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

std::string proc_path(int pid, const char* name) {
  return "/proc/" + std::to_string(pid) + "/" + name;
}

std::optional<ProcessInfo> process_info(int pid) {
  const auto stat = read_small_file(proc_path(pid, "stat"));
  if (!stat) return std::nullopt;
  return followed::parse_stat(pid, *stat);
}

void add_children(const std::string& list_file, std::vector<int>& out) {
  const std::string list = read_small_file(list_file).value_or(std::string());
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

// The children of `pid`, from the children lists of all its threads; of a
// process known to have one thread, from its own list alone.
std::vector<int> children_of(int pid, int threads = 0) {
  std::vector<int> out;
  const std::string tasks = proc_path(pid, "task");
  if (threads == 1) {
    add_children(tasks + "/" + std::to_string(pid) + "/children", out);
    return out;
  }
  DIR* folder = ::opendir(tasks.c_str());
  if (folder == nullptr) return out;
  while (const dirent* entry = ::readdir(folder)) {
    if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
    add_children(tasks + "/" + entry->d_name + "/children", out);
  }
  ::closedir(folder);
  return out;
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

// Removes a control group folder and every group below it, deepest first.
// True once it is gone.
bool remove_group_tree(const std::string& folder) {
  if (DIR* listing = ::opendir(folder.c_str())) {
    std::vector<std::string> nested;
    while (const dirent* entry = ::readdir(listing)) {
      const std::string_view name(entry->d_name);
      if (entry->d_type == DT_DIR && name != "." && name != "..") nested.emplace_back(name);
    }
    ::closedir(listing);
    for (const auto& name : nested) remove_group_tree(folder + "/" + name);
  }
  return ::rmdir(folder.c_str()) == 0 || errno == ENOENT;
}

bool group_populated(const std::string& folder) {
  const auto events = read_small_file(folder + "/cgroup.events");
  return events && events->find("populated 1") != std::string::npos;
}

// Reaps the given ended orphans and removes emptied control groups. Called
// with trees().mutex held: a pid that names a shell is never reaped here.
void reap_locked(const std::vector<int>& zombies) {
  Trees& all = trees();
  for (const int pid : zombies) {
    if (all.shells.count(pid) == 0) ::waitpid(pid, nullptr, WNOHANG);
  }
  std::erase_if(all.groups_to_remove, remove_group_tree);
}

// The live process table, as followed_trees.h reads it.
class LiveTable final : public followed::ProcessTable {
 public:
  std::vector<int> children(int pid, int threads) override { return children_of(pid, threads); }
  std::optional<ProcessInfo> info(int pid) override { return process_info(pid); }
  followed::Mark mark(int pid) override {
    const auto environment = read_small_file(proc_path(pid, "environ"));
    if (!environment) return {followed::Mark::Kind::unreadable, {}};
    return followed::mark_in(*environment, TREE_TAG);
  }
  followed::Snapshot snapshot() override {
    Trees& all = trees();
    std::lock_guard lock(all.mutex);
    followed::Snapshot out;
    out.shells = all.shells;
    out.trees.reserve(all.states.size());
    for (const auto& [serial, state] : all.states) {
      out.trees.push_back({serial, state.tag, state.shell, state.seen});
    }
    return out;
  }
  std::set<int> shells() override {
    std::lock_guard lock(trees().mutex);
    return trees().shells;
  }
  void kill(const ProcessInfo& info) override { signal_process(info, SIGKILL); }
  void kill_group(int leader) override { ::kill(-leader, SIGKILL); }
  void reap(const std::vector<int>& zombies) override {
    std::lock_guard lock(trees().mutex);
    reap_locked(zombies);
  }
  Clock::time_point now() override { return Clock::now(); }
};

LiveTable& live_table() {
  static LiveTable& instance = *new LiveTable;
  return instance;
}

}  // namespace

followed::ProcessTable& followed::live_process_table() { return live_table(); }

namespace {

// The agent's own control group folder in the cgroup v2 hierarchy, found
// once; empty when there is none.
const std::string& cgroup_folder() {
  static const std::string folder = [] {
    std::string own;
    const std::string groups = read_small_file("/proc/self/cgroup").value_or(std::string());
    for (std::string_view rest = groups; !rest.empty();) {
      const auto end = rest.find('\n');
      const std::string_view line = rest.substr(0, end);
      if (line.substr(0, 3) == "0::") own = std::string(line.substr(3));
      rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
    }
    if (own.empty()) return std::string();
    // mountinfo: id parent major:minor root mount-point options... - type ...
    const std::string mounts = read_small_file("/proc/self/mountinfo").value_or(std::string());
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
      std::string found = std::string(point) + (relative == "/" ? "" : relative);
      if (::access((found + "/cgroup.procs").c_str(), F_OK) != 0) return std::string();
      return found;
    }
    return std::string();
  }();
  return folder;
}

// Where jobs get groups of their own: the agent's group, unless
// PLOVIK_JOB_CGROUPS=0 (looked at on every start, so a test can try both).
const std::string& cgroup_home() {
  static const std::string none;
  const char* setting = std::getenv(CGROUPS_SWITCH);
  if (setting != nullptr && std::string_view(setting) == "0") return none;
  return cgroup_folder();
}

// The agent's start time: with its pid, what names its groups, so that a
// pid that names another program later does not keep them.
std::uint64_t self_start_time() {
  static const std::uint64_t start = [] {
    const auto info = process_info(self_pid());
    return info ? info->start_time : 0;
  }();
  return start;
}

// True when the group named `name` (below the prefix) belongs to an agent
// that no longer runs: "PID-START-SERIAL", or "PID-SERIAL" as agents before
// the start time was in the name made them (those are judged by the pid
// only).
bool abandoned(std::string_view name) {
  std::vector<std::uint64_t> fields;
  while (!name.empty()) {
    const auto dash = name.find('-');
    const std::string_view field = name.substr(0, dash);
    if (field.empty() || field.find_first_not_of("0123456789") != std::string_view::npos) {
      return false;
    }
    fields.push_back(std::strtoull(std::string(field).c_str(), nullptr, 10));
    name.remove_prefix(dash == std::string_view::npos ? name.size() : dash + 1);
  }
  if (fields.size() != 2 && fields.size() != 3) return false;
  const int owner = static_cast<int>(fields[0]);
  if (owner <= 0) return false;
  const auto info = process_info(owner);
  if (!info) return ::kill(owner, 0) != 0 && errno == ESRCH;
  if (fields.size() == 3) return info->start_time != fields[1];
  return false;
}

// One job's control group: made before the shell starts, killed as a whole,
// removed once empty (or later, by the reaper, if still busy).
class JobGroup {
 public:
  static std::optional<JobGroup> make(std::uint64_t serial) {
    const std::string& home = cgroup_home();
    if (home.empty()) return std::nullopt;
    std::string folder = home + "/" + std::string(GROUP_PREFIX) + std::to_string(self_pid()) +
                         "-" + std::to_string(self_start_time()) + "-" + std::to_string(serial);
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
    if (!remove_group_tree(folder_)) {
      std::lock_guard lock(trees().mutex);
      trees().groups_to_remove.push_back(folder_);
    }
  }

  int fd() const { return fd_; }
  // Also ends what runs in groups below it.
  void kill() const { write_small_file(folder_ + "/cgroup.kill", "1"); }
  bool populated() const { return group_populated(folder_); }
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


class PosixTree;
// One census for `trees` (see follow_trees and kill_trees in platform.h).
std::vector<bool> follow_posix(const std::vector<PosixTree*>& trees, bool* strays);
void kill_posix(const std::vector<PosixTree*>& trees, bool every_adopted, Clock::duration wait);

// A job's tree: held by its Child and by whoever keeps it after the shell
// ended. The last handle kills what is left.
class PosixTree final : public Tree {
 public:
  PosixTree(std::uint64_t serial, std::string tag, std::optional<JobGroup> group)
      : serial_(serial), tag_(std::move(tag)), group_(std::move(group)) {}

  ~PosixTree() override {
    if (!ended_.load() && alive()) kill();
    std::lock_guard lock(trees().mutex);
    trees().states.erase(serial_);
  }

  // The shell's pid no longer names it (reaped, or handed to the orphan
  // reaper). Called with trees().mutex held.
  void shell_released_locked() {
    const auto state = trees().states.find(serial_);
    if (state != trees().states.end()) state->second.shell = 0;
  }

  bool alive() override { return follow_posix({this}, nullptr)[0]; }

  void kill() override { kill_posix({this}, false, REAP_LIMIT); }

  std::uint64_t serial() const { return serial_; }
  const std::string& tag() const { return tag_; }
  const std::optional<JobGroup>& group() const { return group_; }
  // Nothing of it lives, and nothing can join it any more.
  void set_ended() { ended_.store(true); }
  bool ended() const { return ended_.load(); }

 private:
  const std::uint64_t serial_;
  const std::string tag_;
  const std::optional<JobGroup> group_;
  std::atomic<bool> ended_{false};
};

PosixTree& posix(const std::shared_ptr<Tree>& tree) { return static_cast<PosixTree&>(*tree); }

// Waits until every process in `signalled` has ended (and, where it was the
// agent's child, been reaped) and every group in `groups` is empty, or
// until `until`. True when all are.
bool wait_for_end(std::set<Identity> signalled, const std::vector<const JobGroup*>& groups,
                  Clock::time_point until) {
  for (;;) {
    std::vector<int> zombies;
    std::erase_if(signalled, [&](const Identity& member) {
      const auto info = process_info(member.first);
      if (!info || info->start_time != member.second) return true;
      if (info->state != 'Z') return false;
      if (info->parent != self_pid()) return true;  // its own parent collects it
      zombies.push_back(member.first);
      return true;
    });
    if (!zombies.empty()) live_table().reap(zombies);
    const bool done =
        signalled.empty() && std::none_of(groups.begin(), groups.end(),
                                          [](const JobGroup* group) { return group->populated(); });
    if (done || Clock::now() >= until) return done;
    std::this_thread::sleep_for(WAIT_STEP);
  }
}

std::vector<bool> follow_posix(const std::vector<PosixTree*>& asked, bool* strays) {
  std::vector<bool> alive(asked.size(), false);
  std::vector<std::size_t> to_look;
  for (std::size_t i = 0; i < asked.size(); ++i) {
    if (asked[i]->ended()) continue;
    // A group that still holds processes answers at once; the census is
    // for the rest.
    const auto& group = asked[i]->group();
    if (group && group->populated()) {
      alive[i] = true;
    } else {
      to_look.push_back(i);
    }
  }
  if (to_look.empty() && strays == nullptr) return alive;
  const followed::Census census = followed::take_census(live_table(), self_pid());
  {
    Trees& all = trees();
    std::lock_guard lock(all.mutex);
    const auto& views = census.snapshot.trees;
    for (std::size_t i = 0; i < views.size(); ++i) {
      const auto state = all.states.find(views[i].serial);
      if (state == all.states.end()) continue;
      std::set<Identity> seen;
      for (const auto& member : census.members[i]) seen.insert(followed::identity(member));
      state->second.seen = std::move(seen);
    }
    reap_locked(census.zombies);
  }
  for (const std::size_t i : to_look) {
    PosixTree& tree = *asked[i];
    alive[i] = followed::alive_in(census, tree.serial()) ||
               (tree.group() && tree.group()->populated());
    if (!alive[i]) tree.set_ended();
  }
  if (strays != nullptr) *strays = !census.strays.empty();
  return alive;
}

void kill_posix(const std::vector<PosixTree*>& asked, bool every_adopted, Clock::duration wait) {
  followed::KillTargets targets;
  targets.everything = every_adopted;
  std::vector<const JobGroup*> groups;
  // Every group first, at once: the followed passes below then find little
  // that is not dying already.
  for (PosixTree* tree : asked) {
    targets.tags.insert(tree->tag());
    if (tree->group()) {
      tree->group()->kill();
      groups.push_back(&*tree->group());
    }
  }
  const auto signalled =
      followed::kill_trees(live_table(), self_pid(), targets, Clock::now() + KILL_LIMIT);
  wait_for_end(signalled, groups, Clock::now() + wait);
}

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
    tree_->shell_released_locked();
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
  const protection::ShieldLaunch* shield = nullptr;  // a protected command's steps
};

[[noreturn]] void fail_launch(const Launch& launch) {
  const protection::LaunchReport report{errno, protection::LAUNCH_STEP, 0};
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
  if (launch.shield && !protection::shield_mounts(*launch.shield, launch.report)) {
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
  if (launch.shield && !protection::shield_seal(*launch.shield, launch.report)) {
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
bool read_report(int fd, protection::LaunchReport& report) {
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
  if (launch.shield) args.flags |= protection::shield_clone_flags();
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
  protection::LaunchReport got;
  while (read_report(report.read.get(), got)) {
    if (launch.shield && !released && got.step == protection::READY_STEP) {
      std::string failure;
      if (!protection::shield_release(static_cast<int>(pid), *launch.shield, failure)) {
        return give_up(std::move(failure));
      }
      released = true;
      continue;
    }
    if (got.step == protection::LAUNCH_STEP || !launch.shield) return give_up({});
    return give_up(protection::describe_failure(got, *launch.shield));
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
  protection::ShieldLaunch steps;
  struct Closer {
    protection::ShieldLaunch& steps;
    ~Closer() { protection::close_shield_launch(steps); }
  } closer{steps};
  if (shield && !protection::make_shield_launch(*shield, steps, outcome.failure)) return nullptr;

  Trees& all = trees();
  std::lock_guard lock(all.mutex);
  const std::uint64_t serial = all.next_serial++;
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
  all.states[serial] = TreeState{tag, started.pid, {}};
  // A larger pipe lets a fast writer run ahead between two reads instead of
  // blocking on every 64 KiB; the system's own limit may refuse it.
  ::fcntl(out.read.get(), F_SETPIPE_SZ, PIPE_BYTES);
  ::fcntl(err.read.get(), F_SETPIPE_SZ, PIPE_BYTES);
  auto tree = std::make_shared<PosixTree>(serial, tag, std::move(group));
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
  std::vector<int> zombies;
  for (const int pid : children_of(self_pid())) {
    const auto info = process_info(pid);
    if (info && info->state == 'Z') zombies.push_back(pid);
  }
  live_table().reap(zombies);
}

TreesSeen follow_trees(const std::vector<std::shared_ptr<Tree>>& asked) {
  std::vector<PosixTree*> posix_trees;
  for (const auto& tree : asked) posix_trees.push_back(&posix(tree));
  TreesSeen seen;
  seen.alive = follow_posix(posix_trees, &seen.strays);
  return seen;
}

void kill_trees(const std::vector<std::shared_ptr<Tree>>& asked, bool every_adopted,
                std::chrono::milliseconds wait) {
  std::vector<PosixTree*> posix_trees;
  for (const auto& tree : asked) posix_trees.push_back(&posix(tree));
  kill_posix(posix_trees, every_adopted, wait);
}

void remove_abandoned_job_groups() {
  const std::string& home = cgroup_folder();
  if (home.empty()) return;
  std::vector<std::string> killed;
  if (DIR* folder = ::opendir(home.c_str())) {
    while (const dirent* entry = ::readdir(folder)) {
      const std::string_view name(entry->d_name);
      if (name.substr(0, GROUP_PREFIX.size()) != GROUP_PREFIX) continue;
      if (!abandoned(name.substr(GROUP_PREFIX.size()))) continue;
      killed.push_back(home + "/" + std::string(name));
      write_small_file(killed.back() + "/cgroup.kill", "1");
    }
    ::closedir(folder);
  }
  const auto until = Clock::now() + ABANDONED_LIMIT;
  while (std::any_of(killed.begin(), killed.end(), group_populated) && Clock::now() < until) {
    std::this_thread::sleep_for(WAIT_STEP);
  }
  for (const auto& folder : killed) {
    if (remove_group_tree(folder)) continue;
    std::lock_guard lock(trees().mutex);
    trees().groups_to_remove.push_back(folder);
  }
}

void set_close_on_exec(int descriptor) {
  const int flags = ::fcntl(descriptor, F_GETFD);
  if (flags >= 0) ::fcntl(descriptor, F_SETFD, flags | FD_CLOEXEC);
}

}  // namespace platform
