#include "processes.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <type_traits>
#include <unordered_map>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/platform.h"
#include "policy.h"
#include "text.h"

namespace processes {
namespace {

namespace asio = boost::asio;
using boost::system::error_code;
using nlohmann::json;
using Clock = std::chrono::steady_clock;
constexpr auto as_result = asio::as_tuple(asio::use_awaitable);

constexpr std::string_view DUPLICATE_ID = "duplicate process id";
constexpr std::string_view TOO_MANY = "too many running processes (limit 4)";
constexpr std::string_view SPAWN_FAILED = "could not spawn shell";
constexpr std::string_view SHELL_UNKNOWN = "Windows system root unavailable";
constexpr std::string_view MISSING_ID = "missing process_id";
constexpr std::string_view UNKNOWN_ID = "unknown or expired process; use the same device_id";
constexpr std::string_view BAD_CURSOR = "cursor must be a non-negative decimal string";
constexpr std::string_view CURSOR_PAST_END = "output cursor exceeds available bytes";
constexpr std::string_view NO_NAMESPACES =
    "job protection unavailable: user namespaces are disabled on this system";
constexpr std::string_view NO_LANDLOCK =
    "job protection unavailable: Landlock is missing or too old on this system";
constexpr std::string_view NO_PROTECTION = "job protection unavailable on this system";
constexpr std::string_view NOT_PROTECTED = "could not protect folders for the job";
// The credential file a protected job must not read, when one is used.
constexpr const char* CREDENTIAL_FILE = "PLOVIK_DEVICE_TOKEN_FILE";

constexpr std::size_t MAX_RUNNING = 4;
constexpr std::size_t MAX_JOBS = 16;
constexpr std::int64_t RETENTION_SECONDS = 3600;
constexpr std::int64_t DURATION_LIMIT_SECONDS = 86400;
constexpr std::size_t READ_CHUNK = 65536;
constexpr auto EXEC_WAIT = std::chrono::seconds(2);
constexpr auto RECHECK_PERIOD = std::chrono::seconds(1);
constexpr auto DRAIN_LIMIT = std::chrono::seconds(2);
constexpr auto EXIT_AFTER_KILL_LIMIT = std::chrono::seconds(2);
constexpr auto STOP_ALL_LIMIT = std::chrono::seconds(6);
constexpr auto STOP_ALL_POLL = std::chrono::milliseconds(100);
// The watch over the trees keeps reaping for this many quiet rounds after
// the last tree and stray are gone: a killed orphan may end a moment later.
constexpr int QUIET_ROUNDS = 2;
// At most this many finished jobs' trees are kept alive; beyond it the
// oldest is killed.
constexpr std::size_t MAX_LEFTOVERS = 64;
// How long a kill of what finished jobs left waits for it to end.
constexpr auto LEFTOVER_WAIT = std::chrono::milliseconds(200);
// The same at the agent's stop, all trees together, within STOP_ALL_LIMIT.
constexpr auto STOP_LEFTOVER_WAIT = std::chrono::milliseconds(1000);

std::atomic<std::int64_t> duration_limit_seconds{DURATION_LIMIT_SECONDS};

}  // namespace

// ---------------------------------------------------------------------------
// Output

unsigned char Output::at(std::size_t index) const {
  return static_cast<unsigned char>(ring_[(head_ + index) % ring_.size()]);
}

std::string Output::copy(std::size_t from, std::size_t length) const {
  std::string out(length, '\0');
  if (length == 0) return out;
  const std::size_t begin = (head_ + from) % ring_.size();
  const std::size_t first = std::min(length, ring_.size() - begin);
  std::memcpy(out.data(), ring_.data() + begin, first);
  std::memcpy(out.data() + first, ring_.data(), length - first);
  return out;
}

void Output::reserve(std::size_t needed) {
  if (needed <= ring_.size()) return;
  std::size_t capacity = std::max<std::size_t>(ring_.size() * 2, FIRST_BYTES);
  while (capacity < needed) capacity *= 2;
  capacity = std::min(capacity, RETAINED_BYTES);
  // Unwrapped into the larger ring: the oldest retained byte moves to 0.
  std::vector<char> grown(capacity);
  const std::string kept = copy(0, size_);
  std::memcpy(grown.data(), kept.data(), kept.size());
  ring_.swap(grown);
  head_ = 0;
}

void Output::append(std::string_view bytes) {
  // Positions below size_ are retained bytes, the rest are the new ones.
  const std::size_t length = size_ + bytes.size();
  const auto byte_at = [&](std::size_t position) {
    return position < size_ ? at(position)
                            : static_cast<unsigned char>(bytes[position - size_]);
  };
  std::size_t cut = length >= RETAINED_BYTES ? length - RETAINED_BYTES : 0;
  while (cut < length && text::is_continuation_byte(byte_at(cut))) ++cut;
  discarded_ += cut;
  if (cut <= size_) {
    if (cut > 0) head_ = (head_ + cut) % ring_.size();
    size_ -= cut;
  } else {
    bytes.remove_prefix(cut - size_);
    head_ = 0;
    size_ = 0;
  }
  reserve(size_ + bytes.size());
  while (!bytes.empty()) {
    const std::size_t tail = (head_ + size_) % ring_.size();
    const std::size_t room = std::min(bytes.size(), ring_.size() - tail);
    std::memcpy(ring_.data() + tail, bytes.data(), room);
    size_ += room;
    bytes.remove_prefix(room);
  }
}

std::optional<Output::Page> Output::page(std::uint64_t cursor, bool running) const {
  const std::uint64_t end_offset = end();
  if (cursor > end_offset) return std::nullopt;
  const std::uint64_t start = std::max(cursor, discarded_);
  const auto offset = static_cast<std::size_t>(start - discarded_);
  std::size_t length = std::min(size_ - offset, PAGE_BYTES);
  bool held_back = false;
  if (offset + length < size_ && length > 0) {
    // End on a character boundary. A run of continuation bytes longer than
    // a page (output that is not text) would shorten the page to nothing
    // and stall a reader that pages by cursor: such a page stays whole.
    std::size_t shortened = length;
    while (shortened > 0 && text::is_continuation_byte(at(offset + shortened))) --shortened;
    if (shortened > 0) length = shortened;
  } else if (running && length > 0) {
    // The last character may still be arriving: leave it for a later page
    // instead of handing it out as two broken halves.
    std::size_t lead = length;
    while (lead > 0 && length - lead < 3 && text::is_continuation_byte(at(offset + lead - 1))) --lead;
    if (lead > 0) {
      const std::size_t needed = text::sequence_length(at(offset + lead - 1));
      if (needed > length - lead + 1) {
        length = lead - 1;
        held_back = true;
      }
    }
  }
  Page page;
  page.bytes = copy(offset, length);
  page.next = start + length;
  page.truncated = cursor < discarded_;
  // Bytes held back are not more to read now: a reader told "more" would
  // ask again at once, and get the same empty page.
  page.has_more = !held_back && page.next < end_offset;
  return page;
}

json Output::Page::to_json() const {
  return {{"hasMore", has_more},
          {"next", next},
          {"text", text::to_valid_utf8(bytes)},
          {"truncated", truncated}};
}

namespace {

// ---------------------------------------------------------------------------
// Jobs and the registry

// What wakes a job's supervising task.
enum class Wake { exited, stop, tick, deadline, exit_wait_over };
using WakeChannel = asio::experimental::concurrent_channel<void(error_code, Wake)>;
using Waiter = asio::experimental::concurrent_channel<void(error_code)>;

// Everything that changes while a job lives; guarded by Job::mutex.
struct State {
  // "stdout" and "stderr" are macros of the C library, hence the names.
  Output out;
  Output err;
  std::optional<std::int32_t> exit_code;
  std::optional<Clock::time_point> finished;
  std::string status = "running";
  // Tasks waiting for the job to finish; woken once, when it does. Weak:
  // the registry outlives the runtime, and a channel must not.
  std::vector<std::weak_ptr<Waiter>> waiters;
};

std::int64_t whole_seconds(Clock::duration elapsed) {
  return std::max<std::int64_t>(
      0, std::chrono::duration_cast<std::chrono::seconds>(elapsed).count());
}

// One started command. The supervising task is the only writer of status,
// exit_code and finished, which it sets together, once.
class Job {
 public:
  Job(std::string id, std::uint32_t pid, std::weak_ptr<WakeChannel> wake,
      std::weak_ptr<platform::Tree> tree)
      : id_(std::move(id)),
        pid_(pid),
        started_(Clock::now()),
        limit_seconds_(duration_limit_seconds.load()),
        wake_(std::move(wake)),
        tree_(std::move(tree)) {}

