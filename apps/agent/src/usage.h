// The command line. The agent takes its configuration from the environment
// only; the one thing its arguments can do is ask for a fixed text.
#ifndef PLOVIK_USAGE_H_
#define PLOVIK_USAGE_H_

#include <optional>
#include <string_view>

namespace usage {

// What the agent prints to standard output, before exiting with status 0,
// when `first_argument` is exactly one of its switches: "--startup-smoke"
// (the smoke-test line), "--help" (the usage: switches, variables, defaults,
// exit statuses) or "--version". Nothing for any other argument, which is
// ignored. Reads no variable and touches no file.
std::optional<std::string_view> switch_output(std::string_view first_argument);

}  // namespace usage

#endif  // PLOVIK_USAGE_H_
