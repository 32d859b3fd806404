// The floor of the MCP benchmark: a stdio JSON-RPC server that does no work.
// Each request line is parsed (as any server must), and answered with a result
// prepared beforehand: the benchmark records the agent's own results for
// "initialize", "tools/list" and each benchmarked tool call, so this server
// sends the same bytes and a client parses the same replies, without a file
// being touched. Notifications get no answer; anything else -32601.
//
//   mcp_echo_server CANNED.json   {"methods": {m: result}, "tools": {name: result}}
#include <nlohmann/json.hpp>

#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <map>
#include <string>
#include <string_view>

namespace {

bool write_all(std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(1, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  std::ifstream file(argv[1]);
  const nlohmann::json canned = nlohmann::json::parse(file);
  std::map<std::string, std::string, std::less<>> methods, tools;
  for (const auto& [name, result] : canned.at("methods").items()) methods[name] = result.dump();
  for (const auto& [name, result] : canned.at("tools").items()) tools[name] = result.dump();

  std::string pending, reply;
  char buffer[1 << 16];
  for (;;) {
    ssize_t n = ::read(0, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return 0;
    pending.append(buffer, static_cast<size_t>(n));
    size_t start = 0;
    for (size_t end; (end = pending.find('\n', start)) != std::string::npos; start = end + 1) {
      const auto message = nlohmann::json::parse(
          std::string_view(pending).substr(start, end - start), nullptr, false);
      if (message.is_discarded() || !message.is_object() || !message.contains("id")) continue;
      const std::string method = message.value("method", "");
      const std::string* result = nullptr;
      if (method == "tools/call") {
        const auto& params = message.value("params", nlohmann::json::object());
        if (auto it = tools.find(params.value("name", "")); it != tools.end()) result = &it->second;
      } else if (auto it = methods.find(method); it != methods.end()) {
        result = &it->second;
      }
      reply = R"({"jsonrpc":"2.0","id":)" + message["id"].dump();
      reply += result ? R"(,"result":)" + *result + "}\n"
                      : R"(,"error":{"code":-32601,"message":"Method not found"}})" "\n";
      if (!write_all(reply)) return 0;
    }
    pending.erase(0, start);
  }
}
