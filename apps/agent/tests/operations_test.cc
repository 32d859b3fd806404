#include "operations.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "operations_fixture.h"
#include "platform/platform.h"
#include "policy.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test_support::read_file;
using test_support::write_file;
using operations_fixture::call;
using operations_fixture::ID;
using operations_fixture::OperationsTest;
using operations_fixture::outcome;
using operations_fixture::request;

json failure(const std::string& message, const std::string& id = ID) {
  return {{"error", message}, {"id", id}, {"ok", false}, {"type", "fs_result"}};
}

json success(json data) {
  return {{"data", std::move(data)}, {"id", ID}, {"ok", true}, {"type", "fs_result"}};
}

// ---------------------------------------------------------------------------
// The dispatcher: id, home folder, routing, mode gates, envelope

TEST_F(OperationsTest, RequestIdIsCheckedFirst) {
  struct Row {
    const char* name;
    json id;
    bool valid;
    std::string echoed;
  };
  const std::vector<Row> rows = {
      {"36 hyphens", std::string(36, '-'), true, std::string(36, '-')},
      {"upper-case hexadecimal", std::string(36, 'F'), true, std::string(36, 'F')},
      {"35 characters", std::string(35, 'a'), false, std::string(35, 'a')},
      {"37 characters", std::string(37, 'a'), false, std::string(37, 'a')},
      {"a space", std::string(35, 'a') + " ", false, std::string(35, 'a') + " "},
      {"a letter beyond f", std::string(35, 'a') + "g", false, std::string(35, 'a') + "g"},
      {"a non-ASCII letter", std::string(34, 'a') + "\xC3\xA9", false,
       std::string(34, 'a') + "\xC3\xA9"},
      {"a number", 7, false, ""},
      {"absent", nullptr, false, ""},
  };
  for (const Row& row : rows) {
    json r = {{"type", "fs_request"}, {"mode", "stat"}, {"path", "~"}};
    if (!row.id.is_null()) r["id"] = row.id;
    const json reply = call(r);
    EXPECT_EQ(reply["id"], row.echoed) << row.name;
    EXPECT_EQ(outcome(reply) == "invalid request id", !row.valid) << row.name;
  }
}

TEST_F(OperationsTest, HomeFolderComesFromHomeElseUserProfile) {
  env_.set("HOME", std::nullopt);
  EXPECT_EQ(call(request("stat", {{"path", "~"}})), failure("home unavailable"));
  EXPECT_EQ(call(request("no such operation")), failure("home unavailable"));
  env_.set("USERPROFILE", home_.string());
  const json reply = call(request("stat", {{"path", "~"}}));
  EXPECT_EQ(reply["data"]["path"], home_.string());
  EXPECT_EQ(reply["data"]["directory"], true);
}

TEST_F(OperationsTest, UnknownOperations) {
  const std::vector<json> modes = {nullptr, "", "LIST", "Stat", 3, "list ", "process"};
  for (const json& mode : modes) {
    json r = {{"type", "fs_request"}, {"id", ID}, {"path", "~"}};
    if (!mode.is_null()) r["mode"] = mode;
    EXPECT_EQ(call(r), failure("unknown operation")) << mode.dump();
  }
}

TEST_F(OperationsTest, ModeGatesComeInTheirFixedOrder) {
  write_file(home_ / "inside.txt", "x");
  struct Row {
    const char* name;
    std::string settings;  // empty: no settings file
    json request;
    std::string expected;
  };
  const std::string inside = at("inside.txt");
  const std::string restricted_here =
      json{{"mode", "restricted"}, {"allowedPaths", {home_.string()}}}.dump();
  const std::vector<Row> rows = {
      {"status_only read", R"({"mode":"status_only"})", request("read", {{"path", inside}}),
       "access disabled in local Plovik settings"},
      {"status_only read of a protected path", R"({"mode":"status_only"})",
       request("read", {{"path", "~/.ssh/id"}}), "access disabled in local Plovik settings"},
      {"status_only write", R"({"mode":"status_only"})",
       request("write", {{"path", inside}, {"content", ""}}),
       "file modifications require Full Access in local settings"},
      {"status_only exec", R"({"mode":"status_only"})", request("exec", {{"command", "true"}}),
       "shell requires Full Access in local Plovik settings"},
      {"unusable settings file", "{", request("list", {{"path", "~"}}),
       "access disabled in local Plovik settings"},
      {"restricted write inside the allowed paths", restricted_here,
       request("write", {{"path", inside}, {"content", ""}}),
       "file modifications require Full Access in local settings"},
      {"restricted mkdir with a bad path still meets the mode gate first", restricted_here,
       request("mkdir", {{"path", 5}}),
       "file modifications require Full Access in local settings"},
      {"restricted process_list", restricted_here, request("process_list"),
       "shell requires Full Access in local Plovik settings"},
      {"full exec marked demo", "", request("exec", {{"command", "true"}, {"demo", true}}),
       "shell requires Full Access in local Plovik settings"},
      {"full process_list marked demo", "", request("process_list", {{"demo", true}}),
       "shell requires Full Access in local Plovik settings"},
      {"full write to .ssh before any file is touched", "",
       request("write", {{"path", "~/.ssh/authorized_keys"}, {"content", "k"}}),
       "Plovik credentials and OS secret folders are protected"},
      {"full write without a path", "", request("write", {{"content", "k"}}),
       "missing string argument"},
  };
  for (const Row& row : rows) {
    fs::remove_all(home_ / ".config");
    if (!row.settings.empty()) settings(row.settings);
    EXPECT_EQ(call(row.request), failure(row.expected)) << row.name;
  }
  EXPECT_FALSE(fs::exists(home_ / ".ssh"));
}

TEST_F(OperationsTest, ProcessRoutesReachTheArgumentChecks) {
  fs::create_directories(home_ / "work");
  write_file(home_ / "plain", "");
  struct Row {
    const char* name;
    json fields;
    std::string expected;
  };
  const std::vector<Row> rows = {
      {"no command", json::object(), "missing string argument"},
      {"command of spaces and tabs", {{"command", " \t "}}, "empty command"},
      {"command of Unicode white space", {{"command", "\xE3\x80\x80\xC2\xA0"}}, "empty command"},
      {"command over 4096 bytes", {{"command", std::string(4097, 'x')}},
       "invalid argument length or characters"},
      {"command with a carriage return", {{"command", "a\rb"}},
       "invalid argument length or characters"},
      {"cwd null", {{"command", "true"}, {"cwd", nullptr}}, "missing string argument"},
      {"cwd empty", {{"command", "true"}, {"cwd", ""}}, "invalid path"},
      {"cwd with a parent step", {{"command", "true"}, {"cwd", "work/../.."}},
       "parent-directory traversal denied"},
      {"cwd a file", {{"command", "true"}, {"cwd", "plain"}}, "working directory does not exist"},
      {"cwd missing", {{"command", "true"}, {"cwd", "~/nowhere"}},
       "working directory does not exist"},
  };
  for (const char* mode : {"exec", "process_start"}) {
    for (const Row& row : rows) {
      EXPECT_EQ(outcome(call(request(mode, row.fields))), row.expected) << mode << ": " << row.name;
    }
    // Valid arguments go on to the launcher.
    EXPECT_NE(outcome(call(request(mode, {{"command", "  true"}, {"cwd", "work"}}))),
              "working directory does not exist")
        << mode;
  }
}

// ---------------------------------------------------------------------------
// Arguments and the formation of paths

TEST_F(OperationsTest, PathsAreFormedFromTheHomeFolder) {
  SKIP_WITHOUT_POSIX_PATHS();
  fs::create_directories(home_ / "docs");
  write_file(home_ / "notes.txt", "n");
  write_file(home_ / "~name", "tilde");
  write_file(home_ / "~\\x", "tilde and a backslash");
  const std::string h = home_.string();
  struct Row {
    const char* name;
    json path;
    std::string expected;  // the formed path, or the error
  };
  const std::vector<Row> rows = {
      {"tilde alone", "~", h},
      {"tilde and a name", "~/notes.txt", h + "/notes.txt"},
      {"a relative name", "notes.txt", h + "/notes.txt"},
      {"an absolute path", h + "/notes.txt", h + "/notes.txt"},
      {"tilde and an absolute rest", "~/" + h + "/docs", h + "/docs"},
      {"tilde followed by a name", "~name", h + "/~name"},
      {"tilde and a backslash, a name here", "~\\x", h + "/~\\x"},
      {"current-folder steps stay", "./docs/.", h + "/./docs/."},
      {"repeated separators stay", "docs//", h + "/docs//"},
      {"a line feed passes", "no\nsuch", "path not accessible"},
      {"2048 bytes pass", std::string(2048, 'n'), "path not accessible"},
      {"2049 bytes", std::string(2049, 'n'), "invalid argument length or characters"},
      {"a carriage return", "a\rb", "invalid argument length or characters"},
      {"a NUL", std::string("a\0b", 3), "invalid argument length or characters"},
      {"a number", 12, "missing string argument"},
      {"null", nullptr, "missing string argument"},
      {"empty", "", "invalid path"},
      {"a parent step in the middle", "docs/../notes.txt", "parent-directory traversal denied"},
      {"a parent step first", "../x", "parent-directory traversal denied"},
      {"an absolute path with a parent step", h + "/docs/..", "parent-directory traversal denied"},
      {"tilde and a parent step", "~/..", "parent-directory traversal denied"},
  };
  for (const Row& row : rows) {
    json r = request("stat");
    if (!row.path.is_null()) r["path"] = row.path;
    const json reply = call(r);
    const std::string got = outcome(reply) == "ok" ? reply["data"]["path"].get<std::string>()
                                                   : outcome(reply);
    EXPECT_EQ(got, row.expected) << row.name;
  }
}

