#include "transport_impl.h"

namespace transport {

std::shared_ptr<WebSocket> make_plain(asio::any_io_executor strand) {
  return std::make_shared<BasicWebSocket<beast::tcp_stream>>(nullptr, strand);
}

}  // namespace transport
