#include "gateway.h"

#include <array>
#include <atomic>
#include <cstdio>
#include <deque>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "operations.h"
#include "platform.h"
#include "processes.h"
#include "protocol.h"
#include "test_fs.h"
#include "tls_roots.h"
#include "transport.h"

namespace gateway {
namespace {

namespace asio = boost::asio;
using boost::system::error_code;
using nlohmann::json;
constexpr auto as_result = asio::as_tuple(asio::use_awaitable);

constexpr std::string_view REMOTE_CLOSED = "Remote gateway connection was closed";
constexpr std::string_view UNEXPECTED_FRAME =
    "Unexpected remote message; refusing to execute anything";
constexpr std::string_view ACCOUNT_CANNOT_OPERATE =
    "Account Gateway cannot issue file or terminal operations";
constexpr std::string_view UNSUPPORTED_MESSAGE = "Unsupported remote message";
constexpr std::string_view NOT_JSON = "invalid JSON in request";
constexpr std::string_view INVALID_HEADER_VALUE = "invalid header value";
constexpr std::string_view INVALID_URL = "invalid URL";
constexpr std::string_view BUSY = "Plovik Agent is already handling another operation";
constexpr std::string_view ACCOUNT_HEARTBEAT = R"({"type":"heartbeat"})";
constexpr std::string_view MCP_HEARTBEAT = "heartbeat";
constexpr std::string_view STATUS_UPDATE_FAILED = "Could not update local connection status: ";
constexpr auto CLOSE_HANDSHAKE_LIMIT = std::chrono::seconds(2);

// ---------------------------------------------------------------------------
// The events one connection loop waits for, delivered through one queue so
// that no WebSocket read is ever raced against anything (a cancelled read
// leaves the stream fit only for closing).

// The single request permit of a connection. Whoever holds the Permit is
// handling an operation; dropping it frees the slot.
class Permit {
 public:
  static std::shared_ptr<Permit> try_take(const std::shared_ptr<std::atomic<bool>>& slot) {
    bool expected = false;
    if (!slot->compare_exchange_strong(expected, true)) return nullptr;
    return std::shared_ptr<Permit>(new Permit(slot));
  }
  ~Permit() { slot_->store(false); }
  Permit(const Permit&) = delete;
  Permit& operator=(const Permit&) = delete;

 private:
  explicit Permit(std::shared_ptr<std::atomic<bool>> slot) : slot_(std::move(slot)) {}
  std::shared_ptr<std::atomic<bool>> slot_;
};

struct Interrupted {};
struct HeartbeatDue {};
struct Reply {
  json reply;
  std::shared_ptr<Permit> permit;  // given back right before the frame is sent
};
struct Frame {
  error_code error;
  std::string text;
  bool binary = false;
};
struct PingAnswered {};
struct PongReceived {};
using Event =
    std::variant<Interrupted, HeartbeatDue, Reply, Frame, PingAnswered, PongReceived>;

// Many producers on any thread, one consumer on the strand. Every push goes
// through the strand, so events keep the order in which they were pushed from
// the strand itself (control frames before the message that follows them).
// Replies and frames are never more than one each at a time (one request
// slot, one read outstanding); repeatable events are merged with one already
// waiting, so a peer flooding Pings cannot make the queue grow.
class EventQueue : public std::enable_shared_from_this<EventQueue> {
 public:
  explicit EventQueue(asio::any_io_executor strand) : strand_(strand), wake_(strand) {}

  void push(Event event) {
    asio::post(strand_, [self = shared_from_this(), event = std::move(event)]() mutable {
      self->append(std::move(event), false);
    });
  }

  // An event without data, dropped when `merge` is set and one of the same
  // kind is already waiting.
  template <class Kind>
  void signal(bool merge) {
    asio::post(strand_, [self = shared_from_this(), merge] { self->append(Kind{}, merge); });
  }

  // Must run on the strand.
  asio::awaitable<Event> pop() {
    while (events_.empty()) {
      wake_.expires_at(asio::steady_timer::time_point::max());
      co_await wake_.async_wait(as_result);
    }
    Event event = std::move(events_.front());
    events_.pop_front();
    --waiting_[event.index()];
    co_return event;
  }

  // Drops what is queued and everything pushed later (replies of requests
  // that outlive their connection are discarded this way). Strand only.
  void close() {
    closed_ = true;
    events_.clear();
  }
  bool closed() const { return closed_; }

 private:
  void append(Event event, bool merge) {
    if (closed_) return;
    auto& waiting = waiting_[event.index()];
    if (merge && waiting > 0) return;
    ++waiting;
    events_.push_back(std::move(event));
    wake_.cancel();
  }

