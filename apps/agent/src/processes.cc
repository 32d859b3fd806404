#include "processes.h"

namespace processes {
namespace {
constexpr std::string_view UNKNOWN_OPERATION = "unknown operation";
}  // namespace

// No job can be started yet: the process operations are not known, and there
// is never anything to stop.
boost::asio::awaitable<protocol::Result> start(std::string, std::string, std::string, bool,
                                               activity::ActivitySlot&,
                                               boost::asio::any_io_executor) {
  co_return protocol::Result::failure(UNKNOWN_OPERATION);
}

protocol::Result list() { return protocol::Result::failure(UNKNOWN_OPERATION); }
protocol::Result read(const nlohmann::json&) {
  return protocol::Result::failure(UNKNOWN_OPERATION);
}
protocol::Result stop(const nlohmann::json&) {
  return protocol::Result::failure(UNKNOWN_OPERATION);
}

boost::asio::awaitable<void> stop_all() { co_return; }

}  // namespace processes
