// The WebSocket client shared by the plain and the TLS transport. Included
// only by transport_plain.cc and transport_tls.cc, each of which instantiates
// it for one stream type: Beast's templates are expensive to compile.
#ifndef PLOVIK_TRANSPORT_IMPL_H_
#define PLOVIK_TRANSPORT_IMPL_H_

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <charconv>
#include <functional>
#include <mutex>
#include <thread>
#include <type_traits>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "platform/platform.h"
#include "transport.h"

namespace transport {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using boost::system::error_code;
using asio::ip::tcp;
constexpr auto as_result = asio::as_tuple(asio::use_awaitable);

// Follows the frames the client writes, so that the moment a Pong has been
// written in full is known: the WebSocket stream answers Pings by itself and
// tells about the Ping before its answer leaves. Client frames are always
// masked, which fixes the header layout.
class OutgoingFrames {
 public:
  // Called with the bytes that were written, in order. Gives true when a Pong
  // frame ended within them.
  bool consume(const unsigned char* bytes, std::size_t size) {
    bool pong_done = false;
    for (std::size_t i = 0; i < size;) {
      if (header_size_ == 0 || header_seen_ < header_size_) {
        take_header_byte(bytes[i++]);
        if (header_size_ != 0 && header_seen_ == header_size_ && payload_left_ == 0) {
          pong_done |= end_frame();
        }
        continue;
      }
      const std::uint64_t run = std::min<std::uint64_t>(payload_left_, size - i);
      payload_left_ -= run;
      i += static_cast<std::size_t>(run);
      if (payload_left_ == 0) pong_done |= end_frame();
    }
    return pong_done;
  }

  // True while a Pong frame has been begun but not finished.
  bool in_pong() const { return header_seen_ > 0 && (header_[0] & 0x0F) == PONG; }

 private:
  static constexpr unsigned char PONG = 0x0A;
  static constexpr std::size_t MASK_BYTES = 4;

  void take_header_byte(unsigned char byte) {
    header_[header_seen_++] = byte;
    if (header_seen_ == 2) {
      const unsigned length = header_[1] & 0x7F;
      const std::size_t extended = length == 126 ? 2 : length == 127 ? 8 : 0;
      header_size_ = 2 + extended + MASK_BYTES;
      payload_left_ = length < 126 ? length : 0;
    }
    if (header_size_ != 0 && header_seen_ == header_size_ && (header_[1] & 0x7F) >= 126) {
      const std::size_t extended = (header_[1] & 0x7F) == 126 ? 2 : 8;
      for (std::size_t k = 0; k < extended; ++k) payload_left_ = payload_left_ << 8 | header_[2 + k];
    }
  }

  bool end_frame() {
    const bool pong = (header_[0] & 0x0F) == PONG;
    header_seen_ = 0;
    header_size_ = 0;
    return pong;
  }

  std::array<unsigned char, 14> header_{};
  std::size_t header_seen_ = 0;
  std::size_t header_size_ = 0;  // known once the second byte is seen
  std::uint64_t payload_left_ = 0;
};

// A pass-through layer under the WebSocket stream that watches what is
// written (see OutgoingFrames).
template <class Next>
class WatchedStream {
 public:
  using executor_type = typename Next::executor_type;

  template <class... Args>
  explicit WatchedStream(Args&&... args) : next_(std::forward<Args>(args)...) {}

  executor_type get_executor() noexcept { return next_.get_executor(); }
  Next& next_layer() noexcept { return next_; }

  // From now on (the upgrade is done, so what follows is frames), calls
  // `callback` once per Pong written in full.
  void watch_pongs(std::function<void()> callback) { pong_written_ = std::move(callback); }
  bool pong_failed() const { return pong_failed_; }

  template <class Buffers, class Handler>
  auto async_read_some(const Buffers& buffers, Handler&& handler) {
    return next_.async_read_some(buffers, std::forward<Handler>(handler));
  }