  asio::any_io_executor strand_;
  asio::steady_timer wake_;
  std::deque<Event> events_;
  std::array<std::size_t, std::variant_size_v<Event>> waiting_{};
  bool closed_ = false;
};

// ---------------------------------------------------------------------------

ConnectionEnd ended(ConnectionEnd::Kind kind, std::string_view message) {
  return {kind, 0, std::string(message)};
}

ConnectionEnd connection_failure(std::string_view message) {
  return ended(ConnectionEnd::Kind::connection_failure, message);
}

ConnectionEnd transport_failure(const error_code& error) {
  return ended(ConnectionEnd::Kind::transport_failure, error.message());
}

// Header values may hold visible ASCII, space and tab only; anything else
// would let the credential smuggle extra header lines into the request.
bool is_valid_header_value(std::string_view value) {
  for (const unsigned char c : value) {
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return false;
  }
  return true;
}

bool is_demo_read(const json& request) {
  const auto mode = request.find("mode");
  const auto demo = request.find("demo");
  if (mode == request.end() || demo == request.end()) return false;
  if (!demo->is_boolean() || !demo->get<bool>()) return false;
  return *mode == "read" || *mode == "list";
}

void confirm(Channel channel) {
  if (const auto error = connection_status::connected(channel)) {
    activity::write_error_line(std::string(STATUS_UPDATE_FAILED) + *error);
  }
}

void arm_heartbeat(std::shared_ptr<asio::steady_timer> timer, std::shared_ptr<EventQueue> queue,
                   std::chrono::milliseconds period, asio::steady_timer::time_point due) {
  timer->expires_at(due);
  timer->async_wait([timer, queue, period, due](error_code ec) {
    // A tick already on its way when the connection ended must not re-arm.
    if (ec || queue->closed()) return;
    queue->signal<HeartbeatDue>(true);
    arm_heartbeat(timer, queue, period, due + period);
  });
}

asio::awaitable<void> request_task(json request, std::shared_ptr<Permit> permit,
                                   std::shared_ptr<EventQueue> queue,
                                   operations::RequestContext context, RequestHandler handler) {
  json reply = co_await handler(request, context);
  if (context.slot) context.slot->finish(reply);
  queue->push(Reply{std::move(reply), std::move(permit)});
}

// One accepted connection: owns the socket, runs on the socket's strand.
class Connection {
 public:
  Connection(Channel channel, std::shared_ptr<transport::WebSocket> socket,
             asio::any_io_executor strand, asio::any_io_executor workers,
             const ConnectOptions& options)
      : channel_(channel),
        socket_(std::move(socket)),
        workers_(std::move(workers)),
        options_(options),
        queue_(std::make_shared<EventQueue>(strand)),
        heartbeat_(std::make_shared<asio::steady_timer>(strand)),
        slot_(std::make_shared<std::atomic<bool>>(false)) {}

  asio::awaitable<ConnectionEnd> run() {
    arm_heartbeat(heartbeat_, queue_, options_.heartbeat_period,
                  asio::steady_timer::clock_type::now() + options_.heartbeat_period);
    socket_->set_control_handler(
        [queue = queue_](transport::ControlFrame kind) {
          // The stream itself has already answered a Ping with a Pong of the
          // same payload.
          if (kind == transport::ControlFrame::ping) return queue->signal<PingAnswered>(true);
          queue->signal<PongReceived>(true);
        });
    const auto interrupt =
        console_interrupt().subscribe([queue = queue_] { queue->signal<Interrupted>(false); });
    read_next();
    ConnectionEnd end = co_await loop();
    heartbeat_->cancel();
    queue_->close();
    socket_->abort();
    co_return end;
  }

 private:
  asio::awaitable<ConnectionEnd> loop() {
    for (;;) {
      Event event = co_await queue_->pop();
      std::optional<ConnectionEnd> end;
      if (std::holds_alternative<Interrupted>(event)) {
        co_await processes::stop_all();
        co_await socket_->close(CLOSE_HANDSHAKE_LIMIT);
        co_return ended(ConnectionEnd::Kind::interrupted, {});
      }
      if (std::holds_alternative<HeartbeatDue>(event)) end = co_await send_heartbeat();
      if (auto* reply = std::get_if<Reply>(&event)) end = co_await send_reply(*reply);
      if (std::holds_alternative<PingAnswered>(event)) confirm(channel_);
      if (std::holds_alternative<PongReceived>(event)) end = connection_failure(UNEXPECTED_FRAME);
      if (auto* frame = std::get_if<Frame>(&event)) end = co_await on_frame(*frame);
      if (end) co_return *end;
    }
  }

  void read_next() {
    socket_->read([queue = queue_](error_code ec, std::string text, bool binary) {
      queue->push(Frame{ec, std::move(text), binary});
    });
  }

