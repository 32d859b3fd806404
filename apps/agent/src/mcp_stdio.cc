#include "mcp_stdio.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "activity.h"
#include "gateway.h"
#include "mcp_tools.h"
#include "operations.h"
#include "platform/platform.h"
#include "processes.h"
#include "protocol.h"
#include "transport.h"

namespace mcp_stdio {
namespace {

using mcp_tools::Tool;
using mcp_tools::find_tool;
using mcp_tools::tools;

namespace asio = boost::asio;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

// ---------------------------------------------------------------------------
// Protocol constants

constexpr std::string_view MODERN_VERSION = "2026-07-28";
// The session revisions a client may ask for in "initialize", newest first.
constexpr std::array<std::string_view, 4> SESSION_VERSIONS = {"2025-11-25", "2025-06-18",
                                                              "2025-03-26", "2024-11-05"};
constexpr const char* VERSION_KEY = "io.modelcontextprotocol/protocolVersion";
constexpr const char* CAPABILITIES_KEY = "io.modelcontextprotocol/clientCapabilities";
constexpr const char* SERVER_INFO_KEY = "io.modelcontextprotocol/serverInfo";
// The tool list changes only with the agent's version.
constexpr std::int64_t LIST_TTL_MS = 300000;

constexpr int PARSE_ERROR = -32700;
constexpr int INVALID_REQUEST = -32600;
constexpr int METHOD_NOT_FOUND = -32601;
constexpr int INVALID_PARAMS = -32602;
constexpr int INTERNAL_ERROR = -32603;
constexpr int UNSUPPORTED_VERSION = -32022;

constexpr std::string_view NOT_JSON = "Parse error: the line is not JSON";
constexpr std::string_view BATCH = "Invalid request: batches are not supported";
constexpr std::string_view NOT_A_REQUEST = "Invalid request: not a JSON-RPC 2.0 request";
constexpr std::string_view LINE_TOO_LONG = "Invalid request: message over 4 MiB";
constexpr std::string_view TOO_COMPLEX =
    "Invalid request: message nested too deeply or holding too many values";
constexpr std::string_view UNKNOWN_METHOD = "Method not found";
constexpr std::string_view PARAMS_NOT_OBJECT = "Invalid params: params must be an object";
constexpr std::string_view NO_VERSION =
    "Invalid params: _meta must carry io.modelcontextprotocol/protocolVersion as a string (or "
    "the session must begin with initialize)";
constexpr std::string_view NO_CAPABILITIES =
    "Invalid params: _meta must carry io.modelcontextprotocol/clientCapabilities";
constexpr std::string_view UNSUPPORTED = "Unsupported protocol version";
constexpr std::string_view BAD_CURSOR = "Invalid cursor";
constexpr std::string_view NO_TOOL_NAME = "Invalid params: name must be a string";
constexpr std::string_view UNKNOWN_TOOL = "Unknown tool: ";
constexpr std::string_view ARGUMENTS_NOT_OBJECT = "Invalid params: arguments must be an object";
constexpr std::string_view HANDLER_FAILED = "Internal error";

constexpr std::string_view INSTRUCTIONS =
    "Files and shell commands on the user's own computer, bounded by the user's local Plovik "
    "access settings (get_access_settings shows them; no tool can change them). Paths: \"~\" "
    "is the home folder, \"~/x\" and relative paths lie inside it, absolute paths stay as "
    "they are.";

// ---------------------------------------------------------------------------
// Limits and waits

constexpr std::size_t READ_CHUNK = 65536;
// Replies waiting for standard output; beyond this no further line is read
// until the client has taken some.
constexpr std::size_t MAX_QUEUED_OUTPUT = 16 * 1024 * 1024;
constexpr std::size_t MAX_WRITE_BATCH = 1024 * 1024;
// While no line is read for want of room: how often the end of input is
// looked for (a small part of the stop's second).
constexpr auto INPUT_LOOK_PERIOD = std::chrono::milliseconds(20);
constexpr std::size_t MAX_CALLS_IN_FLIGHT = gateway::MAX_REQUESTS_IN_FLIGHT;
// Those calls and the reader of the next line.
constexpr std::size_t SERVER_THREADS = MAX_CALLS_IN_FLIGHT + 1;
// Tool calls waiting for one of the four places; beyond this no further line
// is read until one has started (each may hold a 4 MiB line).
constexpr std::size_t MAX_WAITING_CALLS = 16;
// From the end of input or the interrupt to the return of serve(): the
// jobs stopped, the replies of what was in flight written, all bounded.
// A client that reads nothing more costs the whole of it, so it leaves room
// within the one second that the stop is promised in.
constexpr auto STOP_LIMIT = std::chrono::milliseconds(600);
// How often a cancellation that came before its command was started looks
// again for it.
constexpr auto CHASE_PERIOD = std::chrono::milliseconds(5);

json server_info() {
  return {{"name", "plovik-agent"}, {"title", "Plovik Agent"}, {"version", PLOVIK_VERSION}};
}

// A version 4 UUID: job ids are the agent's own, since the client's request
// ids repeat from one run to the next.
std::string random_uuid() {
  static std::mutex& mutex = *new std::mutex;
  static std::random_device& source = *new std::random_device;
  std::array<unsigned char, 16> bytes{};
  {
    std::lock_guard lock(mutex);
    for (std::size_t i = 0; i < bytes.size(); i += 4) {
      const auto word = static_cast<std::uint32_t>(source());
      for (std::size_t j = 0; j < 4; ++j) {
        bytes[i + j] = static_cast<unsigned char>(word >> (8 * j));
      }
    }
  }
  bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40);
  bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);
  static constexpr char HEX[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += HEX[bytes[i] >> 4];
    out += HEX[bytes[i] & 0x0F];
  }
  return out;
}

