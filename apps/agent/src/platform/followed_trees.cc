#include "platform/followed_trees.h"

#include <cstdlib>
#include <functional>
#include <map>

namespace platform::followed {
namespace {

constexpr unsigned long PROCESS_EXITING_FLAG = 0x4;  // PF_EXITING in /proc/PID/stat
constexpr int UNTOLD = -1;  // its tree cannot be told
constexpr int STRAY = -2;   // tagged for a tree no longer known

// A process a walk is to take up.
struct Pending {
  int pid;
  int owner;       // index of its tree in the snapshot, or UNTOLD or STRAY
  bool was_alive;  // seen alive by this look before it was taken up
};

bool is_alive(const std::optional<ProcessInfo>& info) { return info && info->state != 'Z'; }

std::uint64_t number(std::string_view text) {
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') break;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return value;
}

}  // namespace

// The command name in parentheses may hold blanks and parentheses itself, so
// fields are counted after the last ')'.
std::optional<ProcessInfo> parse_stat(int pid, std::string_view stat) {
  const auto close = stat.rfind(')');
  if (close == std::string_view::npos) return std::nullopt;
  std::vector<std::string_view> fields;
  std::string_view rest = stat.substr(close + 1);
  while (!rest.empty() && fields.size() < 20) {
    const auto begin = rest.find_first_not_of(" \n");
    if (begin == std::string_view::npos) break;
    rest.remove_prefix(begin);
    const auto end = rest.find_first_of(" \n");
    fields.push_back(rest.substr(0, end));
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end);
  }
  // Field 3 of the line is the state; 4 the parent, 9 the flags, 20 the
  // threads, 22 the start time.
  if (fields.size() < 20 || fields[0].empty()) return std::nullopt;
  ProcessInfo info;
  info.pid = pid;
  info.state = fields[0][0];
  info.parent = static_cast<int>(number(fields[1]));
  info.exiting = (number(fields[6]) & PROCESS_EXITING_FLAG) != 0;
  info.threads = static_cast<int>(number(fields[17]));
  info.start_time = number(fields[19]);
  return info;
}

Mark mark_in(std::string_view environment, std::string_view name) {
  std::string_view rest = environment;
  while (!rest.empty()) {
    const auto end = rest.find('\0');
    const std::string_view entry = rest.substr(0, end);
    if (entry.size() > name.size() && entry.substr(0, name.size()) == name &&
        entry[name.size()] == '=') {
      return {Mark::Kind::tagged, std::string(entry)};
    }
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return {};
}

Census take_census(ProcessTable& table, int self) {
  Census census;
  census.snapshot = table.snapshot();
  const auto& trees = census.snapshot.trees;
  census.members.resize(trees.size());
  std::map<std::string, int, std::less<>> by_tag;
  std::map<Identity, int> by_seen;
  std::vector<Pending> pending;
  for (std::size_t i = 0; i < trees.size(); ++i) {
    const int index = static_cast<int>(i);
    by_tag[trees[i].tag] = index;
    for (const auto& seen : trees[i].seen) by_seen[seen] = index;
    // Read before the agent's children: a shell that ends after this hands
    // its children to the agent, maybe after they were read.
    if (trees[i].shell != 0) pending.push_back({trees[i].shell, index, is_alive(table.info(trees[i].shell))});
  }
  const std::vector<int> adopted = table.children(self);
  const std::set<int> shells = table.shells();
  const auto owner_by_mark = [&](int pid) {
    const Mark mark = table.mark(pid);
    if (mark.kind != Mark::Kind::tagged) return UNTOLD;
    const auto it = by_tag.find(mark.tag);
    return it == by_tag.end() ? STRAY : it->second;
  };
  for (const int pid : adopted) {
    if (shells.count(pid) > 0) continue;
    const auto info = table.info(pid);
    if (!info || info->parent != self) continue;
    if (info->state == 'Z') {
      census.zombies.push_back(pid);
      census.settled = false;
    } else if (const auto seen = by_seen.find(identity(*info)); seen != by_seen.end()) {
      pending.push_back({pid, seen->second, true});
    } else if (info->exiting) {
      // Its environment is gone; its children are judged by their own
      // while it still holds them.
      census.settled = false;
      for (const int child : table.children(pid)) {
        const int owner = owner_by_mark(child);
        if (owner >= 0) pending.push_back({child, owner, false});
      }
    } else {
      pending.push_back({pid, owner_by_mark(pid), true});
    }
  }
  std::vector<ProcessInfo> untold;
  std::set<int> taken;
  while (!pending.empty()) {
    const Pending next = pending.back();
    pending.pop_back();
    if (!taken.insert(next.pid).second) continue;
    const auto info = table.info(next.pid);
    if (is_alive(info)) {
      if (next.owner >= 0) {
        census.members[static_cast<std::size_t>(next.owner)].push_back(*info);
      } else {
        (next.owner == UNTOLD ? untold : census.strays).push_back(*info);
      }
    } else if (next.was_alive) {
      census.settled = false;
    }
    if (!info) continue;
    for (const int child : table.children(next.pid, info->threads)) {
      if (shells.count(child) > 0) continue;
      // Below a process whose tree cannot be told, a tag still tells.
      pending.push_back({child, next.owner == UNTOLD ? owner_by_mark(child) : next.owner, false});
    }
  }
  std::size_t live = 0;
  std::size_t only = 0;
  for (std::size_t i = 0; i < census.members.size(); ++i) {
    if (census.members[i].empty()) continue;
    ++live;
    only = i;
  }
  auto& home = live == 1 ? census.members[only] : census.strays;
  home.insert(home.end(), untold.begin(), untold.end());
  return census;
}

bool alive_in(const Census& census, std::uint64_t serial) {
  if (!census.settled) return true;
  const auto& trees = census.snapshot.trees;
  for (std::size_t i = 0; i < trees.size(); ++i) {
    if (trees[i].serial == serial) return !census.members[i].empty();
  }
  return false;
}

std::set<Identity> kill_trees(ProcessTable& table, int self, const KillTargets& targets,
                              std::chrono::steady_clock::time_point until) {
  std::set<Identity> signalled;
  int quiet_passes = 0;
  for (;;) {
    const Census census = take_census(table, self);
    bool found = false;
    const auto kill = [&](const ProcessInfo& info) {
      if (!signalled.insert(identity(info)).second) return;
      table.kill(info);
      found = true;
    };
    const auto& trees = census.snapshot.trees;
    for (std::size_t i = 0; i < trees.size(); ++i) {
      // A running job's tree is left to that job's own stop, which gives
      // it its status.
      const bool finished = trees[i].shell == 0;
      if (targets.tags.count(trees[i].tag) == 0 && !(targets.everything && finished)) continue;
      for (const auto& member : census.members[i]) kill(member);
      // The shell's group, too: it also reaches a member that began after
      // the look. While the shell is unreaped, its pid still names the group.
      if (trees[i].shell != 0) table.kill_group(trees[i].shell);
    }
    if (targets.everything) {
      for (const auto& stray : census.strays) kill(stray);
    }
    table.reap(census.zombies);
    // The children lists a census reads are not one snapshot: a member
    // handed over to the agent while they were read can be missed once.
    quiet_passes = found || !census.settled ? 0 : quiet_passes + 1;
    if (quiet_passes == 2 || table.now() >= until) break;
  }
  return signalled;
}

}  // namespace platform::followed
