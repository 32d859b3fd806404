// The connection loop against small in-process gateways: request slot and
// busy replies, limits on connecting and on message size, TLS trust.
#include "gateway.h"

#include <atomic>
#include <future>
#include <sstream>
#include <thread>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/sha.h>
#include <openssl/x509.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <gtest/gtest.h>

#include "test_support.h"
#include "tls_roots.h"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using asio::ip::tcp;
using nlohmann::json;
using Kind = gateway::ConnectionEnd::Kind;

const std::string CREDENTIAL = "plovik_test_credential_0123456789abcdef";
const std::string ID_A(36, 'a');
const std::string ID_B(36, 'b');
const std::string ID_C(36, 'c');

// An io_context with a few threads, like the agent's runtime.
class Runtime {
 public:
  Runtime() : guard_(asio::make_work_guard(io_)) {
    for (int i = 0; i < 4; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  ~Runtime() {
    guard_.reset();
    io_.stop();
    for (auto& thread : threads_) thread.join();
  }
  asio::io_context& io() { return io_; }
  asio::any_io_executor pool() { return pool_.get_executor(); }

  // The task's result; a task that does not end within the limit fails the
  // test (and the process, since its frame cannot be abandoned safely)
  // rather than hanging it.
  template <class T>
  T run(asio::awaitable<T> task) {
    auto future = asio::co_spawn(io_, std::move(task), asio::use_future);
    if (future.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
      ADD_FAILURE() << "the task did not end within 20 s";
      std::abort();
    }
    return future.get();
  }

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  std::vector<std::thread> threads_;
  asio::thread_pool pool_{2};
};

std::string request(const std::string& id) {
  return json{{"type", "fs_request"}, {"id", id}, {"mode", "stat"}}.dump();
}

json answer(const std::string& id) {
  return {{"data", json::object()}, {"id", id}, {"ok", true}, {"type", "fs_result"}};
}

gateway::ConnectOptions test_options(Runtime& runtime, gateway::RequestHandler handler) {
  gateway::ConnectOptions options;
  options.pool = runtime.pool();
  options.tls = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
  options.handler = std::move(handler);
  return options;
}

std::string url_of(const tcp::acceptor& acceptor, const char* scheme = "ws") {
  return std::string(scheme) + "://localhost:" +
         std::to_string(acceptor.local_endpoint().port()) + "/agent/mcp";
}

tcp::acceptor listen(asio::io_context& io) {
  return tcp::acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
}

// A gateway that sends two requests at once, expects the second to be turned
// away while the first is held, then sends a third request the moment it has
// read the first reply: that one must be accepted, never answered as busy.
asio::awaitable<std::vector<std::string>> busy_gateway(tcp::acceptor& acceptor,
                                                       gateway::Latch& release) {
  websocket::stream<beast::tcp_stream> ws(co_await acceptor.async_accept(asio::use_awaitable));
  co_await ws.async_accept(asio::use_awaitable);
  std::vector<std::string> seen;
  auto read = [&]() -> asio::awaitable<void> {
    beast::flat_buffer buffer;
    co_await ws.async_read(buffer, asio::use_awaitable);
    seen.push_back(beast::buffers_to_string(buffer.data()));
  };
  co_await ws.async_write(asio::buffer(request(ID_A)), asio::use_awaitable);
  co_await ws.async_write(asio::buffer(request(ID_B)), asio::use_awaitable);
  co_await read();
  release.set();
  co_await read();
  co_await ws.async_write(asio::buffer(request(ID_C)), asio::use_awaitable);
  co_await read();
  co_return seen;
}

TEST(GatewayTest, SecondRequestIsBusyAndARequestAfterAReplyIsAccepted) {
  Runtime runtime;
  auto acceptor = listen(runtime.io());
  gateway::Latch release;
  auto handler = [&release](const json& request,
                            operations::RequestContext&) -> asio::awaitable<json> {
    const std::string id = request["id"];
    if (id == ID_A) co_await release.wait();
    co_return answer(id);
  };
  test_support::ScopedEnv env;
  env.set("PLOVIK_ACTIVITY_EVENTS", "1");
  testing::internal::CaptureStdout();
  auto server = asio::co_spawn(runtime.io(), busy_gateway(acceptor, release), asio::use_future);
  auto end = runtime.run(
      gateway::connect(Channel::mcp, url_of(acceptor), CREDENTIAL, test_options(runtime, handler)));
  activity::flush_output(std::chrono::seconds(5));
  const std::string events = testing::internal::GetCapturedStdout();

  ASSERT_EQ(server.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  const auto seen = server.get();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0],
            R"({"error":"Plovik Agent is already handling another operation","id":")" + ID_B +
                R"(","ok":false,"type":"fs_result"})");
  EXPECT_EQ(seen[1], answer(ID_A).dump());
  EXPECT_EQ(seen[2], answer(ID_C).dump());
  EXPECT_EQ(end.kind, Kind::connection_failure);
  EXPECT_EQ(end.message, "Remote gateway connection was closed");

  // The refused request still has its begin event, followed at once by its
  // end with "busy"; ids are consecutive in arrival order.
  std::vector<std::pair<std::uint64_t, std::string>> requests;
  std::istringstream stream(events);
  const std::string tag = "@plovik.activity/v1 ";
  for (std::string line; std::getline(stream, line);) {
    if (line.rfind(tag, 0) != 0) continue;
    const json event = json::parse(line.substr(tag.size()));
    if (event.contains("operation")) requests.emplace_back(event["id"], event["status"]);
  }
  ASSERT_EQ(requests.size(), 6u) << events;
  const std::uint64_t a = requests[0].first;
  const std::vector<std::pair<std::uint64_t, std::string>> expected = {
      {a, "running"}, {a + 1, "running"}, {a + 1, "busy"},
      {a, "completed"}, {a + 2, "running"}, {a + 2, "completed"}};
  EXPECT_EQ(requests, expected) << events;
}

