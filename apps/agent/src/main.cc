// The agent's entry: start-up checks, the device credential, one supervisor
// per gateway channel and the shutdown sequence.
#include <algorithm>
#include <cstdio>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include <openssl/ssl.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/status.hpp>
#include <nlohmann/json.hpp>

#include "activity.h"
#include "connection_status.h"
#include "gateway.h"
#include "platform.h"
#include "policy.h"
#include "processes.h"
#include "text.h"
#include "transport.h"

namespace {

namespace asio = boost::asio;

constexpr std::string_view DEFAULT_ACCOUNT_URL = "ws://127.0.0.1:8788/agent/ws";
constexpr std::string_view INSECURE_ACCOUNT_URL =
    "Use wss:// in production (ws:// only for loopback testing)";
constexpr std::string_view INSECURE_MCP_URL =
    "MCP WebSocket URL must be secure and distinct from account URL";
constexpr std::string_view TOKEN_NOT_REGULAR = "Token file must be a regular file";
constexpr std::string_view INVALID_CREDENTIAL = "Invalid Plovik device credential";
constexpr std::string_view NO_VARIABLE = "environment variable not found";
constexpr std::string_view NOT_UTF8 = "stream did not contain valid UTF-8";
constexpr std::string_view FULL_ACCESS_NOTICE =
    "Full Access enabled; scope-authorized MCP operations use saved local permissions";
constexpr std::size_t MIN_CREDENTIAL_BYTES = 32;
constexpr std::size_t MAX_CREDENTIAL_BYTES = 256;
constexpr auto MAX_RETRY_DELAY = std::chrono::seconds(30);

// A start-up failure: one of the agent's own messages (shown quoted) or a
// system error (shown as it is).
struct StartupError {
  std::string text;
  bool own_message = true;

  static StartupError own(std::string_view message) { return {std::string(message), true}; }
  static StartupError system(std::string_view message) { return {std::string(message), false}; }

