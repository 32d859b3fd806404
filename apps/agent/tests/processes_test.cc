#include "processes.h"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <cstdint>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "platform/platform.h"
#include "test_support.h"

namespace {

namespace asio = boost::asio;
using processes::Output;
constexpr std::size_t RING = 262144;
constexpr std::size_t PAGE = 65536;

std::string ascii(std::size_t count, char c = 'a') { return std::string(count, c); }

// ---------------------------------------------------------------------------
// Output: appends, then one page.

struct PageRow {
  std::string name;
  std::vector<std::string> appends;
  std::uint64_t cursor;
  bool running;
  // Expected:
  std::uint64_t discarded;
  std::optional<std::string> bytes;  // nothing: the cursor is refused
  std::uint64_t next;
  bool truncated;
  bool has_more;
};

TEST(Output, AppendAndPageTable) {
  const std::string euro = "\xE2\x82\xAC";
  const std::vector<PageRow> rows = {
      {"empty", {}, 0, true, 0, "", 0, false, false},
      {"cursor one past the end", {"abc"}, 4, false, 0, std::nullopt, 0, false, false},
      {"cursor at the end", {"abc"}, 3, false, 0, "", 3, false, false},
      {"stray continuation bytes dropped at the front", {"\x80\x81" "ab"}, 0, false, 2, "ab", 4,
       true, false},
      {"exactly full ring keeps everything", {ascii(RING)}, 0, false, 0, ascii(PAGE), PAGE,
       false, true},
      {"one byte over drops one", {ascii(RING), "b"}, 0, false, 1, ascii(PAGE), 1 + PAGE, true,
       true},
      {"300000 bytes: cursor before discarded", {ascii(300000)}, 0, false, 37856, ascii(PAGE),
       37856 + PAGE, true, true},
      {"wrap-around: last page of a wrapped ring", {ascii(RING - 10), ascii(20, 'b')},
       10 + RING - 30, false, 10, ascii(10) + ascii(20, 'b'), RING + 10, false, false},
      {"cut inside a character drops its tail",
       {euro + ascii(RING - 3), "b"}, 0, false, 3, ascii(PAGE), 3 + PAGE, true, true},
      {"character straddling the page end: page stops before it",
       {ascii(PAGE - 1) + euro + "z"}, 0, false, 0, ascii(PAGE - 1), PAGE - 1, false, true},
      {"the next page starts with that character",
       {ascii(PAGE - 1) + euro + "z"}, PAGE - 1, false, 0, euro + "z", PAGE + 3, false, false},
      {"character split across appends, finished job: kept as written",
       {"a\xE2\x82"}, 0, false, 0, "a\xE2\x82", 3, false, false},
      {"character split across appends, running job: left for later, nothing more yet",
       {"a\xE2\x82"}, 0, true, 0, "a", 1, false, false},
      {"split character completed by the next append", {"a\xE2\x82", "\xAC"}, 1, true, 0, euro,
       4, false, false},
      {"running job: complete trailing character stays", {"a" + euro}, 0, true, 0, "a" + euro, 4,
       false, false},
      {"running job: only a partial character, empty page, nothing more yet", {"\xF0\x9F"}, 0,
       true, 0, "", 0, false, false},
      {"running job: a cut character led by F4, the last four-byte lead, is held back",
       {"a\xF4\x8F"}, 0, true, 0, "a", 1, false, false},
      {"running job: a page short of a held-back character still has more",
       {ascii(PAGE + 5) + "\xE2\x82"}, 0, true, 0, ascii(PAGE), PAGE, false, true},
      {"long run of continuation bytes: page stays whole",
       {"x" + std::string(PAGE + 10, '\x80')}, 0, false, 0, "x" + std::string(PAGE - 1, '\x80'),
       PAGE, false, true},
  };
  for (const PageRow& row : rows) {
    Output output;
    for (const auto& chunk : row.appends) output.append(chunk);
    EXPECT_EQ(output.discarded(), row.discarded) << row.name;
    EXPECT_LE(output.end() - output.discarded(), RING) << row.name;
    const auto page = output.page(row.cursor, row.running);
    ASSERT_EQ(page.has_value(), row.bytes.has_value()) << row.name;
    if (!page) continue;
    EXPECT_EQ(page->bytes, *row.bytes) << row.name;
    EXPECT_EQ(page->next, row.next) << row.name;
    EXPECT_EQ(page->truncated, row.truncated) << row.name;
    EXPECT_EQ(page->has_more, row.has_more) << row.name;
  }
}

TEST(Output, PageJsonDecodesWithReplacement) {
  Output output;
  output.append("ok \xFF\n");
  const auto page = output.page(0, false);
  ASSERT_TRUE(page);
  const nlohmann::json expected = {
      {"hasMore", false}, {"next", 5}, {"text", "ok \xEF\xBF\xBD\n"}, {"truncated", false}};
  EXPECT_EQ(page->to_json(), expected);
}

TEST(Output, RetainedBytesFollowTheStreamThroughManyWraps) {
  Output output;
  std::string all;
  for (int i = 0; i < 200; ++i) {
    const std::string chunk = std::string(7919, static_cast<char>('a' + i % 26));
    output.append(chunk);
    all += chunk;
  }
  EXPECT_EQ(output.end(), all.size());
  EXPECT_EQ(output.retained(), all.substr(output.discarded()));
  std::string paged;
  std::uint64_t cursor = output.discarded();
  for (;;) {
    const auto page = output.page(cursor, false);
    ASSERT_TRUE(page);
    paged += page->bytes;
    cursor = page->next;
    if (!page->has_more) break;
  }
  EXPECT_EQ(paged, output.retained());
}

// The ring holds room for what it keeps, not for the most it could keep; a
// page read while it grows sees the same bytes as one read after.
TEST(Output, RingGrowsWithItsContentUpToTheLimit) {
  struct Row {
    std::vector<std::size_t> appends;
    std::size_t capacity;
  };
  const std::vector<Row> rows = {
      {{}, 0},
      {{3}, Output::FIRST_BYTES},
      {{Output::FIRST_BYTES, 1}, 2 * Output::FIRST_BYTES},
      {{5000, 100000}, 131072},
      {{RING}, RING},
      {{300000}, RING},
      {{1000, RING, 7}, RING},
      // The cut drops the front while the ring grows: the oldest byte
      // kept must come first in the larger ring.
      {{100000, 200000}, RING},
  };
  for (const Row& row : rows) {
    Output output;
    std::string all;
    char next = 'a';
    for (const std::size_t length : row.appends) {
      const std::string chunk(length, next);
      next = next == 'z' ? 'a' : static_cast<char>(next + 1);
      output.append(chunk);
      all += chunk;
    }
    EXPECT_EQ(output.capacity(), row.capacity) << row.appends.size();
    EXPECT_EQ(output.retained(), all.substr(output.discarded())) << row.appends.size();
  }
}

// ---------------------------------------------------------------------------
// The platform's child processes.

struct Ran {
  std::string out;
  std::string err;
  platform::ExitStatus exit;
};

asio::awaitable<std::string> read_all(platform::Child& child, platform::OutputStream stream) {
  std::string all;
  char buffer[8192];
  for (;;) {
    const std::size_t got = co_await child.read_output(stream, buffer, sizeof buffer);
    if (got == 0) co_return all;
    all.append(buffer, got);
  }
}

Ran run_shell(const std::string& command, const std::string& cwd) {
  asio::io_context io;
  auto strand = asio::make_strand(io);
  auto child = platform::spawn_shell(strand, command, cwd);
  EXPECT_TRUE(child) << command;
  if (!child) return {};
  Ran ran;
  auto out = asio::co_spawn(strand, read_all(*child, platform::OutputStream::standard_output),
                            asio::use_future);
  auto err = asio::co_spawn(strand, read_all(*child, platform::OutputStream::standard_error),
                            asio::use_future);
  auto exit = asio::co_spawn(strand, child->wait_exit(), asio::use_future);
  io.run();
  ran.out = out.get();
  ran.err = err.get();
  ran.exit = exit.get();
  return ran;
}

bool process_alive(int pid) {
  const std::string stat = test_support::read_file("/proc/" + std::to_string(pid) + "/stat");
  if (stat.empty()) return false;
  const auto close = stat.rfind(')');
  return close != std::string::npos && stat.size() > close + 2 && stat[close + 2] != 'Z';
}

bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

TEST(PlatformProcess, ShellRunsWithCleanEnvironmentAndDescriptors) {
  SKIP_WITHOUT_POSIX_PATHS();
  test_support::TempFolder folder("process");
  test_support::ScopedEnv env;
  env.set("PLOVIK_DEVICE_TOKEN", "plovik_secret_value_that_must_not_leak");
  env.set("PLOVIK_DEVICE_TOKEN_FILE", "/somewhere/token");
  env.set("PLOVIK_KEPT", "kept");
  const Ran ran = run_shell(
      "pwd; env | grep '^PLOVIK_' | grep -v '^PLOVIK_JOB_TAG=' | sort; ls /proc/self/fd | "
      "sort -n | tr '\\n' ' '; cat; echo err >&2; exit 7",
      folder.path().string());
  EXPECT_EQ(ran.out, folder.path().string() + "\nPLOVIK_KEPT=kept\n0 1 2 3 ");
  EXPECT_EQ(ran.err, "err\n");
  EXPECT_TRUE(ran.exit.known);
  EXPECT_EQ(ran.exit.code, 7);
}

TEST(PlatformProcess, ExitStatusRows) {
  SKIP_WITHOUT_POSIX_PATHS();
  struct Row {
    std::string command;
    std::int32_t code;
  };
  const std::vector<Row> rows = {{"true", 0}, {"exit 255", 255}, {"kill -9 $$", 137}};
  for (const Row& row : rows) {
    const Ran ran = run_shell(row.command, "/");
    EXPECT_TRUE(ran.exit.known) << row.command;
    EXPECT_EQ(ran.exit.code, row.code) << row.command;
  }
}

TEST(PlatformProcess, SpawnFailsInAMissingFolder) {
  asio::io_context io;
  EXPECT_FALSE(platform::spawn_shell(io.get_executor(), "true", "/no/such/folder/here"));
}

// Each tree test runs twice: with the job held in a control group where the
// agent can make one, and with the tree followed by parentage and marks.
class Trees : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    SKIP_WITHOUT_POSIX_PATHS();
    env_.set("PLOVIK_JOB_CGROUPS", GetParam() ? std::nullopt : std::optional<std::string>("0"));
  }
  test_support::ScopedEnv env_;
};

