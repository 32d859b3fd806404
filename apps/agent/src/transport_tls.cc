#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl.hpp>

namespace transport {

using TlsStream = boost::asio::ssl::stream<boost::beast::tcp_stream>;

// Verifies the peer's chain against the context's roots and its name against
// the URL's host. An IP address is checked as an address and gets no server
// name indication (SNI carries host names only).
boost::asio::awaitable<boost::system::error_code> secure_handshake(TlsStream& stream,
                                                                   const std::string& host);

}  // namespace transport

#include "transport_impl.h"

namespace transport {

asio::awaitable<error_code> secure_handshake(TlsStream& stream, const std::string& host) {
  SSL* ssl = stream.native_handle();
  error_code address_error;
  asio::ip::make_address(host, address_error);
  const bool is_address = !address_error;
  const bool named =
      is_address ? X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host.c_str()) == 1
                 : SSL_set_tlsext_host_name(ssl, host.c_str()) == 1 &&
                       SSL_set1_host(ssl, host.c_str()) == 1;
  if (!named) co_return asio::error::invalid_argument;
  stream.set_verify_mode(asio::ssl::verify_peer);
  auto [ec] = co_await stream.async_handshake(asio::ssl::stream_base::client, as_result);
  co_return ec;
}

std::shared_ptr<WebSocket> make_tls(asio::any_io_executor strand,
                                    std::shared_ptr<asio::ssl::context> tls) {
  return std::make_shared<BasicWebSocket<TlsStream>>(tls, strand, *tls);
}

}  // namespace transport
