// Shell jobs started on the gateway's behalf: the process-wide registry, the
// launcher and the queries. Every function may be called from any thread.
//
// Locks: the registry's mutex may be held while a job's mutex is taken, never
// the reverse; neither is held across a suspension.
#ifndef PLOVIK_PROCESSES_H_
#define PLOVIK_PROCESSES_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "activity.h"
#include "protocol.h"

namespace processes {

// The captured bytes of one output stream: at most RETAINED_BYTES of its
// most recent bytes, addressed by absolute offsets (0 is the stream's first
// byte). The retained bytes never begin with a UTF-8 continuation byte. The
// ring grows with what it holds, so a quiet command costs little.
// Not locked itself: the job's mutex guards it.
class Output {
 public:
  static constexpr std::size_t RETAINED_BYTES = 262144;
  static constexpr std::size_t PAGE_BYTES = 65536;
  static constexpr std::size_t FIRST_BYTES = 4096;

  struct Page {
    std::string bytes;  // raw, as captured
    std::uint64_t next = 0;
    bool truncated = false;
    bool has_more = false;
    nlohmann::json to_json() const;  // "hasMore", "next", "text", "truncated"
  };

  void append(std::string_view bytes);

  // The page from `cursor`, or nothing when the cursor lies past the end.
  // While `running`, a page that reaches the end stops before a character
  // the child has only partly written; its bytes come whole on a later page,
  // and until then "hasMore" is false.
  std::optional<Page> page(std::uint64_t cursor, bool running) const;

  std::uint64_t discarded() const { return discarded_; }
  std::uint64_t end() const { return discarded_ + size_; }
  std::string retained() const { return copy(0, size_); }
  std::size_t capacity() const { return ring_.size(); }

 private:
  unsigned char at(std::size_t index) const;
  std::string copy(std::size_t from, std::size_t length) const;
  // Makes room for `needed` bytes (at most RETAINED_BYTES) in all.
  void reserve(std::size_t needed);

  std::vector<char> ring_;
  std::size_t head_ = 0;  // ring index of the oldest retained byte
  std::size_t size_ = 0;
  std::uint64_t discarded_ = 0;
};

// "exec" (wait true) and "process_start" (wait false): registers a job under
// `id`, runs `command` in `cwd` and gives the job's first snapshot. Takes the
// activity record out of `slot` once the job is registered; the job's
// supervising task, on `jobs` (which should not carry the connections),
// finishes it when the command ends. Everything of a job that blocks (the
// once-a-second read of the access settings, every look at or kill of its
// processes) runs on `pool`; so does the watch that looks at every job's
// processes once a second, on the pool of the first start. The shell is killed when the
// thread that started it ends: call it on a thread that lives as long as
// the agent (the pool's). Failures: "duplicate process id", "too many running processes (limit 4)",
// "Windows system root unavailable" (the system does not say where its
// shell lives), "could not spawn shell".
//
// With `protect` (the protected folders), the job's whole tree cannot reach
// those folders (missing ones are made first) nor the credential file while
// it runs, and a folder replaced meanwhile stops it with "denied"; the job
// starts protected or not at all: "job protection unavailable: user
// namespaces are disabled on this system", "job protection unavailable:
// Landlock is missing or too old on this system", "job protection
// unavailable on this system" (Windows), or "could not protect folders for
// the job" (with the reason on standard error).
boost::asio::awaitable<protocol::Result> start(
    std::string id, std::string command, std::string cwd, bool wait,
    activity::ActivitySlot& slot, boost::asio::any_io_executor jobs,
    boost::asio::any_io_executor pool,
    std::optional<std::vector<std::string>> protect = std::nullopt);

// The start-up line that says whether this system can protect jobs.
std::string_view protection_line();

// "process_list", "process_read", "process_stop". A stop of a finished job
// kills what it left running, without waiting for that.
protocol::Result list();
protocol::Result read(const nlohmann::json& request);
protocol::Result stop(const nlohmann::json& request);

// Stops every running job, kills what finished jobs left running and every
// process the agent adopted (all come from jobs, whether or not their job
// can be told), and returns once all of it has ended, or after about 6
// seconds. Safe to call several times, from several tasks at once.
boost::asio::awaitable<void> stop_all();

// The duration limit of jobs started from now on (86400 s unless changed);
// for tests, which cannot wait a day.
void set_duration_limit_for_testing(std::int64_t seconds);

}  // namespace processes

#endif  // PLOVIK_PROCESSES_H_