INSTANTIATE_TEST_SUITE_P(, Trees, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "Contained" : "Followed"; });

int pid_in(const std::filesystem::path& file) {
  const std::string text = test_support::read_file(file);
  return text.empty() ? 0 : std::atoi(text.c_str());
}

TEST_P(Trees, KillReachesOrphansAndSparesOtherTrees) {
  test_support::TempFolder folder("tree");
  asio::io_context io;
  auto strand = asio::make_strand(io);
  const std::string pids = folder.path().string();
  // The daemon double fork: the sleeper's parents are gone at once, and it
  // sits in a session of its own.
  const auto daemon = [&](const std::string& name) {
    return "(setsid sh -c 'sleep 300 & echo $! > " + pids + "/" + name + "' &); sleep 300";
  };
  auto mine = platform::spawn_shell(strand, daemon("mine"), "/");
  auto other = platform::spawn_shell(strand, daemon("other"), "/");
  ASSERT_TRUE(mine && other);
  ASSERT_TRUE(wait_until([&] { return pid_in(folder.path() / "mine") && pid_in(folder.path() / "other"); },
                         std::chrono::seconds(5)));
  const int my_orphan = pid_in(folder.path() / "mine");
  const int other_orphan = pid_in(folder.path() / "other");
  ASSERT_TRUE(process_alive(my_orphan) && process_alive(other_orphan));

  mine->tree()->kill();
  EXPECT_TRUE(wait_until([&] { return !process_alive(my_orphan); }, std::chrono::seconds(2)));
  EXPECT_TRUE(wait_until([&] { return mine->has_exited(); }, std::chrono::seconds(2)));
  EXPECT_TRUE(process_alive(other_orphan)) << "another tree's orphan was killed";
  EXPECT_FALSE(other->has_exited());

  other.reset();  // discarding a running child kills its tree
  EXPECT_TRUE(wait_until([&] { return !process_alive(other_orphan); }, std::chrono::seconds(2)));
}