// ---------------------------------------------------------------------------
// JSON-RPC envelopes

json error_reply(const json& id, int code, std::string_view message, json data = nullptr) {
  json error = {{"code", code}, {"message", message}};
  if (!data.is_null()) error["data"] = std::move(data);
  return {{"error", std::move(error)}, {"id", id}, {"jsonrpc", "2.0"}};
}

json result_reply(const json& id, json result) {
  return {{"id", id}, {"jsonrpc", "2.0"}, {"result", std::move(result)}};
}

// What a result of the stateless revision carries besides its own members.
void complete(json& result, bool modern, bool cacheable) {
  if (!modern) return;
  result["resultType"] = "complete";
  result["_meta"] = {{SERVER_INFO_KEY, server_info()}};
  if (!cacheable) return;
  result["ttlMs"] = LIST_TTL_MS;
  result["cacheScope"] = "public";
}

bool is_valid_id(const json& id) { return id.is_string() || id.is_number_integer(); }

json text_content(json text) {
  json block = {{"type", "text"}, {"text", std::move(text)}};
  return json::array({std::move(block)});
}

// A tool result whose "structuredContent", when it has one, is held
// serialized beside it: the member itself is a null placeholder until the
// reply line is written (reply_line).
struct ToolResult {
  json result;
  std::string structured;  // protocol::serialize() of the data, or empty
};

// The dispatcher's reply envelope as a tool result. The data is serialized
// once, for both its places: the text content and the structured content.
ToolResult tool_result(const Tool& tool, json reply) {
  const auto ok = reply.find("ok");
  if (ok == reply.end() || !ok->is_boolean() || !ok->get<bool>()) {
    const auto error = reply.find("error");
    const std::string message =
        error != reply.end() && error->is_string() ? error->get<std::string>() : "";
    return {{{"content", text_content(message)}, {"isError", true}}, {}};
  }
  json data = std::move(reply["data"]);
  if (tool.text_only) {
    return {{{"content", text_content(std::move(data["content"]))}}, {}};
  }
  std::string compact = protocol::serialize(data);
  return {{{"content", text_content(compact)}, {"structuredContent", nullptr}},
          std::move(compact)};
}

// The line of a reply whose "result" came from tool_result.
std::string reply_line(const json& reply, const std::string& structured) {
  if (structured.empty()) return protocol::serialize(reply);
  return protocol::serialize(reply, reply.at("result").at("structuredContent"), structured);
}

