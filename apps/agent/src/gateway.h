// One connection of one gateway channel, from the upgrade request to its end,
// and the console interrupt that ends connections in an orderly way.
#ifndef PLOVIK_GATEWAY_H_
#define PLOVIK_GATEWAY_H_

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ssl/context.hpp>
#include <nlohmann/json.hpp>

#include "activity.h"
#include "connection_status.h"
#include "operations.h"

namespace gateway {

// How a connection ended. Only `interrupted` is success; the supervisor
// classifies the rest by kind.
struct ConnectionEnd {
  enum class Kind {
    interrupted,        // console interrupt: orderly stop
    upgrade_refused,    // the upgrade was answered with `http_status`
    transport_failure,  // URL, resolution, socket, TLS, handshake, send
    connection_failure  // protocol refusals, JSON errors, bad header value
  };
  Kind kind = Kind::interrupted;
  std::uint16_t http_status = 0;  // only for upgrade_refused
  std::string message;            // for diagnostics in tests; never printed
};

// Handles one accepted request in its own task and gives the whole reply
// envelope. It may take the activity record out of the context's slot.
using RequestHandler = std::function<boost::asio::awaitable<nlohmann::json>(
    const nlohmann::json& request, operations::RequestContext& context)>;

// The demonstration routing and the dispatcher.
RequestHandler default_request_handler();

// A one-way flag that tasks on any thread can wait for. Once set it stays
// set, so a waiter that arrives late still sees it.
//
// mutex_ guards set_ and subscribers_; notifications run outside it.
class Latch {
 public:
  void set();
  bool is_set() const;
  // Calls `notify` once when the latch is set (at once if it already is), on
  // the setting thread. Destroying the returned handle ends the subscription,
  // but a notification already under way on another thread still runs: it
  // must own (or hold shares of) everything it touches.
  [[nodiscard]] std::shared_ptr<void> subscribe(std::function<void()> notify);
  // Completes when the latch is set.
  boost::asio::awaitable<void> wait();
  // Completes after `delay` or when the latch is set; true if it was set.
  boost::asio::awaitable<bool> wait_for(std::chrono::milliseconds delay);

 private:
  mutable std::mutex mutex_;
  bool set_ = false;
  std::uint64_t next_subscriber_ = 0;
  std::map<std::uint64_t, std::function<void()>> subscribers_;
};

// The console interrupt (SIGINT, SIGTERM here). It is latched: a channel that
// was connecting or busy when it arrived acts on it at its next wait instead
// of missing it.
Latch& console_interrupt();

// Starts watching the console interrupt for the rest of the process; when it
// cannot be watched, the interrupt counts as delivered at once. Must be
// called before any other thread starts.
void watch_console_interrupt();

// Completes when the console interrupt has been delivered.
boost::asio::awaitable<void> shutdown_signal();

// One channel's status file, written and deleted on the worker pool (the
// calls block), one call at a time and in the order asked. A confirmation
// that arrives while another write is still waiting is merged with it, so a
// stuck file system costs one waiting write, not one per confirmation.
class StatusFile : public std::enable_shared_from_this<StatusFile> {
 public:
  StatusFile(Channel channel, boost::asio::any_io_executor pool);

  // Writes the file soon; a failure is reported on standard error.
  void confirm();
  // Waits for every earlier write, then deletes the file.
  boost::asio::awaitable<void> clear();

 private:
  Channel channel_;
  boost::asio::any_io_executor strand_;
  std::atomic<bool> write_waiting_{false};
};

// Requests being handled at once across the whole agent, counted from
// arrival to reply. Tasks whose connection has ended may still run (stuck
// on a dead mount, say); beyond the limit a new request is answered as busy
// instead of waiting for a worker.
constexpr int MAX_REQUESTS_IN_FLIGHT = 4;
// Threads of the worker pool: the requests above, one status write per
// channel, and spare.
constexpr int WORKER_THREADS = MAX_REQUESTS_IN_FLIGHT + 4;

constexpr std::chrono::milliseconds HEARTBEAT_PERIOD{10'000};
constexpr std::chrono::milliseconds CONNECT_LIMIT{30'000};
// Generous: a gateway that reads nothing for this long has stopped reading.
constexpr std::chrono::milliseconds WRITE_LIMIT{30'000};
// What a write still gets once the console interrupt has come.
constexpr std::chrono::milliseconds INTERRUPT_WRITE_LIMIT{1'000};

struct ConnectOptions {
  // The roots trusted for wss://; empty means the built-in set.
  std::shared_ptr<boost::asio::ssl::context> tls;
  RequestHandler handler;
  // Runs every blocking call: request handlers, begin events (they may read
  // the details file), status files. Never an I/O thread.
  boost::asio::any_io_executor pool;
  // Runs started jobs (their pipes, timers and supervising tasks), away from
  // the threads that carry the connections; empty means the caller's
  // executor.
  boost::asio::any_io_executor jobs;
  // The channel's status file; made on the pool when empty.
  std::shared_ptr<StatusFile> status;
  std::shared_ptr<std::atomic<int>> requests_in_flight = std::make_shared<std::atomic<int>>(0);
  std::chrono::milliseconds heartbeat_period = HEARTBEAT_PERIOD;
  std::chrono::milliseconds connect_timeout = CONNECT_LIMIT;
  std::chrono::milliseconds write_limit = WRITE_LIMIT;
};

// An SSL context that verifies peers against the built-in root set.
std::shared_ptr<boost::asio::ssl::context> builtin_tls_context();

// The built-in roots, the demonstration routing and the dispatcher, and the
// given worker pool.
ConnectOptions default_options(boost::asio::any_io_executor pool);

// Runs one connection. Awaited from any executor; the connection's socket
// lives on a strand of its own, its request tasks on the pool, and the jobs
// they start on options.jobs (or the caller's executor).
boost::asio::awaitable<ConnectionEnd> connect(Channel channel, std::string url,
                                              std::string credential,
                                              ConnectOptions options);

}  // namespace gateway

#endif  // PLOVIK_GATEWAY_H_