// A chain that forks, lets the parent exit and leaves its session in every
// generation is ahead of any one look at the process table; the kill keeps
// looking until nothing of it is left. Had a generation escaped, it would
// reach the chain's end and write its pid.
TEST_P(Trees, KillCatchesAChainThatForksAwayInEveryGeneration) {
  test_support::TempFolder folder("chain");
  asio::io_context io;
  auto strand = asio::make_strand(io);
  const std::string begun = (folder.path() / "begun").string();
  const std::string last = (folder.path() / "last").string();
  auto child = platform::spawn_shell(
      strand,
      "perl -MPOSIX -e 'open(my $b, \">" + begun + "\"); close $b; "
      "for(1..3000){$p=fork; exit 0 if $p; POSIX::setsid()} "
      "open(my $f, \">" + last + "\"); print $f $$; close $f; exec \"sleep\",\"300\"' & "
      "sleep 300",
      "/");
  ASSERT_TRUE(child);
  auto tree = child->tree();
  ASSERT_TRUE(wait_until([&] { return std::filesystem::exists(begun); }, std::chrono::seconds(5)));
  tree->kill();
  EXPECT_TRUE(wait_until([&] { return !tree->alive(); }, std::chrono::seconds(3)));
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
  while (std::chrono::steady_clock::now() < until) {
    const int survivor = pid_in(last);
    ASSERT_TRUE(survivor == 0 || !process_alive(survivor)) << "escaped: " << survivor;
  }
  EXPECT_FALSE(tree->alive());
}