// ---------------------------------------------------------------------------
// Protected folders and restricted mode

TEST_F(OperationsTest, ProtectedFoldersAreClosedInEveryMode) {
  SKIP_WITHOUT_LINKS();
  fs::create_directories(home_ / ".ssh");
  write_file(home_ / ".ssh" / "known_hosts", "host");
  fs::create_directories(home_ / ".sshx");
  write_file(home_ / ".sshx" / "file", "sibling");
  fs::create_directories(home_ / ".aws-backup");
  fs::create_directories(home_ / ".gnupg");
  write_file(home_ / ".gnupg" / "pubring.kbx", "ring");
  fs::create_directories(home_ / "Library");
  // Another folder on a case-sensitive disk, the same one on a case-folding
  // disk: refused either way.
  fs::create_directories(home_ / ".SSH");
  write_file(home_ / ".SSH" / "key", "key");
  fs::create_directory_symlink(home_ / ".ssh", home_ / "keys");
  fs::create_symlink(home_ / ".ssh" / "known_hosts", home_ / "hosts_link");
  // A link inside .ssh that points out: reached through the folder link
  // "keys", neither its formed path nor its target lies in .ssh, but the link
  // acted on does.
  write_file(home_ / "elsewhere.txt", "elsewhere");
  fs::create_symlink(home_ / "elsewhere.txt", home_ / ".ssh" / "pointer");
  settings(R"({"mode":"full"})");
  const std::string settings_file = at(".config/plovik/access-policy.json");
  const std::string protected_message = "Plovik credentials and OS secret folders are protected";
  struct Row {
    const char* name;
    json request;
    std::string expected;
  };
  const std::vector<Row> rows = {
      {"read a file in .ssh", request("read", {{"path", "~/.ssh/known_hosts"}}), protected_message},
      {"stat .ssh itself", request("stat", {{"path", ".ssh"}}), protected_message},
      {"list .ssh with a trailing separator", request("list", {{"path", "~/.ssh/"}}),
       protected_message},
      {"read through a link to a file in .ssh", request("read", {{"path", "hosts_link"}}),
       protected_message},
      {"list through a link to .ssh", request("list", {{"path", "keys"}}), protected_message},
      {"write a new file through a link in its parent",
       request("write", {{"path", "keys/new"}, {"content", "x"}}), protected_message},
      {"mkdir of .aws, not there yet", request("mkdir", {{"path", "~/.aws"}}), protected_message},
      {"read a file in .gnupg", request("read", {{"path", "~/.gnupg/pubring.kbx"}}),
       protected_message},
      {"list .gnupg", request("list", {{"path", ".gnupg"}}), protected_message},
      {"write inside a protected folder not there yet",
       request("write", {{"path", "Library/Keychains/k"}, {"content", "x"}}), protected_message},
      {"write the settings file by tilde",
       request("write", {{"path", "~/.config/plovik/access-policy.json"}, {"content", "{}"}}),
       protected_message},
      {"write the settings file by a relative path",
       request("write", {{"path", ".config/plovik/access-policy.json"}, {"content", "{}"}}),
       protected_message},
      {"write the settings file by an absolute path",
       request("write", {{"path", settings_file}, {"content", "{}"}}), protected_message},
      {"delete the link to .ssh", request("delete", {{"path", "keys"}}), protected_message},
      {"delete a link in .ssh through a folder link",
       request("delete", {{"path", "keys/pointer"}}), protected_message},
      {"move a link out of .ssh through a folder link",
       request("move", {{"path", "keys/pointer"}, {"destination", "~/taken"}}), protected_message},
      {"move a file out of .ssh",
       request("move", {{"path", "~/.ssh/known_hosts"}, {"destination", "~/stolen"}}),
       protected_message},
      {"move a file into .ssh",
       request("move", {{"path", "~/.sshx/file"}, {"destination", "~/.ssh/planted"}}),
       protected_message},
      {"read a file in .SSH", request("read", {{"path", "~/.SSH/key"}}), protected_message},
      {"mkdir of .AWS", request("mkdir", {{"path", "~/.AWS"}}), protected_message},
      {"mkdir of .Gnupg", request("mkdir", {{"path", ".Gnupg"}}), protected_message},
      {"write the settings file in other letters",
       request("write", {{"path", "~/.CONFIG/Plovik/access-policy.json"}, {"content", "{}"}}),
       protected_message},
      {"mkdir of library/keychains", request("mkdir", {{"path", "library/keychains"}}),
       protected_message},
      {"a sibling .sshx is not protected", request("read", {{"path", "~/.sshx/file"}}), "ok"},
      {"a sibling .aws-backup is not protected", request("stat", {{"path", ".aws-backup"}}), "ok"},
      {"Library itself is not protected", request("stat", {{"path", "Library"}}), "ok"},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(outcome(call(row.request)), row.expected) << row.name;
  }
  EXPECT_EQ(read_file(home_ / ".ssh" / "known_hosts"), "host");
  EXPECT_FALSE(fs::exists(home_ / ".ssh" / "new"));
  EXPECT_FALSE(fs::exists(home_ / ".aws"));
  EXPECT_FALSE(fs::exists(home_ / ".AWS"));
  EXPECT_FALSE(fs::exists(home_ / ".Gnupg"));
  EXPECT_FALSE(fs::exists(home_ / "Library" / "Keychains"));
  EXPECT_EQ(read_file(settings_file), R"({"mode":"full"})");
  EXPECT_TRUE(fs::is_symlink(home_ / "keys"));
  EXPECT_TRUE(fs::is_symlink(home_ / ".ssh" / "pointer"));
}

TEST_F(OperationsTest, MovingAFolderThatHoldsAProtectedFolderIsRefused) {
  SKIP_WITHOUT_LINKS();
  fs::create_directories(home_ / ".config" / "other");
  fs::create_directories(home_ / "Library" / "Keychains");
  fs::create_directories(home_ / "plain" / "inside");
  fs::create_directory_symlink(home_, home_ / "home_link");
  const std::string protected_message = "Plovik credentials and OS secret folders are protected";
  struct Row {
    const char* name;
    std::string source;
    std::string expected;
  };
  const std::vector<Row> rows = {
      {"the home folder", "~", protected_message},
      {"the home folder by its absolute path", home_.string(), protected_message},
      {"the home folder with a current-folder step", "~/.", protected_message},
      {".config, which holds the settings folder", "~/.config", protected_message},
      {"Library, which holds the keychains", "Library", protected_message},
      {"a link whose target holds the protected folders", "home_link", protected_message},
      {"a plain folder", "plain", "ok"},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(outcome(call(request("move", {{"path", row.source}, {"destination", "~/moved"}}))),
              row.expected)
        << row.name;
  }
  EXPECT_TRUE(fs::is_directory(home_ / ".config" / "other"));
  EXPECT_TRUE(fs::is_directory(home_ / "Library" / "Keychains"));
  EXPECT_TRUE(fs::is_directory(home_ / "moved" / "inside"));
}