// ---------------------------------------------------------------------------
// Standard output: whole lines from any thread, in the order pushed, one
// writer at a time: the pushing thread itself when nothing waits, else a
// writer thread of its own. Nothing is ever dropped; the reader of standard
// input waits for room instead, so a client that stops reading replies
// stops being read.
//
// mutex_ guards lines_, queued_ and writing_.
class Output {
 public:
  void push(std::string line) {
    line += '\n';
    std::unique_lock lock(mutex_);
    if (lines_.empty() && !writing_) {
      // Nothing waits before it: written by the caller, saving the hand-over
      // to the writer thread (most of a short reply's cost).
      writing_ = true;
      queued_ += line.size();
      lock.unlock();
      platform::write_standard(platform::StandardStream::output, line);
      lock.lock();
      writing_ = false;
      queued_ -= line.size();
      lock.unlock();
      changed_.notify_all();
      return;
    }
    enqueue(std::move(line), lock);
  }

  // For the reader of standard input, which must never wait for the client
  // in a write: it would stop seeing the end of input. Its lines always go
  // through the writer thread.
  void queue(std::string line) {
    line += '\n';
    std::unique_lock lock(mutex_);
    enqueue(std::move(line), lock);
  }

  // True once there is room; false once `input_ended` says so first: a
  // client that closed its end of standard input while leaving replies
  // unread would otherwise never be seen going.
  template <typename Ended>
  bool wait_for_room(Ended input_ended) {
    std::unique_lock lock(mutex_);
    for (;;) {
      if (changed_.wait_for(lock, INPUT_LOOK_PERIOD,
                            [this] { return queued_ < MAX_QUEUED_OUTPUT; })) {
        return true;
      }
      lock.unlock();
      if (input_ended()) return false;
      lock.lock();
    }
  }

  void flush(Clock::time_point deadline) {
    std::unique_lock lock(mutex_);
    changed_.wait_until(lock, deadline, [this] { return lines_.empty() && !writing_; });
  }

 private:
  void run() {
    std::unique_lock lock(mutex_);
    for (;;) {
      changed_.wait(lock, [this] { return !lines_.empty() && !writing_; });
      // Lines that wait together leave in one write.
      std::string batch = std::move(lines_.front());
      lines_.pop_front();
      while (!lines_.empty() && batch.size() + lines_.front().size() <= MAX_WRITE_BATCH) {
        batch += lines_.front();
        lines_.pop_front();
      }
      writing_ = true;
      lock.unlock();
      platform::write_standard(platform::StandardStream::output, batch);
      lock.lock();
      writing_ = false;
      queued_ -= batch.size();
      changed_.notify_all();
    }
  }

  void enqueue(std::string line, std::unique_lock<std::mutex>& lock) {
    queued_ += line.size();
    lines_.push_back(std::move(line));
    lock.unlock();
    std::call_once(started_, [this] { std::thread([this] { run(); }).detach(); });
    changed_.notify_all();
  }

  std::once_flag started_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::string> lines_;
  std::size_t queued_ = 0;
  bool writing_ = false;
};

// Never destroyed: its writer thread may still be blocked in a write when
// the process exits.
Output& standard_output() {
  static Output& output = *new Output;
  return output;
}

// ---------------------------------------------------------------------------
// The server

struct Call {
  json id;
  std::string key;  // the id's compact JSON: "1" and 1 are different requests
  bool modern = false;
  const Tool* tool = nullptr;
  json request;  // the dispatcher's request
  bool cancelled = false;
  bool finished = false;
};

// mutex_ guards initialized_, closed_, input_ended_, reading_, waiting_,
// running_ and the calls' `cancelled` and `finished`. Lock order: mutex_ before the job
// registry's lock (a stop is sent under it); the output's lock is never held
// with it. No lock is held while a call runs or a reply is written.
class Server {
 public:
  Server(asio::any_io_executor pool, asio::any_io_executor jobs)
      : pool_(std::move(pool)), jobs_(std::move(jobs)), output_(standard_output()) {}

