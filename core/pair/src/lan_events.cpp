/*
 * Turns a phone's connection into a WebSocket and sends it the core's events until the device is
 * revoked, the server stops, the phone leaves or a send fails. One loop does the sending and waits
 * in one place, bus->recv(). The pairing notices, the stop signal and the reader coroutine all
 * wake it by interrupting the bus, and the loop then checks which of them applies.
 */
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>

#include "lan_conn.hpp"
#include "vorel/json/json.hpp"
#include "vorel/pair/codec.hpp"

namespace vorel::pair {

// dev is held by reference across every suspension, so the caller must keep it alive until the
// stream ends. The TLS stream must still be in place, as it is moved out below.
asio::awaitable<void> Conn::events(const DeviceCtx& dev, http::request<http::string_body> req) {
  auto svc = st->svc;
  // Once bus is set, on_stop() interrupts it instead of closing the socket, which lets the loop
  // send a close frame.
  bus = std::make_shared<server::EventSubscriber>(st->bridge->subscribe());
  auto notices = std::make_shared<NoticeSubscriber>(svc->pair_events_subscribe());
  {
    // The waker holds the bus weakly, so the notice subscription does not keep it alive.
    std::weak_ptr<server::EventSubscriber> wb = bus;
    notices->set_waker([wb] {
      if (auto b = wb.lock()) b->interrupt();
    });
  }
  // The header may come several times, and each value may be a comma list: "a, vorel.v1" is split,
  // trimmed and matched at its second item.
  bool offered = false;
  for (auto it = req.find("sec-websocket-protocol");
       it != req.end() && beast::iequals(it->name_string(), "sec-websocket-protocol"); ++it) {
    std::string_view v = it->value();
    std::size_t i = 0;
    while (i <= v.size()) {
      auto j = v.find(',', i);
      auto item = v.substr(i, j == std::string_view::npos ? std::string_view::npos : j - i);
      while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
      while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
      if (item == "vorel.v1") offered = true;
      if (j == std::string_view::npos) break;
      i = j + 1;
    }
  }
  // The TCP deadline is turned off because the WebSocket's own timeouts take over: 30 s for the
  // handshake, none for idling.
  beast::get_lowest_layer(*stream).expires_never();
  ws = std::make_shared<Ws>(std::move(*stream));
  stream.reset();
  ws->read_message_max(kPhoneMessageLimit);
  ws->set_option(websocket::stream_base::timeout{std::chrono::seconds(30),
                                                 websocket::stream_base::none(), false});
  // The protocol is named in the reply just when the phone offered it; a client may fail a
  // handshake that picks one it did not ask for.
  ws->set_option(websocket::stream_base::decorator([offered](websocket::response_type& r) {
    if (offered) r.set(http::field::sec_websocket_protocol, "vorel.v1");
  }));
  auto [aec] = co_await ws->async_accept(req, use_tuple);
  if (aec) co_return;
  busy = false;

  auto self = shared_from_this();
  // The callback holds the connection, so it has to be removed before this method ends.
  auto token = st->stop_signal.on_stop([self, b = bus] { b->interrupt(); });
  auto reader_done = std::make_shared<bool>(false);
  // The phone's side: read and drop; an end ends the stream.
  asio::co_spawn(ex, [self, reader_done]() -> asio::awaitable<void> {
    beast::flat_buffer b;
    for (;;) {
      b.clear();
      auto [ec, n] = co_await self->ws->async_read(b, use_tuple);
      if (ec) break;
    }
    *reader_done = true;
    if (self->bus) self->bus->interrupt();
  }, asio::detached);

  // If the phone does not answer within event_send_timeout, the guard closes the socket and so
  // ends the pending close. Cancelling the guard reaches its handler as an error, which does
  // nothing.
  auto close = [&](std::uint16_t code, const char* reason) -> asio::awaitable<void> {
    asio::steady_timer guard(ex, st->cfg.event_send_timeout);
    guard.async_wait([self](beast::error_code e) {
      if (!e) self->close_now();
    });
    const websocket::close_reason why(static_cast<websocket::close_code>(code), reason);
    co_await ws->async_close(why, use_tuple);
    guard.cancel();
  };
  auto send = [&](const std::string& text) -> asio::awaitable<bool> {
    asio::steady_timer guard(ex, st->cfg.event_send_timeout);
    guard.async_wait([self](beast::error_code e) {
      if (!e) self->close_now();
    });
    ws->text(true);
    auto [ec, n] = co_await ws->async_write(asio::buffer(text), use_tuple);
    guard.cancel();
    co_return !ec;
  };

  const bool phone = dev.has_phone_scope();
  // Checked after subscribing to the notices, so that a revocation from here on finds the
  // subscription in place.
  if (!svc->device_is_active(dev.device_id)) {
    co_await close(4401, "device_revoked");
  } else {
    for (;;) {
      bool revoked = false;
      while (auto n = notices->try_recv()) {
        if (n->kind == NoticeSubscriber::Item::Kind::Notice &&
            n->notice.kind == PairNotice::Kind::Revoked && n->notice.device_id == dev.device_id)
          revoked = true;
        // The lost notices may have held this device's revocation, so the service is asked
        // directly.
        if (n->kind == NoticeSubscriber::Item::Kind::Lagged && !svc->device_is_active(dev.device_id))
          revoked = true;
      }
      if (revoked) {
        co_await close(4401, "device_revoked");
        break;
      }
      if (st->stop_signal.is_set() || stopping) {
        co_await close(1001, "shutdown");
        break;
      }
      if (*reader_done) break;
      auto r = co_await bus->recv();
      // Back to the top, where notices, stop and reader are looked at before the next wait.
      if (r.kind == server::BusReceive::Kind::Interrupted) continue;
      if (r.kind == server::BusReceive::Kind::Closed) {
        co_await close(1001, "shutdown");
        break;
      }
      // The phone learns of the gap: five lost events give
      // {"channel":"core:lagged","payload":{"missed":5}}.
      if (r.kind == server::BusReceive::Kind::Lagged) {
        json::Object o;
        json::Object p;
        p.insert("missed", json::Value(r.missed));
        o.insert("channel", "core:lagged");
        o.insert("payload", std::move(p));
        const std::string text = json::to_compact_string(o);
        if (!co_await send(text)) break;
        continue;
      }
      if (!phone_event_allowed(phone, r.event->channel)) continue;
      json::Object o;
      o.insert("channel", r.event->channel);
      o.insert("payload", r.event->payload);
      const std::string text = json::to_compact_string(o);
        if (!co_await send(text)) break;
    }
  }
  st->stop_signal.remove(token);
  close_now();
  // Let the reader see the closed socket before the connection is released.
  for (int i = 0; i < 100 && !*reader_done; ++i) {
    asio::steady_timer t(ex, std::chrono::milliseconds(5));
    co_await t.async_wait(use_tuple);
  }
}

}  // namespace vorel::pair