// A folder moved into place would become a protected folder, or hold one
// (the settings folder among them, which would then set the agent's own
// access mode). No ".config", "Library" or ".ssh" exists yet.
TEST_F(OperationsTest, MovingNeverPlantsAProtectedFolder) {
  fs::create_directories(home_ / "stage" / "plovik");
  write_file(home_ / "stage" / "plovik" / "access-policy.json",
             R"({"mode":"restricted","allowedPaths":["/"]})");
  fs::create_directories(home_ / "stage" / "Keychains");
  const std::string protected_message = "Plovik credentials and OS secret folders are protected";
  struct Row {
    const char* name;
    std::string destination;
    std::string expected;
  };
  std::vector<Row> rows = {
      {"the folder that holds the settings folder", "~/.config", protected_message},
      {"the same with a current-folder step", "~/./.config", protected_message},
      {"the folder that holds the keychains", "~/Library", protected_message},
      {"a protected folder itself", "~/.ssh", protected_message},
  };
  if (test_support::can_make_links()) {
    fs::create_directory_symlink(home_, home_ / "home_link");
    rows.push_back({"the same through a link to the home folder", "home_link/.config",
                    protected_message});
  }
  rows.push_back({"a plain name", "~/config", "ok"});
  for (const Row& row : rows) {
    EXPECT_EQ(outcome(call(request("move", {{"path", "stage"}, {"destination", row.destination}}))),
              row.expected)
        << row.name;
  }
  for (const char* name : {".config", "Library", ".ssh"}) {
    EXPECT_FALSE(fs::exists(fs::symlink_status(home_ / name))) << name;
  }
  EXPECT_TRUE(fs::is_directory(home_ / "config" / "plovik"));
  // A folder named like a protected one elsewhere is an ordinary folder:
  // what counts is the folder it lies in, not its name alone.
  fs::create_directories(home_ / "backup");
  EXPECT_EQ(outcome(call(request("move", {{"path", "config"}, {"destination", "~/backup/.ssh"}}))),
            "ok");
  EXPECT_TRUE(fs::is_directory(home_ / "backup" / ".ssh" / "plovik"));
}

// A protected folder that is a link is protected where it leads, also for
// the names below it that do not exist yet.
TEST_F(OperationsTest, AProtectedFolderThatIsALinkIsProtectedWhereItLeads) {
  SKIP_WITHOUT_LINKS();
  fs::create_directories(home_ / "elsewhere" / "keys");
  write_file(home_ / "elsewhere" / "keys" / "id", "KEY");
  fs::create_directory_symlink(home_ / "elsewhere" / "keys", home_ / ".ssh");
  const std::string protected_message = "Plovik credentials and OS secret folders are protected";
  struct Row {
    const char* name;
    json request;
    std::string expected;
  };
  const std::vector<Row> rows = {
      {"read the key where the link leads", request("read", {{"path", "~/elsewhere/keys/id"}}),
       protected_message},
      {"write a new file there",
       request("write", {{"path", "elsewhere/keys/authorized_keys"}, {"content", "k"}}),
       protected_message},
      {"move the folder that holds it",
       request("move", {{"path", "elsewhere"}, {"destination", "moved"}}), protected_message},
      {"the folder beside it is not protected", request("stat", {{"path", "elsewhere"}}), "ok"},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(outcome(call(row.request)), row.expected) << row.name;
  }
  EXPECT_FALSE(fs::exists(home_ / "elsewhere" / "keys" / "authorized_keys"));
  EXPECT_TRUE(fs::exists(home_ / "elsewhere" / "keys" / "id"));
}

// Shells that bring a home of their own set HOME elsewhere, while the
// system's tools keep their keys under USERPROFILE (and GnuPG under APPDATA
// on Windows): those folders are protected too.
TEST_F(OperationsTest, ProtectedFoldersUnderUserProfileAndAppData) {
  const test_support::TempFolder profile_folder("profile");
  const fs::path profile = profile_folder.path();
  fs::create_directories(profile / ".ssh");
  write_file(profile / ".ssh" / "id_ed25519", "KEY");
  write_file(profile / "notes.txt", "notes");
  fs::create_directories(profile / "AppData" / "Roaming");
  env_.set("USERPROFILE", profile.string());
  env_.set("APPDATA", (profile / "AppData" / "Roaming").string());
  const std::string protected_message = "Plovik credentials and OS secret folders are protected";
  struct Row {
    const char* name;
    json request;
    std::string expected;
  };
  const std::vector<Row> rows = {
      {"a key under USERPROFILE", request("read", {{"path", (profile / ".ssh" / "id_ed25519").string()}}),
       protected_message},
      {"the settings folder under USERPROFILE",
       request("mkdir", {{"path", (profile / ".config").string()}}), "ok"},
      {"... and the protected folder in it",
       request("mkdir", {{"path", (profile / ".config" / "plovik").string()}}), protected_message},
      {"GnuPG's folder under APPDATA, not there yet",
       request("mkdir", {{"path", (profile / "AppData" / "Roaming" / "gnupg").string()}}),
       protected_message},
      {"an ordinary file under USERPROFILE",
       request("read", {{"path", (profile / "notes.txt").string()}}), "ok"},
      {"the home folder's own .ssh still", request("mkdir", {{"path", "~/.ssh"}}),
       protected_message},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(outcome(call(row.request)), row.expected) << row.name;
  }
  EXPECT_FALSE(fs::exists(profile / "AppData" / "Roaming" / "gnupg"));
  EXPECT_FALSE(fs::exists(profile / ".config" / "plovik"));
}

TEST_F(OperationsTest, RestrictedModeReadsOnlyWithinTheAllowedPaths) {
  SKIP_WITHOUT_LINKS();
  const fs::path data = home_ / "data";
  fs::create_directories(data / ".ssh");
  fs::create_directories(home_ / "database");
  fs::create_directories(home_ / ".ssh");
  write_file(data / "in.txt", "in");
  write_file(home_ / "database" / "out.txt", "out");
  write_file(home_ / "outside.txt", "outside");
  fs::create_symlink(home_ / "outside.txt", data / "escape");
  fs::create_directory_symlink(home_ / "database", data / "escape_dir");
  fs::create_symlink(data / "in.txt", home_ / "way_in");
  restricted({data.string()});
  const std::string outside = "path outside selected files and folders";
  struct Row {
    const char* name;
    json request;
    std::string expected;
  };
  const std::vector<Row> rows = {
      {"read inside", request("read", {{"path", "data/in.txt"}}), "ok"},
      {"list the allowed folder", request("list", {{"path", "data"}}), "ok"},
      {"stat a new name directly inside", request("stat", {{"path", "data/new"}}),
       "path not accessible"},
      {"stat a name in a missing subfolder", request("stat", {{"path", "data/no/new"}}), outside},
      {"stat outside", request("stat", {{"path", "outside.txt"}}), outside},
      {"read a sibling with the same prefix", request("read", {{"path", "database/out.txt"}}),
       outside},
      {"read through a link inside pointing outside", request("read", {{"path", "data/escape"}}),
       outside},
      {"list through a folder link inside pointing outside",
       request("list", {{"path", "data/escape_dir"}}), outside},
      {"read through a link outside pointing inside", request("read", {{"path", "way_in"}}), "ok"},
      {"search outside", request("search", {{"path", "~"}, {"query", "x"}}), outside},
      {"a protected folder inside an allowed folder is still protected",
       request("stat", {{"path", "~/.ssh"}}),
       "Plovik credentials and OS secret folders are protected"},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(outcome(call(row.request)), row.expected) << row.name;
  }
  // The folder data/.ssh is not the home folder's .ssh.
  EXPECT_EQ(outcome(call(request("stat", {{"path", "data/.ssh"}}))), "ok");
}

// Two ways for a path to reach something whose canonical form cannot be had.
// Each returns the path (inside `allowed`) and the file outside it reached.
struct Unresolvable {
  const char* name;
  std::string path;
};

// Relative links whose resolved form is longer than the system allows,
// ending in a link back out of the allowed folder.
constexpr int CHAIN_HALF = 9;  // folders per link; two links span 18 names of 255 bytes

std::string half_chain() {
  std::string out;
  for (int i = 0; i < CHAIN_HALF; ++i) out += (i ? "/" : "") + std::string(255, 'd');
  return out;
}

std::string make_long_chain(const fs::path& allowed, const fs::path& outside_file) {
  const fs::path saved = fs::current_path();
  fs::current_path(allowed);
  // allowed/d^18, made step by step, since its absolute form is too long.
  for (int i = 0; i < 2 * CHAIN_HALF; ++i) {
    fs::create_directory(std::string(255, 'd'));
    fs::current_path(std::string(255, 'd'));
  }
  std::string up;
  for (int i = 0; i <= 2 * CHAIN_HALF; ++i) up += "../";
  fs::create_symlink(up + outside_file.filename().string(), "out");
  fs::current_path(allowed);
  fs::create_symlink(half_chain(), "l1");
  fs::current_path(allowed / half_chain());
  fs::create_symlink(half_chain(), "l2");
  fs::current_path(saved);
  return (allowed / "l1" / "l2" / "out").string();
}

// Splits the chain's folders in two, so that each half can be removed by
// absolute paths again.
void cut_long_chain(const fs::path& allowed) {
  std::error_code ignored;
  fs::rename(allowed / half_chain() / half_chain().substr(0, 255), allowed / "second_half",
             ignored);
}

