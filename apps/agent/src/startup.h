// What the agent checks before any channel starts: the two gateway
// addresses and the device credential. Each gives its value or the start-up
// error that ends the program.
#ifndef PLOVIK_STARTUP_H_
#define PLOVIK_STARTUP_H_

#include <optional>
#include <string>
#include <string_view>

namespace startup {

constexpr std::string_view DEFAULT_ACCOUNT_URL = "ws://127.0.0.1:8788/agent/ws";

// A start-up failure: one of the agent's own messages (shown quoted) or a
// system error (shown as it is).
struct StartupError {
  std::string text;
  bool own_message = true;

  static StartupError own(std::string_view message) { return {std::string(message), true}; }
  static StartupError system(std::string_view message) { return {std::string(message), false}; }

  // The text after "Error: ".
  std::string diagnostic() const;
};

template <class T>
struct Checked {
  std::optional<T> value;
  StartupError error;
};

struct Urls {
  std::string account;
  std::optional<std::string> mcp;  // nothing: no MCP channel
};

// Secure ("wss://"), or loopback with an explicit port ("ws://127.0.0.1:",
// "ws://localhost:") that really parses to that host without user
// information. Pure: reads nothing.
bool is_secure_url(std::string_view url);

// 32 to 256 bytes of ASCII without whitespace.
bool is_valid_credential(std::string_view credential);

// PLOVIK_WS_URL (or the default) and PLOVIK_MCP_WS_URL, admitted.
Checked<Urls> admit_urls();

// The device credential: the file named by PLOVIK_DEVICE_TOKEN_FILE when that
// is set (no fall-back), else PLOVIK_DEVICE_TOKEN; trimmed, then checked.
Checked<std::string> token();

}  // namespace startup

#endif  // PLOVIK_STARTUP_H_
