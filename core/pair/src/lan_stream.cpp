/*
 * Runs a phone connection's TLS operations on one Boost.Beast stream held in a heap-allocated
 * Impl. Each start method passes its type-erased handler through on_stream, which binds it to the
 * stream's executor, and hands it to the matching asynchronous operation. Impl is complete only
 * here, so the constructor, moves and destructor have to be defined here too.
 */
#include "lan_stream.hpp"

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/teardown.hpp>

namespace vorel::pair {

struct LanStream::Impl {
  Impl(boost::asio::ip::tcp::socket socket, boost::asio::ssl::context& tls)
      : tls(boost::beast::tcp_stream(std::move(socket)), tls) {}
  boost::beast::ssl_stream<boost::beast::tcp_stream> tls;
};

// A type-erased handler's own executor cannot be asked for every property the TLS and
// WebSocket operations need; the stream's executor (the connection's strand, where the
// handlers came from) can.
namespace {
template <class Handler>
auto on_stream(const boost::asio::any_io_executor& ex, Handler h) {
  return boost::asio::bind_executor(ex, std::move(h));
}
}  // namespace

LanStream::LanStream(boost::asio::ip::tcp::socket socket, boost::asio::ssl::context& tls)
    : impl_(std::make_unique<Impl>(std::move(socket), tls)) {}
LanStream::LanStream(LanStream&&) noexcept = default;
LanStream& LanStream::operator=(LanStream&&) noexcept = default;
LanStream::~LanStream() = default;

LanStream::executor_type LanStream::get_executor() const noexcept {
  return impl_->tls.get_executor();
}

boost::beast::tcp_stream& LanStream::next_layer() noexcept { return impl_->tls.next_layer(); }

bool LanStream::holds_input() const noexcept {
  // Input can wait in two places. SSL_has_pending covers bytes OpenSSL has already taken in, even
  // a record not yet processed; the read BIO covers bytes Asio has fed in that OpenSSL has not
  // read yet. Looking at the socket alone would miss both.
  SSL* ssl = impl_->tls.native_handle();
  return SSL_has_pending(ssl) == 1 || BIO_ctrl_pending(SSL_get_rbio(ssl)) > 0;
}

void LanStream::start_handshake(boost::asio::ssl::stream_base::handshake_type type,
                                DoneHandler h) {
  impl_->tls.async_handshake(type, on_stream(impl_->tls.get_executor(), std::move(h)));
}

void LanStream::start_read(boost::asio::mutable_buffer b, IoHandler h) {
  impl_->tls.async_read_some(b, on_stream(impl_->tls.get_executor(), std::move(h)));
}

// n must not exceed kWriteBuffers, or begin() + n runs past the array; async_write_some stops
// filling the list there.
void LanStream::start_write(const std::array<boost::asio::const_buffer, kWriteBuffers>& list,
                            std::size_t n, IoHandler h) {
  // The TLS layer copies small buffers into one record; the list is read before this returns.
  std::vector<boost::asio::const_buffer> buffers(list.begin(), list.begin() + n);
  impl_->tls.async_write_some(buffers, on_stream(impl_->tls.get_executor(), std::move(h)));
}

void LanStream::start_teardown(boost::beast::role_type role, DoneHandler h) {
  using boost::beast::websocket::async_teardown;
  async_teardown(role, impl_->tls, on_stream(impl_->tls.get_executor(), std::move(h)));
}

void teardown(boost::beast::role_type role, LanStream& s, boost::system::error_code& ec) {
  using boost::beast::websocket::teardown;
  teardown(role, s.impl_->tls, ec);
}

}  // namespace vorel::pair
