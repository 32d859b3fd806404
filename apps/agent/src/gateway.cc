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
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "operations.h"
#include "platform/platform.h"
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
constexpr std::string_view HANDLER_FAILED = "operation failed unexpectedly";
constexpr std::string_view TRANSPORT_CONNECTED =
    "Plovik {} transport connected; account-bound device credentials enforced";
constexpr auto CLOSE_HANDSHAKE_LIMIT = std::chrono::seconds(2);

// ---------------------------------------------------------------------------
// The events one connection loop waits for, delivered through one queue so
// that no WebSocket read is ever raced against anything (a cancelled read
// leaves the stream fit only for closing).

// One holder counted against a limit while it lives: the single request
// permit of a connection (limit 1: whoever holds it is handling an
// operation) and the agent-wide count of requests in flight.
class Permit {
 public:
  static std::shared_ptr<Permit> try_take(const std::shared_ptr<std::atomic<int>>& count,
                                          int limit) {
    if (count->fetch_add(1) >= limit) {
      count->fetch_sub(1);
      return nullptr;
    }
    return std::shared_ptr<Permit>(new Permit(count));
  }
  ~Permit() { count_->fetch_sub(1); }
  Permit(const Permit&) = delete;
  Permit& operator=(const Permit&) = delete;

 private:
  explicit Permit(std::shared_ptr<std::atomic<int>> count) : count_(std::move(count)) {}
  std::shared_ptr<std::atomic<int>> count_;
};

