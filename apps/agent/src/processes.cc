#include "processes.h"

namespace processes {

// No job can be started yet, so there is never anything to stop.
boost::asio::awaitable<void> stop_all() { co_return; }

}  // namespace processes
