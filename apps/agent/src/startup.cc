#include "startup.h"

#include <algorithm>
#include <cstdint>

#include <nlohmann/json.hpp>

#include "platform/platform.h"
#include "text.h"
#include "transport.h"

namespace startup {
namespace {

constexpr std::string_view INSECURE_ACCOUNT_URL =
    "Use wss:// in production (ws:// only for loopback testing)";
constexpr std::string_view INSECURE_MCP_URL =
    "MCP WebSocket URL must be secure and distinct from account URL";
constexpr std::string_view TOKEN_NOT_REGULAR = "Token file must be a regular file";
constexpr std::string_view INVALID_CREDENTIAL = "Invalid Plovik device credential";
constexpr std::string_view NO_VARIABLE = "environment variable not found";
constexpr std::string_view NOT_UTF8 = "stream did not contain valid UTF-8";
constexpr std::size_t MIN_CREDENTIAL_BYTES = 32;
constexpr std::size_t MAX_CREDENTIAL_BYTES = 256;

bool starts_with(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

Checked<std::string> read_credential_source() {
  const auto file = platform::get_env_text("PLOVIK_DEVICE_TOKEN_FILE");
  if (!file) {
    auto value = platform::get_env_text("PLOVIK_DEVICE_TOKEN");
    if (!value) return {std::nullopt, StartupError::system(NO_VARIABLE)};
    return {std::move(value), {}};
  }
  const auto metadata = platform::metadata(*file, false);
  if (!metadata.ok()) {
    return {std::nullopt, StartupError::system(platform::describe(metadata.error))};
  }
  if (metadata.kind == platform::FileKind::directory || metadata.kind == platform::FileKind::link) {
    return {std::nullopt, StartupError::own(TOKEN_NOT_REGULAR)};
  }
  auto content = platform::read_file(*file, UINT64_MAX, false);
  if (!content.ok()) return {std::nullopt, StartupError::system(platform::describe(content.error))};
  if (!text::is_valid_utf8(content.bytes)) return {std::nullopt, StartupError::system(NOT_UTF8)};
  return {std::move(content.bytes), {}};
}

}  // namespace

std::string StartupError::diagnostic() const {
  return own_message ? nlohmann::json(text).dump() : text;
}

// The prefix alone is not enough: in ws://127.0.0.1:@host/ the part before
// "@" is user information and the credential would travel in the clear to
// `host`. A ws:// text that does not parse at all never reaches the network
// (connecting fails on it first), so the prefix decides for it.
bool is_secure_url(std::string_view url) {
  if (starts_with(url, "wss://")) return true;
  if (!starts_with(url, "ws://127.0.0.1:") && !starts_with(url, "ws://localhost:")) return false;
  const auto endpoint = transport::parse_url(std::string(url));
  if (!endpoint) return true;
  return !endpoint->has_userinfo &&
         (endpoint->host == "127.0.0.1" || endpoint->host == "localhost");
}

bool is_valid_credential(std::string_view credential) {
  if (credential.size() < MIN_CREDENTIAL_BYTES || credential.size() > MAX_CREDENTIAL_BYTES) {
    return false;
  }
  return std::none_of(credential.begin(), credential.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte >= 0x80 || std::string_view(" \t\n\v\f\r").find(c) != std::string_view::npos;
  });
}

Checked<Urls> admit_urls() {
  const auto account = platform::get_env_text("PLOVIK_WS_URL");
  Urls urls{account.value_or(std::string(DEFAULT_ACCOUNT_URL)), std::nullopt};
  if (!is_secure_url(urls.account)) return {std::nullopt, StartupError::own(INSECURE_ACCOUNT_URL)};
  const auto mcp = platform::get_env_text("PLOVIK_MCP_WS_URL");
  if (mcp && !text::trim_unicode_whitespace(*mcp).empty()) {
    if (!is_secure_url(*mcp) || *mcp == urls.account) {
      return {std::nullopt, StartupError::own(INSECURE_MCP_URL)};
    }
    urls.mcp = mcp;
  }
  return {std::move(urls), {}};
}

Checked<std::string> token() {
  auto source = read_credential_source();
  if (!source.value) return source;
  const auto trimmed = std::string(text::trim_unicode_whitespace(*source.value));
  if (!is_valid_credential(trimmed)) return {std::nullopt, StartupError::own(INVALID_CREDENTIAL)};
  return {trimmed, {}};
}

}  // namespace startup