// A double fork that also clears its environment leaves no mark and no
// parent within microseconds; only a control group still holds it. Followed
// trees cannot see it, so this runs only where the shell is contained.
TEST_P(Trees, AContainedTreeHoldsADaemonThatClearedItsEnvironment) {
  test_support::TempFolder folder("bare");
  asio::io_context io;
  auto strand = asio::make_strand(io);
  const std::string pid_file = (folder.path() / "daemon").string();
  auto child = platform::spawn_shell(
      strand,
      "env -i /bin/sh -c '(/bin/sleep 300 >/dev/null 2>&1 & echo $! > " + pid_file + ") &'; "
      "cat /proc/self/cgroup",
      "/");
  ASSERT_TRUE(child);
  auto out = asio::co_spawn(strand, read_all(*child, platform::OutputStream::standard_output),
                            asio::use_future);
  auto exit = asio::co_spawn(strand, child->wait_exit(), asio::use_future);
  io.run();
  exit.get();
  ASSERT_TRUE(wait_until([&] { return pid_in(pid_file) != 0; }, std::chrono::seconds(5)));
  const int daemon = pid_in(pid_file);
  auto tree = child->tree();
  if (out.get().find("/plovik-job-") == std::string::npos) {
    // By the shell's kill, so that the file builds where there is no kill().
    EXPECT_EQ(std::system(("kill -KILL " + std::to_string(daemon)).c_str()), 0);
    GTEST_SKIP() << "no control group here";
  }
  EXPECT_TRUE(tree->alive());
  tree->kill();
  EXPECT_TRUE(wait_until([&] { return !process_alive(daemon); }, std::chrono::seconds(2)));
}

// The processes a command leaves running when its shell exits stay part of
// its tree until they end or the tree is killed.
TEST_P(Trees, WhatTheShellLeftStaysKnownUntilKilled) {
  test_support::TempFolder folder("left");
  asio::io_context io;
  auto strand = asio::make_strand(io);
  const std::string pids = folder.path().string();
  auto child = platform::spawn_shell(
      strand,
      "sleep 300 >/dev/null 2>&1 & echo $! > " + pids + "/plain; "
      "(setsid sleep 300 >/dev/null 2>&1 & echo $! > " + pids + "/session)",
      "/");
  ASSERT_TRUE(child);
  auto exit = asio::co_spawn(strand, child->wait_exit(), asio::use_future);
  io.run();
  EXPECT_EQ(exit.get().code, 0);
  auto tree = child->tree();
  child.reset();  // the shell ended: what it left lives on
  const int plain = pid_in(folder.path() / "plain");
  const int session = pid_in(folder.path() / "session");
  ASSERT_TRUE(process_alive(plain) && process_alive(session));
  EXPECT_TRUE(tree->alive());
  platform::follow_trees({tree});
  tree->kill();
  // The kill waited for both to end and collected them: the agent adopted
  // both, and neither is left a zombie.
  EXPECT_TRUE(test_support::read_file("/proc/" + std::to_string(plain) + "/stat").empty());
  EXPECT_TRUE(test_support::read_file("/proc/" + std::to_string(session) + "/stat").empty());
  EXPECT_FALSE(tree->alive());
}

