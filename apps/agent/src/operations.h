// The request dispatcher: one gateway request in, one reply envelope out.
#ifndef PLOVIK_OPERATIONS_H_
#define PLOVIK_OPERATIONS_H_

#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "activity.h"
#include "protocol.h"

namespace operations {

// What a request handler gets besides the request itself. Settings and the
// home folder are not in here on purpose: the dispatcher reads them afresh.
struct RequestContext {
  // The request's activity record; the launcher takes it out when a started
  // job is to end it.
  activity::ActivitySlot slot;
  // Where started jobs run (their pipes, timers and supervising task). It
  // lives as long as the agent, so a job outlives its request and the
  // connection that carried it.
  boost::asio::any_io_executor jobs;
  // The worker pool, for the blocking calls of a job that outlives its
  // request.
  boost::asio::any_io_executor pool;
};

// Never fails: every outcome, every refusal included, is a reply envelope.
// Runs on a worker-pool thread and may block it with file-system calls; it
// suspends only inside the process launcher.
boost::asio::awaitable<nlohmann::json> handle(const nlohmann::json& request,
                                              RequestContext& context);

// What the local access settings allow as they stand now, by the rules the
// dispatcher applies: {"allowedPaths" (as written), "fileChangesAllowed",
// "mode" ("full", "restricted" or "status_only"; a missing file is "full",
// an unusable one or no home folder "status_only"), "protectedFolders"
// (absolute, under the home folder), "shellAllowed"}. Reads the settings
// file; never fails.
protocol::Result access_settings();

// Replaces the file at `path` with `content` (at most 64 KiB) all or nothing:
// a temporary file beside it, named as the target with its last extension
// replaced by "plovik-tmp-<pid>", created new, written whole, flushed to
// stable storage and renamed over the target; the folder is flushed after.
// A replaced file keeps its permission bits. No admission: the "write"
// operation admits its path before it comes here. Gives {"bytesWritten",
// "path"} or one of the write messages.
protocol::Result write_atomic(const std::string& path, std::string_view content);

}  // namespace operations

#endif  // PLOVIK_OPERATIONS_H_