  // One of the server's threads, for the rest of the process: it takes a
  // waiting call whose turn has come, or else the reader's place when that is
  // free, and runs the call the reader found itself. So a call is read and
  // answered on one thread, with no hand-over on its way, while the next
  // line is already awaited by another thread.
  void work() {
    asio::io_context local(1);
    std::unique_lock lock(mutex_);
    for (;;) {
      if (!waiting_.empty() && running_.size() < MAX_CALLS_IN_FLIGHT) {
        auto entry = std::move(waiting_.front());
        waiting_.pop_front();
        running_.push_back(entry);
        turn_.notify_all();
        lock.unlock();
        run(local, std::move(entry));
        lock.lock();
        continue;
      }
      if (closed_ || input_ended_ || reading_) {
        work_.wait(lock);
        continue;
      }
      reading_ = true;
      lock.unlock();
      auto entry = read_until_call();
      lock.lock();
      reading_ = false;
      // Whoever wakes reads on while this one runs the call.
      work_.notify_one();
      if (!entry) continue;
      lock.unlock();
      run(local, std::move(entry));
      lock.lock();
    }
  }

  gateway::Latch& ended() { return ended_; }

  // No line is taken from now on, and calls still waiting are dropped.
  // Once it returns, input touches nothing but standard output: every other
  // effect of a line happens under mutex_ after a look at closed_.
  void close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
    waiting_.clear();
    turn_.notify_all();
    work_.notify_all();
  }

  // Waits until no call runs, at most until `deadline`.
  void wait_idle(Clock::time_point deadline) {
    std::unique_lock lock(mutex_);
    idle_.wait_until(lock, deadline, [this] { return running_.empty(); });
  }

  void flush(Clock::time_point deadline) { output_.flush(deadline); }

 private:
  // Only the reader sends.
  void send(const json& message) { output_.queue(protocol::serialize(message)); }

  // Reads and answers lines until one is a tool call this thread is to run
  // (already counted in running_); nothing at the end of input or once
  // closed. Only the holder of the reader's place calls it, so the line
  // buffer is never shared.
  std::shared_ptr<Call> read_until_call() {
    bool hung_up = false;
    for (;;) {
      while (!unread_.empty()) {
        const auto end = unread_.find('\n');
        const std::string_view piece = unread_.substr(0, end);
        if (!too_long_ && line_.size() + piece.size() > transport::MAX_MESSAGE_BYTES) {
          // Answered at once, and the rest of the line is skipped.
          too_long_ = true;
          line_.clear();
          line_.shrink_to_fit();
          send(error_reply(nullptr, INVALID_REQUEST, LINE_TOO_LONG));
        }
        if (!too_long_) line_.append(piece);
        if (end == std::string_view::npos) {
          unread_ = {};
          break;
        }
        unread_.remove_prefix(end + 1);
        const bool skipped = std::exchange(too_long_, false);
        if (skipped) continue;
        if (!output_.wait_for_room(platform::standard_input_hung_up)) {
          unread_ = {};
          hung_up = true;
          break;
        }
        const bool open = on_line(line_);
        line_.clear();
        if (!open) return nullptr;
        if (input_gone_) {
          unread_ = {};
          hung_up = true;
          break;
        }
        if (taken_) return std::move(taken_);
      }
      if (hung_up) break;
      const std::size_t got = platform::read_standard_input(chunk_.data(), chunk_.size());
      if (got == 0) break;
      unread_ = std::string_view(chunk_.data(), got);
    }
    // A last line without its newline is incomplete: ignored.
    {
      std::lock_guard lock(mutex_);
      input_ended_ = true;
    }
    ended_.set();
    return nullptr;
  }

  // False once closed.
  bool on_line(const std::string& line) {
    if (line.find_first_not_of(" \t\r") == std::string::npos) return true;
    std::optional<json> message = protocol::parse_request(line);
    {
      std::lock_guard lock(mutex_);
      if (closed_) return false;
    }
    if (!message) {
      const bool is_json = json::accept(line);
      send(error_reply(nullptr, is_json ? INVALID_REQUEST : PARSE_ERROR,
                       is_json ? TOO_COMPLEX : NOT_JSON));
      return true;
    }
    if (message->is_array()) {
      send(error_reply(nullptr, INVALID_REQUEST, BATCH));
      return true;
    }
    on_message(*message);
    return true;
  }

  void on_message(json& message) {
    const auto id = message.is_object() ? message.find("id") : message.end();
    const bool has_id = message.is_object() && id != message.end();
    const json shown_id = has_id && is_valid_id(*id) ? *id : json(nullptr);
    const auto version = message.is_object() ? message.find("jsonrpc") : message.end();
    const auto method = message.is_object() ? message.find("method") : message.end();
    if (!message.is_object() || version == message.end() || *version != "2.0" ||
        method == message.end() || !method->is_string() || (has_id && !is_valid_id(*id))) {
      send(error_reply(shown_id, INVALID_REQUEST, NOT_A_REQUEST));
      return;
    }
    const std::string& name = method->get_ref<const std::string&>();
    const auto params_it = message.find("params");
    const bool has_params = params_it != message.end();
    if (!has_id) {
      if (name == "notifications/cancelled" && has_params) cancel(*params_it);
      return;
    }
    json params = has_params ? std::move(*params_it) : json::object();
    if (!params.is_object()) {
      send(error_reply(shown_id, INVALID_PARAMS, PARAMS_NOT_OBJECT));
      return;
    }
    on_request(shown_id, name, params);
  }

  void on_request(const json& id, const std::string& method, json& params) {
    if (method == "initialize") return initialize(id, params);
    const auto meta = params.find("_meta");
    const json* requested = nullptr;
    const json* capabilities = nullptr;
    if (meta != params.end() && meta->is_object()) {
      const auto v = meta->find(VERSION_KEY);
      if (v != meta->end()) requested = &*v;
      const auto c = meta->find(CAPABILITIES_KEY);
      if (c != meta->end()) capabilities = &*c;
    }
    const bool modern = requested != nullptr;
    if (modern) {
      if (!requested->is_string()) {
        send(error_reply(id, INVALID_PARAMS, NO_VERSION));
        return;
      }
      if (*requested != MODERN_VERSION) {
        json supported = json::array({MODERN_VERSION});
        send(error_reply(id, UNSUPPORTED_VERSION, UNSUPPORTED,
                         {{"requested", *requested}, {"supported", std::move(supported)}}));
        return;
      }
      if (capabilities == nullptr || !capabilities->is_object()) {
        send(error_reply(id, INVALID_PARAMS, NO_CAPABILITIES));
        return;
      }
    } else if (method == "ping") {
      send(result_reply(id, json::object()));
      return;
    } else if (!initialized() || method == "server/discover") {
      // Only the stateless revision knows server/discover, and it always
      // asks for the version in _meta.
      send(error_reply(id, INVALID_PARAMS, NO_VERSION));
      return;
    }
    if (method == "tools/call") return call(id, modern, params);
    if (method == "tools/list") return list(id, modern, params);
    if (method == "server/discover") return discover(id);
    send(error_reply(id, METHOD_NOT_FOUND, UNKNOWN_METHOD));
  }

  bool initialized() {
    std::lock_guard lock(mutex_);
    return initialized_;
  }

  void initialize(const json& id, const json& params) {
    std::string_view chosen = SESSION_VERSIONS.front();
    const auto asked = params.find("protocolVersion");
    if (asked != params.end() && asked->is_string()) {
      const auto& text = asked->get_ref<const std::string&>();
      const auto known = std::find(SESSION_VERSIONS.begin(), SESSION_VERSIONS.end(), text);
      if (known != SESSION_VERSIONS.end()) chosen = *known;
    }
    {
      std::lock_guard lock(mutex_);
      initialized_ = true;
    }
    send(result_reply(id, {{"capabilities", {{"tools", {{"listChanged", false}}}}},
                           {"instructions", INSTRUCTIONS},
                           {"protocolVersion", chosen},
                           {"serverInfo", server_info()}}));
  }

  void discover(const json& id) {
    json result = {{"capabilities", {{"tools", json::object()}}},
                   {"instructions", INSTRUCTIONS},
                   {"supportedVersions", json::array({MODERN_VERSION})}};
    complete(result, true, true);
    send(result_reply(id, std::move(result)));
  }

  void list(const json& id, bool modern, const json& params) {
    // No list is ever split, so no cursor is ever valid.
    if (params.contains("cursor")) {
      send(error_reply(id, INVALID_PARAMS, BAD_CURSOR));
      return;
    }
    json listed = json::array();
    for (const Tool& tool : tools()) listed.push_back(tool.definition);
    json result = {{"tools", std::move(listed)}};
    complete(result, modern, true);
    send(result_reply(id, std::move(result)));
  }

  void call(const json& id, bool modern, json& params) {
    const auto name = params.find("name");
    if (name == params.end() || !name->is_string()) {
      send(error_reply(id, INVALID_PARAMS, NO_TOOL_NAME));
      return;
    }
    const Tool* tool = find_tool(name->get_ref<const std::string&>());
    if (tool == nullptr) {
      send(error_reply(id, INVALID_PARAMS,
                       std::string(UNKNOWN_TOOL) + name->get<std::string>()));
      return;
    }
    const auto arguments = params.find("arguments");
    const bool given = arguments != params.end() && !arguments->is_null();
    if (given && !arguments->is_object()) {
      send(error_reply(id, INVALID_PARAMS, ARGUMENTS_NOT_OBJECT));
      return;
    }
    // Only the tool's own arguments reach the dispatcher: "mode", "id" or
    // "demo" among them would turn the call into another operation.
    json request = {{"id", random_uuid()}, {"mode", tool->operation}, {"type", "fs_request"}};
    if (given) {
      for (const std::string& key : tool->arguments) {
        const auto value = arguments->find(key);
        if (value != arguments->end()) request[key] = std::move(*value);
      }
    }
    auto entry = std::make_shared<Call>(
        Call{id, protocol::serialize(id), modern, tool, std::move(request), false});
    std::unique_lock lock(mutex_);
    if (closed_) return;
    if (running_.size() < MAX_CALLS_IN_FLIGHT) {
      running_.push_back(entry);
      taken_ = std::move(entry);
      return;
    }
    // Beyond the waiting places nothing more is read until a call starts,
    // or the client has gone: its end of input is not to wait for them.
    while (!turn_.wait_for(lock, INPUT_LOOK_PERIOD, [this] {
      return closed_ || waiting_.size() < MAX_WAITING_CALLS;
    })) {
      if (platform::standard_input_hung_up()) {
        input_gone_ = true;
        return;
      }
    }
    if (!closed_) waiting_.push_back(std::move(entry));
  }

  // The dispatcher's coroutine, run to its end on the calling thread.
  static asio::awaitable<void> handle(const json* request, operations::RequestContext* context,
                                      json* reply, bool* threw) {
    try {
      *reply = co_await operations::handle(*request, *context);
    } catch (...) {
      *threw = true;
    }
  }

  // Runs one call already counted in running_ on this thread, `local`
  // carrying what the dispatcher awaits (only "exec" waits, for at most 2 s),
  // and answers it.
  void run(asio::io_context& local, std::shared_ptr<Call> entry) {
    bool cancelled = false;
    {
      std::lock_guard lock(mutex_);
      cancelled = entry->cancelled;
    }
    // Cancelled before it began: nothing of it is done.
    if (cancelled) return finish(entry, {});
    json reply;
    bool threw = false;
    if (entry->tool->operation.empty()) {
      reply = protocol::reply(protocol::request_id(entry->request),
                              operations::access_settings());
    } else {
      auto record = activity::RequestActivity::begin(entry->request);
      operations::RequestContext context{std::move(record), jobs_, pool_};
      asio::co_spawn(local, handle(&entry->request, &context, &reply, &threw), asio::detached);
      local.restart();
      local.run();
      if (context.slot) {
        if (threw) {
          context.slot->end("failed", std::nullopt);
        } else {
          context.slot->finish(reply);
        }
      }
    }
    std::string line;
    if (threw) {
      line = protocol::serialize(error_reply(entry->id, INTERNAL_ERROR, HANDLER_FAILED));
    } else {
      ToolResult result = tool_result(*entry->tool, std::move(reply));
      complete(result.result, entry->modern, false);
      line = reply_line(result_reply(entry->id, std::move(result.result)), result.structured);
    }
    finish(entry, std::move(line));
  }

  void finish(const std::shared_ptr<Call>& entry, std::string line) {
    bool cancelled = false;
    {
      std::lock_guard lock(mutex_);
      cancelled = entry->cancelled;
      // A stop sent while the job was not yet registered found nothing:
      // this one finds it.
      if (cancelled && !closed_) stop_job(*entry);
    }
    // Outside the lock: the write may wait for the client. A cancellation
    // that arrives meanwhile comes after the reply, as one may anyway.
    if (!cancelled) output_.push(std::move(line));
    std::lock_guard lock(mutex_);
    entry->finished = true;
    std::erase(running_, entry);
    if (running_.empty()) idle_.notify_all();
  }

  // False when the call's job is not known yet: its start is under way.
  static bool stop_job(const Call& entry) {
    if (entry.tool->operation != "exec") return true;
    return processes::stop({{"process_id", entry.request.at("id")}}).ok();
  }

  // A cancellation that came while the call's job was being started found
  // nothing to stop; it is sent again until it finds the job, before the
  // command has done much, or the call has ended.
  asio::awaitable<void> chase(std::shared_ptr<Call> entry) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (;;) {
      timer.expires_after(CHASE_PERIOD);
      co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
      std::lock_guard lock(mutex_);
      if (closed_ || entry->finished || stop_job(*entry)) co_return;
    }
  }

  // No reply for a cancelled request; a cancelled run_command stops its job.
  // Unknown ids and malformed notifications are ignored.
  void cancel(const json& params) {
    if (!params.is_object()) return;
    const auto id = params.find("requestId");
    if (id == params.end() || !is_valid_id(*id)) return;
    const std::string key = protocol::serialize(*id);
    std::lock_guard lock(mutex_);
    if (closed_) return;
    std::erase_if(waiting_, [&](const auto& entry) { return entry->key == key; });
    turn_.notify_all();
    for (const auto& entry : running_) {
      if (entry->key != key || entry->cancelled) continue;
      entry->cancelled = true;
      if (!stop_job(*entry)) asio::co_spawn(pool_, chase(entry), asio::detached);
    }
  }

  asio::any_io_executor pool_;
  asio::any_io_executor jobs_;
  Output& output_;
  gateway::Latch ended_;
  std::mutex mutex_;
  std::condition_variable idle_;
  std::condition_variable turn_;  // a place among the waiting calls
  std::condition_variable work_;  // the reader's place or a waiting call
  bool initialized_ = false;
  bool closed_ = false;
  bool input_ended_ = false;
  bool reading_ = false;  // a thread holds the reader's place
  // The reader's own, touched only by the holder of its place.
  std::vector<char> chunk_ = std::vector<char>(READ_CHUNK);
  std::string_view unread_;  // the part of chunk_ not yet split into lines
  std::string line_;
  bool too_long_ = false;
  bool input_gone_ = false;  // seen while a call waited for a place
  std::shared_ptr<Call> taken_;  // the call on_line found for this thread
  std::deque<std::shared_ptr<Call>> waiting_;
  std::vector<std::shared_ptr<Call>> running_;
};

}  // namespace

