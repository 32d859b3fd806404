// The agent's entry: the runtime, the start-up checks, one supervisor per
// gateway channel and the shutdown sequence.
#include <algorithm>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include <openssl/ssl.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "activity.h"
#include "connection_status.h"
#include "gateway.h"
#include "mcp_stdio.h"
#include "platform/platform.h"
#include "policy.h"
#include "processes.h"
#include "startup.h"
#include "supervisor.h"
#include "usage.h"

namespace {

namespace asio = boost::asio;

constexpr std::string_view FULL_ACCESS_NOTICE =
    "Full Access enabled; scope-authorized MCP operations use saved local permissions";
// {} is the variable the home folder came from.
constexpr std::string_view HOME_WITH_PARENT_STEP =
    "Warning: {} holds a \"..\" step; every path formed from the home folder (\"~\" and "
    "relative paths) is refused with \"parent-directory traversal denied\"";
constexpr std::string_view RUNTIME_FAILED = "Failed building the Runtime";
constexpr int RUNTIME_FAILED_STATUS = 101;
// The MCP supervisor has seen the interrupt by the time the account channel
// returns, and every step it can be in is bounded; this only guards the
// shutdown against a file system that never answers.
constexpr auto MCP_STOP_LIMIT = std::chrono::seconds(15);
constexpr auto OUTPUT_FLUSH_LIMIT = std::chrono::seconds(2);
constexpr auto POOL_JOIN_LIMIT = std::chrono::seconds(2);
// The stdio server's client sends SIGTERM two seconds after closing the
// input: the whole stop fits in one second.
constexpr auto MCP_STDIO_JOIN_LIMIT = std::chrono::milliseconds(100);
constexpr auto MCP_STDIO_FLUSH_LIMIT = std::chrono::milliseconds(50);
constexpr std::string_view MCP_STDIO_SWITCH = "--mcp-stdio";
// The stdio server runs its calls on threads of its own; the pool carries
// only the blocking work of jobs (at most 4 run), so it starts smaller.
constexpr int MCP_STDIO_POOL_THREADS = 4;
// One, whatever the CPU count: every blocking call and every reply's
// serialisation run on the worker pool, so the I/O thread only moves frames
// and one busy channel cannot hold up the other for longer than a frame.
// A second thread made each request slower, not faster: every hand-over
// then woke a different idle thread (measured with the file benchmark, a
// "stat" round trip took 0.87-0.92 times as long with one thread as with
// two on 2 CPUs, and no longer on 15 CPUs).
constexpr unsigned IO_THREADS = 1;
// Shell jobs run on a thread of their own: however fast a command writes,
// the connections' thread never carries its output.
constexpr int JOB_THREADS = 1;

void print_access_notice() {
  const auto location = policy::AccessSettings::default_path();
  const auto settings =
      location ? policy::AccessSettings::load(*location) : policy::AccessSettings{};
  if (settings.mode == policy::AccessMode::full) activity::write_error_line(FULL_ACCESS_NOTICE);
}

// The refusals stay as they are; this only says why every request naming
// "~" or a relative path will be refused. A "." step is harmless there.
void warn_about_home() {
  const char* variable = platform::get_env_text("HOME") ? "HOME" : "USERPROFILE";
  const std::optional<std::string> home = platform::get_env_text(variable);
  if (!home) return;
  const std::vector<std::string_view> parts = platform::path_components(*home);
  if (std::find(parts.begin(), parts.end(), "..") == parts.end()) return;
  std::string line(HOME_WITH_PARENT_STEP);
  line.replace(line.find("{}"), 2, variable);
  activity::write_error_line(line);
}

struct Configuration {
  startup::Urls urls;
  std::string credential;
};

// The start-up checks in their fixed order. They run on the main thread
// before any channel or I/O thread starts, so their blocking calls hold up
// nothing.
startup::Checked<Configuration> configure() {
  auto urls = startup::admit_urls();
  if (!urls.value) return {std::nullopt, urls.error};
  connection_status::disconnected(Channel::account);
  connection_status::disconnected(Channel::mcp);
  auto credential = startup::token();
  // Read once: from here on no process reads it in the agent's environment.
  platform::erase_env_value("PLOVIK_DEVICE_TOKEN");
  if (!credential.value) return {std::nullopt, credential.error};
  activity::hide_in_previews(*credential.value);
  warn_about_home();
  print_access_notice();
  activity::write_error_line(processes::protection_line());
  return {Configuration{std::move(*urls.value), std::move(*credential.value)}, {}};
}

asio::awaitable<void> run_channels(Configuration configuration, asio::any_io_executor pool,
                                   asio::any_io_executor jobs) {
  auto io = co_await asio::this_coro::executor;
  auto options = gateway::default_options(pool);
  options.jobs = std::move(jobs);
  const auto account_status = std::make_shared<gateway::StatusFile>(Channel::account, pool);
  const auto mcp_status = std::make_shared<gateway::StatusFile>(Channel::mcp, pool);
  auto mcp_finished = std::make_shared<gateway::Latch>();
  if (configuration.urls.mcp) {
    auto mcp_options = options;
    mcp_options.status = mcp_status;
    asio::co_spawn(io,
                   supervisor::reconnect(Channel::mcp, *configuration.urls.mcp,
                                         configuration.credential, std::move(mcp_options)),
                   [mcp_finished](std::exception_ptr) { mcp_finished->set(); });
  } else {
    mcp_finished->set();
  }
  options.status = account_status;
  co_await supervisor::reconnect(Channel::account, configuration.urls.account,
                                 configuration.credential, options);

  co_await processes::stop_all();
  // The account channel returns only after the interrupt, which is latched:
  // the MCP supervisor has seen it too (or sees it at its next wait) and
  // ends by itself, promptly.
  co_await mcp_finished->wait_for(MCP_STOP_LIMIT);
  co_await account_status->clear();
  co_await mcp_status->clear();
}

// Lets the idle workers end and waits for them, but only so long: a worker
// stuck in a file system that never answers is left behind, and the process
// exits around it.
void finish_pool(asio::thread_pool& pool, std::chrono::milliseconds limit = POOL_JOIN_LIMIT) {
  pool.stop();
  std::promise<void> joined;
  auto done = joined.get_future();
  std::thread joiner([&pool, joined = std::move(joined)]() mutable {
    pool.join();
    joined.set_value();
  });
  if (done.wait_for(limit) != std::future_status::ready) {
    joiner.detach();
    return;
  }
  joiner.join();
  delete &pool;
}

int run_agent() {
  // First: every thread made after this leaves the interrupt to the watch.
  gateway::watch_console_interrupt();
  asio::io_context io(static_cast<int>(IO_THREADS));
  // Not a local: destroying it waits for every worker without a limit (see
  // finish_pool).
  auto& pool = *new asio::thread_pool(gateway::WORKER_THREADS);

  auto configuration = configure();
  if (!configuration.value) {
    activity::write_error_line("Error: " + configuration.error.diagnostic());
    finish_pool(pool);
    return 1;
  }
  // What an earlier agent killed outright left in its job groups ends now,
  // not at this agent's first job: one that never runs a job still cleans up.
  platform::remove_abandoned_job_groups();
  asio::io_context jobs(JOB_THREADS);
  auto jobs_work = asio::make_work_guard(jobs);
  std::thread jobs_thread([&jobs] { jobs.run(); });
  asio::co_spawn(io,
                 run_channels(std::move(*configuration.value), pool.get_executor(),
                              jobs.get_executor()),
                 [&io](std::exception_ptr) { io.stop(); });
  std::vector<std::thread> threads;
  for (unsigned i = 1; i < IO_THREADS; ++i) threads.emplace_back([&io] { io.run(); });
  io.run();
  for (auto& thread : threads) thread.join();
  // Every job was stopped before the channels ended; what is still
  // pending there is dropped, which kills any tree left.
  jobs_work.reset();
  jobs.stop();
  jobs_thread.join();
  finish_pool(pool);
  return 0;
}

// The local MCP server: no address, credential or status file; the same
// pool and job thread as the gateway's agent.
int run_mcp_stdio() {
  gateway::watch_console_interrupt();
  auto& pool = *new asio::thread_pool(MCP_STDIO_POOL_THREADS);
  asio::io_context jobs(JOB_THREADS);
  auto jobs_work = asio::make_work_guard(jobs);
  std::thread jobs_thread([&jobs] { jobs.run(); });
  print_access_notice();
  mcp_stdio::serve(pool.get_executor(), jobs.get_executor());
  jobs_work.reset();
  jobs.stop();
  jobs_thread.join();
  finish_pool(pool, MCP_STDIO_JOIN_LIMIT);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // No other process of the user reads the agent's memory or environment
  // (the credential): no core dumps, no debugger without root.
  platform::make_undumpable();
  platform::ignore_broken_pipes();
  const bool mcp_stdio = argc > 1 && argv[1] == MCP_STDIO_SWITCH;
  // Error strings are never shown, so they are not loaded. The stdio server
  // opens no connection and starts faster without it.
  if (!mcp_stdio) {
    OPENSSL_init_ssl(OPENSSL_INIT_NO_LOAD_SSL_STRINGS | OPENSSL_INIT_NO_LOAD_CRYPTO_STRINGS,
                     nullptr);
  }
  if (argc > 1) {
    if (const auto output = usage::switch_output(argv[1])) {
      // Straight to the output, the same bytes everywhere (no C library
      // newline translation).
      platform::write_standard(platform::StandardStream::output, *output);
      return 0;
    }
  }
  int status = 0;
  try {
    status = mcp_stdio ? run_mcp_stdio() : run_agent();
  } catch (const std::system_error&) {
    // The runtime (its threads, its reactor) could not be built.
    activity::write_error_line(RUNTIME_FAILED);
    status = RUNTIME_FAILED_STATUS;
  }
  activity::flush_output(mcp_stdio ? MCP_STDIO_FLUSH_LIMIT : OUTPUT_FLUSH_LIMIT);
  return status;
}