TEST_F(OperationsTest, APathReachingWhatCannotBeResolvedIsRefused) {
  SKIP_WITHOUT_POSIX_PATHS();
  const fs::path allowed = home_ / "allowed";
  fs::create_directories(allowed);
  write_file(home_ / "secret.txt", "secret");
  const std::string chain = make_long_chain(allowed, home_ / "secret.txt");
  ASSERT_EQ(read_file(chain), "secret") << "the chain must reach the file";

  // A link to an open file that has been deleted: "not found" when resolved,
  // yet it opens.
  write_file(home_ / "deleted.txt", "deleted");
  std::ifstream held(home_ / "deleted.txt");
  fs::remove(home_ / "deleted.txt");
  std::optional<fs::path> fd_link;
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ignored;
    if (fs::read_symlink(entry.path(), ignored).string() ==
        (home_ / "deleted.txt").string() + " (deleted)") {
      fd_link = fs::path("/proc/self/fd") / entry.path().filename();
    }
  }
  ASSERT_TRUE(fd_link) << "the held file must show under /proc/self/fd";
  fs::create_symlink(*fd_link, allowed / "fd_link");

  struct Cut {
    fs::path allowed;
    ~Cut() { cut_long_chain(allowed); }
  } cut{allowed};
  const std::vector<Unresolvable> routes = {
      {"a chain of links too long to resolve", chain},
      {"a link to a deleted file", (allowed / "fd_link").string()},
  };
  struct Mode {
    std::string settings;
    std::string expected;
  };
  const std::vector<Mode> modes = {
      {json{{"mode", "restricted"}, {"allowedPaths", {allowed.string()}}}.dump(),
       "path outside selected files and folders"},
      {R"({"mode":"full"})", "path cannot be resolved"},
  };
  for (const Mode& mode : modes) {
    settings(mode.settings);
    const policy::AccessSettings loaded =
        policy::AccessSettings::load(at(".config/plovik/access-policy.json"));
    for (const Unresolvable& route : routes) {
      if (loaded.mode == policy::AccessMode::restricted) {
        EXPECT_FALSE(loaded.can_access_path(route.path)) << route.name;
      }
      for (const char* op : {"read", "stat", "list", "search"}) {
        EXPECT_EQ(outcome(call(request(op, {{"path", route.path}, {"query", "s"}}))),
                  mode.expected)
            << route.name << ", " << op << ", " << mode.settings;
      }
    }
  }
}

TEST_F(OperationsTest, ADanglingLinkIsActedOnAsItself) {
  SKIP_WITHOUT_LINKS();
  fs::create_symlink(home_ / "nowhere", home_ / "dangling");
  const json stat = call(request("stat", {{"path", "dangling"}}));
  EXPECT_EQ(stat["data"]["symlink"], true);
  EXPECT_EQ(stat["data"]["file"], false);
  EXPECT_EQ(stat["data"]["bytes"], (home_ / "nowhere").string().size());
  EXPECT_EQ(outcome(call(request("read", {{"path", "dangling"}}))),
            "file does not exist or access denied");
  EXPECT_EQ(outcome(call(request("write", {{"path", "dangling"}, {"content", "x"}}))),
            "target must be a regular file");
  EXPECT_FALSE(fs::exists(home_ / "nowhere"));
  EXPECT_EQ(outcome(call(request("move", {{"path", "dangling"}, {"destination", "moved"}}))),
            "ok");
  EXPECT_TRUE(fs::is_symlink(home_ / "moved"));
  EXPECT_EQ(outcome(call(request("delete", {{"path", "moved"}}))), "ok");
  EXPECT_FALSE(fs::exists(fs::symlink_status(home_ / "moved")));
}

// ---------------------------------------------------------------------------
// list, read, stat

TEST_F(OperationsTest, ListSortsByBytesAndReportsEntriesThemselves) {
  SKIP_WITHOUT_LINKS();
  const fs::path folder = home_ / "folder";
  fs::create_directories(folder / "C");
  write_file(folder / "B", "12345");
  write_file(folder / "a", "");
  fs::create_symlink("B", folder / "link");
  write_file(folder / "bad\xFFname", "");
  fs::create_directory_symlink(folder, home_ / "folder_link");
  const json reply = call(request("list", {{"path", "folder_link"}}));
  ASSERT_EQ(outcome(reply), "ok");
  // A folder's own size depends on the file system: taken from the reply.
  const json folder_size = reply["data"]["entries"][1]["size"];
  const json expected = {
      {"entries",
       {{{"name", "B"}, {"size", 5}, {"type", "file"}},
        {{"name", "C"}, {"size", folder_size}, {"type", "directory"}},
        {{"name", "a"}, {"size", 0}, {"type", "file"}},
        {{"name", "bad\xEF\xBF\xBDname"}, {"size", 0}, {"type", "file"}},
        {{"name", "link"}, {"size", 1}, {"type", "symlink"}}}},
      {"limit", 200},
      {"path", at("folder_link")}};
  EXPECT_EQ(reply, success(expected));
  EXPECT_EQ(outcome(call(request("list", {{"path", "folder/B"}}))), "could not open directory");
  EXPECT_EQ(outcome(call(request("list", {{"path", "missing"}}))), "could not open directory");
}

TEST_F(OperationsTest, ListTakesAtMostTwoHundredEntries) {
  fs::create_directories(home_ / "many");
  for (int i = 0; i < 250; ++i) write_file(home_ / "many" / ("f" + std::to_string(i)), "");
  const json reply = call(request("list", {{"path", "many"}}));
  const json& entries = reply["data"]["entries"];
  ASSERT_EQ(entries.size(), 200u);
  EXPECT_EQ(reply["data"]["limit"], 200);
  EXPECT_TRUE(std::is_sorted(entries.begin(), entries.end(), [](const json& a, const json& b) {
    return a["name"].get<std::string>() < b["name"].get<std::string>();
  }));
}

TEST_F(OperationsTest, ReadChecksTypeSizeAndText) {
  SKIP_WITHOUT_LINKS();
  write_file(home_ / "exact.txt", std::string(65536, 'x'));
  write_file(home_ / "over.txt", std::string(65537, 'x'));
  write_file(home_ / "latin1.txt", "caf\xE9");
  write_file(home_ / "bom.txt", "\xEF\xBB\xBFhi");
  write_file(home_ / "empty.txt", "");
  fs::create_directories(home_ / "folder");
  fs::create_symlink(home_ / "bom.txt", home_ / "link");
  struct Row {
    const char* name;
    std::string path;
    std::string expected;  // the content, or the error
  };
  std::vector<Row> rows = {
      {"exactly 64 KiB", "exact.txt", std::string(65536, 'x')},
      {"one byte more", "over.txt", "file exceeds 64 KiB text limit"},
      {"Latin-1 text", "latin1.txt", "only UTF-8 text is supported"},
      {"a byte-order mark comes back", "bom.txt", "\xEF\xBB\xBFhi"},
      {"an empty file", "empty.txt", ""},
      {"through a link", "link", "\xEF\xBB\xBFhi"},
      {"a folder", "folder", "not a regular file"},
      {"a missing path", "missing", "file does not exist or access denied"},
  };
  // Files whose metadata says nothing about what reading them gives.
  if (fs::exists("/proc/kallsyms")) {
    rows.push_back({"more than its size says", "/proc/kallsyms", "file too large"});
  }
  rows.push_back({"a file that fails to read", "/proc/self/mem", "cannot read file"});
  for (const Row& row : rows) {
    const json reply = call(request("read", {{"path", row.path}}));
    const std::string got =
        outcome(reply) == "ok" ? reply["data"]["content"].get<std::string>() : outcome(reply);
    EXPECT_EQ(got, row.expected) << row.name;
  }
  EXPECT_EQ(call(request("read", {{"path", "~/bom.txt"}})),
            success({{"content", "\xEF\xBB\xBFhi"}, {"path", at("bom.txt")}}));
}

TEST_F(OperationsTest, ReadOfAFileThatCannotBeOpened) {
  SKIP_WITHOUT_POSIX_PATHS();
  // Write-only even for the superuser.
  const std::string path = "/proc/sys/vm/drop_caches";
  if (!fs::exists(path) || std::ifstream(path).is_open()) GTEST_SKIP() << "no write-only file";
  EXPECT_EQ(outcome(call(request("read", {{"path", path}}))), "cannot open file");
}