// ---------------------------------------------------------------------------
// Jobs through the module's interface: concurrent starts and stops on a
// multi-threaded pool (this is the test the ThreadSanitizer build watches).

asio::awaitable<std::optional<protocol::Result>> start_job(std::string id, std::string command,
                                                           asio::any_io_executor executor) {
  activity::ActivitySlot slot;
  co_return co_await processes::start(std::move(id), std::move(command), "/", false, slot,
                                      executor, executor);
}

TEST(Jobs, ConcurrentStartsReadsAndStopAll) {
  SKIP_WITHOUT_POSIX_PATHS();
  asio::thread_pool pool(4);
  auto executor = pool.get_executor();
  const auto start = [&](const std::string& id, const std::string& command, bool) {
    return *asio::co_spawn(executor, start_job(id, command, executor), asio::use_future).get();
  };
  const std::string prefix = "00000000-0000-0000-0000-00000000000";
  std::vector<std::thread> starters;
  std::vector<protocol::Result> results(4, protocol::Result::failure(""));
  for (int i = 0; i < 4; ++i) {
    starters.emplace_back([&, i] {
      results[i] = start(prefix + std::to_string(i),
                         "i=0; while [ $i -lt 2000 ]; do echo line $i; i=$((i+1)); done; sleep 30",
                         false);
    });
  }
  for (auto& starter : starters) starter.join();
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(results[i].ok()) << i << results[i].message();
  EXPECT_EQ(start(prefix + "9", "true", false).message(), "too many running processes (limit 4)");
  EXPECT_EQ(start(prefix + "0", "true", false).message(), "duplicate process id");

  std::vector<std::thread> readers;
  for (int i = 0; i < 4; ++i) {
    readers.emplace_back([&, i] {
      for (int n = 0; n < 50; ++n) {
        const auto read = processes::read(nlohmann::json{{"process_id", prefix + std::to_string(i)}});
        EXPECT_TRUE(read.ok()) << read.message();
        processes::list();
      }
    });
  }
  for (auto& reader : readers) reader.join();

  const auto began = std::chrono::steady_clock::now();
  std::thread second([&] { asio::co_spawn(executor, processes::stop_all(), asio::use_future).get(); });
  asio::co_spawn(executor, processes::stop_all(), asio::use_future).get();
  second.join();
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(6));
  const auto listing = processes::list();
  ASSERT_TRUE(listing.ok());
  for (const auto& summary : listing.data()["processes"]) {
    EXPECT_EQ(summary["status"], "cancelled") << summary.dump();
    EXPECT_TRUE(summary["exitCode"].is_null()) << summary.dump();
  }
  const auto stopped = processes::stop(nlohmann::json{{"process_id", prefix + "1"}});
  ASSERT_TRUE(stopped.ok());
  EXPECT_EQ(stopped.data()["stopRequested"], false);
  const auto page = processes::read(nlohmann::json{{"process_id", prefix + "2"}});
  ASSERT_TRUE(page.ok());
  EXPECT_EQ(page.data()["stdout"].get<std::string>().substr(0, 14), "line 0\nline 1\n");
}

// The limit a job reports is the one it is held to.
TEST(Jobs, DurationLimitEndsAJobAsTimedOut) {
  SKIP_WITHOUT_POSIX_PATHS();
  asio::thread_pool pool(2);
  auto executor = pool.get_executor();
  processes::set_duration_limit_for_testing(1);
  const auto started = asio::co_spawn(
      executor, start_job("00000000-0000-0000-0000-0000000000d1", "sleep 30", executor),
      asio::use_future).get();
  processes::set_duration_limit_for_testing(86400);
  ASSERT_TRUE(started && started->ok());
  EXPECT_EQ(started->data()["durationLimitSeconds"], 1);
  const nlohmann::json id = {{"process_id", "00000000-0000-0000-0000-0000000000d1"}};
  EXPECT_TRUE(wait_until(
      [&] { return processes::read(id).data()["status"] != "running"; }, std::chrono::seconds(5)));
  EXPECT_EQ(processes::read(id).data()["status"], "timed_out");
  const auto later = asio::co_spawn(
      executor, start_job("00000000-0000-0000-0000-0000000000d2", "true", executor),
      asio::use_future).get();
  ASSERT_TRUE(later && later->ok());
  EXPECT_EQ(later->data()["durationLimitSeconds"], 86400);
}

}  // namespace