  const std::string& id() const { return id_; }
  std::uint32_t pid() const { return pid_; }
  Clock::time_point deadline() const { return started_ + std::chrono::seconds(limit_seconds_); }
  // The job's processes, while any of them lives; owned by the supervision
  // and then by the leftovers, never by the job, so that a job leaving the
  // registry does not end what it left running.
  std::shared_ptr<platform::Tree> tree() const { return tree_.lock(); }

  // Asks the supervising task to stop the child. The request is kept until
  // the task looks, so one sent before it first waits is not lost; a second
  // one changes nothing.
  void request_stop() {
    if (stop_requested_.exchange(true)) return;
    if (const auto wake = wake_.lock()) wake->try_send(error_code{}, Wake::stop);
  }

  bool running() const {
    std::lock_guard lock(mutex_);
    return !state_.finished;
  }

  std::optional<Clock::time_point> finished() const {
    std::lock_guard lock(mutex_);
    return state_.finished;
  }

  void append(bool is_stderr, std::string_view bytes) {
    std::lock_guard lock(mutex_);
    (is_stderr ? state_.err : state_.out).append(bytes);
  }

  // Stores the final status and wakes everyone waiting for it.
  void finish(std::string status, std::optional<std::int32_t> exit_code) {
    std::vector<std::weak_ptr<Waiter>> waiters;
    {
      std::lock_guard lock(mutex_);
      state_.status = std::move(status);
      state_.exit_code = exit_code;
      state_.finished = Clock::now();
      waiters.swap(state_.waiters);
    }
    for (const auto& weak : waiters) {
      if (const auto waiter = weak.lock()) waiter->try_send(error_code{});
    }
  }

