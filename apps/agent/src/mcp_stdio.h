// The agent as a local MCP server over standard input and output
// ("--mcp-stdio"): an adapter, nothing more. It reads JSON-RPC lines, turns a
// tool call into the request object the gateway would send (the tool's
// arguments plus the operation's "mode"), hands it to the dispatcher, and
// turns the reply into an MCP result. Both protocol revisions are served:
// "initialize" starts the session way (2025-11-25 and older), and a request
// whose "_meta" carries "io.modelcontextprotocol/protocolVersion" is served
// on its own (2026-07-28).
//
// Standard output carries JSON-RPC replies only, one whole line each, never
// dropped; nothing else of the agent writes there in this mode. No status
// file, credential or address is read or written.
#ifndef PLOVIK_MCP_STDIO_H_
#define PLOVIK_MCP_STDIO_H_

#include <boost/asio/any_io_executor.hpp>

namespace mcp_stdio {

// Serves until the end of standard input or the console interrupt, then
// stops every job (whole trees, and what finished jobs left running) and
// returns within about a second. Tool calls run on threads of the server's
// own, at most four at once; a started job's blocking work runs on `pool`,
// its pipes and timers on `jobs`: both must run until this returns. Call it
// once, after gateway::watch_console_interrupt and before anything else
// writes to standard output.
void serve(boost::asio::any_io_executor pool, boost::asio::any_io_executor jobs);

}  // namespace mcp_stdio

#endif  // PLOVIK_MCP_STDIO_H_
