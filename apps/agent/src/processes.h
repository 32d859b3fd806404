// Shell jobs started on the gateway's behalf: the process-wide registry, the
// launcher and the queries. Every function may be called from any thread.
#ifndef PLOVIK_PROCESSES_H_
#define PLOVIK_PROCESSES_H_

#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "activity.h"
#include "protocol.h"

namespace processes {

// "exec" (wait true) and "process_start" (wait false): registers a job under
// `id`, runs `command` in `cwd` and gives the job's first snapshot. Takes the
// activity record out of `slot` once the job is registered; the job's
// supervising task, on `jobs`, finishes it when the command ends.
boost::asio::awaitable<protocol::Result> start(std::string id, std::string command,
                                               std::string cwd, bool wait,
                                               activity::ActivitySlot& slot,
                                               boost::asio::any_io_executor jobs);

// "process_list", "process_read", "process_stop".
protocol::Result list();
protocol::Result read(const nlohmann::json& request);
protocol::Result stop(const nlohmann::json& request);

// Stops every running job and returns once they have finished (or its own
// time limit has run out). Safe to call several times, from several tasks.
boost::asio::awaitable<void> stop_all();

}  // namespace processes

#endif  // PLOVIK_PROCESSES_H_
