// A WebSocket client connection behind a non-template interface, so that each
// stream type (plain, TLS) is compiled in exactly one source file.
//
// Every member must be called from the connection's strand (the executor the
// object was made with); completions run there too. One read and one write
// may be outstanding at once.
#ifndef PLOVIK_TRANSPORT_H_
#define PLOVIK_TRANSPORT_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/system/error_code.hpp>

namespace transport {

// Where to connect, taken apart from the URL.
struct Endpoint {
  bool secure = false;
  std::string host;         // for resolution and certificate checks (no brackets)
  std::string port;         // explicit or the scheme's default
  std::string host_header;  // the Host header's value
  std::string target;       // path and query
  bool has_userinfo = false;
};

// Takes a ws:// or wss:// URL apart; nothing when it is not usable.
std::optional<Endpoint> parse_url(const std::string& url);

struct OpenResult {
  enum class Kind { open, upgrade_refused, failed };
  Kind kind = Kind::failed;
  unsigned http_status = 0;  // for upgrade_refused
  boost::system::error_code error;
};

// ping_answered: a Ping came and its Pong has been written in full.
enum class ControlFrame { ping_answered, pong };

// The largest message accepted from the gateway; a larger one ends the read
// with an error, so a hostile peer cannot make the agent buffer without bound.
constexpr std::size_t MAX_MESSAGE_BYTES = 4 * 1024 * 1024;

class WebSocket {
 public:
  using ReadHandler =
      std::function<void(boost::system::error_code, std::string text, bool binary)>;
  using ControlHandler = std::function<void(ControlFrame)>;

  virtual ~WebSocket() = default;

  // Resolves, connects, runs TLS when secure and performs the upgrade with
  // one extra header, Authorization. Every step together is bounded by
  // `limit`; running out of it, or abort(), is a failure like any other, and
  // no further step is taken after either.
  virtual boost::asio::awaitable<OpenResult> open(Endpoint endpoint,
                                                  std::string authorization,
                                                  std::chrono::milliseconds limit) = 0;

  // Reads one whole message and calls `handler` on the strand. Pings are
  // answered with Pongs by the stream itself; an answered Ping and a Pong
  // from the peer are reported to the control handler.
  virtual void read(ReadHandler handler) = 0;
  virtual void set_control_handler(ControlHandler handler) = 0;

  // True once writing a Pong failed: the read that wrote it then failed for
  // that reason, which is a failure of the transport rather than the peer
  // closing.
  virtual bool pong_failed() const = 0;

  // True once a read failed for a reason other than abort(): the peer closed
  // or dropped the connection. A write that fails at the same moment fails
  // because of that, and the stream reports it only as cancelled.
  virtual bool read_failed() const = 0;

  virtual boost::asio::awaitable<boost::system::error_code> write_text(std::string text) = 0;

  // Sends a Close frame without code or reason and waits at most `limit`
  // for the closing handshake; then the socket is closed.
  virtual boost::asio::awaitable<void> close(std::chrono::milliseconds limit) = 0;

  // Closes the socket at once, without a Close frame. Pending operations
  // complete with an error; an open() in progress stops at once, even in
  // the middle of a name look-up.
  virtual void abort() = 0;
};

std::shared_ptr<WebSocket> make_plain(boost::asio::any_io_executor strand);
std::shared_ptr<WebSocket> make_tls(boost::asio::any_io_executor strand,
                                    std::shared_ptr<boost::asio::ssl::context> tls);

}  // namespace transport

#endif  // PLOVIK_TRANSPORT_H_