  // Registers `waiter` unless the job has finished already (then false).
  bool add_waiter(const std::shared_ptr<Waiter>& waiter) {
    std::lock_guard lock(mutex_);
    if (state_.finished) return false;
    state_.waiters.push_back(waiter);
    return true;
  }

  json summary() const {
    std::lock_guard lock(mutex_);
    return {{"elapsedSeconds", elapsed_seconds()},
            {"exitCode", exit_code_json()},
            {"pid", pid_},
            {"processId", id_},
            {"status", state_.status}};
  }

  protocol::Result snapshot(std::uint64_t out_cursor, std::uint64_t err_cursor) const {
    std::lock_guard lock(mutex_);
    const bool running = !state_.finished;
    const auto out = state_.out.page(out_cursor, running);
    if (!out) return protocol::Result::failure(CURSOR_PAST_END);
    const auto err = state_.err.page(err_cursor, running);
    if (!err) return protocol::Result::failure(CURSOR_PAST_END);
    return protocol::Result::success({
        {"durationLimitSeconds", limit_seconds_},
        {"elapsedSeconds", elapsed_seconds()},
        {"exitCode", exit_code_json()},
        {"hasMore", out->has_more || err->has_more},
        {"pid", pid_},
        {"processId", id_},
        {"status", state_.status},
        {"stderr", text::to_valid_utf8(err->bytes)},
        {"stderrCursor", std::to_string(err->next)},
        {"stderrTruncated", err->truncated},
        {"stdout", text::to_valid_utf8(out->bytes)},
        {"stdoutCursor", std::to_string(out->next)},
        {"stdoutTruncated", out->truncated},
    });
  }

 private:
  // Both called with mutex_ held.
  std::int64_t elapsed_seconds() const {
    return whole_seconds(state_.finished.value_or(Clock::now()) - started_);
  }
  json exit_code_json() const {
    return state_.exit_code ? json(*state_.exit_code) : json(nullptr);
  }

