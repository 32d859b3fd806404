// The WebSocket client shared by the plain and the TLS transport. Included
// only by transport_plain.cc and transport_tls.cc, each of which instantiates
// it for one stream type: Beast's templates are expensive to compile.
#ifndef PLOVIK_TRANSPORT_IMPL_H_
#define PLOVIK_TRANSPORT_IMPL_H_

#include <type_traits>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "transport.h"

namespace transport {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using boost::system::error_code;
constexpr auto as_result = asio::as_tuple(asio::use_awaitable);

template <class NextLayer>
class BasicWebSocket final : public WebSocket,
                             public std::enable_shared_from_this<BasicWebSocket<NextLayer>> {
 public:
  // `owned` is kept alive as long as the stream (the TLS context).
  template <class... Args>
  BasicWebSocket(std::shared_ptr<void> owned, asio::any_io_executor strand, Args&&... args)
      : owned_(std::move(owned)),
        strand_(strand),
        resolver_(strand),
        ws_(strand, std::forward<Args>(args)...) {}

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
      std::string text = ec ? std::string() : beast::buffers_to_string(self->buffer_.data());
      handler(ec, std::move(text), !ec && self->ws_.got_binary());
    });
  }

  void set_control_handler(ControlHandler handler) override {
    control_ = std::move(handler);
  }

  asio::awaitable<error_code> write_text(std::string text) override {
    auto self = this->shared_from_this();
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
    resolver_.cancel();
    error_code ignored;
    beast::get_lowest_layer(ws_).socket().close(ignored);
  }

 private:
  static constexpr bool SECURE = !std::is_same_v<NextLayer, beast::tcp_stream>;

  asio::awaitable<OpenResult> open_steps(const Endpoint& endpoint, std::string authorization) {
    auto [resolve_error, addresses] =
        co_await resolver_.async_resolve(endpoint.host, endpoint.port, as_result);
    if (resolve_error) co_return failed(resolve_error);
    auto [connect_error, peer] =
        co_await beast::get_lowest_layer(ws_).async_connect(addresses, as_result);
    if (connect_error) co_return failed(connect_error);
    if constexpr (SECURE) {
      if (const auto tls_error = co_await secure_handshake(ws_.next_layer(), endpoint.host)) {
        co_return failed(tls_error);
      }
    }
    configure(std::move(authorization));
    websocket::response_type response;
    auto [upgrade_error] = co_await ws_.async_handshake(response, endpoint.host_header,
                                                        endpoint.target, as_result);
    if (upgrade_error == websocket::error::upgrade_declined) {
      co_return OpenResult{OpenResult::Kind::upgrade_refused, response.result_int(),
                           upgrade_error};
    }
    if (upgrade_error) co_return failed(upgrade_error);
    co_return OpenResult{OpenResult::Kind::open, 0, {}};
  }

  void configure(std::string authorization) {
    ws_.set_option(websocket::stream_base::decorator(
        [authorization = std::move(authorization)](websocket::request_type& request) {
          request.erase(beast::http::field::user_agent);
          request.set(beast::http::field::authorization, authorization);
        }));
    ws_.read_message_max(MAX_MESSAGE_BYTES);
    ws_.text(true);
    ws_.control_callback([this](websocket::frame_type kind, beast::string_view) {
      if (!control_ || kind == websocket::frame_type::close) return;
      control_(kind == websocket::frame_type::ping ? ControlFrame::ping : ControlFrame::pong);
    });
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
  asio::ip::tcp::resolver resolver_;
  websocket::stream<NextLayer> ws_;
  beast::flat_buffer buffer_;
  ControlHandler control_;
};

}  // namespace transport

#endif  // PLOVIK_TRANSPORT_IMPL_H_