TEST_F(OperationsTest, StatDescribesTheEntryItself) {
  SKIP_WITHOUT_LINKS();
  write_file(home_ / "file", "12345");
  fs::create_directories(home_ / "dir");
  fs::create_symlink("file", home_ / "link");
  EXPECT_EQ(call(request("stat", {{"path", "link"}})),
            success({{"bytes", 4},
                     {"directory", false},
                     {"file", false},
                     {"path", at("link")},
                     {"symlink", true}}));
  EXPECT_EQ(call(request("stat", {{"path", "file"}})),
            success({{"bytes", 5},
                     {"directory", false},
                     {"file", true},
                     {"path", at("file")},
                     {"symlink", false}}));
  const json dir = call(request("stat", {{"path", "dir"}}));
  EXPECT_EQ(dir["data"]["directory"], true);
  EXPECT_EQ(dir["data"]["symlink"], false);
  EXPECT_EQ(outcome(call(request("stat", {{"path", "missing"}}))), "path not accessible");
  EXPECT_EQ(call(request("stat", {{"path", "/"}}))["data"]["directory"], true);
}

// ---------------------------------------------------------------------------
// mkdir, move, delete

TEST_F(OperationsTest, MkdirCreatesExactlyOneFolder) {
  write_file(home_ / "file", "");
  EXPECT_EQ(call(request("mkdir", {{"path", "new"}})), success({{"created", at("new")}}));
  EXPECT_TRUE(fs::is_directory(home_ / "new"));
  const std::vector<std::string> failing = {"new", "file", "missing/child", "/"};
  for (const std::string& path : failing) {
    EXPECT_EQ(outcome(call(request("mkdir", {{"path", path}}))), "could not create directory")
        << path;
  }
  EXPECT_FALSE(fs::exists(home_ / "missing"));
}

TEST_F(OperationsTest, MoveRenamesWithoutReplacing) {
  SKIP_WITHOUT_LINKS();
  write_file(home_ / "a", "A");
  write_file(home_ / "b", "B");
  fs::create_symlink("a", home_ / "link_to_a");
  fs::create_symlink(home_ / "nowhere", home_ / "dangling");
  EXPECT_EQ(outcome(call(request("move", {{"path", "a"}, {"destination", "b"}}))),
            "destination already exists");
  EXPECT_EQ(outcome(call(request("move", {{"path", "b"}, {"destination", "link_to_a"}}))),
            "destination already exists");
  EXPECT_EQ(read_file(home_ / "a"), "A");
  EXPECT_EQ(read_file(home_ / "b"), "B");
  EXPECT_EQ(outcome(call(request("move", {{"path", "missing"}, {"destination", "c"}}))),
            "could not move path");
  EXPECT_EQ(outcome(call(request("move", {{"path", "nofolder/x"}, {"destination", "b"}}))),
            "destination already exists")
      << "the destination is judged before the source";
  EXPECT_EQ(outcome(call(request("move", {{"path", "a"}}))), "missing string argument");
  EXPECT_EQ(outcome(call(request("move", {{"path", "a"}, {"destination", "../x"}}))),
            "parent-directory traversal denied");
  // A dangling link at the destination counts as absent and is replaced.
  EXPECT_EQ(call(request("move", {{"path", "b"}, {"destination", "dangling"}})),
            success({{"from", at("b")}, {"to", at("dangling")}}));
  EXPECT_EQ(read_file(home_ / "dangling"), "B");
  EXPECT_FALSE(fs::is_symlink(home_ / "dangling"));
  // A link is moved, not its target.
  EXPECT_EQ(outcome(call(request("move", {{"path", "link_to_a"}, {"destination", "l2"}}))), "ok");
  EXPECT_TRUE(fs::is_symlink(home_ / "l2"));
  EXPECT_EQ(read_file(home_ / "a"), "A");
}

// Another program keeps putting a dangling link at the destination and then
// swapping a new file of its own in for it, and moving whatever is there
// away. A move replaces only the link it saw: no file is ever lost.
TEST_F(OperationsTest, AMoveOntoADanglingLinkNeverDestroysAFileSwappedIn) {
  SKIP_WITHOUT_LINKS();
  const fs::path dir = home_ / "race";
  fs::create_directories(dir);
  const auto folder = platform::open_folder_path(dir.string(), false);
  ASSERT_TRUE(folder.ok());
  std::atomic<bool> done{false};
  std::atomic<int> planted{0};
  std::thread other([&] {
    for (int k = 0; !done; ++k) {
      const std::string fresh = "fresh" + std::to_string(k);
      std::error_code ignored;
      fs::create_symlink(dir / "nowhere", dir / "destination", ignored);
      write_file(dir / fresh, fresh);
      planted = k + 1;
      platform::exchange_entries(folder.value, fresh, folder.value, "destination");
      platform::rename_entry(folder.value, "destination", folder.value,
                             "kept" + std::to_string(k), false);
      if (fs::is_symlink(dir / fresh)) fs::remove(dir / fresh);
    }
  });
  constexpr int MOVES = 1000;
  for (int i = 0; i < MOVES; ++i) {
    const std::string name = "source" + std::to_string(i);
    write_file(dir / name, name);
    call(request("move", {{"path", "race/" + name}, {"destination", "race/destination"}}));
  }
  done = true;
  other.join();
  std::multiset<std::string> contents;
  for (const auto& entry : fs::directory_iterator(dir)) {
    if (entry.is_regular_file() && !entry.is_symlink()) contents.insert(read_file(entry.path()));
  }
  std::multiset<std::string> expected;
  for (int i = 0; i < MOVES; ++i) expected.insert("source" + std::to_string(i));
  for (int k = 0; k < planted; ++k) expected.insert("fresh" + std::to_string(k));
  EXPECT_EQ(contents.size(), expected.size());
  EXPECT_TRUE(contents == expected) << "a file was lost or duplicated";
}

// Another program swaps something of its own in for the dangling link at a
// move's destination, once during each move, at a moment that moves through
// the move from one to the next. Whatever it swapped in (a file, or a live
// link) survives, and a move refused for it leaves the source under its own
// name.
TEST_F(OperationsTest, AnIntruderSwappedInDuringAMoveSurvivesIt) {
  SKIP_WITHOUT_LINKS();
  const fs::path dir = home_ / "race";
  fs::create_directories(dir);
  const auto folder = platform::open_folder_path(dir.string(), false);
  ASSERT_TRUE(folder.ok());
  std::atomic<bool> stop = false;
  std::atomic<long> round = 0;
  std::atomic<long> done = 0;
  std::thread intruder([&] {
    for (long seen = 0; !stop;) {
      if (round == seen) {
        std::this_thread::yield();
        continue;
      }
      seen = round;
      const auto at = std::chrono::steady_clock::now() +
                      std::chrono::microseconds((seen * 7) % 150);
      while (std::chrono::steady_clock::now() < at) {
      }
      platform::exchange_entries(folder.value, "intruder" + std::to_string(seen), folder.value,
                                 "destination");
      done = seen;
    }
  });
  constexpr long MOVES = 3000;
  long refused = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  long moves = 0;
  for (long i = 1; i <= MOVES && std::chrono::steady_clock::now() < deadline; ++i, ++moves) {
    const std::string n = std::to_string(i);
    fs::create_symlink(dir / "nowhere", dir / "destination");
    write_file(dir / ("source" + n), "source" + n);
    if (i % 2 == 0) {
      write_file(dir / ("intruder" + n), "intruder" + n);
    } else {
      write_file(dir / ("anchor" + n), "anchor" + n);
      fs::create_symlink(dir / ("anchor" + n), dir / ("intruder" + n));
    }
    round = i;
    const std::string result = outcome(
        call(request("move", {{"path", "race/source" + n}, {"destination", "race/destination"}})));
    while (done != i) std::this_thread::yield();
    if (result != "ok") {
      ++refused;
      // The destination seen as nothing and then as something while it was
      // being resolved is refused as what cannot be judged.
      EXPECT_TRUE(result == "destination already exists" ||
                  result == "path cannot be resolved" ||
                  result == "Plovik credentials and OS secret folders are protected")
          << i << ": " << result;
      EXPECT_EQ(read_file(dir / ("source" + n)), "source" + n)
          << "a refused move left its source elsewhere, round " << i;
    }
    std::error_code ignored;
    fs::rename(dir / "destination", dir / ("kept" + n), ignored);
  }
  stop = true;
  intruder.join();
  std::multiset<std::string> contents;
  std::set<std::string> live_links;
  for (const auto& entry : fs::directory_iterator(dir)) {
    if (entry.is_symlink()) {
      std::error_code ignored;
      if (fs::exists(entry.path(), ignored)) {
        live_links.insert(fs::read_symlink(entry.path()).filename().string());
      }
      continue;
    }
    const std::string text = read_file(entry.path());
    if (text.rfind("anchor", 0) != 0) contents.insert(text);
  }
  std::multiset<std::string> expected;
  std::set<std::string> expected_links;
  for (long i = 1; i <= moves; ++i) {
    expected.insert("source" + std::to_string(i));
    if (i % 2 == 0) expected.insert("intruder" + std::to_string(i));
    if (i % 2 == 1) expected_links.insert("anchor" + std::to_string(i));
  }
  EXPECT_TRUE(contents == expected) << "a file was lost or duplicated";
  EXPECT_EQ(live_links, expected_links) << "a live link swapped in was removed";
  EXPECT_GT(refused, 0) << "the intruder must also come before the move";
}

