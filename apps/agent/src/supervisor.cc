#include "supervisor.h"

#include <algorithm>
#include <utility>

#include "activity.h"
#include "processes.h"

namespace supervisor {
namespace {

namespace asio = boost::asio;
using Kind = gateway::ConnectionEnd::Kind;

constexpr std::string_view UNKNOWN_STATUS = "<unknown status code>";

struct StatusPhrase {
  unsigned code;
  std::string_view phrase;
};

// The permanent entries of the IANA HTTP status code registry (HTTP
// semantics and the registered extensions). Entries marked unused there
// (306, 418) have no phrase.
constexpr StatusPhrase REASON_PHRASES[] = {
    {100, "Continue"},
    {101, "Switching Protocols"},
    {102, "Processing"},
    {103, "Early Hints"},
    {200, "OK"},
    {201, "Created"},
    {202, "Accepted"},
    {203, "Non-Authoritative Information"},
    {204, "No Content"},
    {205, "Reset Content"},
    {206, "Partial Content"},
    {207, "Multi-Status"},
    {208, "Already Reported"},
    {226, "IM Used"},
    {300, "Multiple Choices"},
    {301, "Moved Permanently"},
    {302, "Found"},
    {303, "See Other"},
    {304, "Not Modified"},
    {305, "Use Proxy"},
    {307, "Temporary Redirect"},
    {308, "Permanent Redirect"},
    {400, "Bad Request"},
    {401, "Unauthorized"},
    {402, "Payment Required"},
    {403, "Forbidden"},
    {404, "Not Found"},
    {405, "Method Not Allowed"},
    {406, "Not Acceptable"},
    {407, "Proxy Authentication Required"},
    {408, "Request Timeout"},
    {409, "Conflict"},
    {410, "Gone"},
    {411, "Length Required"},
    {412, "Precondition Failed"},
    {413, "Content Too Large"},
    {414, "URI Too Long"},
    {415, "Unsupported Media Type"},
    {416, "Range Not Satisfiable"},
    {417, "Expectation Failed"},
    {421, "Misdirected Request"},
    {422, "Unprocessable Content"},
    {423, "Locked"},
    {424, "Failed Dependency"},
    {425, "Too Early"},
    {426, "Upgrade Required"},
    {428, "Precondition Required"},
    {429, "Too Many Requests"},
    {431, "Request Header Fields Too Large"},
    {451, "Unavailable For Legal Reasons"},
    {500, "Internal Server Error"},
    {501, "Not Implemented"},
    {502, "Bad Gateway"},
    {503, "Service Unavailable"},
    {504, "Gateway Timeout"},
    {505, "HTTP Version Not Supported"},
    {506, "Variant Also Negotiates"},
    {507, "Insufficient Storage"},
    {508, "Loop Detected"},
    {510, "Not Extended"},
    {511, "Network Authentication Required"},
};

// The line with each {} replaced by the next value, in order.
std::string fill(std::string_view line, std::initializer_list<std::string_view> values) {
  std::string out;
  auto value = values.begin();
  for (std::size_t at = 0; at < line.size();) {
    const auto hole = line.find("{}", at);
    out.append(line.substr(at, hole - at));
    if (hole == std::string_view::npos) break;
    if (value != values.end()) out.append(*value++);
    at = hole + 2;
  }
  return out;
}

// Reports how a connection ended, by class only: the error's own text is
// never shown.
asio::awaitable<void> report(Channel channel, const gateway::ConnectionEnd& end,
                             const Supervision& world) {
  const std::string_view name = channel_name(channel);
  if (end.kind == Kind::upgrade_refused && end.http_status == 401) {
    activity::transport(name, "unauthorized", 401);
    co_await world.stop_all();
    activity::write_error_line(fill(CREDENTIAL_REFUSED_LINE, {name}));
    co_return;
  }
  if (end.kind == Kind::upgrade_refused) {
    activity::transport(name, "http_error", end.http_status);
    const std::string status =
        std::to_string(end.http_status) + " " + std::string(reason_phrase(end.http_status));
    activity::write_error_line(fill(UPGRADE_REFUSED_LINE, {name, status}));
    co_return;
  }
  activity::transport(name, "unavailable", std::nullopt);
  activity::write_error_line(fill(
      end.kind == Kind::transport_failure ? TRANSPORT_FAILURE_LINE : CONNECTION_FAILURE_LINE,
      {name}));
}

}  // namespace

std::chrono::seconds next_delay(std::chrono::seconds delay) {
  return std::min(delay * 2, MAX_RETRY_DELAY);
}

std::string_view reason_phrase(unsigned status) {
  for (const StatusPhrase& row : REASON_PHRASES) {
    if (row.code == status) return row.phrase;
  }
  return UNKNOWN_STATUS;
}

asio::awaitable<void> supervise(Channel channel, Supervision world) {
  std::chrono::seconds delay = FIRST_RETRY_DELAY;
  for (;;) {
    const auto end = co_await world.connect();
    // After every end: the file exists only while a connection is confirmed.
    co_await world.clear_status();
    if (end.kind == Kind::interrupted) co_return;
    co_await report(channel, end, world);
    if (co_await world.wait(delay)) {
      co_await world.stop_all();
      co_return;
    }
    delay = next_delay(delay);
  }
}

asio::awaitable<void> reconnect(Channel channel, std::string url, std::string credential,
                                gateway::ConnectOptions options) {
  if (!options.status) options.status = std::make_shared<gateway::StatusFile>(channel, options.pool);
  const auto status = options.status;
  Supervision world;
  world.connect = [channel, url = std::move(url), credential = std::move(credential),
                   options = std::move(options)]() {
    return gateway::connect(channel, url, credential, options);
  };
  world.wait = [](std::chrono::seconds delay) {
    return gateway::console_interrupt().wait_for(delay);
  };
  world.clear_status = [status] { return status->clear(); };
  world.stop_all = [] { return processes::stop_all(); };
  co_await supervise(channel, std::move(world));
}

}  // namespace supervisor
