#include "loopback_http.hpp"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include <sys/socket.h>
#include <unistd.h>

#include "vorel/door/loopback_socket.hpp"

namespace vorel::sidecar::detail {

namespace beast = boost::beast;

// Hands out the socket returned last, since give() pushes at the same end. The server may have
// closed it meanwhile; start() deals with that by retrying.
std::optional<tcp::socket> LoopbackPool::take(std::uint16_t port) {
  std::lock_guard lk(mu_);
  auto it = idle_.find(port);
  if (it == idle_.end() || it->second.empty()) return std::nullopt;
  tcp::socket s = std::move(it->second.back());
  it->second.pop_back();
  return s;
}

void LoopbackPool::give(std::uint16_t port, tcp::socket socket) {
  std::lock_guard lk(mu_);
  auto& list = idle_[port];
  // Keeps at most 8 idle sockets per port. A ninth is destroyed on return, which closes it.
  if (list.size() < 8) list.push_back(std::move(socket));
}

std::string LoopbackExchange::url(const std::string& target) const {
  return "http://127.0.0.1:" + std::to_string(port_) + target;
}

namespace {

// Refuses empty text, spaces, control bytes, non-ASCII bytes and HTTP separators, so a method or
// header name cannot break up the line it is written into.
bool is_token(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s) {
    if (c <= 0x20 || c >= 0x7F) return false;
    if (std::string_view("()<>@,;:\\\"/[]?={}").find(static_cast<char>(c)) !=
        std::string_view::npos)
      return false;
  }
  return true;
}

// Refuses CR and LF, which would start a new header line. Tabs, bytes from 0x80 up and an empty
// value pass.
bool is_field_value(std::string_view s) {
  for (unsigned char c : s)
    if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
  return true;
}

// Stricter than is_field_value(): bytes above 0x7E fail too. It filters response headers, not
// request headers.
bool visible_value(std::string_view s) {
  for (unsigned char c : s)
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return false;
  return true;
}

}  // namespace

asio::awaitable<std::expected<ResponseHead, ClientError>> LoopbackExchange::start(
    const std::string& method, const std::string& target, const HeaderList& headers,
    const std::optional<std::string>& body) {
  // These checks come before any socket is taken or opened, so a Build error means nothing was
  // sent.
  if (!is_token(method))
    co_return std::unexpected(
        ClientError{ClientError::Kind::Build, "builder error: invalid HTTP method"});
  for (const auto& [name, value] : headers) {
    if (!is_token(name))
      co_return std::unexpected(
          ClientError{ClientError::Kind::Build, "builder error: invalid HTTP header name"});
    if (!is_field_value(value))
      co_return std::unexpected(
          ClientError{ClientError::Kind::Build, "builder error: failed to parse header value"});
  }
  auto ex = co_await asio::this_coro::executor;
  if (pool_) {
    // A pooled connection the server closed meanwhile fails before any byte
    // of an answer; such a failure is retried once on a fresh connection.
    while (auto reused = pool_->take(port_)) {
      // attempt() sets this only for a reused socket that failed with nothing in the read buffer.
      // Each pass uses up one idle socket: with three stale ones, three passes fail and the fresh
      // connection below is used.
      bool retry = false;
      auto r = co_await attempt(std::move(*reused), true, method, target, headers, body, retry);
      if (!retry) co_return r;
    }
  }
  tcp::socket socket(ex);
  // Close-on-exec from the start (Asio opens without it): the window's web
  // engine starts its processes with the descriptors it finds open.
  boost::system::error_code ec =
      door::hand_to_asio(socket, tcp::v4(), door::open_stream_socket(AF_INET));
  if (!ec)
    co_await socket.async_connect(tcp::endpoint(asio::ip::address_v4::loopback(), port_),
                                  asio::redirect_error(asio::use_awaitable, ec));
  if (ec)
    co_return std::unexpected(
        ClientError{ClientError::Kind::Connect,
                    "error sending request for url (" + url(target) + "): " + ec.message()});
  // A failure here is ignored: the connection works without the option, only with possible delays
  // for small writes.
  socket.set_option(tcp::no_delay(true), ec);
  // Stays false, because attempt() never asks for a retry on a fresh socket; its result is final.
  bool retry = false;
  co_return co_await attempt(std::move(socket), false, method, target, headers, body, retry);
}