  const std::string id_;
  const std::uint32_t pid_;
  const Clock::time_point started_;
  const std::int64_t limit_seconds_;
  // Owned by the supervising task: the registry outlives the runtime, and
  // a channel bound to the runtime must not.
  const std::weak_ptr<WakeChannel> wake_;
  const std::weak_ptr<platform::Tree> tree_;
  std::atomic<bool> stop_requested_{false};
  mutable std::mutex mutex_;
  State state_;
};

// The process-wide registry. Lock order: mutex before any job's mutex.
struct Registry {
  std::mutex mutex;
  std::unordered_map<std::string, std::shared_ptr<Job>> jobs;
  // Trees of finished jobs whose processes still live, listed or not,
  // oldest first.
  std::vector<std::shared_ptr<platform::Tree>> leftovers;
  // Where tree work runs (it blocks): the pool of the first start.
  std::optional<asio::any_io_executor> pool;
  bool watching = false;
  int quiet_rounds = 0;
  // The watch's last look found adopted processes that no tree claims.
  bool strays = false;
  // Protected leftovers with the folders noted at their job's start: one
  // replaced from outside kills the leftover, as it stops a running job.
  std::vector<std::pair<std::weak_ptr<platform::Tree>, std::shared_ptr<const platform::Shield>>>
      shielded;
  // Leftovers beyond MAX_LEFTOVERS, waiting for their kill; one task on the
  // pool kills them, all that have gathered in one pass.
  std::vector<std::shared_ptr<platform::Tree>> evicted;
  bool evicting = false;
};

Registry& jobs() {
  static Registry JOBS;
  return JOBS;
}

// Removes jobs that finished RETENTION_SECONDS or more ago. Registry mutex
// held by the caller.
void prune(Registry& registry) {
  const auto now = Clock::now();
  std::erase_if(registry.jobs, [&](const auto& entry) {
    const auto finished = entry.second->finished();
    return finished && whole_seconds(now - *finished) >= RETENTION_SECONDS;
  });
}

// Makes room for one more job: the finished job that ended first leaves.
// Registry mutex held by the caller.
void evict_oldest_finished(Registry& registry) {
  if (registry.jobs.size() < MAX_JOBS) return;
  auto oldest = registry.jobs.end();
  std::optional<Clock::time_point> oldest_finished;
  for (auto it = registry.jobs.begin(); it != registry.jobs.end(); ++it) {
    const auto finished = it->second->finished();
    if (finished && (!oldest_finished || *finished < *oldest_finished)) {
      oldest = it;
      oldest_finished = finished;
    }
  }
  if (oldest != registry.jobs.end()) registry.jobs.erase(oldest);
}

std::size_t count_running(const Registry& registry) {
  return static_cast<std::size_t>(std::count_if(
      registry.jobs.begin(), registry.jobs.end(),
      [](const auto& entry) { return entry.second->running(); }));
}

// ---------------------------------------------------------------------------
// Work on the pool: everything that reads the process table or the settings
// file blocks, and never runs where the job's pipes or a connection are
// served.

// Runs `work` on the pool and resumes the caller on its own executor with
// the result. Callers pass a named closure: GCC 12 destroys a temporary
// closure inside a co_await expression twice.
template <typename Work>
asio::awaitable<std::invoke_result_t<Work>> on_pool(asio::any_io_executor pool, Work work) {
  using Result = std::invoke_result_t<Work>;
  return asio::async_initiate<const asio::use_awaitable_t<>, void(Result)>(
      [pool](auto handler, Work work) {
        auto home = asio::get_associated_executor(handler, pool);
        asio::post(pool, [handler = std::move(handler), work = std::move(work),
                          home = std::move(home)]() mutable {
          Result result = work();
          asio::dispatch(home, [handler = std::move(handler), result]() mutable {
            std::move(handler)(result);
          });
        });
      },
      asio::use_awaitable, std::move(work));
}

bool full_access() {
  const auto location = policy::AccessSettings::default_path();
  if (!location) return false;
  return policy::AccessSettings::load(*location).mode == policy::AccessMode::full;
}

// ---------------------------------------------------------------------------
// The watch: once a second, one look at every tree (the running jobs' and
// what finished jobs left running), which follows them and reaps ended
// orphans; leftovers and strays are all killed once Full Access is
// withdrawn. It runs while a job runs or anything of a job lives, and then
// keeps reaping for a few quiet rounds.

// Kills the protected leftovers whose folders were replaced. Runs on the pool.
void kill_unshielded(Registry& registry) {
  std::vector<std::pair<std::shared_ptr<platform::Tree>, std::shared_ptr<const platform::Shield>>>
      shielded;
  {
    std::lock_guard lock(registry.mutex);
    std::erase_if(registry.shielded, [](const auto& entry) { return entry.first.expired(); });
    for (const auto& [tree, shield] : registry.shielded) shielded.emplace_back(tree.lock(), shield);
  }
  std::vector<std::shared_ptr<platform::Tree>> broken;
  for (auto& [tree, shield] : shielded) {
    if (tree && !platform::shield_holds(*shield)) broken.push_back(std::move(tree));
  }
  if (!broken.empty()) platform::kill_trees(broken, false, LEFTOVER_WAIT);
}

asio::awaitable<void> watch_trees(asio::any_io_executor pool) {
  Registry& registry = jobs();
  asio::steady_timer timer(pool);
  for (;;) {
    timer.expires_after(RECHECK_PERIOD);
    co_await timer.async_wait(as_result);
    // Running jobs' trees first, then the leftovers.
    std::vector<std::shared_ptr<platform::Tree>> trees;
    std::size_t running = 0;
    {
      std::lock_guard lock(registry.mutex);
      for (const auto& [id, job] : registry.jobs) {
        if (!job->running()) continue;
        if (auto tree = job->tree()) trees.push_back(std::move(tree));
      }
      running = trees.size();
      trees.insert(trees.end(), registry.leftovers.begin(), registry.leftovers.end());
      if (!trees.empty() || registry.strays) {
        registry.quiet_rounds = 0;
      } else if (++registry.quiet_rounds > QUIET_ROUNDS) {
        registry.watching = false;
        break;
      }
    }
    const platform::TreesSeen seen = platform::follow_trees(trees);
    const std::vector leftovers(trees.begin() + static_cast<std::ptrdiff_t>(running), trees.end());
    if ((!leftovers.empty() || seen.strays) && !full_access()) {
      // Every process the agent adopted came from a job, whether or not
      // its tree can be told.
      platform::kill_trees(leftovers, true, LEFTOVER_WAIT);
    }
    kill_unshielded(registry);
    std::lock_guard lock(registry.mutex);
    registry.strays = seen.strays;
    std::erase_if(registry.leftovers, [&](const auto& tree) {
      for (std::size_t i = running; i < trees.size(); ++i) {
        if (trees[i] == tree) return !seen.alive[i];
      }
      return false;
    });
  }
}

// Starts the watch unless it runs; each call gives it fresh quiet rounds.
// Registry mutex held by the caller.
void keep_watching(Registry& registry) {
  registry.quiet_rounds = 0;
  if (registry.watching || !registry.pool) return;
  registry.watching = true;
  asio::co_spawn(*registry.pool, watch_trees(*registry.pool), asio::detached);
}

// Kills the evicted leftovers until none is left waiting. Runs on the pool.
void kill_evicted() {
  Registry& registry = jobs();
  for (;;) {
    std::vector<std::shared_ptr<platform::Tree>> trees;
    {
      std::lock_guard lock(registry.mutex);
      trees.swap(registry.evicted);
      if (trees.empty()) {
        registry.evicting = false;
        return;
      }
    }
    platform::kill_trees(trees, false, LEFTOVER_WAIT);
  }
}

// Keeps `tree` known after its shell ended, if any of it still lives; the
// oldest leftovers beyond MAX_LEFTOVERS are killed beside the job's end,
// which does not wait for that. Runs on the pool.
void keep_if_alive(std::shared_ptr<platform::Tree> tree,
                   std::shared_ptr<const platform::Shield> shield) {
  const bool alive = tree->alive();
  Registry& registry = jobs();
  std::lock_guard lock(registry.mutex);
  if (alive && shield) registry.shielded.emplace_back(tree, std::move(shield));
  if (alive) registry.leftovers.push_back(std::move(tree));
  if (registry.leftovers.size() > MAX_LEFTOVERS) {
    const auto excess = static_cast<std::ptrdiff_t>(registry.leftovers.size() - MAX_LEFTOVERS);
    registry.evicted.insert(registry.evicted.end(), registry.leftovers.begin(),
                            registry.leftovers.begin() + excess);
    registry.leftovers.erase(registry.leftovers.begin(), registry.leftovers.begin() + excess);
  }
  if (!registry.evicted.empty() && !registry.evicting && registry.pool) {
    registry.evicting = true;
    asio::post(*registry.pool, kill_evicted);
  }
  keep_watching(registry);
}

std::optional<asio::any_io_executor> tree_pool() {
  Registry& registry = jobs();
  std::lock_guard lock(registry.mutex);
  return registry.pool;
}

// ---------------------------------------------------------------------------
// Supervision

// Everything of one job that lives on its strand.
struct Supervision {
  std::shared_ptr<Job> job;
  std::shared_ptr<platform::Child> child;
  std::shared_ptr<platform::Tree> tree;
  std::shared_ptr<WakeChannel> wake;
  asio::any_io_executor pool;  // for the blocking tree work and settings read
  std::shared_ptr<const platform::Shield> shield;  // a protected job's folders
  std::optional<platform::ExitStatus> exit;
  std::optional<asio::steady_timer> ticker;
  bool tick_queued = false;
  bool ticking = true;
};

// Captures one stream until its end, one chunk per lock of the job. Gives
// way after each chunk, so a command that writes faster than it is read
// still lets the job's other tasks (a stop, the settings check) and every
// other job on the same threads run.
asio::awaitable<void> drain(std::shared_ptr<platform::Child> child, std::shared_ptr<Job> job,
                            bool is_stderr, std::shared_ptr<Waiter> done) {
  const auto stream = is_stderr ? platform::OutputStream::standard_error
                                : platform::OutputStream::standard_output;
  auto executor = co_await asio::this_coro::executor;
  std::vector<char> buffer(READ_CHUNK);
  for (;;) {
    const std::size_t got = co_await child->read_output(stream, buffer.data(), buffer.size());
    if (got == 0) break;
    job->append(is_stderr, std::string_view(buffer.data(), got));
    co_await asio::post(executor, asio::use_awaitable);
  }
  done->try_send(error_code{});
}

asio::awaitable<void> watch_exit(std::shared_ptr<Supervision> run) {
  const auto status = co_await run->child->wait_exit();
  run->exit = status;
  run->wake->try_send(error_code{}, Wake::exited);
}

// Sends a tick every second (the first at once) until the deadline, then
// the deadline. At most one tick waits in the channel at a time, so the
// channel always has room for the other wake-ups.
asio::awaitable<void> tick(std::shared_ptr<Supervision> run) {
  const auto deadline = run->job->deadline();
  auto next = Clock::now();
  while (run->ticking) {
    run->ticker->expires_at(std::min(next, deadline));
    co_await run->ticker->async_wait(as_result);
    if (!run->ticking) break;
    if (Clock::now() >= deadline) {
      run->wake->try_send(error_code{}, Wake::deadline);
      break;
    }
    if (!run->tick_queued) {
      run->tick_queued = true;
      run->wake->try_send(error_code{}, Wake::tick);
    }
    next += RECHECK_PERIOD;
  }
}

// The first ready wake-up; when several are ready, a random one of them, so
// that no event has a fixed priority over another.
asio::awaitable<Wake> next_wake(WakeChannel& channel) {
  std::vector<Wake> ready;
  const auto [error, first] = co_await channel.async_receive(as_result);
  if (error) co_return Wake::stop;
  ready.push_back(first);
  channel.try_receive([&](error_code e, Wake more) {
    if (!e) ready.push_back(more);
  });
  thread_local std::minstd_rand pick(std::random_device{}());
  const std::size_t chosen = pick() % ready.size();
  // The ones not chosen go back; the channel has room for all of them.
  for (std::size_t i = 0; i < ready.size(); ++i) {
    if (i != chosen) channel.try_send(error_code{}, ready[i]);
  }
  co_return ready[chosen];
}

// The outcome of the wait for the first of exit, stop, deadline and denial.
struct Outcome {
  std::string status;
  std::optional<std::int32_t> exit_code;
  bool kill = false;
};

asio::awaitable<Outcome> wait_for_end(Supervision& run) {
  for (;;) {
    const Wake wake = co_await next_wake(*run.wake);
    switch (wake) {
      case Wake::exited:
        if (!run.exit->known) co_return Outcome{"failed", std::nullopt, false};
        co_return Outcome{run.exit->code == 0 ? "completed" : "failed", run.exit->code, false};
      case Wake::stop:
        co_return Outcome{"cancelled", std::nullopt, true};
      case Wake::deadline:
        co_return Outcome{"timed_out", std::nullopt, true};
      case Wake::tick: {
        run.tick_queued = false;
        // The settings file may sit on a file system that never answers:
        // read on the pool, never on the job's strand.
        auto look = [shield = run.shield] {
          return full_access() && (!shield || platform::shield_holds(*shield));
        };
        const bool allowed = co_await on_pool(run.pool, std::move(look));
        if (!allowed) co_return Outcome{"denied", std::nullopt, true};
        break;
      }
      case Wake::exit_wait_over:
        break;
    }
  }
}

// Kills the tree and waits (bounded) for the child's own exit.
asio::awaitable<void> terminate(Supervision& run) {
  auto kill = [tree = run.tree] {
    tree->kill();
    return true;
  };
  co_await on_pool(run.pool, std::move(kill));
  if (run.exit) co_return;
  asio::steady_timer limit(co_await asio::this_coro::executor, EXIT_AFTER_KILL_LIMIT);
  limit.async_wait([wake = run.wake](error_code error) {
    if (!error) wake->try_send(error_code{}, Wake::exit_wait_over);
  });
  for (;;) {
    const auto [error, wake] = co_await run.wake->async_receive(as_result);
    if (error || wake == Wake::exited || wake == Wake::exit_wait_over) break;
  }
  limit.cancel();
}

// Waits for both drains to reach the end of their streams, at most
// DRAIN_LIMIT; a background process still holding a pipe open then loses its
// pipe, and what was captured stays.
asio::awaitable<void> wait_for_drains(Supervision& run, Waiter& drained) {
  asio::steady_timer limit(co_await asio::this_coro::executor, DRAIN_LIMIT);
  limit.async_wait([child = run.child](error_code error) {
    if (!error) child->close_output();
  });
  for (int i = 0; i < 2; ++i) co_await drained.async_receive(as_result);
  limit.cancel();
}

asio::awaitable<void> run(std::shared_ptr<Supervision> supervision,
                          activity::ActivitySlot activity) {
  Supervision& run = *supervision;
  auto strand = co_await asio::this_coro::executor;
  auto drained = std::make_shared<Waiter>(strand, 2);
  asio::co_spawn(strand, drain(run.child, run.job, false, drained), asio::detached);
  asio::co_spawn(strand, drain(run.child, run.job, true, drained), asio::detached);
  asio::co_spawn(strand, watch_exit(supervision), asio::detached);
  run.ticker.emplace(strand);
  asio::co_spawn(strand, tick(supervision), asio::detached);

  const Outcome outcome = co_await wait_for_end(run);
  run.ticking = false;
  run.ticker->cancel();
  if (outcome.kill) co_await terminate(run);
  co_await wait_for_drains(run, *drained);
  // The pipes and the exit handle go now, not when the last task lets go
  // of the supervision.
  run.child->close_output();
  auto keep = [tree = run.tree, shield = run.shield] {
    keep_if_alive(tree, shield);
    return true;
  };
  co_await on_pool(run.pool, std::move(keep));
  run.job->finish(outcome.status, outcome.exit_code);
  if (activity) {
    const json data = {{"exitCode", outcome.exit_code ? json(*outcome.exit_code) : json()},
                       {"status", outcome.status}};
    activity->finish(json{{"data", data}, {"ok", true}});
  }
}

// Waits until the job has finished, for at most `limit`.
asio::awaitable<void> wait_finished(const std::shared_ptr<Job>& job, Clock::duration limit) {
  auto executor = co_await asio::this_coro::executor;
  auto waiter = std::make_shared<Waiter>(executor, 2);
  if (!job->add_waiter(waiter)) co_return;
  asio::steady_timer timer(executor, limit);
  timer.async_wait([waiter](error_code error) {
    if (!error) waiter->try_send(error_code{});
  });
  co_await waiter->async_receive(as_result);
  timer.cancel();
}

// ---------------------------------------------------------------------------
// Queries

struct Found {
  std::shared_ptr<Job> job;
  std::string_view error;
};

Found get(const json& request) {
  const auto id = request.is_object() ? request.find("process_id") : request.end();
  if (id == request.end() || !id->is_string()) return {nullptr, MISSING_ID};
  Registry& registry = jobs();
  std::lock_guard lock(registry.mutex);
  prune(registry);
  const auto it = registry.jobs.find(id->get<std::string>());
  if (it == registry.jobs.end()) return {nullptr, UNKNOWN_ID};
  return {it->second, {}};
}

// Absent: 0. Present: a string of an optional "+" and one or more ASCII
// digits, within 64 bits.
std::optional<std::uint64_t> cursor(const json& request, const char* key) {
  const auto it = request.find(key);
  if (it == request.end()) return 0;
  if (!it->is_string()) return std::nullopt;
  std::string_view digits = it->get_ref<const std::string&>();
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

// The message for a system that cannot protect jobs; empty when it can.
std::string_view protection_refusal(platform::ProtectionSupport support) {
  switch (support) {
    case platform::ProtectionSupport::available: return {};
    case platform::ProtectionSupport::no_user_namespaces: return NO_NAMESPACES;
    case platform::ProtectionSupport::no_landlock: return NO_LANDLOCK;
    case platform::ProtectionSupport::unsupported: break;
  }
  return NO_PROTECTION;
}

void report_unprotected(const std::string& reason) {
  activity::write_error_line(std::string(NOT_PROTECTED) + ": " + reason);
}

}  // namespace

// ---------------------------------------------------------------------------

std::string_view protection_line() {
  const std::string_view refusal = protection_refusal(platform::protection_support());
  return refusal.empty() ? "job protection available on this system" : refusal;
}

asio::awaitable<protocol::Result> start(std::string id, std::string command, std::string cwd,
                                        bool wait, activity::ActivitySlot& slot,
                                        asio::any_io_executor jobs_executor,
                                        asio::any_io_executor pool,
                                        std::optional<std::vector<std::string>> protect) {
  // Made ready before the registry is locked: it waits on the file system.
  std::shared_ptr<const platform::Shield> shield;
  if (protect) {
    const std::string_view refusal = protection_refusal(platform::protection_support());
    if (!refusal.empty()) co_return protocol::Result::failure(refusal);
    platform::ShieldResult prepared =
        platform::prepare_shield(*protect, platform::get_env(CREDENTIAL_FILE));
    if (!prepared.ok()) {
      report_unprotected(prepared.failure);
      co_return protocol::Result::failure(NOT_PROTECTED);
    }
    shield = std::make_shared<const platform::Shield>(std::move(prepared.shield));
  }
  // Everything of one job (pipes, exit wait, timers, its tasks) runs on one
  // strand, so the child's descriptors are never used from two threads.
  auto strand = asio::make_strand(jobs_executor);
  std::shared_ptr<Job> job;
  {
    Registry& registry = jobs();
    std::lock_guard lock(registry.mutex);
    prune(registry);
    if (registry.jobs.count(id) > 0) co_return protocol::Result::failure(DUPLICATE_ID);
    if (count_running(registry) >= MAX_RUNNING) co_return protocol::Result::failure(TOO_MANY);
    evict_oldest_finished(registry);
    if (!registry.pool) registry.pool = pool;
    if (!platform::shell_location_known()) co_return protocol::Result::failure(SHELL_UNKNOWN);
    std::shared_ptr<platform::Child> child;
    if (shield) {
      platform::ProtectedSpawn spawned =
          platform::spawn_protected_shell(strand, command, cwd, *shield);
      if (!spawned.child) {
        const std::string_view refusal = protection_refusal(spawned.refused);
        if (!refusal.empty()) co_return protocol::Result::failure(refusal);
        if (spawned.spawn_failed) co_return protocol::Result::failure(SPAWN_FAILED);
        report_unprotected(spawned.failure);
        co_return protocol::Result::failure(NOT_PROTECTED);
      }
      child = std::move(spawned.child);
    } else {
      child = platform::spawn_shell(strand, command, cwd);
    }
    if (!child) co_return protocol::Result::failure(SPAWN_FAILED);
    auto wake = std::make_shared<WakeChannel>(strand, 8);
    auto tree = child->tree();
    job = std::make_shared<Job>(id, child->pid(), wake, tree);
    registry.jobs.emplace(id, job);
    auto supervision = std::make_shared<Supervision>();
    supervision->job = job;
    supervision->child = std::move(child);
    supervision->tree = std::move(tree);
    supervision->wake = std::move(wake);
    supervision->pool = std::move(pool);
    supervision->shield = std::move(shield);
    activity::ActivitySlot activity = std::move(slot);
    slot.reset();
    asio::co_spawn(strand, run(std::move(supervision), std::move(activity)), asio::detached);
    keep_watching(registry);
  }
  if (wait) co_await wait_finished(job, EXEC_WAIT);
  co_return job->snapshot(0, 0);
}

protocol::Result list() {
  Registry& registry = jobs();
  std::lock_guard lock(registry.mutex);
  prune(registry);
  std::vector<json> summaries;
  for (const auto& [id, job] : registry.jobs) summaries.push_back(job->summary());
  std::stable_sort(summaries.begin(), summaries.end(), [](const json& a, const json& b) {
    return a["elapsedSeconds"].get<std::int64_t>() < b["elapsedSeconds"].get<std::int64_t>();
  });
  return protocol::Result::success({{"processes", summaries},
                                    {"retentionSeconds", RETENTION_SECONDS},
                                    {"runningLimit", MAX_RUNNING}});
}

protocol::Result read(const json& request) {
  const Found found = get(request);
  if (!found.job) return protocol::Result::failure(found.error);
  const auto out = cursor(request, "stdout_cursor");
  if (!out) return protocol::Result::failure(BAD_CURSOR);
  const auto err = cursor(request, "stderr_cursor");
  if (!err) return protocol::Result::failure(BAD_CURSOR);
  return found.job->snapshot(*out, *err);
}

protocol::Result stop(const json& request) {
  const Found found = get(request);
  if (!found.job) return protocol::Result::failure(found.error);
  if (found.job->running()) {
    found.job->request_stop();
  } else if (auto tree = found.job->tree()) {
    // What the finished job left running; the reply does not wait for it.
    if (const auto pool = tree_pool()) {
      asio::post(*pool, [tree = std::move(tree)] {
        platform::kill_trees({tree}, false, LEFTOVER_WAIT);
      });
    }
  }
  json summary = found.job->summary();
  summary["stopRequested"] = summary["status"] == "running";
  return protocol::Result::success(std::move(summary));
}

asio::awaitable<void> stop_all() {
  const auto until = Clock::now() + STOP_ALL_LIMIT;
  std::vector<std::shared_ptr<Job>> running;
  std::vector<std::shared_ptr<platform::Tree>> leftovers;
  std::optional<asio::any_io_executor> pool;
  {
    Registry& registry = jobs();
    std::lock_guard lock(registry.mutex);
    for (const auto& [id, job] : registry.jobs) {
      if (job->running()) running.push_back(job);
    }
    leftovers = registry.leftovers;
    leftovers.insert(leftovers.end(), registry.evicted.begin(), registry.evicted.end());
    pool = registry.pool;
    keep_watching(registry);
  }
  for (const auto& job : running) job->request_stop();
  // What finished jobs left, and every process the agent adopted (whether
  // or not its tree can be told), is killed meanwhile, on the pool; no job
  // ever started means nothing was adopted.
  auto killed = std::make_shared<std::atomic<bool>>(!pool);
  if (pool) {
    asio::post(*pool, [leftovers = std::move(leftovers), killed] {
      platform::kill_trees(leftovers, true, STOP_LEFTOVER_WAIT);
      killed->store(true);
    });
  }
  asio::steady_timer pause(co_await asio::this_coro::executor);
  while (Clock::now() < until &&
         (!killed->load() || std::any_of(running.begin(), running.end(),
                                         [](const auto& job) { return job->running(); }))) {
    pause.expires_after(STOP_ALL_POLL);
    co_await pause.async_wait(as_result);
  }
}

void set_duration_limit_for_testing(std::int64_t seconds) {
  duration_limit_seconds.store(seconds);
}

}  // namespace processes