  asio::awaitable<std::optional<ConnectionEnd>> send(std::string text) {
    if (const auto error = co_await socket_->write_text(std::move(text))) {
      co_return transport_failure(error);
    }
    co_return std::nullopt;
  }

  asio::awaitable<std::optional<ConnectionEnd>> send_heartbeat() {
    const auto text = channel_ == Channel::account ? ACCOUNT_HEARTBEAT : MCP_HEARTBEAT;
    co_return co_await send(std::string(text));
  }

  asio::awaitable<std::optional<ConnectionEnd>> send_reply(Reply& reply) {
    // The next request may follow as soon as the gateway reads this reply,
    // so the slot must be free before the frame leaves.
    reply.permit.reset();
    co_return co_await send(protocol::serialize(reply.reply));
  }

  asio::awaitable<std::optional<ConnectionEnd>> on_frame(const Frame& frame) {
    if (frame.error) co_return connection_failure(REMOTE_CLOSED);
    if (frame.binary) co_return connection_failure(UNEXPECTED_FRAME);
    auto end = co_await on_text(frame.text);
    if (!end) read_next();
    co_return end;
  }

  asio::awaitable<std::optional<ConnectionEnd>> on_text(const std::string& text) {
    if (text == "pong" || text == "ready") {
      confirm(channel_);
      co_return std::nullopt;
    }
    if (channel_ == Channel::account) co_return connection_failure(ACCOUNT_CANNOT_OPERATE);
    json request = json::parse(text, nullptr, false);
    if (request.is_discarded()) co_return connection_failure(NOT_JSON);
    const auto type = request.is_object() ? request.find("type") : request.end();
    if (!request.is_object() || type == request.end() || *type != "fs_request") {
      co_return connection_failure(UNSUPPORTED_MESSAGE);
    }
    co_return co_await accept(std::move(request));
  }

  asio::awaitable<std::optional<ConnectionEnd>> accept(json request) {
    const std::string id = protocol::request_id(request);
    auto record = activity::RequestActivity::begin(request);
    auto permit = Permit::try_take(slot_);
    if (!permit) {
      record.end("busy", std::nullopt);
      const json busy = protocol::reply(id, protocol::Result::failure(BUSY));
      co_return co_await send(protocol::serialize(busy));
    }
    asio::co_spawn(workers_,
                   request_task(std::move(request), std::move(permit), queue_,
                                operations::RequestContext{std::move(record), workers_},
                                options_.handler),
                   asio::detached);
    co_return std::nullopt;
  }