asio::awaitable<std::expected<ResponseHead, ClientError>> LoopbackExchange::attempt(
    tcp::socket socket, bool reused, const std::string& method, const std::string& target,
    const HeaderList& headers, const std::optional<std::string>& body, bool& retry) {
  http::request<http::string_body> req;
  req.method_string(method);
  req.target(target);
  req.version(11);
  req.set(http::field::host, "127.0.0.1:" + std::to_string(port_));
  for (const auto& [name, value] : headers) req.insert(name, value);
  // Without a pool the server is asked to close; with one, HTTP/1.1 keeps the connection open by
  // default.
  if (!pool_) req.set(http::field::connection, "close");
  if (body) {
    req.body() = *body;
    req.prepare_payload();
  } else if (method == "POST" || method == "PUT" || method == "PATCH") {
    // States an explicit zero length, so the server does not have to guess whether a body follows.
    req.content_length(0);
  }
  socket_.emplace(std::move(socket));
  buffer_.clear();
  // A Beast parser handles a single message, so each attempt needs a new one, along with an empty
  // buffer.
  parser_.emplace();
  // Lifts Beast's built-in body limit; capping is left to the caller, who sees each piece.
  parser_->body_limit(boost::none);
  done_ = false;
  boost::system::error_code ec;
  co_await http::async_write(*socket_, req, asio::redirect_error(asio::use_awaitable, ec));
  if (!ec)
    co_await http::async_read_header(*socket_, buffer_, *parser_,
                                     asio::redirect_error(asio::use_awaitable, ec));
  if (ec) {
    socket_.reset();
    // An empty buffer means no part of an answer was left unread when the reused connection
    // failed. Cancellation is excluded, so a cancelled exchange ends instead of moving on to
    // another socket.
    if (reused && buffer_.size() == 0 && ec != asio::error::operation_aborted) {
      retry = true;
      co_return std::unexpected(ClientError{ClientError::Kind::Other, ec.message()});
    }
    co_return std::unexpected(
        ClientError{ClientError::Kind::Other,
                    "error sending request for url (" + url(target) + "): " + ec.message()});
  }
  ResponseHead head;
  const auto& msg = parser_->get();
  head.status = static_cast<std::uint16_t>(msg.result_int());
  for (const auto& field : msg) {
    std::string name(field.name_string());
    for (char& c : name)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    std::string_view value(field.value().data(), field.value().size());
    // A value that fails the check drops its whole header, not just the offending bytes.
    if (visible_value(value)) head.headers.emplace_back(std::move(name), std::string(value));
  }
  // A response without a body is complete after its head; next_chunk() then ends without reading.
  if (parser_->is_done()) done_ = true;
  co_return head;
}

asio::awaitable<std::expected<std::optional<std::string>, ClientError>>
LoopbackExchange::next_chunk() {
  // Also covers a call before start() or after a failure, when there is no socket. Resetting the
  // socket makes further calls return none again and keeps it from being pooled twice.
  if (done_ || !parser_ || !socket_) {
    if (done_ && socket_ && pool_ && parser_ && parser_->keep_alive()) {
      pool_->give(port_, std::move(*socket_));
    }
    socket_.reset();
    co_return std::nullopt;
  }
  char buf[8192];
  for (;;) {
    parser_->get().body().data = buf;
    parser_->get().body().size = sizeof buf;
    boost::system::error_code ec;
    co_await http::async_read(*socket_, buffer_, *parser_,
                              asio::redirect_error(asio::use_awaitable, ec));
    // Beast lowers `size` by what it stored: with 5000 of 8192 left over, n is 3192.
    std::size_t n = sizeof buf - parser_->get().body().size;
    // Only says that `buf` is full while more body follows, so it counts as success.
    if (ec == http::error::need_buffer) ec = {};
    if (ec) {
      socket_.reset();
      co_return std::unexpected(
          ClientError{ClientError::Kind::Other, "error decoding response body: " + ec.message()});
    }
    if (parser_->is_done()) done_ = true;
    // Data goes out even when the message is complete; the next call sees done_ and releases the
    // socket.
    if (n > 0) co_return std::optional<std::string>(std::string(buf, n));
    if (done_) {
      // Reached when the end brought no data. A connection the server wants closed is not pooled,
      // and the reset closes it.
      if (pool_ && parser_->keep_alive()) pool_->give(port_, std::move(*socket_));
      socket_.reset();
      co_return std::nullopt;
    }
  }
}

}  // namespace vorel::sidecar::detail