TEST_F(OperationsTest, DeleteRemovesOneEntryNeverContents) {
  SKIP_WITHOUT_LINKS();
  fs::create_directories(home_ / "full" / "inner");
  fs::create_directories(home_ / "empty");
  fs::create_directories(home_ / "target_dir");
  write_file(home_ / "target_dir" / "keep", "keep");
  fs::create_directory_symlink(home_ / "target_dir", home_ / "dir_link");
  write_file(home_ / "file", "");
  // a/link leads to b/target, and b holds a "link" of its own: a trailing
  // separator must not make the entry acted on the one in b.
  fs::create_directories(home_ / "a");
  fs::create_directories(home_ / "b" / "target");
  write_file(home_ / "b" / "link", "b's own");
  fs::create_directory_symlink(home_ / "b" / "target", home_ / "a" / "link");
  struct Row {
    const char* name;
    std::string path;
    std::string expected;
  };
  const std::vector<Row> rows = {
      {"a folder with contents", "full", "directory must be empty"},
      {"a missing path", "missing", "cannot inspect path"},
      {"an empty folder", "empty", "ok"},
      {"a link to a folder", "dir_link", "ok"},
      {"a file", "file", "ok"},
      {"a file the system will not remove", "/proc/self/status", "cannot delete file"},
      {"a link to a folder, with a trailing separator", "a/link/", "ok"},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(outcome(call(request("delete", {{"path", row.path}}))), row.expected) << row.name;
  }
  EXPECT_TRUE(fs::is_directory(home_ / "full" / "inner"));
  EXPECT_EQ(read_file(home_ / "target_dir" / "keep"), "keep");
  EXPECT_FALSE(fs::exists(fs::symlink_status(home_ / "dir_link")));
  EXPECT_EQ(read_file(home_ / "b" / "link"), "b's own");
  EXPECT_TRUE(fs::is_directory(home_ / "b" / "target"));
  EXPECT_EQ(call(request("delete", {{"path", "full/inner"}})),
            success({{"deleted", at("full/inner")}, {"nonRecursive", true}}));
}

// ---------------------------------------------------------------------------
// write and edit

std::string temporary_for(const fs::path& target_without_extension) {
  return target_without_extension.string() + ".plovik-tmp-" +
         std::to_string(platform::process_id());
}

TEST_F(OperationsTest, WriteReplacesWholeThroughATemporaryFile) {
  SKIP_WITHOUT_LINKS();
  fs::create_directories(home_ / "dir");
  write_file(home_ / "old.txt", "old content");
  write_file(home_ / "victim", "victim");
  fs::create_symlink(home_ / "victim", home_ / "link");
  struct Row {
    const char* name;
    std::string path;
    std::string content;
    std::string expected;
  };
  const std::vector<Row> rows = {
      {"a new file", "new.txt", "fresh", "ok"},
      {"an existing file", "old.txt", "replaced", "ok"},
      {"empty content", "empty.txt", "", "ok"},
      {"exactly 64 KiB", "big.txt", std::string(65536, 'x'), "ok"},
      {"over 64 KiB", "bigger.txt", std::string(65537, 'x'),
       "invalid argument length or characters"},
      {"a missing folder", "nowhere/new.txt", "x", "parent directory missing"},
      {"a file as the folder", "old.txt/new.txt", "x", "parent directory missing"},
      {"the root", "/", "x", "missing parent directory"},
      {"onto a folder", "dir", "x", "target must be a regular file"},
      {"onto a link", "link", "x", "target must be a regular file"},
      {"a trailing separator names a folder", "old.txt/", "x", "target must be a regular file"},
      {"a new name with a trailing separator", "fresh/", "x", "target must be a regular file"},
  };
  for (const Row& row : rows) {
    const json reply = call(request("write", {{"path", row.path}, {"content", row.content}}));
    EXPECT_EQ(outcome(reply), row.expected) << row.name;
    if (row.expected != "ok") continue;
    EXPECT_EQ(reply["data"], json({{"bytesWritten", row.content.size()}, {"path", at(row.path)}}))
        << row.name;
    EXPECT_EQ(read_file(home_ / row.path), row.content) << row.name;
  }
  EXPECT_EQ(read_file(home_ / "victim"), "victim");
  EXPECT_EQ(read_file(home_ / "old.txt"), "replaced");
  EXPECT_FALSE(fs::exists(home_ / "fresh"));
  EXPECT_TRUE(fs::is_symlink(home_ / "link"));
  for (const auto& entry : fs::directory_iterator(home_)) {
    EXPECT_EQ(entry.path().string().find("plovik-tmp"), std::string::npos) << entry.path();
  }
}

TEST_F(OperationsTest, TemporaryNamesAndAnOccupiedTemporaryPath) {
  SKIP_WITHOUT_LINKS();
  write_file(home_ / "notes.txt", "notes");
  write_file(temporary_for(home_ / "notes"), "someone else's");
  for (const char* target : {"notes.txt", "notes.md"}) {
    EXPECT_EQ(outcome(call(request("write", {{"path", target}, {"content", "x"}}))),
              "temporary path occupied")
        << target;
  }
  EXPECT_EQ(read_file(home_ / "notes.txt"), "notes");
  EXPECT_EQ(read_file(temporary_for(home_ / "notes")), "someone else's");
  EXPECT_FALSE(fs::exists(home_ / "notes.md"));

  // A dangling link there is not "occupied", but creating the file fails,
  // and what is there is left alone.
  fs::create_symlink(home_ / "elsewhere", temporary_for(home_ / "archive.tar"));
  EXPECT_EQ(outcome(call(request("write", {{"path", "archive.tar.gz"}, {"content", "x"}}))),
            "cannot create temporary file");
  EXPECT_TRUE(fs::is_symlink(temporary_for(home_ / "archive.tar")));
  EXPECT_FALSE(fs::exists(home_ / "elsewhere"));

  fs::remove(temporary_for(home_ / "archive.tar"));
  const std::vector<std::pair<std::string, std::string>> names = {
      {"Makefile", "Makefile"}, {".profile", ".profile"}, {"archive.tar.gz", "archive.tar"}};
  for (const auto& [target, stem] : names) {
    // Occupying the expected name proves which name is used.
    const std::string temporary = temporary_for(home_ / stem);
    write_file(temporary, "");
    EXPECT_EQ(outcome(call(request("write", {{"path", target}, {"content", "x"}}))),
              "temporary path occupied")
        << target;
    fs::remove(temporary);
    EXPECT_EQ(outcome(call(request("write", {{"path", target}, {"content", "x"}}))), "ok")
        << target;
  }
}

TEST_F(OperationsTest, WriteKeepsTheTargetsPermissionBits) {
  SKIP_WITHOUT_POSIX_PATHS();
  write_file(home_ / "private", "secret");
  fs::permissions(home_ / "private", fs::perms::owner_read | fs::perms::owner_write);
  write_file(home_ / "shared", "shared");
  fs::permissions(home_ / "shared", fs::perms(0754));
  ASSERT_EQ(outcome(call(request("write", {{"path", "private"}, {"content", "new"}}))), "ok");
  ASSERT_EQ(outcome(call(request("write", {{"path", "shared"}, {"content", "new"}}))), "ok");
  ASSERT_EQ(outcome(call(request("edit", {{"path", "private"}, {"old", "new"}, {"new", "n"}}))),
            "ok");
  EXPECT_EQ(fs::status(home_ / "private").permissions() & fs::perms::all, fs::perms(0600));
  EXPECT_EQ(fs::status(home_ / "shared").permissions() & fs::perms::all, fs::perms(0754));
  EXPECT_EQ(read_file(home_ / "private"), "n");
}