// Sends one request and gives back its reply; closes when it returns.
asio::awaitable<std::string> one_request_gateway(tcp::acceptor& acceptor, std::string id) {
  websocket::stream<beast::tcp_stream> ws(co_await acceptor.async_accept(asio::use_awaitable));
  co_await ws.async_accept(asio::use_awaitable);
  co_await ws.async_write(asio::buffer(request(id)), asio::use_awaitable);
  beast::flat_buffer buffer;
  co_await ws.async_read(buffer, asio::use_awaitable);
  co_return beast::buffers_to_string(buffer.data());
}

// Four requests held by their handlers on four connections fill the
// agent-wide limit: a fifth, on a connection of its own, is turned away.
TEST(GatewayTest, AFifthRequestInFlightAcrossConnectionsIsBusy) {
  Runtime runtime;
  gateway::Latch release;
  std::atomic<int> held{0};
  auto handler = [&](const json& request, operations::RequestContext&) -> asio::awaitable<json> {
    ++held;
    co_await release.wait();
    co_return answer(request["id"]);
  };
  // Held handlers are let go however the test ends.
  const std::shared_ptr<void> let_go(nullptr, [&](void*) { release.set(); });
  const gateway::ConnectOptions options = test_options(runtime, handler);
  std::vector<tcp::acceptor> acceptors;
  for (int i = 0; i < 5; ++i) acceptors.push_back(listen(runtime.io()));
  std::vector<std::future<std::string>> replies;
  std::vector<std::future<gateway::ConnectionEnd>> ends;
  for (int i = 0; i < 5; ++i) {
    const std::string id(36, static_cast<char>('a' + i));
    replies.push_back(
        asio::co_spawn(runtime.io(), one_request_gateway(acceptors[i], id), asio::use_future));
    ends.push_back(asio::co_spawn(
        runtime.io(), gateway::connect(Channel::mcp, url_of(acceptors[i]), CREDENTIAL, options),
        asio::use_future));
    if (i == 4) break;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (held < i + 1 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ASSERT_EQ(held, i + 1) << "request " << i << " never reached its handler";
  }
  ASSERT_EQ(replies[4].wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(replies[4].get(),
            R"({"error":"Plovik Agent is already handling another operation","id":")" +
                std::string(36, 'e') + R"(","ok":false,"type":"fs_result"})");
  release.set();
  for (int i = 0; i < 4; ++i) {
    ASSERT_EQ(replies[i].wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(replies[i].get(), answer(std::string(36, static_cast<char>('a' + i))).dump());
  }
  for (auto& end : ends) {
    ASSERT_EQ(end.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  }
}

// Accepts TCP and then says nothing at all.
asio::awaitable<void> silent_gateway(tcp::acceptor& acceptor, tcp::socket& kept) {
  kept = co_await acceptor.async_accept(asio::use_awaitable);
}

TEST(GatewayTest, SilentGatewayEndsTheAttemptWithinTheConnectLimit) {
  Runtime runtime;
  auto acceptor = listen(runtime.io());
  tcp::socket kept(runtime.io());
  asio::co_spawn(runtime.io(), silent_gateway(acceptor, kept), asio::detached);
  auto options = test_options(runtime, gateway::default_request_handler());
  options.connect_timeout = std::chrono::milliseconds(300);
  const auto started = std::chrono::steady_clock::now();
  const auto end =
      runtime.run(gateway::connect(Channel::account, url_of(acceptor), CREDENTIAL, options));
  EXPECT_EQ(end.kind, Kind::transport_failure);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
}

TEST(GatewayTest, ProtocolTimesAreTheAgreedOnes) {
  EXPECT_EQ(gateway::HEARTBEAT_PERIOD, std::chrono::seconds(10));
  EXPECT_EQ(gateway::CONNECT_LIMIT, std::chrono::seconds(30));
}

// Reads `count` messages, then drops the connection.
asio::awaitable<std::vector<std::string>> reading_gateway(tcp::acceptor& acceptor,
                                                          std::vector<std::string> send,
                                                          std::size_t count) {
  websocket::stream<beast::tcp_stream> ws(co_await acceptor.async_accept(asio::use_awaitable));
  co_await ws.async_accept(asio::use_awaitable);
  for (const auto& text : send) co_await ws.async_write(asio::buffer(text), asio::use_awaitable);
  std::vector<std::string> seen;
  while (seen.size() < count) {
    beast::flat_buffer buffer;
    co_await ws.async_read(buffer, asio::use_awaitable);
    seen.push_back(beast::buffers_to_string(buffer.data()));
  }
  co_return seen;
}

TEST(GatewayTest, HeartbeatsKeepComing) {
  Runtime runtime;
  auto acceptor = listen(runtime.io());
  auto server = asio::co_spawn(runtime.io(), reading_gateway(acceptor, {}, 3), asio::use_future);
  auto options = test_options(runtime, gateway::default_request_handler());
  options.heartbeat_period = std::chrono::milliseconds(50);
  runtime.run(gateway::connect(Channel::account, url_of(acceptor), CREDENTIAL, options));
  const std::vector<std::string> expected(3, R"({"type":"heartbeat"})");
  EXPECT_EQ(server.get(), expected);
}

TEST(GatewayTest, HandlerThatThrowsStillGetsItsRequestAnswered) {
  Runtime runtime;
  auto acceptor = listen(runtime.io());
  auto server =
      asio::co_spawn(runtime.io(), reading_gateway(acceptor, {request(ID_A)}, 1), asio::use_future);
  auto handler = [](const json&, operations::RequestContext&) -> asio::awaitable<json> {
    throw std::runtime_error("unexpected");
    co_return json();
  };
  test_support::ScopedEnv env;
  env.set("PLOVIK_ACTIVITY_EVENTS", "1");
  testing::internal::CaptureStdout();
  runtime.run(gateway::connect(Channel::mcp, url_of(acceptor), CREDENTIAL,
                               test_options(runtime, handler)));
  activity::flush_output(std::chrono::seconds(5));
  const std::string events = testing::internal::GetCapturedStdout();
  EXPECT_EQ(server.get(), std::vector<std::string>{R"({"error":"operation failed unexpectedly","id":")" +
                                                   ID_A + R"(","ok":false,"type":"fs_result"})"});
  EXPECT_NE(events.find(R"("operation":"stat","pid")"), std::string::npos) << events;
  EXPECT_NE(events.find(R"("status":"failed")"), std::string::npos) << events;
}

TEST(GatewayTest, CredentialThatIsNotAValidHeaderValueNeverReachesTheNetwork) {
  Runtime runtime;
  auto acceptor = listen(runtime.io());
  const auto end = runtime.run(gateway::connect(Channel::account, url_of(acceptor),
                                                CREDENTIAL + "\x01",
                                                test_options(runtime, gateway::default_request_handler())));
  EXPECT_EQ(end.kind, Kind::connection_failure);
  acceptor.non_blocking(true);
  boost::system::error_code ec;
  acceptor.accept(ec);
  EXPECT_EQ(ec, asio::error::would_block) << "the agent opened a connection";
}

asio::awaitable<void> oversize_gateway(tcp::acceptor& acceptor) {
  websocket::stream<beast::tcp_stream> ws(co_await acceptor.async_accept(asio::use_awaitable));
  co_await ws.async_accept(asio::use_awaitable);
  const std::string huge(5 * 1024 * 1024, 'x');
  co_await ws.async_write(asio::buffer(huge), asio::as_tuple(asio::use_awaitable));
  beast::flat_buffer buffer;
  co_await ws.async_read(buffer, asio::as_tuple(asio::use_awaitable));
}

TEST(GatewayTest, OversizeMessageEndsTheConnection) {
  Runtime runtime;
  auto acceptor = listen(runtime.io());
  asio::co_spawn(runtime.io(), oversize_gateway(acceptor), asio::detached);
  const auto end =
      runtime.run(gateway::connect(Channel::mcp, url_of(acceptor), CREDENTIAL,
                                   test_options(runtime, gateway::default_request_handler())));
  EXPECT_EQ(end.kind, Kind::connection_failure);
  EXPECT_EQ(end.message, "Remote gateway connection was closed");
}

// --- TLS --------------------------------------------------------------------

std::string pki(const std::string& name) { return std::string(TEST_PKI_DIR) + "/" + name; }

std::string websocket_accept(const std::string& key) {
  const std::string input = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(input.data()), input.size(), digest);
  unsigned char encoded[64] = {};
  EVP_EncodeBlock(encoded, digest, SHA_DIGEST_LENGTH);
  return reinterpret_cast<char*>(encoded);
}

