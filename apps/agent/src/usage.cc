#include "usage.h"

namespace usage {
namespace {

// Laid out for help2man, which makes the manual page from it at build time:
// a "Usage:" line, a paragraph, then sections headed by a line ending in ':'.
constexpr std::string_view HELP =
    "Usage: plovik-agent [--mcp-stdio | --startup-smoke | --help | --version]\n"
    "Keeps two authenticated WebSocket channels open to a gateway (account:\n"
    "liveness only; MCP: requests) and carries out the gateway's file and\n"
    "shell-job requests, only within the local access settings.\n"
    "\n"
    "All configuration comes from the environment; arguments other than one\n"
    "switch below, given first, are ignored.\n"
    "\n"
    "Options:\n"
    "  --mcp-stdio      serve the same operations to a local MCP client over\n"
    "                   standard input and output (JSON-RPC lines) instead,\n"
    "                   within the same access settings; no gateway, credential\n"
    "                   or status file; ends at the end of input\n"
    "  --startup-smoke  print \"Plovik agent startup OK\" and exit\n"
    "  --help           print this text and exit\n"
    "  --version        print the version and exit\n"
    "\n"
    "Environment:\n"
    "  PLOVIK_WS_URL                      account channel address: wss://..., or\n"
    "                                     ws://127.0.0.1:PORT... or\n"
    "                                     ws://localhost:PORT... for loopback\n"
    "                                     testing (default\n"
    "                                     ws://127.0.0.1:8788/agent/ws)\n"
    "  PLOVIK_MCP_WS_URL                  MCP channel address, same rule, distinct\n"
    "                                     from the account address (default: no\n"
    "                                     MCP channel)\n"
    "  PLOVIK_DEVICE_TOKEN_FILE           a regular file holding the device\n"
    "                                     credential; when set, the only source\n"
    "  PLOVIK_DEVICE_TOKEN                the device credential: 32 to 256 ASCII\n"
    "                                     characters without blanks\n"
    "  PLOVIK_CONNECTION_STATUS_FILE      account channel status file (default\n"
    "                                     connection-status.json in the folder\n"
    "                                     ~/.config/plovik)\n"
    "  PLOVIK_MCP_CONNECTION_STATUS_FILE  MCP channel status file (default\n"
    "                                     mcp-connection-status.json in the\n"
    "                                     folder ~/.config/plovik)\n"
    "  PLOVIK_ACTIVITY_EVENTS             1: one event line on standard output\n"
    "                                     per request and per channel change\n"
    "                                     (standard error with --mcp-stdio;\n"
    "                                     default off)\n"
    "  PLOVIK_ACTIVITY_DETAILS_FILE       a file holding \"on\" adds path and\n"
    "                                     command previews to the events (default\n"
    "                                     off)\n"
    "  HOME, USERPROFILE                  the home folder (HOME first): the\n"
    "                                     access settings (access-policy.json in\n"
    "                                     ~/.config/plovik; a missing file means\n"
    "                                     full access), the status files, the\n"
    "                                     test folder ~/Plovik-Test\n"
    "\n"
    "Exit status:\n"
    "  0  after the console interrupt (SIGINT, SIGTERM; Ctrl+C on Windows),\n"
    "     after the end of input with --mcp-stdio, or after a switch above\n"
    "  1  after a start-up error, reported as one \"Error: ...\" line on\n"
    "     standard error\n";

constexpr std::string_view VERSION = "plovik-agent " PLOVIK_VERSION "\n";
constexpr std::string_view SMOKE_LINE = "Plovik agent startup OK\n";

}  // namespace

std::optional<std::string_view> switch_output(std::string_view first_argument) {
  if (first_argument == "--startup-smoke") return SMOKE_LINE;
  if (first_argument == "--help") return HELP;
  if (first_argument == "--version") return VERSION;
  return std::nullopt;
}

}  // namespace usage
