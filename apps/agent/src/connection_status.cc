#include "connection_status.h"

#include <chrono>
#include <cstdint>

#include <nlohmann/json.hpp>

#include "platform/platform.h"
#include "policy.h"
#include "protocol.h"

namespace {

constexpr std::string_view MISSING_PARENT = "missing parent";
constexpr std::string_view STATUS_FOLDER = ".config/plovik";

const char* override_variable(Channel channel) {
  return channel == Channel::account ? "PLOVIK_CONNECTION_STATUS_FILE"
                                     : "PLOVIK_MCP_CONNECTION_STATUS_FILE";
}

std::string_view default_file_name(Channel channel) {
  return channel == Channel::account ? "connection-status.json"
                                     : "mcp-connection-status.json";
}

// Seconds since 1970-01-01 UTC; 0 when the clock is earlier.
std::int64_t unix_time_seconds() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const std::int64_t seconds =
      std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count();
  return seconds < 0 ? 0 : seconds;
}

}  // namespace

std::string_view channel_name(Channel channel) {
  return channel == Channel::account ? "account" : "mcp";
}

namespace connection_status {

std::optional<std::string> path(Channel channel) {
  if (auto override = platform::get_env_text(override_variable(channel))) return override;
  const auto home = policy::home_folder();
  if (!home) return std::nullopt;
  return platform::join_path(platform::join_path(*home, STATUS_FOLDER),
                             default_file_name(channel));
}

std::string temporary_path(const std::string& status_path, Channel channel) {
  return platform::replace_extension(status_path, "tmp-" + std::to_string(platform::process_id()) +
                                                      "-" + std::string(channel_name(channel)));
}

std::optional<std::string> connected(Channel channel) {
  const auto status_path = path(channel);
  if (!status_path) return std::nullopt;
  const auto parent = platform::parent_path(*status_path);
  if (!parent) return std::string(MISSING_PARENT);
  const auto folder_error = platform::create_folders(*parent);
  if (folder_error != platform::FsError::none) return std::string(platform::describe(folder_error));
  const nlohmann::json status = {{"channel", channel_name(channel)},
                                 {"connected", true},
                                 {"last_heartbeat", unix_time_seconds()},
                                 {"pid", platform::process_id()}};
  const auto error = platform::replace_file(
      *status_path, temporary_path(*status_path, channel), protocol::serialize(status));
  if (error != platform::FsError::none) return std::string(platform::describe(error));
  return std::nullopt;
}

void disconnected(Channel channel) {
  if (const auto status_path = path(channel)) platform::remove_file(*status_path);
}

}  // namespace connection_status
