// The tools of the stdio MCP server: one per operation of the dispatcher
// (plus get_access_settings), each with its title, description, schemas and
// hints as tools/list gives them. A fixed list, the same in every mode, so
// that clients may cache it.
#ifndef PLOVIK_MCP_TOOLS_H_
#define PLOVIK_MCP_TOOLS_H_

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace mcp_tools {

struct Tool {
  std::string_view name;
  // The dispatcher's "mode"; empty for get_access_settings, which reads the
  // settings only.
  std::string_view operation;
  // The text content is the file's text and there is no structured copy.
  bool text_only = false;
  nlohmann::json definition;  // as tools/list gives it
  std::vector<std::string> arguments;  // the inputSchema's properties
};

// Every tool, in the order tools/list gives them.
const std::vector<Tool>& tools();

// The tool named `name`, or null.
const Tool* find_tool(std::string_view name);

}  // namespace mcp_tools

#endif  // PLOVIK_MCP_TOOLS_H_