// TLS with the given certificate, then a hand-written upgrade answer (a full
// WebSocket server over TLS would cost minutes of compile time), then the
// connection is dropped.
asio::awaitable<void> tls_gateway(tcp::acceptor& acceptor, asio::ssl::context& context) {
  asio::ssl::stream<tcp::socket> stream(co_await acceptor.async_accept(asio::use_awaitable),
                                        context);
  auto [handshake_error] = co_await stream.async_handshake(asio::ssl::stream_base::server,
                                                          asio::as_tuple(asio::use_awaitable));
  if (handshake_error) co_return;
  std::string head;
  co_await asio::async_read_until(stream, asio::dynamic_buffer(head), "\r\n\r\n",
                                  asio::use_awaitable);
  const std::string field = "sec-websocket-key: ";
  std::string lower = head;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const auto start = lower.find(field) + field.size();
  const auto key = head.substr(start, head.find("\r\n", start) - start);
  const std::string response =
      "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Accept: " + websocket_accept(key) + "\r\n\r\n";
  co_await asio::async_write(stream, asio::buffer(response), asio::use_awaitable);
}

TEST(GatewayTest, TlsTrustsOnlyItsRootsAndChecksTheHostName) {
  struct Row {
    const char* name;
    const char* certificate;
    Kind expected;
  };
  const Row rows[] = {
      // The upgrade succeeded; the gateway then dropped the connection.
      {"trusted", "good", Kind::connection_failure},
      {"untrusted issuer", "untrusted", Kind::transport_failure},
      {"host name mismatch", "wrong_name", Kind::transport_failure},
  };
  for (const Row& row : rows) {
    Runtime runtime;
    asio::ssl::context server(asio::ssl::context::tls_server);
    server.use_certificate_chain_file(pki(std::string(row.certificate) + ".pem"));
    server.use_private_key_file(pki(std::string(row.certificate) + ".key"),
                                asio::ssl::context::pem);
    auto acceptor = listen(runtime.io());
    asio::co_spawn(runtime.io(), tls_gateway(acceptor, server), asio::detached);
    auto options = test_options(runtime, gateway::default_request_handler());
    options.tls->load_verify_file(pki("ca.pem"));
    const auto end = runtime.run(
        gateway::connect(Channel::account, url_of(acceptor, "wss"), CREDENTIAL, options));
    EXPECT_EQ(end.kind, row.expected) << row.name << ": " << end.message;
  }
}

TEST(GatewayTest, BuiltInRootsAreAllUsableCertificates) {
  const auto& roots = tls_roots::builtin();
  EXPECT_GT(roots.size(), 100u);
  for (const auto root : roots) {
    BIO* bio = BIO_new_mem_buf(root.data(), static_cast<int>(root.size()));
    X509* certificate = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    EXPECT_NE(certificate, nullptr) << root.substr(0, 80);
    X509_free(certificate);
    BIO_free(bio);
  }
}

}  // namespace