  Channel channel_;
  std::shared_ptr<transport::WebSocket> socket_;
  asio::any_io_executor workers_;
  const ConnectOptions& options_;
  std::shared_ptr<EventQueue> queue_;
  std::shared_ptr<asio::steady_timer> heartbeat_;
  std::shared_ptr<std::atomic<bool>> slot_;
};

std::shared_ptr<transport::WebSocket> make_socket(const transport::Endpoint& endpoint,
                                                  asio::any_io_executor strand,
                                                  const ConnectOptions& options) {
  if (!endpoint.secure) return transport::make_plain(strand);
  return transport::make_tls(strand, options.tls ? options.tls : builtin_tls_context());
}

asio::awaitable<ConnectionEnd> run_connection(Channel channel, transport::Endpoint endpoint,
                                              std::string authorization,
                                              asio::any_io_executor workers,
                                              ConnectOptions options) {
  auto strand = co_await asio::this_coro::executor;
  auto socket = make_socket(endpoint, strand, options);
  // An interrupt while connecting aborts the attempt, so shutting down never
  // waits for a silent gateway. Both flags live on the strand: a notification
  // that arrives after the attempt has opened must not touch the live socket.
  auto opening = std::make_shared<bool>(true);
  auto interrupted = std::make_shared<bool>(false);
  auto interrupt = console_interrupt().subscribe(
      [strand, opening, interrupted, weak = std::weak_ptr(socket)] {
        asio::post(strand, [opening, interrupted, weak] {
          if (!*opening) return;
          *interrupted = true;
          if (auto live = weak.lock()) live->abort();
        });
      });
  const auto opened = co_await socket->open(endpoint, authorization, options.connect_timeout);
  *opening = false;
  interrupt.reset();
  if (*interrupted) {
    co_await processes::stop_all();
    co_return ended(ConnectionEnd::Kind::interrupted, {});
  }
  if (opened.kind == transport::OpenResult::Kind::upgrade_refused) {
    co_return ConnectionEnd{ConnectionEnd::Kind::upgrade_refused,
                            static_cast<std::uint16_t>(opened.http_status),
                            opened.error.message()};
  }
  if (opened.kind == transport::OpenResult::Kind::failed) {
    co_return transport_failure(opened.error);
  }
  activity::transport(channel_name(channel), "socket_connected", std::nullopt);
  activity::write_output_line("Plovik " + std::string(channel_name(channel)) +
                              " transport connected; account-bound device credentials enforced");
  Connection connection(channel, socket, strand, workers, options);
  co_return co_await connection.run();
}

}  // namespace

// ---------------------------------------------------------------------------

void Latch::set() {
  std::map<std::uint64_t, std::function<void()>> notify;
  {
    std::lock_guard lock(mutex_);
    if (set_) return;
    set_ = true;
    notify.swap(subscribers_);
  }
  for (auto& [id, callback] : notify) callback();
}

bool Latch::is_set() const {
  std::lock_guard lock(mutex_);
  return set_;
}

std::shared_ptr<void> Latch::subscribe(std::function<void()> notify) {
  std::unique_lock lock(mutex_);
  if (set_) {
    lock.unlock();
    notify();
    return nullptr;
  }
  const auto id = next_subscriber_++;
  subscribers_.emplace(id, std::move(notify));
  return std::shared_ptr<void>(nullptr, [this, id](void*) {
    std::lock_guard relock(mutex_);
    subscribers_.erase(id);
  });
}

asio::awaitable<void> Latch::wait() {
  co_await wait_for(std::chrono::milliseconds::max());
}

asio::awaitable<bool> Latch::wait_for(std::chrono::milliseconds delay) {
  auto executor = co_await asio::this_coro::executor;
  // The notification may come from any thread, before or after the wait
  // begins; a buffered channel keeps it either way. The timer feeds the same
  // channel, so one receive waits for whichever comes first.
  using Wakeup = asio::experimental::concurrent_channel<void(error_code)>;
  auto wakeup = std::make_shared<Wakeup>(executor, 2);
  asio::steady_timer timer(executor);
  const auto now = asio::steady_timer::clock_type::now();
  // Compared in milliseconds: a huge delay converted to the clock's
  // nanoseconds would overflow.
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      asio::steady_timer::time_point::max() - now);
  timer.expires_at(delay >= left ? asio::steady_timer::time_point::max() : now + delay);
  timer.async_wait([wakeup](error_code ec) {
    if (!ec) wakeup->try_send(error_code{});
  });
  const auto subscription = subscribe([wakeup] { wakeup->try_send(error_code{}); });
  co_await wakeup->async_receive(as_result);
  timer.cancel();
  co_return is_set();
}

Latch& console_interrupt() {
  static Latch latch;
  return latch;
}

std::unique_ptr<asio::signal_set> watch_console_interrupt(asio::any_io_executor executor) {
  auto signals = std::make_unique<asio::signal_set>(executor);
  for (const int number : platform::interrupt_signals()) {
    error_code ec;
    signals->add(number, ec);
    if (ec) {
      console_interrupt().set();
      return signals;
    }
  }
  signals->async_wait([](error_code ec, int) {
    if (!ec) console_interrupt().set();
  });
  return signals;
}

asio::awaitable<void> shutdown_signal() { co_await console_interrupt().wait(); }

RequestHandler default_request_handler() {
  return [](const json& request,
            operations::RequestContext& context) -> asio::awaitable<json> {
    if (is_demo_read(request)) co_return test_fs::handle(request);
    co_return co_await operations::handle(request, context);
  };
}

std::shared_ptr<asio::ssl::context> builtin_tls_context() {
  // Built on first use: an agent that speaks only to a loopback gateway never
  // pays for parsing the roots.
  static const auto context = [] {
    auto roots = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
    for (const auto root : tls_roots::builtin()) {
      error_code ignored;  // a root the TLS library rejects is simply not trusted
      roots->add_certificate_authority(asio::buffer(root.data(), root.size()), ignored);
    }
    roots->set_verify_mode(asio::ssl::verify_peer);
    return roots;
  }();
  return context;
}

ConnectOptions default_options() {
  ConnectOptions options;
  options.handler = default_request_handler();
  return options;
}

asio::awaitable<ConnectionEnd> connect(Channel channel, std::string url, std::string credential,
                                       ConnectOptions options) {
  const auto endpoint = transport::parse_url(url);
  if (!endpoint) {
    co_return ended(ConnectionEnd::Kind::transport_failure, INVALID_URL);
  }
  std::string authorization = "Bearer " + credential;
  if (!is_valid_header_value(authorization)) co_return connection_failure(INVALID_HEADER_VALUE);
  auto workers = co_await asio::this_coro::executor;
  co_return co_await asio::co_spawn(
      asio::make_strand(workers),
      run_connection(channel, *endpoint, std::move(authorization), workers, std::move(options)),
      asio::use_awaitable);
}

}  // namespace gateway