void serve(asio::any_io_executor pool, asio::any_io_executor jobs) {
  activity::send_events_to_standard_error();
  auto server = std::make_shared<Server>(pool, jobs);
  // Shared with the server's threads, which may stay blocked in a read until
  // the process exits. They never end: a started shell is killed when the
  // thread that started it does.
  for (std::size_t i = 0; i < SERVER_THREADS; ++i) {
    std::thread([server] { server->work(); }).detach();
  }

  // The notifications may run on other threads, late: they own what they
  // touch.
  auto stop = std::make_shared<std::promise<void>>();
  auto stopped = stop->get_future();
  auto once = std::make_shared<std::once_flag>();
  auto signal = [stop, once] { std::call_once(*once, [&stop] { stop->set_value(); }); };
  auto on_end = server->ended().subscribe(signal);
  auto on_interrupt = gateway::console_interrupt().subscribe(signal);
  stopped.wait();
  on_end.reset();
  on_interrupt.reset();

  const auto deadline = Clock::now() + STOP_LIMIT;
  server->close();
  auto jobs_stopped = std::make_shared<std::promise<void>>();
  auto all_stopped = jobs_stopped->get_future();
  asio::co_spawn(pool, processes::stop_all(),
                 [jobs_stopped](std::exception_ptr) { jobs_stopped->set_value(); });
  all_stopped.wait_until(deadline);
  server->wait_idle(deadline);
  server->flush(deadline);
}

}  // namespace mcp_stdio