  template <class Buffers, class Handler>
  auto async_write_some(const Buffers& buffers, Handler&& handler) {
    return next_.async_write_some(
        buffers, [this, buffers, handler = std::forward<Handler>(handler)](
                     error_code ec, std::size_t written) mutable {
          observe(buffers, ec, written);
          handler(ec, written);
        });
  }

 private:
  template <class Buffers>
  void observe(const Buffers& buffers, error_code ec, std::size_t written) {
    if (!pong_written_) return;
    bool pong_done = false;
    for (auto it = asio::buffer_sequence_begin(buffers);
         written > 0 && it != asio::buffer_sequence_end(buffers); ++it) {
      const asio::const_buffer piece(*it);
      const std::size_t used = std::min(written, piece.size());
      pong_done |= frames_.consume(static_cast<const unsigned char*>(piece.data()), used);
      written -= used;
    }
    if (ec && frames_.in_pong()) pong_failed_ = true;
    if (pong_done && pong_written_) pong_written_();
  }

  Next next_;
  OutgoingFrames frames_;
  std::function<void()> pong_written_;
  bool pong_failed_ = false;
};

template <class Next>
void teardown(beast::role_type role, WatchedStream<Next>& stream, error_code& ec) {
  using websocket::teardown;
  teardown(role, stream.next_layer(), ec);
}

template <class Next, class Handler>
void async_teardown(beast::role_type role, WatchedStream<Next>& stream, Handler&& handler) {
  using websocket::async_teardown;
  async_teardown(role, stream.next_layer(), std::forward<Handler>(handler));
}

// Name look-ups run on threads of their own: the runtime's resolver has a
// single thread for the whole process, so a slow look-up for one channel
// would hold up the other, and a look-up cannot be cancelled once it runs.
// An abandoned look-up finishes on its own; its result is dropped.
class Lookup : public std::enable_shared_from_this<Lookup> {
 public:
  static constexpr int MAX_RUNNING = 4;

  // Starts the look-up; `wake` is called (from the look-up's thread) when it
  // ends, unless abandon() came first. False when too many are running.
  bool start(std::string host, std::string port, std::function<void()> wake) {
    if (running().fetch_add(1) >= MAX_RUNNING) {
      running().fetch_sub(1);
      return false;
    }
    wake_ = std::move(wake);
    std::thread([self = shared_from_this(), host = std::move(host), port = std::move(port)] {
      asio::io_context local;
      tcp::resolver resolver(local);
      error_code ec;
      auto results = resolver.resolve(host, port, ec);
      const std::lock_guard lock(self->mutex_);
      self->error_ = ec;
      self->results_ = std::move(results);
      self->done_ = true;
      if (self->wake_) self->wake_();
      running().fetch_sub(1);
    }).detach();
    return true;
  }

  void abandon() {
    const std::lock_guard lock(mutex_);
    wake_ = nullptr;
  }

  bool done() const {
    const std::lock_guard lock(mutex_);
    return done_;
  }

  std::pair<error_code, tcp::resolver::results_type> result() const {
    const std::lock_guard lock(mutex_);
    return {error_, results_};
  }

 private:
  static std::atomic<int>& running() {
    static std::atomic<int> count{0};
    return count;
  }

