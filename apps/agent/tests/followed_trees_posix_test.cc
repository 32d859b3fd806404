#include "platform/followed_trees.h"

#include <chrono>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <gtest/gtest.h>

#include "platform/platform.h"
#include "test_support.h"

namespace {

using platform::followed::Census;
using platform::followed::Identity;
using platform::followed::KillTargets;
using platform::followed::Mark;
using platform::followed::ProcessInfo;
using platform::followed::Snapshot;
using platform::followed::TreeView;

constexpr int AGENT = 100;

Mark tag(const std::string& value) { return {Mark::Kind::tagged, "PLOVIK_JOB_TAG=" + value}; }
const Mark UNREADABLE{Mark::Kind::unreadable, {}};
const Mark NONE{};

struct Process {
  int pid;
  int parent;
  char state = 'S';
  bool exiting = false;
  Mark mark = {};
  std::vector<int> children = {};
};

// One look's worth of the table: every read of a census comes from the
// frame it began in, the next census from the next frame (the last one
// stays), so a table that changes between two looks is replayed exactly.
using Frame = std::vector<Process>;

class FakeTable final : public platform::followed::ProcessTable {
 public:
  FakeTable(std::vector<TreeView> trees, std::vector<Frame> frames)
      : trees_(std::move(trees)), frames_(std::move(frames)) {}

  std::vector<int> children(int pid, int) override {
    const Process* process = find(pid);
    if (process == nullptr) return {};
    std::vector<int> out = process->children;
    if (pid == AGENT) {
      for (const auto& other : frame()) {
        if (other.parent == AGENT) out.push_back(other.pid);
      }
    }
    return out;
  }
  std::optional<ProcessInfo> info(int pid) override {
    const Process* process = find(pid);
    if (process == nullptr) return std::nullopt;
    return ProcessInfo{pid, process->parent, process->state, process->exiting, 1, start_of(pid)};
  }
  Mark mark(int pid) override {
    const Process* process = find(pid);
    return process == nullptr ? Mark{} : process->mark;
  }
  Snapshot snapshot() override {
    ++looks_;
    Snapshot out;
    out.trees = trees_;
    for (const auto& tree : trees_) {
      if (tree.shell != 0) out.shells.insert(tree.shell);
    }
    return out;
  }
  std::set<int> shells() override { return snapshot_shells(); }
  void kill(const ProcessInfo& info) override { killed.insert(info.pid); }
  void kill_group(int leader) override { groups.insert(leader); }
  void reap(const std::vector<int>& zombies) override {
    reaped.insert(zombies.begin(), zombies.end());
  }
  std::chrono::steady_clock::time_point now() override {
    return std::chrono::steady_clock::time_point() + std::chrono::milliseconds(looks_);
  }

  static std::uint64_t start_of(int pid) { return 1000 + static_cast<std::uint64_t>(pid); }

  std::set<int> killed;
  std::set<int> groups;
  std::set<int> reaped;
  int looks() const { return looks_; }

 private:
  const Frame& frame() const {
    const std::size_t index = std::min<std::size_t>(looks_ == 0 ? 0 : looks_ - 1, frames_.size() - 1);
    return frames_[index];
  }
  const Process* find(int pid) const {
    if (pid == AGENT) {
      static const Process agent{AGENT, 1};
      return &agent;
    }
    for (const auto& process : frame()) {
      if (process.pid == pid) return &process;
    }
    return nullptr;
  }
  std::set<int> snapshot_shells() const {
    std::set<int> out;
    for (const auto& tree : trees_) {
      if (tree.shell != 0) out.insert(tree.shell);
    }
    return out;
  }

