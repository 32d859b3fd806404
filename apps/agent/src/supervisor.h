// Keeps one gateway channel connected for the life of the agent: one
// connection after another, each failure reported by its class only, a
// growing delay between attempts, and an end only on the console interrupt.
#ifndef PLOVIK_SUPERVISOR_H_
#define PLOVIK_SUPERVISOR_H_

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "connection_status.h"
#include "gateway.h"

namespace supervisor {

constexpr std::chrono::seconds FIRST_RETRY_DELAY{1};
constexpr std::chrono::seconds MAX_RETRY_DELAY{30};

// The lines a supervisor writes to standard error, {} standing for the
// channel's name and then, for a refused upgrade, the HTTP status.
constexpr std::string_view CREDENTIAL_REFUSED_LINE =
    "Plovik {} authorization rejected (HTTP 401); retrying only that channel.";
constexpr std::string_view UPGRADE_REFUSED_LINE = "Plovik {} Gateway refused WebSocket (HTTP {}).";
constexpr std::string_view TRANSPORT_FAILURE_LINE = "Plovik {} transport unavailable; retrying.";
constexpr std::string_view CONNECTION_FAILURE_LINE = "Plovik {} connection unavailable; retrying.";

// What a supervisor does to the world, so that tests can run the whole
// schedule without waiting.
struct Supervision {
  std::function<boost::asio::awaitable<gateway::ConnectionEnd>()> connect;
  // Completes after `delay`, or earlier on the console interrupt: true then.
  std::function<boost::asio::awaitable<bool>(std::chrono::seconds delay)> wait;
  // Deletes the channel's status file (after every connection).
  std::function<boost::asio::awaitable<void>()> clear_status;
  std::function<boost::asio::awaitable<void>()> stop_all;
};

// Runs connections until the console interrupt. The delays between attempts
// are 1, 2, 4, 8, 16 and then 30 seconds; they are never reset, not even
// after a long confirmed connection.
boost::asio::awaitable<void> supervise(Channel channel, Supervision world);

// The real supervisor of one channel.
boost::asio::awaitable<void> reconnect(Channel channel, std::string url, std::string credential,
                                       gateway::ConnectOptions options);

// The delay after `delay`.
std::chrono::seconds next_delay(std::chrono::seconds delay);

// The registered reason phrase of an HTTP status ("403 Forbidden" without the
// number), or "<unknown status code>".
std::string_view reason_phrase(unsigned status);

}  // namespace supervisor

#endif  // PLOVIK_SUPERVISOR_H_
