#include "connection_status.h"

#include <atomic>
#include <filesystem>
#include <regex>
#include <thread>

#include <gtest/gtest.h>

#include "test_support.h"

namespace {

namespace fs = std::filesystem;
using test_support::ScopedEnv;
using test_support::TempFolder;

const std::string PID = std::to_string(platform::process_id());

TEST(ConnectionStatusTest, TemporaryFileSitsBesideTheStatusFile) {
  struct Row {
    const char* path;
    Channel channel;
    std::string expected;
  };
  const Row rows[] = {
      {"/h/.config/plovik/connection-status.json", Channel::account,
       "/h/.config/plovik/connection-status.tmp-" + PID + "-account"},
      {"/h/status", Channel::mcp, "/h/status.tmp-" + PID + "-mcp"},
      {"/h/.status", Channel::mcp, "/h/.status.tmp-" + PID + "-mcp"},
      {"/h/a.b/status", Channel::account, "/h/a.b/status.tmp-" + PID + "-account"},
      {"/h/s.tar.gz", Channel::account, "/h/s.tar.tmp-" + PID + "-account"},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(connection_status::temporary_path(row.path, row.channel), row.expected) << row.path;
  }
}

TEST(ConnectionStatusTest, WritesAndRemovesTheDefaultFilesSideBySide) {
  TempFolder home("status-home");
  ScopedEnv env;
  env.set("HOME", home.path().string());
  env.set("USERPROFILE", std::nullopt);
  env.set("PLOVIK_CONNECTION_STATUS_FILE", std::nullopt);
  env.set("PLOVIK_MCP_CONNECTION_STATUS_FILE", std::nullopt);

  EXPECT_EQ(connection_status::connected(Channel::account), std::nullopt);
  EXPECT_EQ(connection_status::connected(Channel::mcp), std::nullopt);
  const fs::path folder = home.path() / ".config" / "plovik";
  const std::regex account(R"(\{"channel":"account","connected":true,"last_heartbeat":[1-9][0-9]*,"pid":)" +
                           PID + R"(\})");
  EXPECT_TRUE(std::regex_match(test_support::read_file(folder / "connection-status.json"), account))
      << test_support::read_file(folder / "connection-status.json");
  EXPECT_TRUE(fs::exists(folder / "mcp-connection-status.json"));
  EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 2)
      << "a temporary file was left behind";

  connection_status::disconnected(Channel::account);
  connection_status::disconnected(Channel::account);  // harmless when already gone
  EXPECT_FALSE(fs::exists(folder / "connection-status.json"));
  EXPECT_TRUE(fs::exists(folder / "mcp-connection-status.json"));
}

TEST(ConnectionStatusTest, OverrideLocations) {
  TempFolder root("status-override");
  ScopedEnv env;
  env.set("HOME", std::nullopt);
  env.set("USERPROFILE", std::nullopt);
  const std::string deep = (root.path() / "a" / "b" / "status").string();
  struct Row {
    const char* name;
    std::optional<std::string> override;
    std::optional<std::string> error;
    std::optional<std::string> written;
  };
  const Row rows[] = {
      {"missing folders are created", deep, std::nullopt, deep},
      {"empty override has no parent", "", "missing parent", std::nullopt},
      {"no location at all", std::nullopt, std::nullopt, std::nullopt},
  };
  for (const Row& row : rows) {
    env.set("PLOVIK_CONNECTION_STATUS_FILE", row.override);
    EXPECT_EQ(connection_status::connected(Channel::account), row.error) << row.name;
    const bool written = row.written && fs::exists(*row.written);
    EXPECT_EQ(written, row.written.has_value()) << row.name;
    connection_status::disconnected(Channel::account);
    EXPECT_FALSE(row.written && fs::exists(*row.written)) << row.name;
  }
}

// Another local user may plant a hard link (or a symbolic link) to one of
// their victim's files at the temporary name, over and over, while the
// status file is rewritten. The write must never go through either.
TEST(ConnectionStatusTest, WriteNeverGoesThroughALinkPlantedAtTheTemporaryName) {
  TempFolder folder("status-plant");
  const fs::path status = folder.path() / "status.json";
  const fs::path victim = folder.path() / "victim";
  test_support::write_file(victim, "precious");
  ScopedEnv env;
  env.set("PLOVIK_CONNECTION_STATUS_FILE", status.string());
  const fs::path temporary = connection_status::temporary_path(status.string(), Channel::account);
  std::atomic<bool> done = false;
  std::thread planter([&] {
    for (int i = 0; !done; ++i) {
      std::error_code ignored;
      if (i % 2 == 0) {
        fs::create_hard_link(victim, temporary, ignored);
      } else {
        fs::create_symlink(victim, temporary, ignored);
      }
    }
  });
  for (int i = 0; i < 2000; ++i) connection_status::connected(Channel::account);
  done = true;
  planter.join();
  EXPECT_EQ(test_support::read_file(victim), "precious");
}

}  // namespace