struct Interrupted {};
struct HeartbeatDue {};
// A reply already in its wire form: serialising a large reply is the
// request task's work, not the socket's thread's.
struct Reply {
  std::string text;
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

// The fixed line with the channel's name in place of {}.
std::string with_channel(std::string_view line, Channel channel) {
  const auto at = line.find("{}");
  return std::string(line.substr(0, at)) + std::string(channel_name(channel)) +
         std::string(line.substr(at + 2));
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

// Runs on the pool. A handler that throws still gets its request answered,
// with a fixed message, and its activity ended as a failure.
asio::awaitable<void> request_task(json request, std::shared_ptr<Permit> permit,
                                   std::shared_ptr<Permit> in_flight,
                                   std::shared_ptr<EventQueue> queue,
                                   operations::RequestContext context, RequestHandler handler) {
  json reply;
  bool threw = false;
  try {
    reply = co_await handler(request, context);
  } catch (...) {
    threw = true;
  }
  if (threw) {
    reply = protocol::reply(protocol::request_id(request), protocol::Result::failure(HANDLER_FAILED));
  }
  if (context.slot) context.slot->finish(reply);
  queue->push(Reply{protocol::serialize(reply), std::move(permit)});
  in_flight.reset();
}

// One accepted connection: owns the socket, runs on the socket's strand.
class Connection {
 public:
  Connection(Channel channel, std::shared_ptr<transport::WebSocket> socket,
             asio::any_io_executor strand, asio::any_io_executor jobs,
             const ConnectOptions& options)
      : channel_(channel),
        socket_(std::move(socket)),
        strand_(strand),
        jobs_(std::move(jobs)),
        options_(options),
        intake_(asio::make_strand(options.pool)),
        queue_(std::make_shared<EventQueue>(strand)),
        heartbeat_(std::make_shared<asio::steady_timer>(strand)),
        write_deadline_(strand),
        slot_(std::make_shared<std::atomic<int>>(0)) {}

  asio::awaitable<ConnectionEnd> run() {
    arm_heartbeat(heartbeat_, queue_, options_.heartbeat_period,
                  asio::steady_timer::clock_type::now() + options_.heartbeat_period);
    socket_->set_control_handler([queue = queue_](transport::ControlFrame kind) {
      if (kind == transport::ControlFrame::ping_answered) return queue->signal<PingAnswered>(true);
      queue->signal<PongReceived>(true);
    });
    // The notification may run on the interrupt's thread after this
    // connection is gone, so it holds only what it owns; `this` is touched
    // on the strand alone, and only while the queue is open.
    const auto interrupt =
        console_interrupt().subscribe([this, strand = strand_, queue = queue_] {
          queue->signal<Interrupted>(false);
          asio::post(strand, [this, queue] {
            if (!queue->closed()) hurry_write();
          });
        });
    read_next();
    ConnectionEnd end = co_await loop();
    heartbeat_->cancel();
    write_deadline_.cancel();
    queue_->close();
    socket_->abort();
    co_return end;
  }

 private:
  asio::awaitable<ConnectionEnd> loop() {
    for (;;) {
      Event event = co_await queue_->pop();
      if (std::holds_alternative<Interrupted>(event)) co_return co_await stop();
      const auto end = co_await on_event(event);
      if (!end) continue;
      // A write abandoned because of the interrupt is part of the orderly stop.
      if (end->kind == ConnectionEnd::Kind::transport_failure && console_interrupt().is_set()) {
        co_return co_await stop();
      }
      co_return *end;
    }
  }

  asio::awaitable<std::optional<ConnectionEnd>> on_event(Event& event) {
    if (std::holds_alternative<HeartbeatDue>(event)) co_return co_await send_heartbeat();
    if (auto* reply = std::get_if<Reply>(&event)) co_return co_await send_reply(*reply);
    if (std::holds_alternative<PingAnswered>(event)) options_.status->confirm();
    if (std::holds_alternative<PongReceived>(event)) co_return connection_failure(UNEXPECTED_FRAME);
    if (auto* frame = std::get_if<Frame>(&event)) co_return co_await on_frame(*frame);
    co_return std::nullopt;
  }

  // Every running job is stopped before the Close frame. The frame is sent
  // if the socket takes it within the limit; the peer's answer is not
  // waited for beyond it.
  asio::awaitable<ConnectionEnd> stop() {
    co_await processes::stop_all();
    co_await socket_->close(CLOSE_HANDSHAKE_LIMIT);
    co_return ended(ConnectionEnd::Kind::interrupted, {});
  }

  void read_next() {
    socket_->read([queue = queue_](error_code ec, std::string text, bool binary) {
      queue->push(Frame{ec, std::move(text), binary});
    });
  }

  // Each write is bounded: a gateway that stops reading fills the socket,
  // and an unbounded write would hold the loop, the heartbeats and the
  // interrupt for good. Expiry closes the socket, which fails the write.
  asio::awaitable<std::optional<ConnectionEnd>> send(std::string text) {
    writing_ = true;
    arm_write_deadline(console_interrupt().is_set() ? INTERRUPT_WRITE_LIMIT
                                                    : options_.write_limit);
    const auto error = co_await socket_->write_text(std::move(text));
    writing_ = false;
    write_deadline_.cancel();
    if (!error) co_return std::nullopt;
    if (socket_->read_failed() && !socket_->pong_failed()) co_return connection_failure(REMOTE_CLOSED);
    co_return transport_failure(error);
  }

  void arm_write_deadline(std::chrono::milliseconds limit) {
    write_deadline_.expires_after(limit);
    write_deadline_.async_wait([socket = std::weak_ptr(socket_)](error_code ec) {
      if (ec) return;
      if (auto live = socket.lock()) live->abort();
    });
  }

  // The interrupt came while a write may be waiting: it gets only a short
  // while more. Strand only.
  void hurry_write() {
    if (!writing_) return;
    const auto left = write_deadline_.expiry() - asio::steady_timer::clock_type::now();
    if (left > INTERRUPT_WRITE_LIMIT) arm_write_deadline(INTERRUPT_WRITE_LIMIT);
  }

  asio::awaitable<std::optional<ConnectionEnd>> send_heartbeat() {
    const auto text = channel_ == Channel::account ? ACCOUNT_HEARTBEAT : MCP_HEARTBEAT;
    co_return co_await send(std::string(text));
  }

  asio::awaitable<std::optional<ConnectionEnd>> send_reply(Reply& reply) {
    // The next request may follow as soon as the gateway reads this reply,
    // so the slot must be free before the frame leaves.
    reply.permit.reset();
    co_return co_await send(std::move(reply.text));
  }

  asio::awaitable<std::optional<ConnectionEnd>> on_frame(const Frame& frame) {
    if (frame.error) {
      if (socket_->pong_failed()) co_return transport_failure(frame.error);
      co_return connection_failure(REMOTE_CLOSED);
    }
    if (frame.binary) co_return connection_failure(UNEXPECTED_FRAME);
    auto end = on_text(frame.text);
    if (!end) read_next();
    co_return end;
  }

  std::optional<ConnectionEnd> on_text(const std::string& text) {
    if (text == "pong" || text == "ready") {
      options_.status->confirm();
      return std::nullopt;
    }
    if (channel_ == Channel::account) return connection_failure(ACCOUNT_CANNOT_OPERATE);
    auto request = protocol::parse_request(text);
    if (!request) return connection_failure(NOT_JSON);
    const auto type = request->is_object() ? request->find("type") : request->end();
    if (!request->is_object() || type == request->end() || *type != "fs_request") {
      return connection_failure(UNSUPPORTED_MESSAGE);
    }
    accept(std::move(*request));
    return std::nullopt;
  }

  // The permit is tried here, in arrival order. A begin event that may read
  // the details file, and what follows it, runs on the pool, one request of
  // this connection after another, so events keep the order of arrival.
  void accept(json request) {
    auto in_flight = Permit::try_take(options_.requests_in_flight, MAX_REQUESTS_IN_FLIGHT);
    if (!in_flight) {
      // Too much is stuck already: answered as busy without touching the
      // file system at all.
      auto record = activity::RequestActivity::begin(request,
                                                     activity::RequestActivity::Details::skip);
      refuse_busy(record, request);
      return;
    }
    auto permit = Permit::try_take(slot_, 1);
    Intake intake{std::move(request), std::move(permit), std::move(in_flight), queue_,
                  options_.handler, jobs_, options_.pool};
    // Begin events that may read the details file leave the strand; the
    // rest go straight on, saving a hop between threads.
    if (!activity::RequestActivity::begin_reads_files()) return intake.run();
    asio::post(intake_, [intake = std::move(intake)]() mutable { intake.run(); });
  }

  // One accepted request from its begin event to its handler's task.
  struct Intake {
    json request;
    std::shared_ptr<Permit> permit;
    std::shared_ptr<Permit> in_flight;
    std::shared_ptr<EventQueue> queue;
    RequestHandler handler;
    asio::any_io_executor jobs;
    asio::any_io_executor pool;

    void run() {
      auto record = activity::RequestActivity::begin(request);
      if (!permit) return refuse_busy(record, request, queue);
      asio::co_spawn(pool,
                     request_task(std::move(request), std::move(permit), std::move(in_flight),
                                  std::move(queue),
                                  operations::RequestContext{std::move(record), std::move(jobs), pool},
                                  std::move(handler)),
                     asio::detached);
    }
  };


  void refuse_busy(const activity::RequestActivity& record, const json& request) {
    refuse_busy(record, request, queue_);
  }

  static void refuse_busy(const activity::RequestActivity& record, const json& request,
                          const std::shared_ptr<EventQueue>& queue) {
    record.end("busy", std::nullopt);
    queue->push(Reply{protocol::serialize(protocol::reply(protocol::request_id(request),
                                                          protocol::Result::failure(BUSY))),
                      nullptr});
  }

  Channel channel_;
  std::shared_ptr<transport::WebSocket> socket_;
  asio::any_io_executor strand_;
  asio::any_io_executor jobs_;
  const ConnectOptions& options_;
  asio::strand<asio::any_io_executor> intake_;
  std::shared_ptr<EventQueue> queue_;
  std::shared_ptr<asio::steady_timer> heartbeat_;
  asio::steady_timer write_deadline_;
  bool writing_ = false;  // strand only
  std::shared_ptr<std::atomic<int>> slot_;  // the request permit's count
};

std::shared_ptr<transport::WebSocket> make_socket(const transport::Endpoint& endpoint,
                                                  asio::any_io_executor strand,
                                                  const ConnectOptions& options) {
  if (!endpoint.secure) return transport::make_plain(strand);
  return transport::make_tls(strand, options.tls ? options.tls : builtin_tls_context());
}

asio::awaitable<ConnectionEnd> run_connection(Channel channel, transport::Endpoint endpoint,
                                              std::string authorization,
                                              asio::any_io_executor jobs,
                                              ConnectOptions options) {
  auto strand = co_await asio::this_coro::executor;
  auto socket = make_socket(endpoint, strand, options);
  // An interrupt while connecting aborts the attempt, so shutting down never
  // waits for a silent gateway or a slow name look-up. Both flags live on
  // the strand: a notification that arrives after the attempt has opened
  // must not touch the live socket.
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
  activity::write_output_line(with_channel(TRANSPORT_CONNECTED, channel));
  Connection connection(channel, socket, strand, jobs, options);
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

void watch_console_interrupt() {
  if (!platform::watch_console_interrupt([] { console_interrupt().set(); })) {
    console_interrupt().set();
  }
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

StatusFile::StatusFile(Channel channel, asio::any_io_executor pool)
    : channel_(channel), strand_(asio::make_strand(pool)) {}

void StatusFile::confirm() {
  if (write_waiting_.exchange(true)) return;
  asio::post(strand_, [self = shared_from_this()] {
    // Cleared before writing: a confirmation during the write gets a write
    // of its own, with its own time.
    self->write_waiting_ = false;
    if (const auto error = connection_status::connected(self->channel_)) {
      activity::write_error_line(std::string(STATUS_UPDATE_FAILED) + *error);
    }
  });
}

asio::awaitable<void> StatusFile::clear() {
  co_await asio::co_spawn(
      strand_,
      [channel = channel_]() -> asio::awaitable<void> {
        connection_status::disconnected(channel);
        co_return;
      },
      asio::use_awaitable);
}

ConnectOptions default_options(asio::any_io_executor pool) {
  ConnectOptions options;
  options.handler = default_request_handler();
  options.pool = std::move(pool);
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
  auto io = co_await asio::this_coro::executor;
  if (!options.status) options.status = std::make_shared<StatusFile>(channel, options.pool);
  auto jobs = options.jobs ? options.jobs : io;
  co_return co_await asio::co_spawn(
      asio::make_strand(io),
      run_connection(channel, *endpoint, std::move(authorization), jobs, std::move(options)),
      asio::use_awaitable);
}

}  // namespace gateway
