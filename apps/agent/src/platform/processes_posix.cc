// POSIX (Linux) implementation of the process part of the platform layer.
//
// Trees. The agent becomes a child subreaper on its first spawn, so a
// descendant whose parent dies is handed to the agent instead of to init, and
// a kill can still find it. A process belongs to the tree of a shell S when:
//   - it is S, or a member of S's process group (S leads its own group); or
//   - it is an orphan adopted by the agent (parent is the agent, but it is
//     not one of the shells the agent started) that carries S's tree tag in
//     the environment it started with, or that an earlier look at the tree
//     (track_descendants, once a second while the job runs) had seen below
//     S, matched by pid and start time; or
//   - its parent belongs to the tree (parent links, as /proc shows them).
// The tree tag is one environment variable set for the shell and inherited
// by everything it starts; it catches the double fork of a daemon, which
// leaves both the group and the parent chain within microseconds. Orphans
// are only ever attributed by these rules, so one tree's kill never reaches
// another tree's processes.
//
// Reaping. Each shell is reaped by its own pid after its pidfd became
// readable; adopted orphans are reaped one by one by their own pid once
// /proc shows them as zombies. Nothing here waits for "any child", which
// would steal a shell's exit status from its supervisor.
#include "platform/platform.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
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
#include <unordered_map>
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
// Variables never handed to a command: the device credential and its file.
constexpr std::array<std::string_view, 2> WITHHELD = {"PLOVIK_DEVICE_TOKEN",
                                                      "PLOVIK_DEVICE_TOKEN_FILE"};
// A kill stops (freezes) the tree pass by pass, so nothing can fork behind
// its back, then kills what it froze. A tree still growing after this many
// passes is killed as far as it was seen.
constexpr int FREEZE_PASSES = 16;
constexpr int PIPE_BYTES = 1 << 20;
constexpr auto REAP_LIMIT = std::chrono::milliseconds(200);

struct ProcessInfo {
  int pid = 0;
  int parent = 0;
  int group = 0;
  char state = '?';
  std::uint64_t start_time = 0;
};

using Identity = std::pair<int, std::uint64_t>;  // pid and start time

// The shells this layer started and has not reaped yet, the descendants seen
// below each, and the serial for tree tags. `mutex` is held across a spawn
// and its registration, so an orphan reaper never mistakes a new shell for
// an orphan.
struct Trees {
  std::mutex mutex;
  std::set<int> shells;
  std::map<int, std::set<Identity>> seen;  // by shell pid
  std::uint64_t next_tag = 1;
};

Trees& trees() {
  static Trees instance;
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
  info.group = std::atoi(std::string(fields[2]).c_str());
  info.start_time = std::strtoull(std::string(fields[19]).c_str(), nullptr, 10);
  return info;
}

std::optional<ProcessInfo> process_info(int pid) {
  return parse_stat(pid, read_small_file("/proc/" + std::to_string(pid) + "/stat"));
}