  std::vector<TreeView> trees_;
  std::vector<Frame> frames_;
  int looks_ = 0;
};

TreeView tree(std::uint64_t serial, int shell, std::set<Identity> seen = {}) {
  return {serial, "PLOVIK_JOB_TAG=" + std::to_string(serial), shell, std::move(seen)};
}

Identity seen_as(int pid) { return {pid, FakeTable::start_of(pid)}; }

// Each row: the trees, the table look by look, which trees to kill, and
// the processes the kill must signal (and no others).
struct KillRow {
  std::string name;
  std::vector<TreeView> trees;
  std::vector<Frame> frames;
  KillTargets targets;
  std::set<int> killed;
  std::set<int> groups;
};

TEST(FollowedTrees, KillTable) {
  const KillTargets first{{"PLOVIK_JOB_TAG=1"}, false};
  const KillTargets first_and_everything{{"PLOVIK_JOB_TAG=1"}, true};
  // Tree 2 runs too, so that no orphan is given to an only live tree.
  const Process other_shell{20, AGENT, 'S', false, tag("2")};
  const std::vector<KillRow> rows = {
      {"the shell, its child, and a tagged orphan with its child",
       {tree(1, 10), tree(2, 20)},
       {{{10, AGENT, 'S', false, tag("1"), {11}}, {11, 10, 'S', false, tag("1")},
         {30, AGENT, 'S', false, tag("1"), {31}}, {31, 30, 'S', false, NONE}, other_shell}},
       first, {10, 11, 30, 31}, {10}},
      {"an orphan handed over late, after one quiet look, is still killed",
       {tree(1, 0), tree(2, 20)},
       {{other_shell}, {other_shell, {30, AGENT, 'S', false, tag("1")}}},
       first, {30}, {}},
      {"a look with a zombie orphan does not count as quiet",
       {tree(1, 0), tree(2, 20)},
       {{other_shell, {40, AGENT, 'Z'}}, {other_shell}, {other_shell, {30, AGENT, 'S', false, tag("1")}}},
       first, {30}, {}},
      {"an orphan seen by an earlier look dies though it cleared its environment",
       {tree(1, 0, {seen_as(30)}), tree(2, 20)},
       {{other_shell, {30, AGENT, 'S', false, NONE}}},
       first, {30}, {}},
      {"the children of an orphan on its way out are taken by their tag",
       {tree(1, 0), tree(2, 20)},
       {{other_shell, {50, AGENT, 'S', true, NONE, {51, 52}}, {51, 50, 'S', false, tag("1")},
         {52, 50, 'S', false, tag("2")}}},
       first, {51}, {}},
      {"the tag is compared whole: killing tree 1 spares tree 10's orphan",
       {tree(1, 0), tree(10, 20)},
       {{{20, AGENT, 'S', false, tag("10")}, {30, AGENT, 'S', false, tag("1")},
         {31, AGENT, 'S', false, tag("10")}}},
       first, {30}, {}},
      {"an orphan whose tree cannot be told goes to the only live tree",
       {tree(1, 10), tree(2, 0)},
       {{{10, AGENT, 'S', false, tag("1")}, {60, AGENT, 'S', false, UNREADABLE, {61}},
         {61, 60, 'S', false, UNREADABLE}, {62, AGENT, 'S', false, NONE}}},
       first, {10, 60, 61, 62}, {10}},
      {"with two live trees it is left to a kill of everything",
       {tree(1, 10), tree(2, 20)},
       {{{10, AGENT, 'S', false, tag("1")}, other_shell, {60, AGENT, 'S', false, UNREADABLE}}},
       first, {10}, {10}},
      {"a kill of everything takes strays, finished trees and trees no longer known, and "
       "leaves running jobs to their own stops",
       {tree(1, 10), tree(2, 20), tree(3, 0)},
       {{{10, AGENT, 'S', false, tag("1")}, other_shell, {60, AGENT, 'S', false, UNREADABLE},
         {70, AGENT, 'S', false, tag("9")}, {80, AGENT, 'S', false, tag("3")}}},
       first_and_everything, {10, 60, 70, 80}, {10}},
  };
  for (const KillRow& row : rows) {
    FakeTable table(row.trees, row.frames);
    // The fake clock moves a millisecond per look.
    const auto until = std::chrono::steady_clock::time_point() + std::chrono::milliseconds(50);
    platform::followed::kill_trees(table, AGENT, row.targets, until);
    EXPECT_EQ(table.killed, row.killed) << row.name;
    EXPECT_EQ(table.groups, row.groups) << row.name;
  }
}

// A member that SIGKILL cannot end yet (an uninterruptible sleep) is
// signalled once; the kill then settles instead of looking until its limit.
TEST(FollowedTrees, AMemberThatOutlivesItsSignalDoesNotHoldTheKill) {
  FakeTable table({tree(1, 0), tree(2, 20)},
                  {{{20, AGENT, 'S', false, tag("2")}, {30, AGENT, 'D', false, tag("1")}}});
  const auto until = std::chrono::steady_clock::time_point() + std::chrono::milliseconds(50);
  const auto signalled =
      platform::followed::kill_trees(table, AGENT, {{"PLOVIK_JOB_TAG=1"}, false}, until);
  EXPECT_EQ(signalled, std::set<Identity>{seen_as(30)});
  EXPECT_EQ(table.looks(), 3);
}

TEST(FollowedTrees, ACensusThatCannotSettleSaysSo) {
  struct Row {
    std::string name;
    Frame frame;
    bool settled;
  };
  const std::vector<Row> rows = {
      {"nothing adopted", {}, true},
      {"a zombie orphan", {{40, AGENT, 'Z'}}, false},
      {"an orphan on its way out", {{50, AGENT, 'S', true}}, false},
      {"a live tagged orphan", {{30, AGENT, 'S', false, tag("1")}}, true},
  };
  for (const Row& row : rows) {
    FakeTable table({tree(1, 0)}, {row.frame});
    const Census census = platform::followed::take_census(table, AGENT);
    EXPECT_EQ(census.settled, row.settled) << row.name;
  }
  FakeTable table({tree(1, 0)}, {{{40, AGENT, 'Z'}}});
  const Census census = platform::followed::take_census(table, AGENT);
  EXPECT_EQ(census.zombies, std::vector<int>{40});
  // A look that could not settle keeps a tree with no member found alive.
  EXPECT_TRUE(platform::followed::alive_in(census, 1));
  FakeTable quiet({tree(1, 0)}, {{}});
  EXPECT_FALSE(platform::followed::alive_in(platform::followed::take_census(quiet, AGENT), 1));
}

// The kill goes by pid and start time: a pid that names another process by
// then is spared.
TEST(FollowedTrees, AKillSparesAProcessThatReusedThePid) {
  SKIP_WITHOUT_POSIX_PATHS();
  boost::asio::io_context io;
  auto child = platform::spawn_shell(boost::asio::make_strand(io), "exec sleep 300", "/");
  ASSERT_TRUE(child);
  const int pid = static_cast<int>(child->pid());
  const auto running = [&] {
    const auto info = platform::followed::parse_stat(
        pid, test_support::read_file("/proc/" + std::to_string(pid) + "/stat"));
    return info && info->state != 'Z';
  };
  auto info = platform::followed::parse_stat(
      pid, test_support::read_file("/proc/" + std::to_string(pid) + "/stat"));
  ASSERT_TRUE(info);
  auto& table = platform::followed::live_process_table();
  ProcessInfo other = *info;
  other.start_time += 1;
  table.kill(other);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_TRUE(running());
  table.kill(*info);
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while (running() && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_FALSE(running());
}

TEST(FollowedTrees, ParsesTheStatLineOfAProcessWithAnOddName) {
  // The command name holds ") (", blanks and a parenthesis at its end.
  const std::string line =
      "4242 (a) (b c)) S 77 4242 4242 0 -1 4194564 120 0 0 0 1 2 0 0 20 0 1 0 987654 "
      "8228864 300 18446744073709551615 1 1 0 0 0 0 0 0 0 0 0 0 17 3 0 0 0 0 0\n";
  const auto info = platform::followed::parse_stat(4242, line);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->state, 'S');
  EXPECT_EQ(info->parent, 77);
  EXPECT_TRUE(info->exiting);  // 4194564 holds the flag 0x4
  EXPECT_EQ(info->threads, 1);
  EXPECT_EQ(info->start_time, 987654u);
  EXPECT_FALSE(platform::followed::parse_stat(1, "1 (short) S 0 1"));
}

TEST(FollowedTrees, MarksAreWholeEntries) {
  using std::string_literals::operator""s;
  const auto mark = [](const std::string& environment) {
    return platform::followed::mark_in(environment, "PLOVIK_JOB_TAG");
  };
  EXPECT_EQ(mark("A=1\0PLOVIK_JOB_TAG=10\0"s).tag, "PLOVIK_JOB_TAG=10");
  EXPECT_EQ(mark("PLOVIK_JOB_TAGX=1\0"s).kind, Mark::Kind::none);
  EXPECT_EQ(mark("XPLOVIK_JOB_TAG=1"s).kind, Mark::Kind::none);
  EXPECT_EQ(mark(""s).kind, Mark::Kind::none);
}

}  // namespace
