#include "operations.h"

#include <string>
#include <string_view>

#include "platform.h"
#include "policy.h"
#include "processes.h"
#include "protocol.h"
#include "text.h"

namespace operations {
namespace {

using nlohmann::json;
using protocol::Result;

constexpr std::string_view UNKNOWN_OPERATION = "unknown operation";

// ---------------------------------------------------------------------------
// TEMPORARY: a minimal route for the five process operations, so that the
// shell jobs can be tried end to end before the full dispatcher arrives. It
// is replaced whole by the dispatcher at the merge; nothing else depends on
// it. Only the checks the process operations need are here.

constexpr std::string_view INVALID_ID = "invalid request id";
constexpr std::string_view HOME_UNAVAILABLE = "home unavailable";
constexpr std::string_view SHELL_REFUSED = "shell requires Full Access in local Plovik settings";
constexpr std::string_view MISSING_STRING = "missing string argument";
constexpr std::string_view BAD_ARGUMENT = "invalid argument length or characters";
constexpr std::string_view INVALID_PATH = "invalid path";
constexpr std::string_view TRAVERSAL = "parent-directory traversal denied";
constexpr std::string_view EMPTY_COMMAND = "empty command";
constexpr std::string_view NO_WORKING_DIRECTORY = "working directory does not exist";
constexpr std::size_t COMMAND_LIMIT = 4096;
constexpr std::size_t PATH_LIMIT = 2048;

bool valid_id(const std::string& id) {
  if (id.size() != 36) return false;
  for (const char c : id) {
    const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex && c != '-') return false;
  }
  return true;
}

struct Text {
  std::string value;
  std::string_view error;
};

Text data_string(const json& request, const char* key, std::size_t limit) {
  const auto it = request.find(key);
  if (it == request.end() || !it->is_string()) return {{}, MISSING_STRING};
  std::string value = it->get<std::string>();
  if (value.size() > limit || value.find('\0') != std::string::npos ||
      value.find('\r') != std::string::npos) {
    return {{}, BAD_ARGUMENT};
  }
  return {std::move(value), {}};
}

Text path_arg(const json& request, const char* key, const std::string& home) {
  Text raw = data_string(request, key, PATH_LIMIT);
  if (!raw.error.empty()) return raw;
  if (raw.value.empty()) return {{}, INVALID_PATH};
  std::string path;
  if (raw.value == "~") {
    path = home;
  } else if (raw.value.rfind("~/", 0) == 0) {
    const std::string rest = raw.value.substr(2);
    path = platform::is_absolute(rest) ? rest : platform::join_path(home, rest);
  } else if (platform::is_absolute(raw.value)) {
    path = raw.value;
  } else {
    path = platform::join_path(home, raw.value);
  }
  std::size_t begin = 0;
  while (begin <= path.size()) {
    std::size_t end = begin;
    while (end < path.size() && !platform::is_separator(path[end])) ++end;
    if (std::string_view(path).substr(begin, end - begin) == "..") return {{}, TRAVERSAL};
    begin = end + 1;
  }
  return {std::move(path), {}};
}

struct ShellArgs {
  std::string command;
  std::string cwd;
  std::string_view error;
};

ShellArgs shell_args(const json& request, const std::string& home) {
  Text command = data_string(request, "command", COMMAND_LIMIT);
  if (!command.error.empty()) return {{}, {}, command.error};
  if (!text::is_valid_utf8(command.value) ||
      text::trim_unicode_whitespace(command.value).empty()) {
    return {{}, {}, EMPTY_COMMAND};
  }
  std::string cwd = home;
  if (request.contains("cwd")) {
    Text given = path_arg(request, "cwd", home);
    if (!given.error.empty()) return {{}, {}, given.error};
    cwd = std::move(given.value);
  }
  const auto folder = platform::metadata(cwd, true);
  if (!folder.ok() || folder.kind != platform::FileKind::directory) {
    return {{}, {}, NO_WORKING_DIRECTORY};
  }
  return {std::move(command.value), std::move(cwd), {}};
}

bool is_process_mode(const std::string& mode) {
  return mode == "exec" || mode == "process_start" || mode == "process_list" ||
         mode == "process_read" || mode == "process_stop";
}

boost::asio::awaitable<Result> route_process(const json& request, const std::string& mode,
                                             const std::string& id, const std::string& home,
                                             RequestContext& context) {
  const auto demo = request.find("demo");
  const bool is_demo = demo != request.end() && demo->is_boolean() && demo->get<bool>();
  const auto location = policy::AccessSettings::default_path();
  const auto settings =
      location ? policy::AccessSettings::load(*location) : policy::AccessSettings{};
  if (is_demo || settings.mode != policy::AccessMode::full) {
    co_return Result::failure(SHELL_REFUSED);
  }
  if (mode == "process_list") co_return processes::list();
  if (mode == "process_read") co_return processes::read(request);
  if (mode == "process_stop") co_return processes::stop(request);
  ShellArgs args = shell_args(request, home);
  if (!args.error.empty()) co_return Result::failure(args.error);
  co_return co_await processes::start(id, std::move(args.command), std::move(args.cwd),
                                      mode == "exec", context.slot, context.jobs, context.pool);
}

// END OF TEMPORARY ROUTE
// ---------------------------------------------------------------------------

std::string string_member(const json& request, const char* key) {
  const auto it = request.is_object() ? request.find(key) : request.end();
  return it != request.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

boost::asio::awaitable<json> handle(const json& request, RequestContext& context) {
  const std::string id = protocol::request_id(request);
  const std::string mode = string_member(request, "mode");
  if (!is_process_mode(mode)) co_return protocol::reply(id, Result::failure(UNKNOWN_OPERATION));
  if (!valid_id(id)) co_return protocol::reply(id, Result::failure(INVALID_ID));
  const auto home = policy::home_folder();
  if (!home) co_return protocol::reply(id, Result::failure(HOME_UNAVAILABLE));
  const Result result = co_await route_process(request, mode, id, *home, context);
  co_return protocol::reply(id, result);
}

}  // namespace operations
