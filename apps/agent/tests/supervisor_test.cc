// The supervisor's schedule and reports, run against a fake world: no
// waiting, no network.
#include "supervisor.h"

#include <chrono>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "activity.h"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Kind = gateway::ConnectionEnd::Kind;

// Plays a list of connection ends; records what the supervisor did.
struct FakeWorld {
  std::vector<gateway::ConnectionEnd> ends;
  std::size_t interrupt_after_waits = 0;  // the wait that sees the interrupt
  std::vector<std::string> log;
  std::vector<std::chrono::seconds> waits;

  supervisor::Supervision supervision() {
    supervisor::Supervision world;
    world.connect = [this]() -> asio::awaitable<gateway::ConnectionEnd> {
      log.push_back("connect");
      const auto end = ends.at(log.size() <= 1 ? 0 : connects());
      co_return end;
    };
    world.wait = [this](std::chrono::seconds delay) -> asio::awaitable<bool> {
      waits.push_back(delay);
      log.push_back("wait");
      co_return waits.size() == interrupt_after_waits;
    };
    world.clear_status = [this]() -> asio::awaitable<void> {
      log.push_back("clear");
      co_return;
    };
    world.stop_all = [this]() -> asio::awaitable<void> {
      log.push_back("stop_all");
      co_return;
    };
    return world;
  }

  std::size_t connects() const {
    std::size_t n = 0;
    for (const auto& entry : log) n += entry == "connect";
    return n - 1;
  }
};

void run(Channel channel, FakeWorld& world) {
  asio::io_context io;
  auto done = asio::co_spawn(io, supervisor::supervise(channel, world.supervision()),
                             asio::use_future);
  io.run();
  done.get();
}

gateway::ConnectionEnd end_of(Kind kind, std::uint16_t status = 0) {
  return {kind, status, {}};
}

TEST(SupervisorTest, DelaysGrowToThirtySecondsAndAreNeverReset) {
  FakeWorld world;
  for (int i = 0; i < 7; ++i) world.ends.push_back(end_of(Kind::transport_failure));
  // A long confirmed connection that ended by itself: no reset.
  world.ends.push_back(end_of(Kind::connection_failure));
  world.ends.push_back(end_of(Kind::transport_failure));
  world.interrupt_after_waits = 9;
  run(Channel::account, world);
  const std::vector<std::chrono::seconds> expected = {1s, 2s, 4s, 8s, 16s, 30s, 30s, 30s, 30s};
  EXPECT_EQ(world.waits, expected);
}

TEST(SupervisorTest, StatusClearedAfterEveryEndAndJobsStoppedOnInterruptOrRefusedCredential) {
  FakeWorld world;
  world.ends = {end_of(Kind::upgrade_refused, 401), end_of(Kind::interrupted)};
  run(Channel::mcp, world);
  const std::vector<std::string> expected = {"connect", "clear", "stop_all", "wait",
                                             "connect", "clear"};
  EXPECT_EQ(world.log, expected);

  FakeWorld waiting;
  waiting.ends = {end_of(Kind::upgrade_refused, 403)};
  waiting.interrupt_after_waits = 1;
  run(Channel::account, waiting);
  const std::vector<std::string> interrupted = {"connect", "clear", "wait", "stop_all"};
  EXPECT_EQ(waiting.log, interrupted);
}

TEST(SupervisorTest, EachFailureIsReportedByItsClassOnly) {
  struct Row {
    gateway::ConnectionEnd end;
    const char* line;
  };
  const Row rows[] = {
      {end_of(Kind::upgrade_refused, 401),
       "Plovik mcp authorization rejected (HTTP 401); retrying only that channel."},
      {end_of(Kind::upgrade_refused, 403), "Plovik mcp Gateway refused WebSocket (HTTP 403 Forbidden)."},
      {end_of(Kind::upgrade_refused, 425), "Plovik mcp Gateway refused WebSocket (HTTP 425 Too Early)."},
      {end_of(Kind::upgrade_refused, 499),
       "Plovik mcp Gateway refused WebSocket (HTTP 499 <unknown status code>)."},
      {end_of(Kind::transport_failure), "Plovik mcp transport unavailable; retrying."},
      {end_of(Kind::connection_failure), "Plovik mcp connection unavailable; retrying."},
  };
  for (const Row& row : rows) {
    FakeWorld world;
    world.ends = {row.end};
    world.ends.back().message = "details that must never be shown";
    world.interrupt_after_waits = 1;
    activity::flush_output(5s);  // lines of earlier tests
    testing::internal::CaptureStderr();
    run(Channel::mcp, world);
    activity::flush_output(5s);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), std::string(row.line) + "\n") << row.line;
  }
}

TEST(SupervisorTest, ReasonPhrasesComeFromTheRegistry) {
  struct Row {
    unsigned status;
    const char* phrase;
  };
  const Row rows[] = {
      {403, "Forbidden"},
      {413, "Content Too Large"},
      {425, "Too Early"},
      {429, "Too Many Requests"},
      {451, "Unavailable For Legal Reasons"},
      {306, "<unknown status code>"},
      {418, "<unknown status code>"},
      {499, "<unknown status code>"},
      {599, "<unknown status code>"},
      {0, "<unknown status code>"},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(supervisor::reason_phrase(row.status), row.phrase) << row.status;
  }
}

}  // namespace
