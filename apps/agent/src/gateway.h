// One connection of one gateway channel, from the upgrade request to its end,
// and the console interrupt that ends connections in an orderly way.
#ifndef PLOVIK_GATEWAY_H_
#define PLOVIK_GATEWAY_H_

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
#include <boost/asio/signal_set.hpp>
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
  // the setting thread. Destroying the returned handle ends the subscription.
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

// Starts watching the platform's interrupt signals for as long as the
// returned object lives; when they cannot be watched, the interrupt counts as
// delivered at once.
std::unique_ptr<boost::asio::signal_set> watch_console_interrupt(
    boost::asio::any_io_executor executor);

// Completes when the console interrupt has been delivered.
boost::asio::awaitable<void> shutdown_signal();

struct ConnectOptions {
  // The roots trusted for wss://; empty means the built-in set.
  std::shared_ptr<boost::asio::ssl::context> tls;
  RequestHandler handler;
  std::chrono::milliseconds heartbeat_period{10'000};
  std::chrono::milliseconds connect_timeout{30'000};
};

// An SSL context that verifies peers against the built-in root set.
std::shared_ptr<boost::asio::ssl::context> builtin_tls_context();

ConnectOptions default_options();

// Runs one connection. Awaited from any executor; the connection's socket
// lives on a strand of its own and its request tasks on the caller's executor.
boost::asio::awaitable<ConnectionEnd> connect(Channel channel, std::string url,
                                              std::string credential,
                                              ConnectOptions options);

}  // namespace gateway

#endif  // PLOVIK_GATEWAY_H_