std::vector<ProcessInfo> all_processes() {
  std::vector<ProcessInfo> out;
  const auto proc = open_folder_path("/proc", true);
  if (!proc.ok()) return out;
  const Listing listing = proc.value.list(SIZE_MAX, false);
  for (const DirEntry& entry : listing.entries) {
    if (entry.name.empty() || entry.name.find_first_not_of("0123456789") != std::string::npos) {
      continue;
    }
    const int pid = std::atoi(entry.name.c_str());
    if (auto info = process_info(pid)) out.push_back(*info);
  }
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

// Every process of the tree of `shell`, by the rules at the top of the file.
// Called with trees().mutex held.
std::vector<ProcessInfo> tree_members(int shell, const std::string& tag,
                                      const std::vector<ProcessInfo>& processes) {
  Trees& all = trees();
  const auto& seen = all.seen[shell];
  std::unordered_multimap<int, const ProcessInfo*> children;
  std::vector<const ProcessInfo*> pending;
  for (const ProcessInfo& info : processes) {
    children.emplace(info.parent, &info);
    if (info.pid == self_pid()) continue;
    const bool other_shell = info.pid != shell && all.shells.count(info.pid) > 0;
    if (other_shell) continue;
    const bool adopted = info.parent == self_pid() && info.pid != shell;
    if (info.pid == shell || info.group == shell ||
        (adopted && (seen.count({info.pid, info.start_time}) > 0 || has_tag(info.pid, tag)))) {
      pending.push_back(&info);
    }
  }
  std::set<int> taken;
  std::vector<ProcessInfo> members;
  while (!pending.empty()) {
    const ProcessInfo* info = pending.back();
    pending.pop_back();
    if (!taken.insert(info->pid).second) continue;
    members.push_back(*info);
    const auto [begin, end] = children.equal_range(info->pid);
    for (auto it = begin; it != end; ++it) {
      if (all.shells.count(it->second->pid) == 0) pending.push_back(it->second);
    }
  }
  return members;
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

// Reaps adopted orphans that have ended. Called with trees().mutex held.
void reap_adopted(const std::vector<ProcessInfo>& processes) {
  for (const ProcessInfo& info : processes) {
    if (info.parent != self_pid() || info.state != 'Z') continue;
    if (trees().shells.count(info.pid) > 0) continue;
    ::waitpid(info.pid, nullptr, WNOHANG);
  }
}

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

struct Pipe {
  Descriptor read;
  Descriptor write;
  bool open() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return false;
    *read.put() = fds[0];
    *write.put() = fds[1];
    return true;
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

class PosixChild final : public Child {
 public:
  PosixChild(asio::any_io_executor executor, int pid, int pidfd, int out, int err,
             std::string tag)
      : pid_(pid),
        tag_(std::move(tag)),
        exit_(executor, pidfd),
        out_(executor, out),
        err_(executor, err) {
    boost::system::error_code ignored;
    out_.non_blocking(true, ignored);
    err_.non_blocking(true, ignored);
  }

  ~PosixChild() override {
    if (reaped_.load()) return;
    if (!has_exited()) kill_tree();
    // A killed child ends at once; reap it if it already has, so that no
    // zombie stays behind. One that has not is left to the agent's end.
    for (int i = 0; i < 20 && !try_reap(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    forget();
  }

  std::uint32_t pid() const override { return static_cast<std::uint32_t>(pid_); }

  asio::awaitable<std::size_t> read_output(OutputStream stream, char* data,
                                           std::size_t size) override {
    auto& pipe = stream == OutputStream::standard_error ? err_ : out_;
    // Read at once what is there; only an empty pipe goes back to the
    // reactor. A command that writes fast is then drained with one read per
    // chunk instead of one reactor round trip per chunk.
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
      if (auto status = reap()) co_return *status;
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

  void track_descendants() override {
    const auto processes = all_processes();
    std::lock_guard lock(trees().mutex);
    std::set<Identity> seen;
    for (const ProcessInfo& info : tree_members(pid_, tag_, processes)) {
      seen.insert({info.pid, info.start_time});
    }
    trees().seen[pid_] = std::move(seen);
    reap_adopted(processes);
  }

  void kill_tree() override {
    std::lock_guard lock(trees().mutex);
    std::map<int, ProcessInfo> frozen;
    for (int pass = 0; pass < FREEZE_PASSES; ++pass) {
      bool grew = false;
      for (const ProcessInfo& info : tree_members(pid_, tag_, all_processes())) {
        if (info.state == 'Z' || !frozen.emplace(info.pid, info).second) continue;
        signal_process(info, SIGSTOP);
        grew = true;
      }
      if (!grew) break;
    }
    // The group first: it also reaches a member that began after the last
    // pass. The shell is unreaped here, so its pid still names this group.
    if (!reaped_.load()) ::kill(-pid_, SIGKILL);
    for (const auto& [pid, info] : frozen) signal_process(info, SIGKILL);
    reap_killed(frozen);
  }

 private:
  // Reaps the adopted orphans among `killed` as they end, for a short while.
  // Called with trees().mutex held.
  void reap_killed(const std::map<int, ProcessInfo>& killed) {
    std::set<int> waiting;
    for (const auto& [pid, info] : killed) {
      if (info.parent == self_pid() && pid != pid_) waiting.insert(pid);
    }
    const auto until = std::chrono::steady_clock::now() + REAP_LIMIT;
    while (!waiting.empty() && std::chrono::steady_clock::now() < until) {
      for (auto it = waiting.begin(); it != waiting.end();) {
        const pid_t got = ::waitpid(*it, nullptr, WNOHANG);
        it = got == 0 ? std::next(it) : waiting.erase(it);
      }
      if (!waiting.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }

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
    reaped_.store(true);
    trees().shells.erase(pid_);
    trees().seen.erase(pid_);
    if (result != 0) return ExitStatus{};
    if (info.si_code == CLD_EXITED) return ExitStatus{true, info.si_status};
    return ExitStatus{true, 128 + info.si_status};
  }

  // Hands a child that could not be reaped in time to the orphan reaper.
  void forget() {
    std::lock_guard lock(trees().mutex);
    if (reaped_.load()) return;
    trees().shells.erase(pid_);
    trees().seen.erase(pid_);
  }

  const int pid_;
  const std::string tag_;
  std::atomic<bool> reaped_{false};
  asio::posix::stream_descriptor exit_;  // the pidfd: readable once the child ended
  asio::posix::stream_descriptor out_;
  asio::posix::stream_descriptor err_;
};

// Spawn attributes and file actions, destroyed on every path out.
struct SpawnSetup {
  posix_spawnattr_t attributes;
  posix_spawn_file_actions_t actions;
  SpawnSetup() {
    posix_spawnattr_init(&attributes);
    posix_spawn_file_actions_init(&actions);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
};

bool prepare(SpawnSetup& setup, const Pipe& out, const Pipe& err, const std::string& cwd) {
  // A group of its own: the tree kill signals the group, and a terminal's
  // interrupt aimed at the agent's group does not hit the command directly.
  // The agent ignores SIGPIPE; the command must not inherit that, or a
  // pipeline such as `yes | head` would never end its writer.
  sigset_t none;
  sigset_t defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGINT);
  sigaddset(&defaults, SIGTERM);
  sigaddset(&defaults, SIGCHLD);
  const short flags = POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  auto* actions = &setup.actions;
  // Descriptors 3 and up are closed in the child whatever their flags, so
  // a gateway socket opened without close-on-exec never reaches a command.
  return posix_spawnattr_setflags(&setup.attributes, flags) == 0 &&
         posix_spawnattr_setpgroup(&setup.attributes, 0) == 0 &&
         posix_spawnattr_setsigmask(&setup.attributes, &none) == 0 &&
         posix_spawnattr_setsigdefault(&setup.attributes, &defaults) == 0 &&
         posix_spawn_file_actions_addopen(actions, 0, "/dev/null", O_RDONLY, 0) == 0 &&
         posix_spawn_file_actions_adddup2(actions, out.write.get(), 1) == 0 &&
         posix_spawn_file_actions_adddup2(actions, err.write.get(), 2) == 0 &&
         posix_spawn_file_actions_addchdir_np(actions, cwd.c_str()) == 0 &&
         posix_spawn_file_actions_addclosefrom_np(actions, 3) == 0;
}

}  // namespace

std::unique_ptr<Child> spawn_shell(asio::any_io_executor executor, const std::string& command,
                                   const std::string& cwd) {
  become_subreaper();
  Pipe out;
  Pipe err;
  if (!out.open() || !err.open()) return nullptr;
  SpawnSetup setup;
  if (!prepare(setup, out, err, cwd)) return nullptr;

  Trees& all = trees();
  std::lock_guard lock(all.mutex);
  const std::string tag = std::string(TREE_TAG) + "=" + std::to_string(all.next_tag++);
  std::vector<std::string> environment = child_environment(tag);
  std::vector<char*> envp;
  for (auto& entry : environment) envp.push_back(entry.data());
  envp.push_back(nullptr);
  std::string shell(SHELL);
  std::string flag("-c");
  std::string text(command);
  char* argv[] = {shell.data(), flag.data(), text.data(), nullptr};

  pid_t pid = 0;
  if (posix_spawn(&pid, SHELL, &setup.actions, &setup.attributes, argv, envp.data()) != 0) {
    return nullptr;
  }
  Descriptor pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  if (pidfd.get() < 0) {
    // Without a pidfd the exit cannot be awaited: end the child at once.
    ::kill(-pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    return nullptr;
  }
  all.shells.insert(pid);
  // A larger pipe lets a fast writer run ahead between two reads instead of
  // blocking on every 64 KiB; the system's own limit may refuse it.
  ::fcntl(out.read.get(), F_SETPIPE_SZ, PIPE_BYTES);
  ::fcntl(err.read.get(), F_SETPIPE_SZ, PIPE_BYTES);
  return std::make_unique<PosixChild>(executor, pid, pidfd.release(), out.read.release(),
                                      err.read.release(), tag);
}

void set_close_on_exec(int descriptor) {
  const int flags = ::fcntl(descriptor, F_GETFD);
  if (flags >= 0) ::fcntl(descriptor, F_SETFD, flags | FD_CLOEXEC);
}

}  // namespace platform