  mutable std::mutex mutex_;  // guards everything below
  std::function<void()> wake_;
  bool done_ = false;
  error_code error_;
  tcp::resolver::results_type results_;
};

template <class NextLayer>
class BasicWebSocket final : public WebSocket,
                             public std::enable_shared_from_this<BasicWebSocket<NextLayer>> {
 public:
  // `owned` is kept alive as long as the stream (the TLS context).
  template <class... Args>
  BasicWebSocket(std::shared_ptr<void> owned, asio::any_io_executor strand, Args&&... args)
      : owned_(std::move(owned)), strand_(strand), ws_(strand, std::forward<Args>(args)...) {}

  asio::awaitable<OpenResult> open(Endpoint endpoint, std::string authorization,
                                   std::chrono::milliseconds limit) override {
    auto self = this->shared_from_this();
    asio::steady_timer deadline(strand_);
    abort_after(deadline, limit);
    OpenResult result = co_await open_steps(endpoint, std::move(authorization));
    deadline.cancel();
    co_return result;
  }

  void read(ReadHandler handler) override {
    buffer_.clear();
    ws_.async_read(buffer_, [self = this->shared_from_this(), handler = std::move(handler)](
                                error_code ec, std::size_t) {
      if (ec && !self->aborted_) self->read_failed_ = true;
      std::string text = ec ? std::string() : beast::buffers_to_string(self->buffer_.data());
      handler(ec, std::move(text), !ec && self->ws_.got_binary());
    });
  }

  void set_control_handler(ControlHandler handler) override {
    control_ = std::move(handler);
  }

  bool pong_failed() const override { return ws_.next_layer().pong_failed(); }
  bool read_failed() const override { return read_failed_; }

  asio::awaitable<error_code> write_text(std::string text) override {
    auto self = this->shared_from_this();
    fit_write_buffer(text.size());
    auto [ec, written] = co_await ws_.async_write(asio::buffer(text), as_result);
    co_return ec;
  }

  asio::awaitable<void> close(std::chrono::milliseconds limit) override {
    auto self = this->shared_from_this();
    asio::steady_timer deadline(strand_);
    abort_after(deadline, limit);
    // A default close reason has no code, so the frame carries no payload.
    co_await ws_.async_close(websocket::close_reason{}, as_result);
    deadline.cancel();
    abort();
  }

  void abort() override {
    aborted_ = true;
    if (lookup_wake_) lookup_wake_->cancel();
    error_code ignored;
    beast::get_lowest_layer(ws_).socket().close(ignored);
  }

 private:
  static constexpr bool SECURE = !std::is_same_v<NextLayer, beast::tcp_stream>;
  static constexpr std::size_t MIN_WRITE_BUFFER_BYTES = 4096;
  static constexpr std::size_t MAX_WRITE_BUFFER_BYTES = 1024 * 1024;

  // Every step checks for an abort first: once aborted (interrupt, connect
  // limit), an attempt opens nothing more and never sends the credential.
  asio::awaitable<OpenResult> open_steps(const Endpoint& endpoint, std::string authorization) {
    auto [resolve_error, addresses] = co_await resolve(endpoint);
    if (aborted_) co_return failed(asio::error::operation_aborted);
    if (resolve_error) co_return failed(resolve_error);
    auto [connect_error, peer] = co_await asio::async_connect(
        beast::get_lowest_layer(ws_).socket(), addresses,
        [this](const error_code&, const tcp::endpoint&) { return !aborted_; }, as_result);
    if (aborted_) co_return failed(asio::error::operation_aborted);
    if (connect_error) co_return failed(connect_error);
    // Frames are written whole and answered at once: without this, the last
    // segment of a large reply waits for the peer's delayed acknowledgement.
    auto& socket = beast::get_lowest_layer(ws_).socket();
    error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    // Commands the agent starts must never hold the gateway connection.
    platform::set_close_on_exec(socket.native_handle());
    if constexpr (SECURE) {
      const auto tls_error = co_await secure_handshake(ws_.next_layer().next_layer(), endpoint.host);
      if (aborted_) co_return failed(asio::error::operation_aborted);
      if (tls_error) co_return failed(tls_error);
    }
    configure(std::move(authorization));
    websocket::response_type response;
    auto [upgrade_error] = co_await ws_.async_handshake(response, endpoint.host_header,
                                                        endpoint.target, as_result);
    if (aborted_) co_return failed(asio::error::operation_aborted);
    if (upgrade_error == websocket::error::upgrade_declined) {
      co_return OpenResult{OpenResult::Kind::upgrade_refused, response.result_int(),
                           upgrade_error};
    }
    if (upgrade_error) co_return failed(upgrade_error);
    // A Ping counts only once its Pong has left; the stream reports the Ping
    // itself before it writes the answer.
    ws_.next_layer().watch_pongs([this] {
      if (control_) control_(ControlFrame::ping_answered);
    });
    co_return OpenResult{OpenResult::Kind::open, 0, {}};
  }

  // A numeric address needs no look-up at all.
  asio::awaitable<std::pair<error_code, tcp::resolver::results_type>> resolve(
      const Endpoint& endpoint) {
    error_code not_numeric;
    const auto address = asio::ip::make_address(endpoint.host, not_numeric);
    if (!not_numeric) {
      error_code bad_port;
      const auto port = parse_port(endpoint.port, bad_port);
      if (bad_port) co_return std::pair{bad_port, tcp::resolver::results_type{}};
      co_return std::pair{error_code{}, tcp::resolver::results_type::create(
                                            tcp::endpoint(address, port), endpoint.host,
                                            endpoint.port)};
    }
    auto lookup = std::make_shared<Lookup>();
    auto wake = std::make_shared<asio::steady_timer>(strand_, asio::steady_timer::time_point::max());
    lookup_wake_ = wake;
    const bool started = lookup->start(endpoint.host, endpoint.port, [strand = strand_, wake] {
      asio::post(strand, [wake] { wake->cancel(); });
    });
    if (!started) co_return std::pair{error_code(asio::error::no_buffer_space),
                                      tcp::resolver::results_type{}};
    // Also when this frame is destroyed unresumed (the runtime shutting
    // down): the look-up's thread must never post to a runtime that is gone.
    const std::shared_ptr<void> abandon(nullptr, [lookup](void*) { lookup->abandon(); });
    while (!lookup->done() && !aborted_) co_await wake->async_wait(as_result);
    lookup_wake_.reset();
    co_return lookup->result();
  }

  static unsigned short parse_port(const std::string& text, error_code& ec) {
    unsigned short value = 0;
    const auto [end, problem] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (problem != std::errc() || end != text.data() + text.size()) {
      ec = asio::error::invalid_argument;
    }
    return value;
  }

  void configure(std::string authorization) {
    ws_.set_option(websocket::stream_base::decorator(
        [authorization = std::move(authorization)](websocket::request_type& request) {
          request.erase(beast::http::field::user_agent);
          request.set(beast::http::field::authorization, authorization);
        }));
    ws_.read_message_max(MAX_MESSAGE_BYTES);
    ws_.text(true);
    // Every message is one frame, however large.
    ws_.auto_fragment(false);
    ws_.write_buffer_bytes(write_buffer_);
    ws_.control_callback([this](websocket::frame_type kind, beast::string_view) {
      if (control_ && kind == websocket::frame_type::pong) control_(ControlFrame::pong);
    });
  }

  // A client masks every payload byte into the stream's write buffer, and
  // the stream writes the buffer's worth at a time: a frame larger than the
  // buffer would leave in several writes, each its own system call and
  // completion. So the buffer grows to the largest frame sent so far, up to
  // a bound that keeps what an idle connection holds small; only a frame
  // beyond the bound takes more than one write (still one frame).
  void fit_write_buffer(std::size_t payload) {
    if (payload <= write_buffer_ || write_buffer_ >= MAX_WRITE_BUFFER_BYTES) return;
    write_buffer_ = std::min(std::bit_ceil(payload), MAX_WRITE_BUFFER_BYTES);
    ws_.write_buffer_bytes(write_buffer_);
  }

  // Expiry closes the socket, so whichever operation is waiting fails at once.
  void abort_after(asio::steady_timer& deadline, std::chrono::milliseconds limit) {
    deadline.expires_after(limit);
    deadline.async_wait([weak = this->weak_from_this()](error_code ec) {
      if (ec) return;
      if (auto live = weak.lock()) live->abort();
    });
  }

  static OpenResult failed(error_code ec) { return {OpenResult::Kind::failed, 0, ec}; }

  std::shared_ptr<void> owned_;
  asio::any_io_executor strand_;
  websocket::stream<WatchedStream<NextLayer>> ws_;
  beast::flat_buffer buffer_;
  ControlHandler control_;
  bool aborted_ = false;
  bool read_failed_ = false;
  std::size_t write_buffer_ = MIN_WRITE_BUFFER_BYTES;
  std::shared_ptr<asio::steady_timer> lookup_wake_;
};

}  // namespace transport

#endif  // PLOVIK_TRANSPORT_IMPL_H_