  std::string diagnostic() const {
    return own_message ? nlohmann::json(text).dump() : text;
  }
};

template <class T>
struct Checked {
  std::optional<T> value;
  StartupError error;
};

bool starts_with(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

// Secure, or loopback with an explicit port. The prefix alone is not enough:
// in ws://127.0.0.1:@host/ the part before "@" is user information and the
// credential would travel in the clear to `host`. A ws:// URL must therefore
// also parse to a loopback host without user information; one that does not
// parse at all never reaches the network (connecting fails on it first).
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

// The device credential: the file named by PLOVIK_DEVICE_TOKEN_FILE when that
// is set (no fall-back), else PLOVIK_DEVICE_TOKEN; trimmed, then checked.
Checked<std::string> token() {
  auto source = read_credential_source();
  if (!source.value) return source;
  const auto trimmed = std::string(text::trim_unicode_whitespace(*source.value));
  if (!is_valid_credential(trimmed)) return {std::nullopt, StartupError::own(INVALID_CREDENTIAL)};
  return {trimmed, {}};
}

struct Urls {
  std::string account;
  std::optional<std::string> mcp;
};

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

void print_access_notice() {
  const auto location = policy::AccessSettings::default_path();
  const auto settings =
      location ? policy::AccessSettings::load(*location) : policy::AccessSettings{};
  if (settings.mode == policy::AccessMode::full) activity::write_error_line(FULL_ACCESS_NOTICE);
}

std::string reason_phrase(unsigned status) {
  namespace http = boost::beast::http;
  const auto known = http::int_to_status(status);
  if (known == http::status::unknown) return "<unknown status code>";
  return std::string(http::obsolete_reason(known));
}

// Reports how a connection ended, by class only: the error's own text is
// never shown.
asio::awaitable<void> report(Channel channel, const gateway::ConnectionEnd& end) {
  using Kind = gateway::ConnectionEnd::Kind;
  const std::string name(channel_name(channel));
  if (end.kind == Kind::upgrade_refused && end.http_status == 401) {
    activity::transport(name, "unauthorized", 401);
    co_await processes::stop_all();
    activity::write_error_line("Plovik " + name +
                               " authorization rejected (HTTP 401); retrying only that channel.");
  } else if (end.kind == Kind::upgrade_refused) {
    activity::transport(name, "http_error", end.http_status);
    activity::write_error_line("Plovik " + name + " Gateway refused WebSocket (HTTP " +
                               std::to_string(end.http_status) + " " +
                               reason_phrase(end.http_status) + ").");
  } else if (end.kind == Kind::transport_failure) {
    activity::transport(name, "unavailable", std::nullopt);
    activity::write_error_line("Plovik " + name + " transport unavailable; retrying.");
  } else {
    activity::transport(name, "unavailable", std::nullopt);
    activity::write_error_line("Plovik " + name + " connection unavailable; retrying.");
  }
}

// Keeps one channel connected until the console interrupt. The delay between
// attempts grows 1, 2, 4, 8, 16, 30, 30... seconds and is never reset.
asio::awaitable<void> reconnect(Channel channel, std::string url, std::string credential,
                                gateway::ConnectOptions options) {
  std::chrono::seconds delay(1);
  for (;;) {
    const auto end = co_await gateway::connect(channel, url, credential, options);
    connection_status::disconnected(channel);
    if (end.kind == gateway::ConnectionEnd::Kind::interrupted) co_return;
    co_await report(channel, end);
    if (co_await gateway::console_interrupt().wait_for(delay)) {
      co_await processes::stop_all();
      co_return;
    }
    delay = std::min(delay * 2, std::chrono::seconds(MAX_RETRY_DELAY));
  }
}

asio::awaitable<std::optional<StartupError>> main_routine() {
  auto urls = admit_urls();
  if (!urls.value) co_return urls.error;
  connection_status::disconnected(Channel::account);
  connection_status::disconnected(Channel::mcp);
  auto credential = token();
  if (!credential.value) co_return credential.error;
  activity::hide_in_previews(*credential.value);
  print_access_notice();

  const auto options = gateway::default_options();
  auto executor = co_await asio::this_coro::executor;
  gateway::Latch mcp_finished;
  if (urls.value->mcp) {
    asio::co_spawn(executor,
                   reconnect(Channel::mcp, *urls.value->mcp, *credential.value, options),
                   [&mcp_finished](std::exception_ptr) { mcp_finished.set(); });
  } else {
    mcp_finished.set();
  }
  co_await reconnect(Channel::account, urls.value->account, *credential.value, options);

  co_await processes::stop_all();
  // The account channel returns only after the interrupt, which is latched:
  // the MCP supervisor has seen it too (or sees it at its next wait), so it
  // ends by itself.
  co_await mcp_finished.wait();
  connection_status::disconnected(Channel::account);
  connection_status::disconnected(Channel::mcp);
  co_return std::nullopt;
}

int run_agent() {
  const unsigned threads = std::max(1u, std::thread::hardware_concurrency());
  asio::io_context io(static_cast<int>(threads));
  const auto signals = gateway::watch_console_interrupt(io.get_executor());
  int status = 0;
  asio::co_spawn(io, main_routine(),
                 [&](std::exception_ptr failure, std::optional<StartupError> error) {
                   if (failure) {
                     activity::write_error_line("Error: \"unexpected failure\"");
                     status = 1;
                   } else if (error) {
                     activity::write_error_line("Error: " + error->diagnostic());
                     status = 1;
                   }
                   io.stop();
                 });
  std::vector<std::thread> workers;
  for (unsigned i = 1; i < threads; ++i) workers.emplace_back([&io] { io.run(); });
  io.run();
  for (auto& worker : workers) worker.join();
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  platform::ignore_broken_pipes();
  // Error strings are never shown, so they are not loaded.
  OPENSSL_init_ssl(OPENSSL_INIT_NO_LOAD_SSL_STRINGS | OPENSSL_INIT_NO_LOAD_CRYPTO_STRINGS, nullptr);
  if (argc > 1 && std::string_view(argv[1]) == "--startup-smoke") {
    std::fputs("Plovik agent startup OK\n", stdout);
    return 0;
  }
  try {
    return run_agent();
  } catch (const std::system_error&) {
    // The runtime (its threads, its reactor) could not be built.
    activity::write_error_line("Failed building the Runtime");
    return 101;
  }
}
