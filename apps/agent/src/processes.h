// Shell jobs started on the gateway's behalf.
#ifndef PLOVIK_PROCESSES_H_
#define PLOVIK_PROCESSES_H_

#include <boost/asio/awaitable.hpp>

namespace processes {

// Stops every running job and returns once they have finished (or its own
// time limit has run out). Safe to call several times, from several tasks.
boost::asio::awaitable<void> stop_all();

}  // namespace processes

#endif  // PLOVIK_PROCESSES_H_
