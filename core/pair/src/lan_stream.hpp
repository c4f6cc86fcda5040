#pragma once

// A phone connection's TLS stream behind one non-template face. The TLS
// layer's operations are instantiated once, in lan_stream.cpp, for one
// type-erased handler each; the HTTP and WebSocket code of the other units is
// instantiated over this class instead of over the TLS stream, which keeps
// their compile time down.
//
// Threading: as the TLS stream it wraps, one operation of each kind at a time,
// on the connection's strand. Lifetime: movable; a moved-from stream is empty.

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream_base.hpp>
#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/core/tcp_stream.hpp>

#include <array>
#include <memory>
#include <utility>

namespace vorel::pair {

class LanStream {
 public:
  using executor_type = boost::asio::any_io_executor;
  using IoHandler =
      boost::asio::any_completion_handler<void(boost::system::error_code, std::size_t)>;
  using DoneHandler = boost::asio::any_completion_handler<void(boost::system::error_code)>;
  // Up to this many buffers are handed to one write; the rest waits for the next.
  static constexpr std::size_t kWriteBuffers = 16;

  LanStream(boost::asio::ip::tcp::socket socket, boost::asio::ssl::context& tls);
  LanStream(LanStream&&) noexcept;
  LanStream& operator=(LanStream&&) noexcept;
  ~LanStream();

  executor_type get_executor() const noexcept;
  boost::beast::tcp_stream& next_layer() noexcept;  // the TCP stream under TLS
  // Whether bytes read from the socket wait in the TLS layer, decrypted or not.
  bool holds_input() const noexcept;

  template <class Token>
  auto async_handshake(boost::asio::ssl::stream_base::handshake_type type, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code)>(
        [this, type](auto handler) { start_handshake(type, DoneHandler(std::move(handler))); },
        token);
  }

  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, const MutableBuffers& b) {
          // TLS reads into one buffer at a time anyway.
          boost::asio::mutable_buffer first;
          for (boost::asio::mutable_buffer x : boost::beast::buffers_range_ref(b))
            if (x.size() > 0) {
              first = x;
              break;
            }
          start_read(first, IoHandler(std::move(handler)));
        },
        token, buffers);
  }

  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, const ConstBuffers& b) {
          std::array<boost::asio::const_buffer, kWriteBuffers> list{};
          std::size_t n = 0;
          for (boost::asio::const_buffer x : boost::beast::buffers_range_ref(b)) {
            if (n == list.size()) break;
            if (x.size() > 0) list[n++] = x;
          }
          start_write(list, n, IoHandler(std::move(handler)));
        },
        token, buffers);
  }

  // The WebSocket closing handshake's end: TLS shutdown, then the socket.
  friend void teardown(boost::beast::role_type role, LanStream& s, boost::system::error_code& ec);
  template <class Handler>
  friend void async_teardown(boost::beast::role_type role, LanStream& s, Handler&& handler) {
    s.start_teardown(role, DoneHandler(std::forward<Handler>(handler)));
  }

 private:
  struct Impl;
  void start_handshake(boost::asio::ssl::stream_base::handshake_type type, DoneHandler h);
  void start_read(boost::asio::mutable_buffer b, IoHandler h);
  void start_write(const std::array<boost::asio::const_buffer, kWriteBuffers>& list, std::size_t n,
                   IoHandler h);
  void start_teardown(boost::beast::role_type role, DoneHandler h);
  std::unique_ptr<Impl> impl_;
};

}  // namespace vorel::pair