TEST_F(OperationsTest, EditReplacesExactlyOneSpan) {
  SKIP_WITHOUT_LINKS();
  write_file(home_ / "link_target", "one two");
  fs::create_symlink(home_ / "link_target", home_ / "link");
  struct Row {
    const char* name;
    std::string content;  // the file before; "<none>" for no file
    json old_text;
    json new_text;
    std::string expected;
    std::string after;  // the file after
  };
  const std::string full(65536, 'x');
  const std::vector<Row> rows = {
      {"one occurrence", "hello world", "world", "there", "ok", "hello there"},
      {"overlapping occurrences count once", "aaa", "aa", "b", "ok", "ba"},
      {"new text is literal", "x", "x", "$& $1 \\1", "ok", "$& $1 \\1"},
      {"an empty replacement deletes", "keep cut keep", " cut", "", "ok", "keep keep"},
      {"two occurrences", "ab ab", "ab", "c", "edit requires exactly one matching span", "ab ab"},
      {"no occurrence", "abc", "z", "c", "edit requires exactly one matching span", "abc"},
      {"empty find text", "abc", "", "c", "find text cannot be empty", "abc"},
      {"find text of 65536 bytes passes the argument check", "abc", full, "", 
       "edit requires exactly one matching span", "abc"},
      {"find text of 65537 bytes", "abc", full + "x", "", "invalid argument length or characters",
       "abc"},
      {"no new text", "abc", "a", nullptr, "missing string argument", "abc"},
      {"invalid UTF-8", "caf\xE9", "caf", "x", "cannot read UTF-8 file", "caf\xE9"},
      {"a missing file", "<none>", "a", "b", "cannot read UTF-8 file", "<none>"},
      {"a result over 64 KiB", std::string(65535, 'x') + "y", "y", "yy", "content exceeds 64 KiB",
       std::string(65535, 'x') + "y"},
      {"a file over 64 KiB", full + "x", "x", "y", "file exceeds 64 KiB", full + "x"},
      {"a file over 64 KiB, invalid UTF-8 within the limit", "\xFF" + full, "x", "y",
       "cannot read UTF-8 file", "\xFF" + full},
  };
  for (const Row& row : rows) {
    const fs::path file = home_ / "edit.txt";
    fs::remove(file);
    if (row.content != "<none>") write_file(file, row.content);
    json fields = {{"path", "edit.txt"}, {"old", row.old_text}};
    if (!row.new_text.is_null()) fields["new"] = row.new_text;
    const json reply = call(request("edit", fields));
    EXPECT_EQ(outcome(reply), row.expected) << row.name;
    if (row.expected == "ok") {
      EXPECT_EQ(reply["data"], json({{"path", at("edit.txt")}, {"replacements", 1}})) << row.name;
    }
    const std::string after = fs::exists(file) ? read_file(file) : "<none>";
    EXPECT_EQ(after, row.after) << row.name;
  }
  EXPECT_EQ(outcome(call(request("edit", {{"path", "link"}, {"old", "one"}, {"new", "1"}}))),
            "target must be a regular file");
  EXPECT_EQ(read_file(home_ / "link_target"), "one two");
}

TEST_F(OperationsTest, EditOfAHugeFileReadsOnlyPastTheLimit) {
  const fs::path huge = home_ / "huge.txt";
  write_file(huge, "x");
  fs::resize_file(huge, std::uint64_t{8} << 30);  // sparse: 8 GiB of NUL bytes
  EXPECT_EQ(outcome(call(request("edit", {{"path", "huge.txt"}, {"old", "x"}, {"new", "y"}}))),
            "file exceeds 64 KiB");
}

// ---------------------------------------------------------------------------
// search

std::vector<std::string> matches(const json& reply) {
  std::vector<std::string> out;
  for (const json& m : reply["data"]["matches"]) out.push_back(m.get<std::string>());
  return out;
}

TEST_F(OperationsTest, SearchMatchesNamesWithoutCase) {
  SKIP_WITHOUT_LINKS();
  const fs::path root = home_ / "root";
  fs::create_directories(root / "Quarterly-Reports");
  write_file(root / "report.txt", "");
  write_file(root / "REPORT.md", "");
  write_file(root / "other.txt", "");
  write_file(root / "\xC3\x85NGSTR\xC3\x96M", "");  // ÅNGSTRÖM
  fs::create_symlink(root / "report.txt", root / "report-link");
  fs::create_directory_symlink(root / "Quarterly-Reports", root / "linked");
  write_file(root / "Quarterly-Reports" / "inner", "");
  const json reply = call(request("search", {{"path", "root"}, {"query", "Report"}}));
  std::vector<std::string> found = matches(reply);
  std::sort(found.begin(), found.end());
  const std::vector<std::string> expected = {at("root/Quarterly-Reports"), at("root/REPORT.md"),
                                             at("root/report.txt")};
  EXPECT_EQ(found, expected);
  EXPECT_EQ(reply["data"]["maxDepth"], 4);
  EXPECT_EQ(reply["data"]["root"], at("root"));
  const json unicode = request("search", {{"path", "root"}, {"query", "\xC3\xA5ngstr\xC3\xB6m"}});
  EXPECT_EQ(matches(call(unicode)),
            std::vector<std::string>{at("root/\xC3\x85NGSTR\xC3\x96M")});
  // Nothing below the linked folder was entered.
  EXPECT_TRUE(matches(call(request("search", {{"path", "root"}, {"query", "inner"}}))).size() == 1);

  EXPECT_EQ(outcome(call(request("search", {{"path", "root"}, {"query", ""}}))),
            "invalid search query");
  EXPECT_EQ(outcome(call(request("search", {{"path", "root"}, {"query", std::string(129, 'q')}}))),
            "invalid argument length or characters");
  EXPECT_EQ(outcome(call(request("search", {{"path", "root"}}))), "missing string argument");
  EXPECT_EQ(call(request("search", {{"path", "missing"}, {"query", "x"}})),
            success({{"matches", json::array()}, {"maxDepth", 4}, {"root", at("missing")}}));
}

TEST_F(OperationsTest, SearchKeepsItsBounds) {
  SKIP_WITHOUT_POSIX_PATHS();
  // Depth: a match inside a folder of depth 4 is found, one deeper is not.
  fs::path deep = home_ / "deep";
  for (int depth = 1; depth <= 5; ++depth) {
    deep /= "d" + std::to_string(depth);
    fs::create_directories(deep);
    write_file(deep / ("hit" + std::to_string(depth)), "");
  }
  const std::vector<std::string> found =
      matches(call(request("search", {{"path", "deep"}, {"query", "hit"}})));
  const auto has = [&](const std::string& name) {
    return std::any_of(found.begin(), found.end(),
                       [&](const std::string& m) { return m.find(name) != std::string::npos; });
  };
  EXPECT_EQ(found.size(), 4u);
  EXPECT_TRUE(has("/d4/hit4")) << "five levels below the root";
  EXPECT_FALSE(has("hit5")) << "six levels below the root";

  // Breadth: 300 matching files in one folder give at most 200 of them.
  fs::create_directories(home_ / "wide");
  for (int i = 0; i < 300; ++i) write_file(home_ / "wide" / ("w" + std::to_string(i)), "");
  fs::create_directories(home_ / "wide_root" );
  fs::rename(home_ / "wide", home_ / "wide_root" / "wide");
  const auto wide = matches(call(request("search", {{"path", "wide_root/wide"}, {"query", "w"}})));
  EXPECT_EQ(wide.size(), 100u) << "100 matches end the search";
  fs::create_directories(home_ / "few");
  for (int i = 0; i < 150; ++i) write_file(home_ / "few" / ("m" + std::to_string(i)), "");
  EXPECT_EQ(matches(call(request("search", {{"path", "few"}, {"query", "M"}}))).size(), 100u);

  // 300 entries, every tenth a match: only the first 200 enumerated count.
  const fs::path breadth = home_ / "breadth";
  fs::create_directories(breadth);
  for (int i = 0; i < 300; ++i) {
    write_file(breadth / ((i % 10 == 0 ? "hit" : "miss") + std::to_string(i)), "");
  }
  const auto folder = platform::open_folder_path(breadth.string(), false);
  ASSERT_TRUE(folder.ok());
  std::vector<std::string> expected;
  for (const auto& entry : folder.value.list(200, false).entries) {
    if (entry.name.rfind("hit", 0) == 0) expected.push_back((breadth / entry.name).string());
  }
  ASSERT_LT(expected.size(), 30u) << "the cut must leave some matches out";
  EXPECT_EQ(matches(call(request("search", {{"path", "breadth"}, {"query", "HIT"}}))), expected);
}

// 300 entries with distinct names: only the first 200 enumerated are looked
// at, so the 200th can be found and the 201st cannot.
TEST_F(OperationsTest, SearchTakesTwoHundredEntriesPerFolder) {
  const fs::path wide = home_ / "wide";
  fs::create_directories(wide);
  for (int i = 100; i < 400; ++i) write_file(wide / ("e" + std::to_string(i)), "");
  const auto folder = platform::open_folder_path(wide.string(), false);
  ASSERT_TRUE(folder.ok());
  const std::vector<platform::DirEntry> order = folder.value.list(300, false).entries;
  ASSERT_EQ(order.size(), 300u);
  const std::string last_taken = order[199].name;
  const std::string first_left = order[200].name;
  EXPECT_EQ(matches(call(request("search", {{"path", "wide"}, {"query", last_taken}}))),
            std::vector<std::string>{(wide / last_taken).string()});
  EXPECT_EQ(matches(call(request("search", {{"path", "wide"}, {"query", first_left}}))),
            std::vector<std::string>{});
}

TEST_F(OperationsTest, SearchNeverEntersAProtectedFolder) {
  SKIP_WITHOUT_POSIX_PATHS();
  fs::create_directories(home_ / ".ssh");
  write_file(home_ / ".ssh" / "ssh_key", "");
  fs::create_directories(home_ / ".sshx");
  write_file(home_ / ".sshx" / "ssh_note", "");
  fs::create_directories(home_ / ".SSH");
  write_file(home_ / ".SSH" / "ssh_upper", "");
  auto found = matches(call(request("search", {{"path", "~"}, {"query", "ssh"}})));
  std::sort(found.begin(), found.end());
  const std::vector<std::string> expected = {at(".SSH"), at(".ssh"), at(".sshx"),
                                             at(".sshx/ssh_note")};
  EXPECT_EQ(found, expected);
}

// ---------------------------------------------------------------------------
// The folder swap race: admission sees a real folder, the operation then
// meets a link to a protected folder (or the other way round). Nothing inside
// the protected folder may ever be read, created, replaced or removed.

TEST_F(OperationsTest, AFolderSwappedForALinkNeverLeadsIntoAProtectedFolder) {
  // Without links the swap never happens, and the loop only costs time.
  SKIP_WITHOUT_LINKS();
  const fs::path ssh = home_ / ".ssh";
  fs::create_directories(ssh);
  write_file(ssh / "target.txt", "PROTECTED");
  write_file(ssh / "gone.txt", "PROTECTED");
  fs::create_directories(ssh / "emptydir");
  const fs::path box = home_ / "work" / "box";
  const fs::path real = home_ / "work" / "real";
  fs::create_directories(box);
  write_file(box / "target.txt", "plain");
  fs::create_directories(box / "emptydir");

  std::atomic<bool> stop = false;
  std::thread flipper([&] {
    std::error_code ignored;
    while (!stop) {
      fs::rename(box, real, ignored);
      fs::create_directory_symlink(ssh, box, ignored);
      fs::remove(box, ignored);
      fs::rename(real, box, ignored);
    }
  });
  std::set<std::string> seen;
  for (int i = 0; i < 400; ++i) {
    const std::vector<json> requests = {
        request("read", {{"path", "work/box/target.txt"}}),
        request("write", {{"path", "work/box/target.txt"}, {"content", "plain"}}),
        request("edit", {{"path", "work/box/target.txt"}, {"old", "plain"}, {"new", "plain"}}),
        request("write", {{"path", "work/box/new.txt"}, {"content", "new"}}),
        request("mkdir", {{"path", "work/box/made"}}),
        request("delete", {{"path", "work/box/made"}}),
        request("delete", {{"path", "work/box/gone.txt"}}),
        request("delete", {{"path", "work/box/emptydir"}}),
        request("move", {{"path", "work/box/target.txt"}, {"destination", "work/box/moved.txt"}}),
        request("move", {{"path", "work/box/moved.txt"}, {"destination", "work/box/target.txt"}}),
        request("list", {{"path", "work/box"}}),
    };
    for (const json& r : requests) {
      const json reply = call(r);
      seen.insert(outcome(reply));
      EXPECT_EQ(reply.dump().find("PROTECTED"), std::string::npos) << r.dump();
      EXPECT_EQ(reply.dump().find("gone.txt"), std::string::npos) << r.dump();
    }
  }
  stop = true;
  flipper.join();
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(ssh)) names.insert(entry.path().filename().string());
  EXPECT_EQ(names, (std::set<std::string>{"emptydir", "gone.txt", "target.txt"}));
  EXPECT_EQ(read_file(ssh / "target.txt"), "PROTECTED");
  EXPECT_EQ(read_file(ssh / "gone.txt"), "PROTECTED");
  EXPECT_TRUE(seen.count("ok")) << "the race must also let requests through";
}

}  // namespace

namespace {

// The real protected folder and an ordinary one trade places (and back)
// once during each request, at a moment that moves through the request from
// one to the next, while the requests name the ordinary one: whatever the
// admission saw, what is then opened is checked, so nothing in the protected
// folder is ever read, listed, created, replaced or removed. The swap comes
// after the request has begun: a request that found the two already swapped
// when it began would rightly take the folder it found in the protected
// place for the protected one.
TEST_F(OperationsTest, AProtectedFolderSwappedInAfterAdmissionIsRefused) {
  const fs::path ssh = home_ / ".ssh";
  const fs::path work = home_ / "w";
  fs::create_directories(ssh / "emptydir");
  write_file(ssh / "target.txt", "PROTECTED");
  write_file(ssh / "gone.txt", "PROTECTED");
  fs::create_directories(work / "emptydir");
  write_file(work / "target.txt", "plain");
  const auto home_folder = platform::open_folder_path(home_.string(), false);
  ASSERT_TRUE(home_folder.ok());
  if (platform::exchange_entries(home_folder.value, "w", home_folder.value, ".ssh") ==
      platform::FsError::invalid) {
    GTEST_SKIP() << "this file system cannot swap two names";
  }
  platform::exchange_entries(home_folder.value, "w", home_folder.value, ".ssh");

  std::atomic<bool> stop = false;
  std::atomic<long> round = 0;  // the request under way
  std::atomic<long> done = 0;   // the last round whose swap is undone
  std::atomic<long> span = 200;  // microseconds the last request took
  std::thread racer([&] {
    for (long seen = 0; !stop;) {
      if (round == seen) {
        std::this_thread::yield();
        continue;
      }
      seen = round;
      const auto at = std::chrono::steady_clock::now() +
                      std::chrono::microseconds((30 + (seen * 37) % 71) * span / 100);
      while (std::chrono::steady_clock::now() < at) {
      }
      platform::exchange_entries(home_folder.value, "w", home_folder.value, ".ssh");
      platform::exchange_entries(home_folder.value, "w", home_folder.value, ".ssh");
      done = seen;
    }
  });
  const std::vector<json> requests = {
      request("read", {{"path", "w/target.txt"}}),
      request("stat", {{"path", "w/gone.txt"}}),
      request("list", {{"path", "w"}}),
      request("search", {{"path", "w"}, {"query", "gone"}}),
      request("write", {{"path", "w/target.txt"}, {"content", "plain"}}),
      request("edit", {{"path", "w/target.txt"}, {"old", "plain"}, {"new", "plain"}}),
      request("write", {{"path", "w/new.txt"}, {"content", "new"}}),
      request("mkdir", {{"path", "w/made"}}),
      request("delete", {{"path", "w/made"}}),
      request("delete", {{"path", "w/new.txt"}}),
      request("delete", {{"path", "w/gone.txt"}}),
      request("delete", {{"path", "w/emptydir"}}),
      request("mkdir", {{"path", "w/emptydir"}}),
      request("move", {{"path", "w/target.txt"}, {"destination", "w/moved.txt"}}),
      request("move", {{"path", "w/moved.txt"}, {"destination", "w/target.txt"}}),
  };
  std::map<std::string, int> outcomes;
  int escapes = 0;
  // Bounded in time, not in requests: slow builds still finish.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  while (std::chrono::steady_clock::now() < deadline) {
    for (const json& r : requests) {
      const auto began = std::chrono::steady_clock::now();
      const long this_round = ++round;
      const json reply = call(r);
      span = std::chrono::duration_cast<std::chrono::microseconds>(
                 std::chrono::steady_clock::now() - began)
                 .count();
      while (done != this_round) std::this_thread::yield();
      ++outcomes[r["mode"].get<std::string>() + ": " + outcome(reply)];
      const std::string text = reply.dump();
      const bool leaked = text.find("PROTECTED") != std::string::npos ||
                          text.find("gone.txt") != std::string::npos ||
                          (r["mode"] == "stat" && outcome(reply) == "ok");
      if (leaked) {
        ++escapes;
        ADD_FAILURE() << r.dump() << " gave " << text;
      }
    }
  }
  stop = true;
  racer.join();
  EXPECT_EQ(escapes, 0);
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(ssh)) {
    names.insert(entry.path().filename().string());
  }
  EXPECT_EQ(names, (std::set<std::string>{"emptydir", "gone.txt", "target.txt"}));
  EXPECT_EQ(read_file(ssh / "target.txt"), "PROTECTED");
  EXPECT_EQ(read_file(ssh / "gone.txt"), "PROTECTED");
  EXPECT_GT(outcomes["read: ok"], 0) << "the race must also let requests through";
  int refused = 0;
  for (const auto& [key, count] : outcomes) {
    if (key.find("Plovik credentials and OS secret folders are protected") != std::string::npos) {
      refused += count;
    }
  }
  EXPECT_GT(refused, 0) << "the race must also land between admission and opening";
}

}  // namespace
